'use strict';
// What the street access benchmarks share: their command line (<roads.osm.pbf> <gtfs.zip>
// [--queries N]), a monotonic clock in microseconds, the quantiles they report and the
// endpoint requests they time.
const { random } = require('../tools/lib/random');

function streetAccessArguments(script) {
  const args = process.argv.slice(2);
  const [roadsPath, feedPath] = args.filter((a, i) => !a.startsWith('--') && !(i > 0 && args[i - 1].startsWith('--')));
  const queriesAt = args.indexOf('--queries');
  const queries = queriesAt >= 0 ? Number(args[queriesAt + 1]) : 2000;
  if (!roadsPath || !feedPath) {
    console.error(`usage: npm run ${script} -- <roads.osm.pbf> <gtfs.zip> [--queries 2000]`);
    process.exit(2);
  }
  return { roadsPath, feedPath, queries };
}

const now = () => process.hrtime.bigint();
const us = (from, to) => Number(to - from) / 1e3;
const quantile = (values, q) => {
  const sorted = Float64Array.from(values).sort();
  return sorted.length ? sorted[Math.min(sorted.length - 1, Math.floor(q * sorted.length))] : 0;
};
const median = (values) => quantile(values, 0.5);
const round = (x) => Math.round(x * 1000) / 1000;

// Seeded endpoint requests from points within about 300 m of random profile members, 1000 m
// walks with the cache off; the kernel is warmed with 200 of them.
function endpointSampler(k, input, members) {
  const rnd = random(1000);
  const point = () => {
    const m = Math.floor(rnd() * members);
    return [input.memberLons[m] + (rnd() - 0.5) * 0.008, input.memberLats[m] + (rnd() - 0.5) * 0.0054];
  };
  const endpoint = (p, role) => ({ longitude: p[0], latitude: p[1], maximumWalkM: 1000, role, disableCache: true });
  for (let i = 0; i < 200; i++) k.routeEndpoint(endpoint(point(), i % 2 ? 'destination' : 'origin'));  // warm-up
  return { point, endpoint };
}

module.exports = { streetAccessArguments, now, us, quantile, median, round, endpointSampler };
