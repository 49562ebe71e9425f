'use strict';
// A city's pool of worker threads that each open the preparation the date's link names once and
// answer requests (./worker.js): a request goes to an open worker that answers none, or waits for
// one, and the calling thread (the server's) only passes messages. A pool follows the date's link
// unless told not to: it reopens on its own once a deploy has switched it, so that a deploy
// reaches every host that serves the city with no signal or code of the operator's. It watches the
// city's folder, and looks at the link now and then where the watch misses a change (a file
// system that tells none). It switches to a new folder as one generation of workers replacing
// another: once a worker has opened the folder the link names, the workers of the older one are
// asked nothing more and leave, each replaced as it goes.
const events = require('node:events');
const fs = require('node:fs');
const os = require('node:os');
const { Worker } = require('node:worker_threads');
const { cpuQuota } = require('../tools/lib/memory-group');
const { CityFolders } = require('./folders');
const { poolMessage, isPoolMessage, receivedError } = require('./messages');
const { checkedOptions, quietly, MOST_WORKERS, MOST_CLOSE_MS } = require('./arguments');

// The CPUs this process may use at once, as the module sizes its own thread pools: the affinity
// mask (taskset, a container's CPU set), which os.availableParallelism() follows, and the CPU
// quota of its control groups, cgroup v2's cpu.max or v1's cpu.cfs_quota_us (1.5 CPUs' worth is
// taken as 2), which Node 20 does not read.
function usableCpus() {
  return Math.max(1, Math.min(os.availableParallelism(), cpuQuota()));
}

// A worker that cannot open the city once the pool is ready is started again after 1 s, then
// after twice as long each time, up to a minute. Meanwhile, while no worker is open or opening,
// a request waits up to 5 s for one before it fails.
const FIRST_WAIT_MS = 1000;
const LONGEST_WAIT_MS = 60000;
const REQUEST_WAIT_MS = 5000;
// Once this many workers in a row have died while they opened the city (a crash, their memory
// limit: a city grown past HEAP_LIMITS), the pool starts none in the place of one that ends, and
// reopen() rejects, until a reopen() opens the city.
const MOST_DYING = 3;
// Each worker's JavaScript heap, unless the pool is given others: a young generation of 8 MiB
// and an old one of at most 512 MiB, far above what a city holds (an RNV worker 8 MiB, 22 MiB
// while it draws a reach picture), so that the engine collects the garbage of a picture soon
// rather than let it pile up.
const HEAP_LIMITS = { maxYoungGenerationSizeMb: 8, maxOldGenerationSizeMb: 512 };
// What a request or reopen() of a closed pool fails with.
const poolClosed = () => Object.assign(new Error('the pool is closed'), { code: 'ERR_POOL_CLOSED' });
// A worker's open that has not settled within this long (unless the pool is given another
// bound, `openWithinMs`) gives the worker up: before the pool is ready `ready` rejects, after it
// the worker is started again after a wait. A worker asked to leave (by close(), or as a newer
// folder's workers replace it) that has not ended within `closeWithinMs`, a minute at most, is
// given up on.
const OPEN_WITHIN_MS = 300_000;

// What an ask() aborted by its signal rejects with, as Node's own functions do: an error named
// AbortError, code ABORT_ERR, its cause the signal's reason.
class AbortError extends Error {
  constructor(reason) {
    super('the request was aborted', { cause: reason });
    Object.assign(this, { name: 'AbortError', code: 'ABORT_ERR' });
  }
}
// Whether a worker is on its way out: asked to leave, once it has answered what it was asked.
const isLeaving = (worker) => worker.state === 'leaving';
const isOpen = (worker) => worker.state === 'open';

