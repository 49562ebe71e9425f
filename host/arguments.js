'use strict';
// The checks of what the host module's functions are given, made where it enters: a value of the
// wrong type is a TypeError, one of the right type that cannot be taken a RangeError, each with
// Node's code for it and thrown at once, before anything is touched, so that no path leads out of
// the city and no promise waits for ever on a pool that can never open. A name a function does
// not take (`chek` for `check`) is a TypeError too, ERR_INVALID_ARG_VALUE: an option misspelt
// would otherwise be its default, silently.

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

// The most workers a pool takes, the longest time limit of the module's waits, and the longest
// a pool's close() may take.
const MOST_WORKERS = 256;
const MOST_MS = 86_400_000;
const MOST_CLOSE_MS = 60_000;
// The limits of a worker's resourceLimits.
const RESOURCE_LIMITS = ['maxYoungGenerationSizeMb', 'maxOldGenerationSizeMb', 'codeRangeSizeMb', 'stackSizeMb'];

// The check of a number that is `what` where `takes(value)`: a TypeError for a value that is no
// number, a RangeError for one it does not take.
const number = (what, takes) => (value, caller, name) => {
  if (typeof value !== 'number') throw refused(TypeError, 'ERR_INVALID_ARG_TYPE', caller, name, what, value);
  if (!takes(value)) throw refused(RangeError, 'ERR_OUT_OF_RANGE', caller, name, what, value);
  return value;
};
const mebibytes = number('MiB above 0', (value) => value > 0 && Number.isFinite(value));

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
  count: number('a whole number above 0', (value) => Number.isSafeInteger(value) && value >= 1),
  // A pool's size: one thread a worker, each with its own heap, so a bound far above the CPUs
  // of a host rather than one that kills the process.
  workers: number(`a whole number from 1 to ${MOST_WORKERS}`, (value) => Number.isSafeInteger(value) && value >= 1 && value <= MOST_WORKERS),
  // A time limit in milliseconds: above 0, at most a day (setTimeout's own bound is 24.8 days).
  ms: number(`milliseconds above 0, at most ${MOST_MS}`, (value) => value > 0 && value <= MOST_MS),
  closeMs: number(`milliseconds above 0, at most ${MOST_CLOSE_MS}`, (value) => value > 0 && value <= MOST_CLOSE_MS),
  share: number('a share from 0 to 1', (value) => value >= 0 && value <= 1),
  signal(value, caller, name) {
    if (!(value instanceof AbortSignal)) throw refused(TypeError, 'ERR_INVALID_ARG_TYPE', caller, name, 'an AbortSignal', value);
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
  // A worker's heap limits, as Worker's resourceLimits names them, each MiB above 0: a name it
  // does not take (maxOldGenerationSizeMB) would leave the heap without its limit, silently.
  heapLimits(value, caller, name) {
    CHECKS.object(value, caller, name);
    const unknown = Object.keys(value).find((limit) => !RESOURCE_LIMITS.includes(limit));
    if (unknown !== undefined) {
      throw Object.assign(new TypeError(`${caller}: ${shown(unknown)} is not a limit of ${name}; it takes ${RESOURCE_LIMITS.join(', ')}`),
        { code: 'ERR_INVALID_ARG_VALUE' });
    }
    for (const [limit, mib] of Object.entries(value)) mebibytes(mib, caller, `${name}.${limit}`);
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
// default is required. A name of `options` that is none of `kinds` is refused first (a TypeError,
// ERR_INVALID_ARG_VALUE), naming those it takes.
function checkedOptions(options, caller, kinds, defaults = {}) {
  CHECKS.object(options, caller, 'options');
  const unknown = Object.keys(options).find((name) => !Object.hasOwn(kinds, name));
  if (unknown !== undefined) {
    throw Object.assign(new TypeError(`${caller}: ${shown(unknown)} is not an option of ${caller}; it takes ${Object.keys(kinds).join(', ')}`),
      { code: 'ERR_INVALID_ARG_VALUE' });
  }
  const checked = {};
  for (const [name, kind] of Object.entries(kinds)) {
    const value = options[name];
    checked[name] = value === undefined && Object.hasOwn(defaults, name) ? defaults[name] : CHECKS[kind](value, caller, name);
  }
  return checked;
}

// A function the module is given to say a line with (`say`, `warn`, `tell`), as the module calls
// it: one that throws (a closed pipe, a logger's error), or returns a promise that rejects (an
// async log on a full disk), changes nothing of what the module does, nor ends its process.
const quietly = (say) => (line) => {
  try {
    const said = say(line);
    if (typeof said?.then === 'function') Promise.resolve(said).catch(() => {});
  } catch {
    // what is said is no part of the work
  }
};

module.exports = { quietly, checkedOptions, isServiceDate, CHECKS, DATE, MOST_WORKERS, MOST_MS, MOST_CLOSE_MS };
