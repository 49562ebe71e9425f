'use strict';
// A city's folder as its deploys make it and its hosts serve it: each preparation in a folder of
// its own, `<date>.<number>.<six characters>` (the deploy's number, in the order the city's
// deploys started), and each date served a link `<date>` to the preparation it serves, renamed
// over the old one, so that a worker opening the date finds one preparation or the other, whole.
// Deploys and tidy hold the city's lock, `deploys.lock` (the package's lock of a prepared
// folder, a lease its holder renews while it works: ../tools/lib/folder-lock.js), while they
// judge and write. A process that uses a preparation says so with a mark in `open/`, an empty
// file whose name says it all (`<folder>@<process space>-<pid>-<start>-<thread>`): it takes a
// name and no room on the disk, so that a host whose disk is full still marks what it opens.
//
// The city's folder is listed while others write it (a waiter for the lock makes and removes a
// file of its own at each try): a name gone between the listing and its lstat is passed over.
const fs = require('node:fs');
const path = require('node:path');
const { threadId } = require('node:worker_threads');
const { withFolderLock, lockLost } = require('../tools/lib/folder-lock');
const { readJsonFile, makeExclusively, temporaryName, FOLDER_ERRORS } = require('../tools/lib/folder-files');
const { STAGE } = require('../tools/lib/folder-sweep');
const { ownProcess, processSpace, processGone } = require('../tools/lib/process-identity');

// A preparation's folder, `<date>.<number>.<six characters>` (without the number where an earlier
// version of the guide made it), or the link a killed deploy of that version left beside it.
const PREPARATION = /^\d{4}-\d\d-\d\d\.(\d+\.)?\w{6}(\.link)?$/;
const DATE = /^\d{4}-\d\d-\d\d$/;
// A mark: `<folder>@<process space>-<pid>-<start>-<thread>` ("null" for what is not known).
const MARK = /^(.+)@(\w+)-(\d+)-(\w+)-\d+$/;

// The number of the deploy that prepared the folder a name or path names (0 for one that holds
// none).
const numberOf = (name) => Number(/^\d{4}-\d\d-\d\d\.(\d+)\.\w{6}$/.exec(path.basename(name))?.[1] ?? 0);

// What `call()` returns, or `gone` where it fails for a file removed meanwhile (ENOENT).
function unlessGone(call, gone = null) {
  try {
    return call();
  } catch (error) {
    if (error.code === 'ENOENT') return gone;
    throw error;
  }
}

// The names in folder `dir`, each with its lstat: { name, stat }; a name gone since the listing
// is passed over.
function listed(dir) {
  return fs.readdirSync(dir).flatMap((name) => {
    const stat = unlessGone(() => fs.lstatSync(path.join(dir, name)));
    return stat === null ? [] : [{ name, stat }];
  });
}

class CityFolders {
  // `city`: the city's folder, as the processes that share it name it (a path from their
  // working folder, or from /).
  constructor(city) {
    this.city = city;
    this.lock = `${city}/deploys.lock`;
    this.record = `${city}/deploys.json`;    // { started: the number of the deploy that started last }
    this.lastTaken = `${city}/deploys.last`;  // a link whose text is that number: a record that takes no block
    this.open = `${city}/open`;
  }

  dateDir(serviceDate) {
    return `${this.city}/${serviceDate}`;
  }

  // The number of the deploy that started last: the highest of the record's, the link's beside it
  // and those the city's folders and links hold, so that a record lost (removed, as its error
  // says to do when it cannot be read) takes no number twice.
  started() {
    const record = unlessGone(() => readJsonFile(this.record, (why) => new Error(`${this.record} cannot be read: ${why}: remove it`)));
    const last = Number(unlessGone(() => fs.readlinkSync(this.lastTaken), '0'));
    const numbers = listed(this.city).map(({ name, stat }) => {
      const target = stat.isSymbolicLink() ? unlessGone(() => fs.readlinkSync(path.join(this.city, name))) : name;
      return target === null ? 0 : numberOf(target);
    });
    return Math.max(Number.isSafeInteger(record?.started) ? record.started : 0, Number.isSafeInteger(last) ? last : 0, ...numbers);
  }

