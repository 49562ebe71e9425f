'use strict';
// The worker's side of a city's pool (./pool.js): it opens the preparation the date's link names
// once and answers one request at a time; all a request costs, the hand-over of its result
// included, is paid on the worker's thread.
const { parentPort, workerData } = require('node:worker_threads');
const { CityFolders } = require('./folders');

// Opens the city of the pool's date in folder `city` with `open(dir, serviceDate)`, which returns what
// answers: `{ answer(kind, request), close() }` (`answer` returns a request's answer, or throws
// why it has none; `close` lets go of what stays open), and serves the pool's requests with it.
// Throws, ending the worker, where the city cannot be opened: the error says why and names the
// folder (its `folder`), which the pool tells from a worker that died while it opened the city.
//
// The folder the date's link names is marked as used by this worker (the pool removes the mark
// when the worker ends) and opened only once the link is found to name it still after the mark:
// tidy, which reads the links before the marks, never removes a folder a worker opens. Every
// file is so of the one preparation the link named, whatever a deploy switches meanwhile. A mark
// that cannot be made (no inode left on the disk, `open/` this user may not write) keeps no worker
// from serving: the pool says why, once.
function serveCity(city, open) {
  const { serviceDate } = workerData;
  const folders = new CityFolders(city);
  let dir = folders.dateDir(serviceDate);
  let unmarked = null;
  let served;
  try {
    dir = folders.linkedFolder(serviceDate);
    for (let marked = null; dir !== marked; dir = folders.linkedFolder(serviceDate)) {
      marked = dir;
      try {
        folders.using(dir);
        unmarked = null;
      } catch (error) {
        unmarked = `${dir} is served without a mark (${error.code}): tidy may remove it once no link names it`;
      }
    }
    served = open(dir, serviceDate);
  } catch (error) {
    throw Object.assign(new Error(`cannot open the city of ${serviceDate} in ${dir}: ${error.message}`), { folder: dir });
  }
  parentPort.postMessage({ opened: true, folder: dir, unmarked });
  parentPort.on('message', ({ kind, request, close }) => {
    if (close) {
      served.close?.();
      parentPort.close();   // nothing else keeps the worker running: it ends
      return;
    }
    try {
      parentPort.postMessage({ answer: served.answer(kind, request) });
    } catch (error) {
      parentPort.postMessage({ error: error.message });
    }
  });
}

// The coordinate city prepared in `dir` (openCoordinateCity), refused where it holds the timetable
// of another date than `serviceDate` (a folder copied under another date's name).
function openCityOf(dir, serviceDate) {
  const city = require('../tools/lib/coordinate-city').openCoordinateCity(dir);   // loads the module: serveCity alone does not
  if (city.city.serviceDate !== serviceDate) throw new Error(`it holds the timetable of ${city.city.serviceDate}`);
  return city;
}

module.exports = { serveCity, openCityOf };
