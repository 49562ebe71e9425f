'use strict';
// Journeys with the street islands pruned against journeys with them kept as they are: the
// differential check of the snapshot tool's pruning. Both plan over the same timetable (the
// prepared city's, its walks between stops included), so that only the streets a rider walks
// to and from the stops differ.
const assert = require('node:assert/strict');
const path = require('node:path');
const { preparedStreets } = require('./street');
const { stopAccessProfile } = require('../../../tools/lib/stop-profile');
const { planJourney } = require('../../../tools/lib/coordinate-journey');

// `city` (openCoordinateCity of a folder prepared from `streets` and `feed`) with its street
// kernel replaced by one over the extract's walking graph with its islands kept as they are
// (`--islands keep`), the same stops' access profile installed at the city's walking speed.
function cityWithIslandsKept(city, { streets, feed }, dir) {
  const { k } = preparedStreets(path.join(dir, 'islands-kept.snapshot'), { osm: streets, options: ['--islands', 'keep'] });
  const { input } = stopAccessProfile(feed, 'stops');
  k.setAccessProfile({ ...input, walkingSpeedKph: city.walkingSpeedKph });
  return { ...city, streets: k };
}

// Plans each of `pairs` ({ from, to, departure }) in both cities and asserts that the pruned
// one loses no journey and arrives no later. Returns how many pairs had a journey with the
// islands kept, how many arrived earlier with them pruned, and how many found one only then.
// `reference` says in a failure what the city `kept` is.
function noJourneyLostOrLater(pruned, kept, pairs, where, reference = 'with the islands kept') {
  const counts = { kept: 0, earlier: 0, gained: 0 };
  for (const { from, to, departure } of pairs) {
    const label = `${where}: (${from.lon}, ${from.lat}) to (${to.lon}, ${to.lat}) at ${departure}`;
    const [was, is] = [kept, pruned].map((city) => planJourney(city, { from, to, departure }).journey);
    if (was === null) {
      if (is !== null) counts.gained += 1;
      continue;
    }
    counts.kept += 1;
    assert.ok(is !== null, `${label}: no journey, where one arrived at ${was.arrival} ${reference}`);
    assert.ok(is.arrival <= was.arrival, `${label}: arrives at ${is.arrival}, at ${was.arrival} ${reference}`);
    if (is.arrival < was.arrival) counts.earlier += 1;
  }
  return counts;
}

module.exports = { cityWithIslandsKept, noJourneyLostOrLater };