// The asks that listen to each AbortSignal, and the one listener the signal is given for them all,
// so that a server that hands its request's signal to every query it makes adds no listener an ask
// (Node warns of a leak past 10 on one signal). The listener goes once the signal's last ask has
// settled. It is added by events.addAbortListener where Node has it (from 20.5), which no other
// listener of the signal stops with stopImmediatePropagation().
const listening = new WeakMap();   // signal -> { asks: what each of its asks calls at its abort, unlisten() }
// Listens once to the abort of `signal` with `listener`; returns what stops it.
function listenOnce(signal, listener) {
  if (events.addAbortListener !== undefined) {
    const listened = events.addAbortListener(signal, listener);
    return () => listened[Symbol.dispose]();
  }
  signal.addEventListener('abort', listener, { once: true });
  return () => signal.removeEventListener('abort', listener);
}
// Calls `aborted()` once `signal` is aborted; returns what stops it.
function onAbort(signal, aborted) {
  let listened = listening.get(signal);
  if (listened === undefined) {
    const asks = new Set();
    const unlisten = listenOnce(signal, () => {
      listening.delete(signal);
      for (const each of [...asks]) each();
    });
    listened = { asks, unlisten };
    listening.set(signal, listened);
  }
  const { asks, unlisten } = listened;
  asks.add(aborted);
  return () => {
    asks.delete(aborted);
    if (asks.size === 0 && listening.get(signal) === listened) {
      listening.delete(signal);
      unlisten();
    }
  };
}

// A pool that follows the date's link looks at it every `everyMs` besides what the watch of the
// city's folder tells. Read as each pool begins to follow, so that a test need not wait 5 s.
const FOLLOW_LOOK = { everyMs: 5000 };
// A folder a following pool could not open (its workers die as they open it, or cannot open it)
// is tried again at the next look, then once twice as many looks have passed it over each time,
// up to this many: about once a minute at a look every 5 s.
const MOST_LOOKS_PASSED = 11;

class CityPool {
  // `ready` resolves once every worker has opened the city. A worker that cannot open it before
  // then (its folder missing, unreadable, of another date), or whose open has not settled within
  // `openWithinMs`, stops the pool: `ready` rejects with why, naming the folder, as does every
  // request asked of the pool then or later, and the other workers end. Once ready, a worker that
  // ends is started again at once, and one that cannot open the city is started again after a
  // wait; the requests go to the workers that are open. A worker the pool gives up on (giveUp():
  // past answerWithinMs, openWithinMs, or closeWithinMs once asked to leave) counts no more at
  // once, whatever its thread does, and is replaced at once, while no more threads given up on
  // than the pool's size are held. A worker that opens another folder than the pool serves, one
  // the link names then, begins a new generation (opening()).
  // `city`: the city's folder; `serviceDate`: the date served, YYYY-MM-DD; `size`: how many
  // workers, a whole number from 1 to MOST_WORKERS (256); `worker`: the script of a worker (one
  // that calls serveCity); `heapLimits`: each worker's resourceLimits; `tell(text)`: says what no
  // request says (on stderr unless given; one that fails changes nothing); `follow`: whether the
  // pool reopens on its own once the date's link names another folder (a deploy's), as reopen()
  // does: true unless given (false leaves the reopens to the host, reopen() at a signal, say);
  // `answerWithinMs`: where given, an ask a worker has not answered within it fails (code
  // ERR_POOL_ANSWER_TIMEOUT) and that worker is given up on and replaced; `openWithinMs`: the
  // bound of a worker's open (OPEN_WITHIN_MS unless given); `closeWithinMs`: the bound of close(),
  // and of a worker's end once asked to leave, at most and by default a minute. Options it does not take, names among them, throw a TypeError or
  // RangeError, with its code.
  constructor(options) {
    const {
      city, serviceDate, size, worker, heapLimits, tell, follow, answerWithinMs, openWithinMs, closeWithinMs,
    } = checkedOptions(options, 'CityPool', {
      city: 'folder', serviceDate: 'date', size: 'workers', worker: 'script', heapLimits: 'heapLimits', tell: 'function', follow: 'boolean',
      answerWithinMs: 'ms', openWithinMs: 'ms', closeWithinMs: 'closeMs',
    }, {
      size: Math.min(usableCpus(), MOST_WORKERS), heapLimits: HEAP_LIMITS, tell: console.warn, follow: true,
      answerWithinMs: undefined, openWithinMs: OPEN_WITHIN_MS, closeWithinMs: MOST_CLOSE_MS,
    });
    Object.assign(this, { serviceDate, size, script: worker, heapLimits, teller: quietly(tell), answerWithinMs, openWithinMs, closeWithinMs });
    this.folders = new CityFolders(city);
    this.lastId = 0;            // the id of the last request asked
    this.waiting = [];          // requests no worker has taken yet, oldest first: { id, kind, request, resolve, reject, since }
    this.closed = null;         // what close() returned, once asked
    this.closing = null;        // the timer that ends the workers close() has waited for too long
    this.failure = null;        // why the pool stopped
    this.cause = null;          // why a worker last could not open the city
    this.dying = 0;             // the workers in a row that died while they opened the city
    this.told = new Set();      // what tell() has told
    this.isReady = false;
    this.workers = new Set();   // those started that have not ended, nor been given up on: their `state` is 'opening', 'open' or
                                // 'leaving', `folder` the one they opened, `asked` the request they answer, or null, and
                                // `switching` whether a reopen started it, beside the others, to open the folder the link names
    this.held = new Set();      // the threads of the workers given up on that have not ended yet (giveUp())
    this.unstarted = 0;         // the workers owed a start that waits for room: too many threads held, or one worker more
                                // than the pool's size already (replace())
    this.restarts = new Map();  // the waits before a worker is started again: timer -> what starts it at once
    this.expiry = null;         // the timer that fails the requests that waited too long
    this.noneOpen = null;       // since when requests wait while no worker is open
    this.reopening = Promise.resolve();   // the last reopening begun
    this.nextReopening = null;            // the one that waits for it to end
    this.reopens = 0;                     // the reopenings running: 1 or 0
    this.ready = new Promise((resolve, reject) => {
      this.readied = resolve;
      this.cannotOpen = reject;
    });
    this.ready.catch(() => {});  // a failure is told to whoever awaits `ready`, and to every request
    this.serving = null;        // the folder of the workers' generation, once one has opened the city
    this.following = null;      // the watch, the timer and the look of a pool that follows the link
    if (follow) this.follow();
    for (let i = 0; i < size; ++i) this.start();
  }

