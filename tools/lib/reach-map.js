'use strict';
// Where a person can be within some minutes of leaving a coordinate, walking and riding:
//
//   CoordinateKernel.routeEndpointTimetableMany(TimetableKernel, request)
//       the earliest arrival at every stop, over the walks from the origin to nearby stops
//       and the timetable, a walk between stops (the feed's transfers and the walks the
//       preparation adds) joining the first ride to the stops walked to and the last ride to
//       the stop it reaches, as it joins two rides; and without a ride, a walk between stops
//       from a stop the origin walks to (`city.transfers`) reaches the stop across;
//   CoordinateKernel.streetSurface(request)
//       walks the streets from the origin (minute 0) and from every stop so reached in time
//       (at its arrival minute) and answers, per cell of a raster over a box, the earliest
//       minute a person can be there;
//   reachPng: that raster as a picture, 5-minute bands over the streets of the box (which a
//       second surface, walked without limits from the origin and every stop, shows in grey).

const { PNG } = require('pngjs');

const BAND_MINUTES = 5;
// Earliest band first: indigo, blue, teal, green, amber, red (then repeated darker, should a
// picture cover more than six bands).
const BANDS = [[0x28, 0x35, 0x93], [0x1e, 0x88, 0xe5], [0x00, 0x89, 0x7b], [0x7c, 0xb3, 0x42], [0xf9, 0xa8, 0x25], [0xe5, 0x39, 0x35]];
const BAND_NAMES = ['indigo', 'blue', 'teal', 'green', 'amber', 'red'];
const BACKGROUND = [0xff, 0xff, 0xff];
const STREET = [0xcc, 0xcc, 0xcc];
const INK = [0x21, 0x21, 0x21];
const MAXIMUM_SIDE = 1024;
const MAXIMUM_WALK_M = 1000;
const NO_STOP = 0xFFFFFFFF;

// The reach of `origin` ({ lon, lat }) leaving at `departure` for `minutes`: the stops'
// arrivals, and the two surfaces over one box.
function reachSurfaces(city, origin, departure, minutes) {
  const stopCount = city.timetable.stopCount;
  const horizon = departure + minutes * 60;
  const many = city.streets.routeEndpointTimetableMany(city.transit, {
    originLon: origin.lon, originLat: origin.lat, maximumWalkM: MAXIMUM_WALK_M,
    memberTimetableStops: city.memberTimetableStops,
    targetTimetableStops: Uint32Array.from({ length: stopCount }, (_, k) => k),
    excludedTrips: new Uint32Array(), departure, horizon, allowPreRideTransfers: true, allowPostRideTransfers: true,
  });

  // Each stop's arrival: by a ride, or across from a stop the origin walks to.
  const arrivals = Array.from(many.timetable.bestArrivals);
  const { offsets, to, seconds } = city.transfers;
  many.access.memberIndices.forEach((member, candidate) => {
    const stop = city.memberTimetableStops[member];
    if (stop === NO_STOP) return;
    for (let j = offsets[stop]; j < offsets[stop + 1]; ++j) {
      if (to[j] !== stop) arrivals[to[j]] = Math.min(arrivals[to[j]], departure + many.access.accessSeconds[candidate] + seconds[j]);
    }
  });
  // Seeds: the origin at minute 0, then each stop reached in time at its arrival minute.
  const seeds = [{ lon: origin.lon, lat: origin.lat, minute: 0 }];
  arrivals.forEach((arrival, k) => {
    const { lon, lat } = city.stop(k);
    if (arrival <= horizon && Number.isFinite(lon)) seeds.push({ lon, lat, minute: (arrival - departure) / 60 });
  });
  const metresPerMinute = city.walkingSpeedKph * 1000 / 60;
  const { bounds, width, height } = rasterBox(seeds.map((seed) => ({ ...seed, radiusM: (minutes - seed.minute) * metresPerMinute })));

  const surface = (seedList, budgetMinutes) => city.streets.streetSurface({
    bounds, width, height,
    seedCoordinates: seedList.flatMap((seed) => [seed.lon, seed.lat]),
    seedDurationsMinutes: seedList.map((seed) => seed.minute),
    maximumWalkM: budgetMinutes * metresPerMinute, walkSpeedKph: city.walkingSpeedKph, maximumDurationMinutes: budgetMinutes,
    independentTerminalWalk: false, includeNodes: false, nodeEvidenceLimit: 0, includeEdges: false, edgeEvidenceLimit: 0,
    expandBoundsToReachedEdges: false,
  });
  const stops = Array.from({ length: stopCount }, (_, k) => city.stop(k)).filter((stop) => Number.isFinite(stop.lon));
  const everyStreet = surface([seeds[0], ...stops.map((stop) => ({ ...stop, minute: 0 }))], 24 * 60);
  return {
    origin, minutes, bounds, width, height, stops,
    reachedStops: many.timetable.bestArrivals.filter((arrival) => arrival <= horizon).length,
    reach: surface(seeds, minutes),
    streets: everyStreet,
  };
}