  // What `body(write)` returns, run holding the city's lock, which is renewed meanwhile:
  // `write.record(number)` records the number a deploy took, `write.link(serviceDate, folder)`
  // switches the date's link to `folder`, and `write.remove(name)` removes the city's folder
  // `name` (`who` names the caller in what it says). A holder stopped past its lease (a frozen
  // container, a paused VM) runs on once continued, though another may have taken the lock over
  // meanwhile. So each write is made in a stage, a folder of this holder's named as a
  // preparation's stage is (`staged.<pid>.<ns>.tmp`), which the next holder of the lock removes
  // as it takes it: the record and the link are made there and moved into place, each move only
  // once this holder has found that it held the lock when its stage was made. One that has lost
  // the lock, even in the instant before its move, writes nothing (its move finds no stage) and
  // throws an error that says so, its `lockLost` true. A folder removed is judged under the lock
  // and renamed to a stage's name just after finding the lock still held, then removed: the
  // judgement holds however long the holder stops after that (no holder links a folder that
  // was there before it took the lock), and the rename needs no room on a full disk. Where no
  // lock can be made (a full disk), the body does not run: why is thrown. `roomless`: the lock
  // is an empty file where its text finds no room (tidy, which frees room).
  withLock(body, { who, onWait, roomless = false } = {}) {
    const { city, lock } = this;
    return withFolderLock(lock, { onWait, roomless }, (lease) => {
      if (!lease.locked) throw lease.refusal;
      // The error of a holder that lost the lock while `doing`, `left` saying what it left undone.
      const lostWhile = (doing, left) => (cause) => Object.assign(lockLost(lock, { doing, left }, cause), { lockLost: true });
      const staged = (doing, left, move) => {
        const lost = lostWhile(doing, left);
        const stage = makeExclusively(path.join(city, STAGE), (name) => fs.mkdirSync(name), '');
        try {
          lease.ensure(lost);   // made by this holder of the lock: the next one removes it
          try {
            move(stage);
          } catch (error) {
            lease.ensure(lost, error);   // a stage removed meanwhile: the lock was taken over
            throw error;
          }
        } finally {
          fs.rmSync(stage, { recursive: true, force: true });
        }
      };
      const put = (files, doing, left) => staged(doing, left, (stage) => {
        for (const [file, make] of files) make(path.join(stage, path.basename(file)));
        for (const [file] of files) fs.renameSync(path.join(stage, path.basename(file)), file);
      });
      lease.startRenewal();
      try {
        return body({
          record: (number) => put([[this.record, (file) => fs.writeFileSync(file, JSON.stringify({ started: number }))],
            [this.lastTaken, (file) => fs.symlinkSync(String(number), file)]], `${who} took its number`, 'it took none'),
          link: (serviceDate, folder) => put([[this.dateDir(serviceDate), (file) => fs.symlinkSync(path.basename(folder), file)]],
            `${who} switched ${serviceDate} to its folder`, 'the date was not switched'),
          remove: (name) => {
            lease.ensure(lostWhile(`${who} removed ${city}/${name}`, 'it is left, and nothing more is removed'));
            const stage = temporaryName(path.join(city, STAGE), '');
            fs.renameSync(path.join(city, name), stage);
            try {
              fs.rmSync(stage, { recursive: true, force: true });
            } catch (error) {
              fs.renameSync(stage, path.join(city, name));   // what is left of it, under its name (another user's files, say)
              throw error;
            }
          },
        });
      } finally {
        lease.endRenewal();
      }
    });
  }

  // The folder the link of `serviceDate` names and the number of the deploy that prepared it, or
  // null where the date has no link yet. The link itself is what tells which deploy serves the
  // date: nothing written beside it can fall behind it.
  served(serviceDate) {
    const link = this.dateDir(serviceDate);
    let folder;
    try {
      folder = fs.readlinkSync(link);
    } catch (error) {
      if (error.code === 'ENOENT') return null;
      if (error.code === 'EINVAL') throw new Error(`${link} is not a link: move it aside`);
      throw error;
    }
    return { folder, number: numberOf(folder) };
  }

  // The folder the link of `serviceDate` names now, as a path from the working folder: the link
  // followed, however it is written (a name, ./name, a path from /).
  linkedFolder(serviceDate) {
    return path.relative('.', fs.realpathSync.native(this.dateDir(serviceDate)));
  }