  // Reopens the pool whenever the date's link names another folder than the pool serves, told by
  // a watch of the city's folder or found by a look every FOLLOW_LOOK.everyMs, and as it becomes
  // ready, a reopening ends or threads given up on end, while no reopening runs: a folder counts
  // as followed only once the pool serves it, so that a reopening refused (threads held, a folder
  // that does not open) is tried again, one refused for the threads held at each look, a folder
  // that does not open less and less often (MOST_LOOKS_PASSED), as the workers it starts may each
  // load the city before they die. A link that names no folder for now is waited out. Neither the
  // watch nor the timer keeps the process running, and a reopening that fails is told once.
  follow() {
    let failed = null;   // the folder the last reopening begun here could not open: { folder, passing, passed } looks
    const look = () => {
      if (!this.isReady || this.reopens > 0 || this.nextReopening !== null || this.closed !== null || this.failure !== null) return;
      const folder = this.linked();
      if (folder === null || folder === this.serving) return;
      if (failed?.folder === folder && failed.passed < failed.passing) {
        failed.passed += 1;
        return;
      }
      this.reopen().then(() => { failed = null; }, (error) => {
        if (this.closed !== null || this.failure !== null) return;
        this.tell(`the pool of ${this.serviceDate} is not reopened on ${folder}: ${error.message}`);
        if (error.code === 'ERR_POOL_WORKERS_HELD') return;   // tried again as they end
        const passing = failed?.folder === folder ? Math.min(2 * failed.passing, MOST_LOOKS_PASSED) : 1;
        failed = { folder, passing, passed: 0 };
      });
    };
    let watch = null;
    try {
      watch = fs.watch(this.folders.city, { persistent: false }, (event, name) => {
        if (name === null || name === this.serviceDate) look();
      });
      watch.on('error', () => watch.close());   // the folder gone, say: the timer looks on
    } catch {
      // no watch here (no inotify instance left, say): the timer looks
    }
    const timer = setInterval(look, FOLLOW_LOOK.everyMs);
    timer.unref();
    this.following = { watch, timer, look };
  }

  // Stops following the date's link.
  unfollow() {
    if (this.following === null) return;
    this.following.watch?.close();
    clearInterval(this.following.timer);
    this.following = null;
  }

