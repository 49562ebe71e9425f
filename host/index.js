'use strict';
// A back end's host of prepared cities, `kesu-routing-kernel/host`: what serves a city's service
// dates and keeps them up to date, the back end giving its choices (which city folder and dates,
// how to prepare and check a date, what a worker answers, how many workers of what heap):
//   ./folders.js  the city's folder: a preparation per deploy, a link per date, the marks of
//                 what processes use, the city's lock
//   ./deploy.js   a deploy of a date: prepared into a folder of its own, checked, then served
//   ./tidy.js     removes the preparations no link names and no process uses
//   ./pool.js     a pool of worker threads that serve the date, reopened after a deploy
//   ./worker.js   the worker's side of the pool
//   ./arguments.js  the checks of what its functions are given, a service date among them
// kesu-deploy and kesu-tidy (./bin) run a deploy and tidy from cron or CI.
const { CityFolders } = require('./folders');
const { deploy, checkCity, MOST_LEFT_OUT } = require('./deploy');
const { tidy } = require('./tidy');
const { CityPool, usableCpus, HEAP_LIMITS, AbortError } = require('./pool');
const { serveCity, openCityOf } = require('./worker');
const { isServiceDate, MOST_WORKERS } = require('./arguments');

module.exports = {
  CityFolders, deploy, checkCity, MOST_LEFT_OUT, tidy, CityPool, usableCpus, HEAP_LIMITS, MOST_WORKERS, AbortError, serveCity, openCityOf,
  isServiceDate,
};