  // The preparations no date's link names and no process uses, by name. A link is followed
  // however it is written, and compared by what it leads to; one that leads nowhere (its folder
  // removed, a link that names itself) keeps nothing.
  unused() {
    const names = listed(this.city);
    const identity = ({ dev, ino }) => `${dev}:${ino}`;
    const served = new Set(names.filter(({ name }) => DATE.test(name)).flatMap(({ name }) => {
      const stat = leadsTo(path.join(this.city, name));
      return stat === null ? [] : [identity(stat)];
    }));
    const used = this.foldersInUse();
    return names.filter(({ name, stat }) => PREPARATION.test(name) && !used.has(name) && !served.has(identity(stat)))
      .map(({ name }) => name).sort();
  }

  // Marks `folder` as used by this thread until forget(), or the process's end, and drops its
  // other marks.
  using(folder) {
    fs.mkdirSync(this.open, { recursive: true });
    const mark = `${path.basename(folder)}${markOf(threadId)}`;
    fs.closeSync(fs.openSync(path.join(this.open, mark), 'w'));
    this.forget(threadId, mark);
    forgottenAtExit(this);
  }

  // Removes the marks of thread `thread` of this process, but `kept`. Never throws: a mark that
  // cannot be removed (a disk turned read-only) is left, and what it marks kept, until tidy finds
  // its process gone; why is returned, or null where every mark went.
  forget(thread = threadId, kept = null) {
    let why = null;
    try {
      for (const name of this.marks().filter((each) => each.endsWith(markOf(thread)) && each !== kept)) {
        try {
          fs.rmSync(path.join(this.open, name), { force: true });
        } catch (error) {
          why ??= `the marks in ${this.open} cannot be removed (${error.code}): tidy removes them once their process has ended`;
        }
      }
    } catch (error) {
      why = `the marks of ${this.open} cannot be read (${error.code}): tidy removes them once their process has ended`;
    }
    return why;
  }

  marks() {
    return unlessGone(() => fs.readdirSync(this.open), []);
  }

  // The names of the folders that a process which runs, or may run, has marked; the marks of
  // processes known to be gone are removed. A process of another host or pid namespace is taken
  // to run: its marks stay until they are removed by hand. (A mark of an earlier version of the
  // guide is a file of JSON, { folder, pid, started, space }, named without a folder.)
  foldersInUse() {
    const used = new Set();
    const known = (text) => (text === 'null' ? null : text);
    for (const name of this.marks().filter((each) => !each.endsWith('.tmp'))) {
      const file = path.join(this.open, name);
      const [, folder, space, pid, started] = MARK.exec(name) ?? [];
      const marked = folder === undefined
        ? unlessGone(() => readJsonFile(file, (why) => new Error(`the mark ${file} cannot be read: ${why}: remove it`)))
        : { folder, space: known(space), pid: Number(pid), started: known(started) };
      if (marked === null) continue;   // removed since the marks were listed: its worker ended
      if (marked.space === processSpace() && processGone(marked.pid, marked.started)) fs.rmSync(file, { force: true });
      else used.add(marked.folder);
    }
    return used;
  }
}

// The cities in whose `open/` this thread has made marks, by that folder: each forgets them as
// the process (the worker) ends. One listener for them all, however many deploys a process runs.
const markedCities = new Map();
function forgottenAtExit(folders) {
  if (markedCities.size === 0) process.once('exit', () => markedCities.forEach((each) => each.forget(threadId)));
  markedCities.set(folders.open, folders);
}

// This thread's marks end so: its process space, pid and start, and the thread.
const markOf = (thread) => `@${processSpace()}-${process.pid}-${ownProcess().started}-${thread}`;

// What says that folder `dir` cannot be removed, in one line: "cannot remove <dir>: <why>".
const cannotRemove = (dir, error) => `cannot remove ${dir}: ${FOLDER_ERRORS[error.code] === undefined ? oneLine(error.message)
  : `it ${FOLDER_ERRORS[error.code]} (${error.code})`}`;
const oneLine = (text) => text.replace(/\s*\n\s*/g, ' ');

// The stat of what `file` leads to, or null where it leads nowhere (ENOENT, ELOOP, ENOTDIR); any
// other failure (a link this user may not follow) throws, so that no folder a link names is taken
// for unused.
function leadsTo(file) {
  try {
    return fs.statSync(file);
  } catch (error) {
    if (['ENOENT', 'ELOOP', 'ENOTDIR'].includes(error.code)) return null;
    throw error;
  }
}

module.exports = { CityFolders, cannotRemove, oneLine };