  // Starts a worker, which opens the city as the date's link names it now; `switching` where a
  // reopen starts it, beside the others, to open the folder the link names. Should it not open it
  // once the pool is ready, another is started after `wait` ms, unless it was switching: reopen()
  // decides.
  start(wait = FIRST_WAIT_MS, switching = false) {
    const worker = new Worker(this.script, { workerData: { serviceDate: this.serviceDate }, resourceLimits: this.heapLimits });
    Object.assign(worker, { state: 'opening', asked: null, folder: null, thread: worker.threadId, refusal: null, wait, switching, closing: null,
      marking: new Set() });
    this.workers.add(worker);
    // `ended` once its thread has ended; `gone` once it counts no more, ended or given up on;
    // `opened` whether it opened the city before then.
    worker.ended = new Promise((resolve) => worker.once('exit', resolve));
    worker.gone = new Promise((resolve) => {
      worker.opened = new Promise((opened) => {
        worker.saysOpened = () => opened(true);
        worker.isGone = () => {
          opened(false);
          resolve();
        };
      });
    });
    let died = null;   // an exception it did not catch, made an Error where it was none (a text thrown)
    worker.on('message', (message) => {
      if (!isPoolMessage(message)) return;   // the worker's code's own
      const { opened, folder, unmarked, id, answer, error, marking } = message;
      if (typeof marking === 'string') {
        worker.marking.add(marking);   // another city's, where its date leads to a folder of that city
        return;
      }
      if (opened) {
        worker.saysOpened();
        return this.opening(worker, folder, unmarked);
      }
      const { asked } = worker;
      if (asked === null || asked.id !== id) return;
      worker.asked = null;
      clearTimeout(asked.late);
      if (error === undefined) asked.resolve(answer);
      else asked.reject(receivedError(error));   // nothing, for an ask aborted meanwhile
      this.dispatch();
    });
    worker.on('error', (error) => {   // its exit follows
      died ??= error instanceof Error ? error
        : Object.assign(new Error(`a worker of ${this.serviceDate} threw ${typeof error === 'string' ? error : String(error)}`), { code: 'ERR_POOL_WORKER_ENDED' });
    });
    worker.on('exit', (code) => {
      clearTimeout(openTimer);
      // Never throws: a mark left is said once.
      for (const folders of [this.folders, ...[...worker.marking].map((city) => new CityFolders(city))]) {
        const unmarked = folders.forget(worker.thread);
        if (unmarked !== null) this.tell(unmarked);
      }
      if (this.held.delete(worker)) this.released();
      else if (this.workers.has(worker)) this.ending(worker, died ?? this.endedError(worker.state, code));
    });
    // An open that does not settle: the worker is given up on, with why.
    const openTimer = setTimeout(() => {
      if (worker.state !== 'opening') return;
      this.giveUp(worker, Object.assign(new Error(`a worker of ${this.serviceDate} did not open the city within ${this.openWithinMs} ms: it is ended`),
        { code: 'ERR_POOL_OPEN_TIMEOUT', folder: this.folders.dateDir(this.serviceDate) }));
    }, this.openWithinMs);
    worker.opened.then(() => clearTimeout(openTimer));
    return worker;
  }

  // What a worker that ended in `state` with exit code `code`, having thrown nothing, fails with.
  endedError(state, code) {
    return Object.assign(new Error(state === 'opening' ? `a worker of ${this.serviceDate} ended (${code}) before it opened the city`
      : `the worker ended (${code})`), { code: 'ERR_POOL_WORKER_ENDED' });
  }

  // Asks each open worker of a folder other than `folder` to leave.
  leaveOthers(folder) {
    for (const worker of this.workers) if (isOpen(worker) && worker.folder !== folder) this.leave(worker);
  }

  // A worker has opened the city in `folder`: it takes requests. Where the pool served another
  // folder, and this one is the folder the link names now, it begins a new generation: the workers
  // of the older folders take no more requests and leave, the idle at once, the others once they
  // have answered, each given up on closeWithinMs after (leave()), whatever the others do; as they
  // go, workers of the new folder start in their place (fill()). One that opened a folder the link
  // names no more leaves, and another is started in its place. A pool that does not follow the
  // link lets a worker serve another folder beside the others, as one that takes the place of a
  // worker that died may, until a reopen() switches it.
  opening(worker, folder, unmarked) {
    if (unmarked) this.tell(unmarked);
    if (worker.state !== 'opening') return;   // asked to leave meanwhile
    Object.assign(worker, { state: 'open', folder });
    this.dying = 0;
    if (folder !== this.serving && (this.serving === null || this.following !== null || this.reopens > 0)) {
      if (this.serving === null || folder === this.linked()) {
        this.serving = folder;
        this.leaveOthers(folder);
      } else {
        this.leave(worker);
      }
    }
    this.trim();
    this.fill();
    if (!this.isReady && [...this.workers].filter(isOpen).length >= this.size) {
      this.isReady = true;
      this.readied();
      this.following?.look();
    }
    this.dispatch();
  }

