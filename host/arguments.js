'use strict';
// The checks of what the host module's functions are given, made where it enters: a value of the
// wrong type is a TypeError, one of the right type that cannot be taken a RangeError, each with
// Node's code for it and thrown at once, before anything is touched, so that no path leads out of
// the city and no promise waits for ever on a pool that can never open.

// A date as the city's links and folders are named by it.
const DATE = /^\d{4}-\d\d-\d\d$/;

// Whether `text` is a day of the calendar written YYYY-MM-DD (2017-02-30 is none).
function isServiceDate(text) {
  if (typeof text !== 'string' || !DATE.test(text)) return false;
  const day = new Date(`${text}T00:00:00Z`);
  return !Number.isNaN(day.getTime()) && day.toISOString().slice(0, 10) === text;
}

// `value` as an error message shows it: a text quoted and cut at 60 characters.
function shown(value) {
  if (typeof value === 'string') return JSON.stringify(value.length > 60 ? `${value.slice(0, 60)}...` : value);
  if (typeof value === 'function') return 'a function';
  if (value === null || typeof value !== 'object') return String(value);
  return Array.isArray(value) ? 'an array' : 'an object';
}

const refused = (Kind, code, caller, name, what, value) => Object.assign(new Kind(`${caller}: ${name} must be ${what}, not ${shown(value)}`), { code });

// The checks by the kind of value a field takes: each throws for a value it does not take, and
// returns it otherwise.
const CHECKS = {
  folder(value, caller, name) {
    if (typeof value !== 'string') throw refused(TypeError, 'ERR_INVALID_ARG_TYPE', caller, name, 'the path of a folder', value);
    if (value === '' || value.includes('\0')) throw refused(RangeError, 'ERR_INVALID_ARG_VALUE', caller, name, 'the path of a folder', value);
    return value;
  },
  date(value, caller, name) {
    if (typeof value !== 'string') throw refused(TypeError, 'ERR_INVALID_ARG_TYPE', caller, name, 'a date, YYYY-MM-DD', value);
    if (!isServiceDate(value)) throw refused(RangeError, 'ERR_INVALID_ARG_VALUE', caller, name, 'a date, YYYY-MM-DD', value);
    return value;
  },
  count(value, caller, name) {
    if (typeof value !== 'number') throw refused(TypeError, 'ERR_INVALID_ARG_TYPE', caller, name, 'a whole number above 0', value);
    if (!Number.isSafeInteger(value) || value < 1) throw refused(RangeError, 'ERR_OUT_OF_RANGE', caller, name, 'a whole number above 0', value);
    return value;
  },
  text(value, caller, name) {
    if (typeof value !== 'string') throw refused(TypeError, 'ERR_INVALID_ARG_TYPE', caller, name, 'a text', value);
    return value;
  },
  function(value, caller, name) {
    if (typeof value !== 'function') throw refused(TypeError, 'ERR_INVALID_ARG_TYPE', caller, name, 'a function', value);
    return value;
  },
  object(value, caller, name) {
    if (value === null || typeof value !== 'object') throw refused(TypeError, 'ERR_INVALID_ARG_TYPE', caller, name, 'an object', value);
    return value;
  },
  boolean(value, caller, name) {
    if (typeof value !== 'boolean') throw refused(TypeError, 'ERR_INVALID_ARG_TYPE', caller, name, 'true or false', value);
    return value;
  },
  script(value, caller, name) {
    if (value instanceof URL) return value;
    if (typeof value !== 'string') throw refused(TypeError, 'ERR_INVALID_ARG_TYPE', caller, name, 'the path of a script, or its URL', value);
    if (value === '') throw refused(RangeError, 'ERR_INVALID_ARG_VALUE', caller, name, 'the path of a script, or its URL', value);
    return value;
  },
};

// The fields of `options` (an object: a TypeError otherwise), each checked by its kind in `kinds`
// ({ name: kind }, a kind of CHECKS), those left out taking their `defaults`; a field with no
// default is required.
function checkedOptions(options, caller, kinds, defaults = {}) {
  CHECKS.object(options, caller, 'options');
  const checked = {};
  for (const [name, kind] of Object.entries(kinds)) {
    const value = options[name];
    checked[name] = value === undefined && Object.hasOwn(defaults, name) ? defaults[name] : CHECKS[kind](value, caller, name);
  }
  return checked;
}

module.exports = { checkedOptions, isServiceDate, CHECKS, DATE };