// A box around circles (centre lon, lat; radiusM), 4% wider on each side, and a raster of at
// most MAXIMUM_SIDE cells a side with square cells on the ground.
function rasterBox(circles) {
  const metresPerDegree = 111320;
  let [west, south, east, north] = [Infinity, Infinity, -Infinity, -Infinity];
  for (const { lon, lat, radiusM } of circles) {
    const dLat = radiusM / metresPerDegree;
    const dLon = dLat / Math.cos(lat * Math.PI / 180);
    [west, east] = [Math.min(west, lon - dLon), Math.max(east, lon + dLon)];
    [south, north] = [Math.min(south, lat - dLat), Math.max(north, lat + dLat)];
  }
  const [padLon, padLat] = [(east - west) * 0.04, (north - south) * 0.04];
  const bounds = [west - padLon, south - padLat, east + padLon, north + padLat];
  const groundRatio = ((bounds[2] - bounds[0]) * Math.cos(((south + north) / 2) * Math.PI / 180)) / (bounds[3] - bounds[1]);
  const width = groundRatio >= 1 ? MAXIMUM_SIDE : Math.max(1, Math.round(MAXIMUM_SIDE * groundRatio));
  const height = groundRatio >= 1 ? Math.max(1, Math.round(MAXIMUM_SIDE / groundRatio)) : MAXIMUM_SIDE;
  return { bounds, width, height };
}

// The picture of reachSurfaces as PNG bytes: white ground, every street in light grey, the
// reached streets coloured by 5-minute band (drawn 3 cells wide so thin streets read), the
// stops as small squares (filled with their band when reached) and the origin as a ring.
function reachPng({ origin, minutes, bounds, width, height, stops, reach, streets }) {
  const png = new PNG({ width, height });
  const paint = (x, y, [r, g, b]) => {
    if (x < 0 || y < 0 || x >= width || y >= height) return;
    const i = 4 * (y * width + x);
    [png.data[i], png.data[i + 1], png.data[i + 2], png.data[i + 3]] = [r, g, b, 0xff];
  };
  const band = (minute) => BANDS[Math.min(Math.floor(minute / BAND_MINUTES), Math.ceil(minutes / BAND_MINUTES) - 1) % BANDS.length];
  for (let y = 0; y < height; ++y) {
    for (let x = 0; x < width; ++x) {
      const earliest = nearestMinimum(reach.values, width, height, x, y);
      if (earliest <= minutes) paint(x, y, band(earliest));
      else paint(x, y, Number.isFinite(streets.values[y * width + x]) ? STREET : BACKGROUND);
    }
  }
  const cell = (lon, lat) => [
    Math.floor(((lon - bounds[0]) / (bounds[2] - bounds[0])) * width),
    Math.floor(((bounds[3] - lat) / (bounds[3] - bounds[1])) * height),
  ];
  for (const stop of stops) {
    const [x, y] = cell(stop.lon, stop.lat);
    const earliest = nearestMinimum(reach.values, width, height, x, y);
    square(paint, x, y, 3, INK);
    square(paint, x, y, 2, earliest <= minutes ? band(earliest) : BACKGROUND);
  }
  const [ox, oy] = cell(origin.lon, origin.lat);
  square(paint, ox, oy, 6, INK);
  square(paint, ox, oy, 4, BACKGROUND);
  square(paint, ox, oy, 2, INK);
  return PNG.sync.write(png, { colorType: 2 });
}

// The smallest value of the 3 x 3 cells around (x, y).
function nearestMinimum(values, width, height, x, y) {
  let best = Infinity;
  for (let dy = -1; dy <= 1; ++dy) {
    for (let dx = -1; dx <= 1; ++dx) {
      const [cx, cy] = [x + dx, y + dy];
      if (cx >= 0 && cy >= 0 && cx < width && cy < height) best = Math.min(best, values[cy * width + cx]);
    }
  }
  return best;
}

// A filled square of side 2 * half - 1 centred on (x, y).
function square(paint, x, y, half, colour) {
  for (let dy = 1 - half; dy < half; ++dy) {
    for (let dx = 1 - half; dx < half; ++dx) paint(x + dx, y + dy, colour);
  }
}

// The legend of the bands, for the terminal.
function bandLegend(minutes) {
  const bands = Math.ceil(minutes / BAND_MINUTES);
  return Array.from({ length: bands }, (_, b) => `${b * BAND_MINUTES}-${Math.min(minutes, (b + 1) * BAND_MINUTES)} min ${BAND_NAMES[b % BANDS.length]}`).join(', ');
}

module.exports = { reachSurfaces, reachPng, bandLegend };