  // How many workers the pool counts on: those open or opening, but one a reopen started beside
  // them (until it has opened the city), and those due to start.
  staying() {
    let count = this.restarts.size + this.unstarted;
    for (const worker of this.workers) if (isOpen(worker) || (worker.state === 'opening' && !worker.switching)) count += 1;
    return count;
  }

  // Starts workers until the pool counts on its size of them (staying()), as room allows.
  fill() {
    if (this.closed !== null || this.failure !== null) return;
    while (this.unstarted > 0 && this.hasRoom()) {
      this.unstarted -= 1;
      this.start();
    }
    while (this.dying < MOST_DYING && this.staying() < this.size) this.replace();
  }

  // Once a worker a reopen started has opened the city, the pool may count on one more than its
  // size: the workers not started yet, then those waiting to start again, then open ones, the
  // idle first, are let go until it counts on its size.
  trim() {
    let over = this.staying() - this.size;
    for (; over > 0 && this.unstarted > 0; over -= 1) this.unstarted -= 1;
    for (const [timer] of this.restarts) {
      if (over <= 0) break;
      clearTimeout(timer);
      this.restarts.delete(timer);
      over -= 1;
    }
    const open = [...this.workers].filter(isOpen).reverse();
    for (const worker of [...open.filter((each) => each.asked === null), ...open.filter((each) => each.asked !== null)].slice(0, over)) {
      this.leave(worker);
    }
  }

  // A worker has ended, or been given up on (`error` says why): the request it answered fails
  // with `error`, and the pool starts workers until it counts on its size again (fill()): at once
  // in the place of one that was open or leaving, after a wait for one that could not open the
  // city (unless a reopen started it: reopen() decides). One that was opening it found the folder
  // cannot be opened when its error names the folder (worker.js), and otherwise died meanwhile (a
  // crash, its memory limit, terminate()). Once MOST_DYING workers in a row have died so, none is
  // started: the pool serves with fewer workers, and says so.
  ending(worker, error) {
    const { state, wait, switching } = worker;
    worker.state = 'ended';
    this.workers.delete(worker);
    clearTimeout(worker.closing);
    clearTimeout(worker.asked?.late);
    worker.asked?.reject(error);
    worker.asked = null;
    worker.isGone();
    if (state === 'opening') {
      this.cause = error;
      if (error.folder !== undefined) worker.refusal = error;
      else this.dying += 1;
    }
    if (this.closed === null && this.failure === null) {
      if (state === 'opening' && !this.isReady) {
        this.stop(error);
      } else if (this.dying >= MOST_DYING) {
        this.tell(`the pool of ${this.serviceDate} starts no worker in the place of one that ends, as the last ${MOST_DYING} `
          + `died while they opened the city (${this.cause.message}): it serves with those it has until reopen() opens the city`);
      } else {
        if (state === 'opening' && !switching) this.restartAfter(wait);
        this.fill();
      }
    }
    this.dispatch();
  }

  // Gives up on `worker`, which has not answered or ended in time (or whose pool stops): it is
  // asked to end (terminate(), not awaited: a thread in a call that cannot be cut short, a read
  // of a pipe no one writes, a long native call, ends only once the call returns) and counts no
  // more, as one that ended with `error` (ending()), replaced at once where it served. Its thread
  // is held until it ends, and its mark of the folder it serves kept until then.
  giveUp(worker, error) {
    if (!this.workers.has(worker)) return;
    worker.terminate();
    this.held.add(worker);   // counted before ending() decides whether another is started
    this.ending(worker, error);
    worker.state = 'held';
  }

