'use strict';
// Walking seconds between two stops from their coordinates: great-circle distance on a sphere of
// mean Earth radius, at a walking speed, rounded up, never less than two minutes. This is the
// rule the kernel applies between members of one station, so transfers the tool has to time
// itself agree with the ones the kernel computes. And the change time a city is prepared with,
// which no station walk undercuts.

const EARTH_DIAMETER_KM = 12742.0176;
const MINIMUM_WALK_SECONDS = 120;
// The least time of a change from one vehicle to another, where the feed gives none. At most
// the least walk the kernel gives between the platforms of a station (two minutes), which the
// walks of transfers.txt rows without a time take too: no change is then shorter.
const DEFAULT_CHANGE_SECONDS = 60;
const MAXIMUM_CHANGE_SECONDS = MINIMUM_WALK_SECONDS;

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

// `seconds` when it is a change time: a whole number of seconds from 0 to
// MAXIMUM_CHANGE_SECONDS; else a `Refusal` (an Error class) saying that `name` "must be a whole
// number of seconds from 0 to 120".
function checkedChangeSeconds(seconds, name, Refusal) {
  if (!Number.isInteger(seconds) || seconds < 0 || seconds > MAXIMUM_CHANGE_SECONDS) {
    throw new Refusal(`${name} must be a whole number of seconds from 0 to ${MAXIMUM_CHANGE_SECONDS}`);
  }
  return seconds;
}

module.exports = {
  greatCircleKm, walkingSeconds, checkedChangeSeconds, MINIMUM_WALK_SECONDS, DEFAULT_CHANGE_SECONDS, MAXIMUM_CHANGE_SECONDS,
};
