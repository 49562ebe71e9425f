'use strict';
// The messages between a city's pool (./pool.js) and its workers (./worker.js). Each carries the
// pool's own field, so that whatever else a worker's code posts on parentPort (a logging
// library's messages) never reaches a request, and an answer names the request it answers. An
// error crosses as what says it: its name, message, code, stack and the other fields of its own
// that can be cloned, and its cause so, which the thread that receives it makes an error of again.

const POOL = '@kesu-routing-kernel/pool';
// The causes an error crosses with at most, each the cause of the one before.
const MOST_CAUSES = 8;

// The message of the pool `fields` make.
const poolMessage = (fields) => ({ [POOL]: true, ...fields });
const isPoolMessage = (message) => message !== null && typeof message === 'object' && message[POOL] === true;

// What crosses of `error` (anything thrown): { name, message, stack, fields, cause? }.
function sentError(error, depth = 0) {
  if (error === null || typeof error !== 'object') return { name: 'Error', message: String(error), fields: {} };
  const sent = {
    name: typeof error.name === 'string' ? error.name : 'Error',
    message: typeof error.message === 'string' ? error.message : String(error),
    stack: typeof error.stack === 'string' ? error.stack : undefined,
    fields: {},
  };
  for (const key of Object.keys(error)) {
    if (key !== 'cause' && key !== 'stack' && key !== 'message') {
      const value = cloned(error[key]);
      if (value !== NOT_CLONED) sent.fields[key] = value;
    }
  }
  if (Object.hasOwn(error, 'cause') && depth < MOST_CAUSES) {
    const { cause } = error;
    if (cause !== null && typeof cause === 'object' && typeof cause.message === 'string') {
      sent.cause = { error: sentError(cause, depth + 1) };
    } else {
      const value = cloned(cause);
      if (value !== NOT_CLONED) sent.cause = { value };
    }
  }
  return sent;
}

// `value` as the other thread would receive it, or NOT_CLONED where it cannot cross.
const NOT_CLONED = Symbol('not cloned');
function cloned(value) {
  try {
    return structuredClone(value);
  } catch {
    return NOT_CLONED;
  }
}

// The error of the built-in kinds that a name names, Error for any other.
const KINDS = { Error, TypeError, RangeError, SyntaxError, ReferenceError, EvalError, URIError };

// The error `sent` (sentError) says, made again in this thread.
function receivedError(sent) {
  const Kind = Object.hasOwn(KINDS, sent.name) ? KINDS[sent.name] : Error;
  const cause = sent.cause === undefined ? undefined : { cause: sent.cause.error === undefined ? sent.cause.value : receivedError(sent.cause.error) };
  const error = new Kind(sent.message, cause);
  if (error.name !== sent.name) Object.defineProperty(error, 'name', { value: sent.name, writable: true, configurable: true });
  Object.assign(error, sent.fields);
  if (sent.stack !== undefined) error.stack = sent.stack;
  return error;
}

module.exports = { poolMessage, isPoolMessage, sentError, receivedError };