  // Starts a worker in the place of one that ended where there is room (hasRoom()), else counts
  // it as owed until there is (fill()). While more threads given up on are held than the pool's
  // size, the requests fail meanwhile while no worker is open (heldError()), which the pool says
  // once.
  replace(wait = FIRST_WAIT_MS) {
    if (this.hasRoom()) {
      this.start(wait);
      return;
    }
    this.unstarted += 1;
    if (this.isHeld()) {
      this.tell(`the pool of ${this.serviceDate} starts no worker in the place of one that ends while more threads it gave up on than its size `
        + `(${this.size}) are held in calls that cannot be cut short: it serves with those it has until they end`);
    }
  }

  // Whether more threads given up on are held than the pool's size.
  isHeld() {
    return this.held.size > this.size;
  }

  // Whether a worker may start now: few enough threads given up on are held, and the pool has at
  // most its size of workers (those that leave included), so that it holds one more at most.
  hasRoom() {
    return !this.isHeld() && this.workers.size <= this.size;
  }

  // A thread given up on has ended: the workers owed start, where few enough are held now, and a
  // pool that follows the link looks at it, a reopening refused for the threads held being due.
  released() {
    this.fill();
    this.dispatch();
    this.following?.look();
  }

  // What a request fails with while no worker is open, and a reopen(), because too many threads
  // given up on are held.
  heldError() {
    return Object.assign(new Error(`${this.held.size} threads the pool of ${this.serviceDate} gave up on are held in calls that cannot be cut `
      + 'short (a read that never returns, a long native call): no worker is started in their place until they end'), { code: 'ERR_POOL_WORKERS_HELD' });
  }

  // Starts a worker after `wait` ms in the place of one that could not open the city, unless the
  // pool is closed by then. reopen() may start it sooner.
  restartAfter(wait) {
    const restart = () => {
      clearTimeout(timer);
      this.restarts.delete(timer);
      if (this.closed === null) this.replace(Math.min(2 * wait, LONGEST_WAIT_MS));
    };
    const timer = setTimeout(restart, wait);
    this.restarts.set(timer, restart);
  }

  // Tells the host, once, what no request says: a worker that serves a folder it could not mark,
  // the pool serving with fewer workers.
  tell(text) {
    if (this.told.has(text)) return;
    this.told.add(text);
    this.teller(text);
  }

  // No worker is started again; what was asked of the pool, and what is asked later, fails with
  // `error`, and the workers are given up on.
  stop(error) {
    this.failure = error;
    this.unfollow();
    this.cannotOpen(error);
    for (const asked of this.waiting.splice(0)) asked.reject(error);
    for (const worker of [...this.workers]) this.giveUp(worker, error);
  }

  // Lets a worker answer what it was asked and end; it is asked nothing more. One that has not
  // ended within closeWithinMs is given up on.
  leave(worker) {
    worker.state = 'leaving';
    worker.postMessage(poolMessage({ close: true }));
    worker.closing = setTimeout(() => this.giveUp(worker, this.notEnded()), this.closeWithinMs);
  }

  // What the request of a worker given up on as it did not end in time fails with.
  notEnded() {
    return Object.assign(new Error(`the worker did not end within ${this.closeWithinMs} ms of being asked to: it is ended`),
      { code: 'ERR_POOL_CLOSE_TIMEOUT' });
  }

  // Resolves with the answer of an open worker, the first that answers nothing else: a quick
  // request never waits behind a slow one while a worker is free. `signal` (an AbortSignal)
  // ends the wait: once it is aborted the ask rejects with an AbortError (code ABORT_ERR), taken
  // from the pool where it waits, or, where a worker answers it, its answer passed over. Options
  // it does not take reject with a TypeError, with its code.
  ask(kind, request, options = {}) {
    let signal;
    try {
      ({ signal } = checkedOptions(options, 'ask', { signal: 'signal' }, { signal: undefined }));
    } catch (error) {
      return Promise.reject(error);
    }
    if (this.closed !== null) return Promise.reject(poolClosed());
    if (this.failure !== null) return Promise.reject(this.failure);
    if (signal?.aborted) return Promise.reject(new AbortError(signal.reason));
    return new Promise((resolve, reject) => {
      this.lastId += 1;
      let unlisten = () => {};
      const settled = () => unlisten();
      const asked = {
        id: this.lastId,
        kind,
        request,
        resolve: (answer) => { settled(); resolve(answer); },
        reject: (error) => { settled(); reject(error); },
        since: performance.now(),
        late: null,   // the timer of answerWithinMs, once a worker answers it (an ask aborted meanwhile included)
      };
      const aborted = () => {
        const at = this.waiting.indexOf(asked);
        if (at >= 0) this.waiting.splice(at, 1);
        asked.reject(new AbortError(signal.reason));
      };
      if (signal !== undefined) unlisten = onAbort(signal, aborted);
      this.waiting.push(asked);
      this.dispatch();
    });
  }

