'use strict';
// Times of day as seconds past the service day's midnight (GTFS "H:MM:SS", which may pass 24:00)
// and calendar dates as whole days, so that service instances of neighbouring days can be offset.

const SECONDS_PER_DAY = 86400;
// The latest time the timetable kernel holds: its times are whole seconds packed in 20 bits.
const LATEST_TIMETABLE_SECONDS = 1048575;

// `seconds`, a time of the service day that `caller` takes as its argument `name`, when it is
// a number from 0 to LATEST_TIMETABLE_SECONDS; else a TypeError (not a number) or a RangeError
// (NaN, an infinity or outside the range) naming both.
function checkedServiceSeconds(seconds, caller, name) {
  if (typeof seconds !== 'number') {
    throw new TypeError(`${caller}: ${name} must be a number of seconds of the service day, not ${typeof seconds}`);
  }
  if (!(seconds >= 0 && seconds <= LATEST_TIMETABLE_SECONDS)) {
    throw new RangeError(`${caller}: ${name} must be from 0 to ${LATEST_TIMETABLE_SECONDS} seconds of the service day, not ${seconds}`);
  }
  return seconds;
}

// Seconds of a "H:MM:SS" text, null for a blank one; anything else is an error.
function parseTimeOfDay(text) {
  if (text === undefined || text === null || text.trim() === '') return null;
  const match = /^(\d+):([0-5]\d):([0-5]\d)$/.exec(text.trim());
  if (!match) throw new Error(`bad time of day "${text}"`);
  return Number(match[1]) * 3600 + Number(match[2]) * 60 + Number(match[3]);
}

// "HH:MM:SS", hours not wrapped at 24 so that a time past midnight of the service day stays visible.
function formatTimeOfDay(seconds) {
  const whole = Math.round(seconds);
  const sign = whole < 0 ? '-' : '';
  const abs = Math.abs(whole);
  const pad = (n) => String(n).padStart(2, '0');
  return `${sign}${pad(Math.floor(abs / 3600))}:${pad(Math.floor(abs / 60) % 60)}:${pad(abs % 60)}`;
}

// Day number (days since 1970-01-01) of "YYYY-MM-DD" or GTFS "YYYYMMDD".
function parseDate(text) {
  const match = /^(\d{4})-?(\d{2})-?(\d{2})$/.exec(String(text).trim());
  if (!match) throw new Error(`bad date "${text}"`);
  const [year, month, day] = [Number(match[1]), Number(match[2]), Number(match[3])];
  const ms = Date.UTC(year, month - 1, day);
  const check = new Date(ms);
  if (check.getUTCFullYear() !== year || check.getUTCMonth() !== month - 1 || check.getUTCDate() !== day) {
    throw new Error(`bad date "${text}"`);
  }
  return ms / (SECONDS_PER_DAY * 1000);
}

function formatDate(dayNumber) {
  return new Date(dayNumber * SECONDS_PER_DAY * 1000).toISOString().slice(0, 10);
}

// 0 Monday .. 6 Sunday, the column order of calendar.txt.
function weekdayIndex(dayNumber) {
  return (new Date(dayNumber * SECONDS_PER_DAY * 1000).getUTCDay() + 6) % 7;
}

module.exports = {
  SECONDS_PER_DAY, LATEST_TIMETABLE_SECONDS, checkedServiceSeconds, parseTimeOfDay, formatTimeOfDay, parseDate, formatDate, weekdayIndex,
};
