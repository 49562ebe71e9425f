'use strict';
// Walking seconds between two stops from their coordinates: great-circle distance on a sphere of
// mean Earth radius, at a walking speed, rounded up, never less than two minutes. This is the
// rule the kernel applies between members of one station, so transfers the tool has to time
// itself agree with the ones the kernel computes.

const EARTH_DIAMETER_KM = 12742.0176;
const MINIMUM_WALK_SECONDS = 120;

// Great-circle kilometres between two points given in degrees.
function greatCircleKm(lonA, latA, lonB, latB) {
  const rad = (deg) => (deg * Math.PI) / 180;
  const s1 = Math.sin(((latB - latA) * Math.PI / 180) * 0.5);
  const s2 = Math.sin(((lonB - lonA) * Math.PI / 180) * 0.5);
  const h = s1 * s1 + (Math.cos(rad(latA)) * Math.cos(rad(latB))) * (s2 * s2);
  return Math.atan2(Math.sqrt(h), Math.sqrt(1 - h)) * EARTH_DIAMETER_KM;
}

function walkingSeconds(lonA, latA, lonB, latB, walkingSpeedKph) {
  const seconds = Math.ceil((greatCircleKm(lonA, latA, lonB, latB) / walkingSpeedKph) * 3600);
  return Number.isFinite(seconds) ? Math.max(seconds, MINIMUM_WALK_SECONDS) : null;
}

module.exports = { greatCircleKm, walkingSeconds, MINIMUM_WALK_SECONDS };