  // The worker `worker` has not answered `asked` within answerWithinMs: the ask fails, and the
  // worker is given up on (its answer may never come) and replaced at once (fill()), one of an
  // older folder, leaving, by one of the new folder.
  late(worker, asked) {
    if (worker.asked !== asked) return;
    this.giveUp(worker, Object.assign(new Error(`the request was not answered within ${this.answerWithinMs} ms: its worker is replaced`),
      { code: 'ERR_POOL_ANSWER_TIMEOUT' }));
  }

  // Hands the waiting requests, oldest first, to the open workers that answer none; a request
  // that cannot be sent to a worker (a function in it, say) fails saying so. While no worker is
  // open but one is opening the city, a request waits for it, up to answerWithinMs from when none
  // was open (ERR_POOL_ANSWER_TIMEOUT), where the pool has one, else as long as that open may take
  // (openWithinMs); while
  // none is opening either (each waiting to be started again), up to REQUEST_WAIT_MS, then it
  // fails with why the last could not open the city; once the pool is closed, or while a worker
  // is not started for the threads held (replace()), at once. An open worker of a closed pool
  // with nothing left to answer leaves.
  dispatch() {
    for (const worker of this.workers) {
      while (isOpen(worker) && worker.asked === null && this.waiting.length > 0) {
        const asked = this.waiting.shift();
        try {
          worker.postMessage(poolMessage({ id: asked.id, kind: asked.kind, request: asked.request }));
          worker.asked = asked;
          if (this.answerWithinMs !== undefined) asked.late = setTimeout(() => this.late(worker, asked), this.answerWithinMs);
        } catch (error) {
          asked.reject(Object.assign(new Error(`the request cannot be sent to a worker: ${error.message}`), { code: 'ERR_POOL_CANNOT_SEND' }));
        }
      }
      if (isOpen(worker) && worker.asked === null && this.closed !== null) this.leave(worker);
    }
    clearTimeout(this.expiry);
    const states = new Set([...this.workers].map((worker) => worker.state));
    if (states.has('open') || this.waiting.length === 0) {
      this.noneOpen = null;
      return;
    }
    this.noneOpen ??= performance.now();
    if (states.has('opening')) {
      if (this.answerWithinMs !== undefined) this.expire(this.answerWithinMs, () => this.unanswered(), this.noneOpen);
      return;
    }
    if (this.closed !== null || (this.unstarted > 0 && this.isHeld())) {
      const error = this.closed !== null ? poolClosed() : this.heldError();
      for (const asked of this.waiting.splice(0)) asked.reject(error);
      return;
    }
    this.expire(REQUEST_WAIT_MS, () => this.cause ?? this.unanswered(REQUEST_WAIT_MS));
  }

  // Fails the waiting requests that have waited `bound` ms since they were asked, or since `from`
  // where that is later, oldest first, with `error()`, and looks again when the next will have.
  expire(bound, error, from = 0) {
    const now = performance.now();
    const waited = () => now - Math.max(this.waiting[0].since, from);
    while (this.waiting.length > 0 && waited() >= bound) this.waiting.shift().reject(error());
    if (this.waiting.length > 0) this.expiry = setTimeout(() => this.dispatch(), bound - waited());
  }

  // What a request fails with that no open worker took within `bound` ms.
  unanswered(bound = this.answerWithinMs) {
    return Object.assign(new Error(`the request was not answered within ${bound} ms: no worker was open to take it`),
      { code: 'ERR_POOL_ANSWER_TIMEOUT' });
  }

