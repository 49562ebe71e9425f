'use strict';
// The worker's side of a city's pool (./pool.js): it opens the preparation the date's link names
// once and answers one request at a time; all a request costs, the hand-over of its result
// included, is paid on the worker's thread. Only the pool's own messages are read (./messages.js):
// the worker's code may use its parentPort for its own.
const { parentPort, workerData } = require('node:worker_threads');
const { CityFolders, cityProblem } = require('./folders');
const { poolMessage, isPoolMessage, sentError } = require('./messages');
const { CHECKS } = require('./arguments');

const isThenable = (value) => value !== null && (typeof value === 'object' || typeof value === 'function') && typeof value.then === 'function';

// Opens the city of the pool's date in folder `city` with `open(dir, serviceDate)`, which returns
// (or resolves with) what answers: `{ answer(kind, request), close() }` (`answer` returns, or
// resolves with, a request's answer, or throws or rejects with why it has none, which reaches the
// pool's ask() as an error of its name, message, code and cause; `close` lets go of what stays
// open, and may be async too), and serves the pool's requests with it. Where the city cannot be
// opened the worker ends with an error (thrown, or uncaught once `open` rejects) that says why and
// names the folder (its `folder`), which the pool tells from a worker that died while it opened
// the city.
//
// The folder the date's link names is marked as used by this worker, beside it, where the tidy
// that may remove it looks (CityFolders.markingOf(): the city's `open/`, or that of another city
// whose folder an operator led the date to), and removed as the worker ends (by the pool too,
// in either); it is opened only once the link is found to name it still after the mark:
// tidy, which reads the links before the marks, never removes a folder a worker opens (another
// city's tidy, which the date's link does not wait for, puts back a folder found marked as it
// removes it). Every file is so of the one preparation the link named, whatever a deploy
// switches meanwhile. A mark
// that cannot be made (no inode left on the disk, `open/` this user may not write) keeps no worker
// from serving: the pool says why, once.
function serveCity(city, open) {
  CHECKS.folder(city, 'serveCity', 'city');
  CHECKS.function(open, 'serveCity', 'open');
  if (parentPort === null || workerData?.serviceDate === undefined) throw new Error('serveCity: it runs in a worker a CityPool started');
  const { serviceDate } = workerData;
  const folders = new CityFolders(city);
  let dir = folders.dateDir(serviceDate);
  let unmarked = null;
  const cannotOpen = (error) => Object.assign(new Error(`cannot open the city of ${serviceDate} in ${dir}: ${error?.message ?? error}`),
    { code: 'ERR_POOL_CANNOT_OPEN', folder: dir });
  let opened;
  try {
    const problem = cityProblem(city);   // a city that is a file, say, said so
    if (problem !== null) throw new Error(problem);
    dir = folders.linkedFolder(serviceDate);
    // Where the folder marked last was marked, so that its mark is released there.
    let markedIn = null;
    for (let marked = null; dir !== marked; dir = folders.linkedFolder(serviceDate)) {
      markedIn?.release(marked);
      markedIn = null;
      marked = dir;
      try {
        const marking = folders.markingOf(dir);
        // A worker the pool ends (terminate()) runs no exit handler of its own: the pool forgets
        // its marks as its thread ends, in the city's open/ and in each other one it is told of
        // before the mark is made there.
        if (marking !== folders) parentPort.postMessage(poolMessage({ marking: marking.city }));
        marking.using(dir);
        markedIn = marking;
        unmarked = null;
      } catch (error) {
        unmarked = `${dir} is served without a mark (${error.code}): tidy may remove it once no link names it`;
      }
    }
    opened = open(dir, serviceDate);
  } catch (error) {
    throw cannotOpen(error);
  }
  const serve = (served) => {
    if (served === null || typeof served !== 'object' || typeof served.answer !== 'function') {
      throw cannotOpen(new TypeError('open returned no { answer(kind, request), close() }'));
    }
    parentPort.postMessage(poolMessage({ opened: true, folder: dir, unmarked }));
    answerRequests(served);
  };
  // Thrown outside the promise: the worker ends with it, as it does when `open` throws.
  const fail = (error) => process.nextTick(() => { throw error; });
  if (isThenable(opened)) opened.then((served) => { try { serve(served); } catch (error) { fail(error); } }, (error) => fail(cannotOpen(error)));
  else serve(opened);
}

// Answers the pool's requests with `served` ({ answer, close }), one at a time, each by its id. A
// close asked while a request is answered waits for its answer to go.
function answerRequests(served) {
  let answering = false;
  let closing = false;
  const end = async () => {
    try {
      await served.close?.();
    } finally {
      parentPort.close();   // nothing else keeps the worker running: it ends
    }
  };
  parentPort.on('message', (message) => {
    if (!isPoolMessage(message)) return;
    if (message.close === true) {
      closing = true;
      if (!answering) end();
      return;
    }
    if (typeof message.id !== 'number') return;
    answering = true;
    replyOf(() => served.answer(message.kind, message.request)).then((reply) => {
      send({ id: message.id, ...reply });
      answering = false;
      if (closing) end();
    });
  });
}

// { answer } of `call()`, awaited, or { error } of what it threw or rejected with.
async function replyOf(call) {
  try {
    return { answer: await call() };
  } catch (error) {
    return { error: sentError(error) };
  }
}

// Posts `reply` to the pool; an answer that cannot be cloned (a function in it) is an error.
function send(reply) {
  try {
    parentPort.postMessage(poolMessage(reply));
  } catch (error) {
    const unsent = Object.assign(new Error(`the answer cannot be sent to the pool: ${error.message}`), { code: 'ERR_POOL_CANNOT_SEND' });
    parentPort.postMessage(poolMessage({ id: reply.id, error: sentError(unsent) }));
  }
}

// The coordinate city prepared in `dir` (openCoordinateCity), refused where it holds the timetable
// of another date than `serviceDate` (a folder copied under another date's name).
function openCityOf(dir, serviceDate) {
  const city = require('../tools/lib/coordinate-city').openCoordinateCity(dir);   // loads the module: serveCity alone does not
  if (city.city.serviceDate !== serviceDate) throw new Error(`it holds the timetable of ${city.city.serviceDate}`);
  return city;
}

module.exports = { serveCity, openCityOf };