  // Opens the city again as the date's link names it now, a deploy having switched it. One
  // reopening runs at a time and one waits for it, which every call made meanwhile shares: so a
  // burst of calls reopens the pool at most twice, the second time as the link names it once the
  // last call was made.
  reopen() {
    if (this.nextReopening === null) {
      const next = this.reopening.catch(() => {}).then(() => {
        this.reopening = next;
        this.nextReopening = null;
        return this.reopenNow();
      });
      this.nextReopening = next;
    }
    return this.nextReopening;
  }

  // The workers waiting to be started again start now, and where the link names another folder
  // than the pool serves, a worker is started beside the others to open it, which begins a new
  // generation once it has (opening()): the pool holds at most one worker more than its size. A
  // new worker that dies before it has opened the city is started again at once, up to MOST_DYING
  // in a row. Resolves once the pool serves the folder the link names with its size of workers and
  // those of older folders have ended, or been given up on (leave(): so within closeWithinMs of the
  // new folder's open, however many of them are stuck); rejects with why a worker started since it
  // began could not open the folder, or died while it opened it for the MOST_DYING-th time in a row
  // (or that the pool was closed meanwhile, or that more threads given up on are held than its
  // size), the older folder's workers serving on.
  async reopenNow() {
    this.reopens += 1;
    try {
      await this.ready;
      this.dying = 0;   // the city may open now
      await this.switchToLinked(new Set(this.workers));   // those started from here on open the city as the link names it now
    } finally {
      this.reopens -= 1;
    }
    this.following?.look();   // the link may have been switched again as it ended
  }

  // reopenNow()'s work: `before`, the workers it found.
  async switchToLinked(before) {
    for (;;) {
      if (this.closed !== null) throw poolClosed();
      for (const restart of [...this.restarts.values()]) restart();   // the link may name another folder now
      this.fill();
      const workers = [...this.workers];
      const opening = workers.find((worker) => worker.state === 'opening');
      if (opening !== undefined) {
        if (!(await opening.opened) && opening.refusal !== null && !before.has(opening)) throw opening.refusal;
        if (this.dying >= MOST_DYING) throw this.cause;
        continue;
      }
      const folder = this.linked();
      if (folder === this.serving) {   // a pool that does not follow may serve another folder beside (opening())
        this.leaveOthers(folder);
      }
      const leaving = workers.filter(isLeaving);
      if (folder !== this.serving) {
        if (this.isHeld()) throw this.heldError();
        if (this.hasRoom()) {
          this.start(FIRST_WAIT_MS, true);
          continue;
        }
      } else if (leaving.length === 0) {
        if (workers.filter(isOpen).length >= this.size) return;
        throw this.dying >= MOST_DYING ? this.cause : this.heldError();   // fill() could start none
      }
      await Promise.race(leaving.map((worker) => worker.gone));   // one at least: the pool holds one more than its size
    }
  }

  // The folder the date's link names now, or null where it names none (a worker started then says
  // why).
  linked() {
    try {
      return this.folders.linkedFolder(this.serviceDate);
    } catch {
      return null;
    }
  }

  // Lets each worker answer what it was asked, close its city and end; what is asked after
  // fails, and so does `ready` (and a reopen() waiting for it) when the pool closes before it is
  // ready. The workers that have not ended within closeWithinMs (an answer or an open that never
  // settles, a close that hangs) are given up on then, what they answered failing: the promise
  // settles then, whatever their threads do. A thread in a call that cannot be cut short (a read
  // of a pipe no one writes) ends only once the call returns, and the process with it: its exit,
  // process.exit() included, waits for that thread.
  close() {
    if (this.closed === null) {
      this.unfollow();
      if (!this.isReady) this.cannotOpen(poolClosed());
      const workers = [...this.workers];
      this.closing = setTimeout(() => { for (const worker of [...this.workers]) this.giveUp(worker, this.notEnded()); }, this.closeWithinMs);
      this.closed = Promise.all(workers.map((worker) => worker.gone)).then(() => { clearTimeout(this.closing); });
      for (const restart of [...this.restarts.values()]) restart();   // starts none now that the pool is closed
      for (const worker of workers) if (worker.state === 'opening' && this.waiting.length === 0) this.leave(worker);
      this.dispatch();
    }
    return this.closed;
  }
}

module.exports = { CityPool, usableCpus, HEAP_LIMITS, FOLLOW_LOOK, AbortError, OPEN_WITHIN_MS, MOST_CLOSE_MS };
