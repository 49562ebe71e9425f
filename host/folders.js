'use strict';
// A city's folder as its deploys make it and its hosts serve it: each preparation in a folder of
// its own, `<date>.<number>.<six characters>` (the deploy's number, in the order the city's
// deploys started), and each date served a link `<date>` to the preparation it serves, renamed
// over the old one, so that a worker opening the date finds one preparation or the other, whole.
// Deploys and tidy hold the city's lock, `deploys.lock` (the package's lock of a prepared
// folder, a lease its holder renews while it works: ../tools/lib/folder-lock.js), while they
// judge and write. A process that uses a preparation says so with a mark in `open/`, an empty
// file whose name says it all (`<folder>@<process space>-<pid>-<start>-<thread>`): it takes a
// name and no room on the disk, so that a host whose disk is full still marks what it opens. The
// mark lies beside the folder, in `open/` of the city that holds it, where that city's tidy looks,
// however the date reaches the folder (an operator may lead a date to another city's folder).
//
// A folder is a city's once a deploy has made it so: the first deploy gives the city an identity,
// 32 hex digits of its own, kept in its records (`deploys.json`, and the link `deploys.last`),
// and every folder a deploy makes holds, written first, the deploy's mark `deploy-mark.json`,
// { city: the identity, number: the deploy's, name: the folder's }. tidy removes a folder (or a
// link a killed deploy of an earlier version left) only where its mark names the city's identity
// and the folder's own name: a name alone, an operator's copy (the mark copied with it under
// another name) or another tool's folder, decides nothing. A city an earlier version made holds
// no identity until its next deploy gives it one; the folders made before are never removed by
// tidy (that deploy says them once, and how to remove them). Every mark a city holds proves its
// identity (knownIdentity()): where a version that keeps none has rewritten the records since
// (`{"started":4}`, `4`), the marks of the folders its dates serve, or of its folders, take it
// back; records that name an identity none of its folders is marked with, while they are marked
// with another, are refused.
//
// The city's folder is listed while others write it (a waiter for the lock makes and removes a
// file of its own at each try): a name gone between the listing and its lstat is passed over.
const fs = require('node:fs');
const path = require('node:path');
const { threadId } = require('node:worker_threads');
const { withFolderLockAsync, withFolderLock, lockLost } = require('../tools/lib/folder-lock');
const { readJsonFile, makeExclusively, temporaryName, writeError, FOLDER_ERRORS } = require('../tools/lib/folder-files');
const { STAGE } = require('../tools/lib/folder-sweep');
const crypto = require('node:crypto');
const { ownProcess, processSpace, processGone } = require('../tools/lib/process-identity');
const { DATE } = require('./arguments');

// A preparation's folder, `<date>.<number>.<six characters>` (without the number where an earlier
// version of the guide made it), and the link a killed deploy of that version left beside it.
const PREPARATION = /^\d{4}-\d\d-\d\d\.(\d+\.)?\w{6}$/;
const NUMBERED = /^\d{4}-\d\d-\d\d\.(\d+)\.\w{6}$/;
const LEFT_LINK = /^\d{4}-\d\d-\d\d\.(\d+\.)?\w{6}\.link$/;
// A city's identity, and the file of a deploy's mark in each folder it makes.
const IDENTITY = /^[0-9a-f]{32}$/;
const DEPLOY_MARK = 'deploy-mark.json';
const newIdentity = () => crypto.randomBytes(16).toString('hex');

// Whether folder `dir`'s `{ name, stat }` is what a deploy of the city `identity` made: a folder
// named as a deploy names it whose mark names that city, that very name and its number; a link a
// killed deploy of an earlier version left, where the folder it leads to (beside it) is one. Such
// a link names its folder itself: one that names another link (of links that lead to one
// another, say) proves nothing.
function madeByDeploy(dir, { name, stat }, identity) {
  if (stat.isSymbolicLink()) {
    if (!LEFT_LINK.test(name)) return false;
    const target = unlessGone(() => fs.readlinkSync(path.join(dir, name)));
    if (target === null || path.dirname(path.resolve(dir, target)) !== path.resolve(dir)) return false;
    const folder = path.basename(target);
    const folderStat = unlessGone(() => fs.lstatSync(path.join(dir, folder)));
    return folderStat?.isDirectory() === true && madeByDeploy(dir, { name: folder, stat: folderStat }, identity);
  }
  return stat.isDirectory() && NUMBERED.test(name) && ownMark(path.join(dir, name))?.city === identity;
}

// The deploy's mark in folder `folder`, { city, number, name }, where it names the folder's own
// name and number (what a deploy wrote there, not a mark copied under another name), or null
// where it holds none such that reads.
function ownMark(folder) {
  let mark;
  try {
    mark = readJsonFile(path.join(folder, DEPLOY_MARK), (why) => new Error(why), { mostBytes: RECORD_BYTES });
  } catch {
    return null;
  }
  const name = path.basename(folder);
  return typeof mark?.city === 'string' && IDENTITY.test(mark.city) && mark.name === name && mark.number === numberOf(name) ? mark : null;
}

// Whether the city's `name`, its lstat `stat`, found at `file`, is in use by what `used`
// (foldersInUse()) names: a folder marked, or a link a killed deploy left to one.
function inUse(used, { name, stat }, file) {
  return used.has(name) || (stat.isSymbolicLink() && used.has(path.basename(unlessGone(() => fs.readlinkSync(file), ''))));
}

// The identities that the deploy's marks of `folders`, [what says the folder, its path], name
// (ownMark), in their order: identity -> what says each folder so marked.
function markedWith(folders) {
  const marked = new Map();
  for (const [said, folder] of folders) {
    const mark = ownMark(folder);
    if (mark !== null) marked.set(mark.city, [...(marked.get(mark.city) ?? []), said]);
  }
  return marked;
}
// `marked` (markedWith()) in a few words: "<folder>, <folder>: <identity>; <folder>: <identity>".
const eachMarked = (marked) => [...marked].map(([identity, folders]) => `${folders.join(', ')}: ${identity}`).join('; ');
// The most bytes deploys.json takes: it holds one number.
const RECORD_BYTES = 4096;
// A mark: `<folder>@<process space>-<pid>-<start>-<thread>` ("null" for what is not known).
const MARK = /^(.+)@(\w+)-(\d+)-(\w+)-\d+$/;

// What a write fails with where its disk has no room: said as a full disk, naming the file.
const ROOM_ERRORS = new Set(['ENOSPC', 'EDQUOT']);
// What `write()` returns. Where it fails for a full disk it throws what names `file`, the file
// written (rather than the stage it is made in, or no file at all, as a write() of Node's says
// it), in the module's words: "cannot write <file>: no space left on its disk (ENOSPC)".
function writing(file, write) {
  try {
    return write();
  } catch (error) {
    throw ROOM_ERRORS.has(error.code) ? writeError(file, error) : error;
  }
}

// The number of the deploy that prepared the folder a name or path names (0 for one that holds
// none).
const numberOf = (name) => Number(NUMBERED.exec(path.basename(name))?.[1] ?? 0);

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

  // What the records of the city's deploys hold: { number, identity, unreadable }, `number` the
  // highest a readable record holds (0 where none is), `identity` the city's (deploys.json's
  // before deploys.last's; null where neither holds one: no city, or one an earlier version made),
  // and `unreadable` each record there that cannot be read, { file, why, folder } (`folder` where
  // a folder stands in its place, which no record written replaces). Every deploy writes both, so
  // that either tells the number and the identity without the other.
  records() {
    let number = 0;
    let identity = null;
    const unreadable = [];
    for (const [file, read] of [[this.record, readStarted], [this.lastTaken, readLastTaken]]) {
      const stat = unlessGone(() => fs.lstatSync(file));
      if (stat === null) continue;
      try {
        const record = read(file, stat);
        number = Math.max(number, record.number);
        identity ??= record.identity;
      } catch (error) {
        unreadable.push({ file, why: error.message, folder: stat.isDirectory() });
      }
    }
    return { number, identity, unreadable };
  }

  // The city's identity as `records` (records()) hold it or, where they hold none, as the deploy's
  // marks prove it, each the mark of its own folder's name and number (ownMark, whatever city):
  // those of the folders the city's dates serve (a date that leads nowhere, or out of the city's
  // folder, proves nothing) or, where none of those is so marked (a version that keeps none has
  // served every date since), those of the city's folders, in a folder that holds a record or a
  // date's link (a folder of copies alone is no city). { identity (null where none proves one),
  // marked: { identity, which: the folders that prove it, in words, folders: each, said } where
  // the marks told it }. Throws, in one line that says what to do: marks that name different
  // identities, which cannot tell which is the city's; records that name an identity none of the
  // city's folders is marked with, where they are marked with another (records edited by hand, or
  // copied from another city's), which would strand every folder so marked.
  knownIdentity(records) {
    const names = listed(this.city);
    const folders = markedWith(names.filter(({ name, stat }) => stat.isDirectory() && NUMBERED.test(name)).map(({ name }) => name).sort()
      .map((name) => [name, path.join(this.city, name)]));
    if (records.identity !== null) {
      if (folders.size > 0 && !folders.has(records.identity)) {
        throw new Error(`${this.city}'s records (deploys.json, deploys.last) name the identity ${records.identity}, which marks none of its folders, `
          + `and they are marked with ${folders.size === 1 ? 'another' : `${folders.size} others`} (${eachMarked(folders)}): were the records edited, `
          + `or copied from another city? ${this.writeByHand('the city\'s identity')}`);
      }
      return { identity: records.identity, marked: null };
    }
    const dates = names.filter(({ name, stat }) => DATE.test(name) && stat.isSymbolicLink()).map(({ name }) => name).sort();
    const city = fs.realpathSync.native(this.city);
    const served = markedWith(dates.flatMap((name) => {
      const folder = realFolder(path.join(this.city, name));
      return folder === null || !this.holds(folder, city) ? [] : [[`${name} -> ${path.basename(folder)}`, folder]];
    }));
    const isCity = dates.length > 0 || records.number > 0;
    const [which, marked] = served.size > 0 || !isCity ? ['the folders its dates serve', served] : ['its folders', folders];
    if (marked.size > 1) {
      throw new Error(`${this.city}'s records (deploys.json, deploys.last) hold no identity, and ${which} are marked with ${marked.size} `
        + `different ones (${eachMarked(marked)}): which is the city's cannot be told: ${this.writeByHand('it')}`);
    }
    const [[identity, said] = []] = marked;
    return identity === undefined ? { identity: null, marked: null } : { identity, marked: { identity, which, folders: said } };
  }

  // What says to write `what`, the city's identity, into its record by hand.
  writeByHand(what) {
    return `write ${what} into ${this.record} by hand, {"city":"<identity>","started":${this.started()}}`;
  }

  // What says that the city's identity `marked` (knownIdentity()'s) is taken back, and which of its
  // folders tidy never removes.
  takenBack({ identity, which, folders }) {
    const unmarked = this.unmarked(identity);
    return `${this.city}'s records hold no identity (lost, or rewritten by a version that keeps none): its identity ${identity}, which marks `
      + `${which} (${folders.join(', ')}), is taken back and written into them again`
      + `${unmarked.length === 0 ? '' : `; ${leftToHand(this.city, unmarked, 'without its mark')}`}`;
  }

  // Makes the preparation's folder `name` of the city `identity`'s deploy `number`, its mark
  // written first: made in a stage, which the next holder of the lock removes, and renamed into
  // place, so that no folder of the name is ever without it. Called holding the city's lock.
  makePreparation(name, identity, number) {
    const dir = `${this.city}/${name}`;
    const stage = writing(dir, () => makeExclusively(path.join(this.city, STAGE), (each) => fs.mkdirSync(each), ''));
    try {
      writing(`${dir}/${DEPLOY_MARK}`, () => fs.writeFileSync(path.join(stage, DEPLOY_MARK), JSON.stringify({ city: identity, number, name })));
      fs.chmodSync(stage, 0o755);   // a host may run as another user
      if (fs.existsSync(dir)) throw Object.assign(new Error(`${dir} is there already`), { code: 'EEXIST' });
      writing(dir, () => fs.renameSync(stage, dir));
    } catch (error) {
      fs.rmSync(stage, { recursive: true, force: true });
      throw error;
    }
    return dir;
  }

  // The folders that look like preparations (by their names) and hold no mark of the city
  // `identity`: what an earlier version, or a deploy of the city under an identity lost since,
  // made. tidy never removes them.
  unmarked(identity) {
    return listed(this.city).filter(({ name, stat }) => stat.isDirectory() && PREPARATION.test(name)
      && !madeByDeploy(this.city, { name, stat }, identity)).map(({ name }) => name).sort();
  }

  // The number of the deploy that started last: the highest of the records' and those the city's
  // folders and links hold, so that a record lost or unreadable takes no number twice, and those
  // of the folders its links lead to (another city's an operator led a date to, through a link
  // whose name holds none), so that a deploy that starts now is later than what its date serves
  // (served()). A link this user may not follow holds its text's number alone.
  started() {
    const numbers = listed(this.city).map(({ name, stat }) => {
      if (!stat.isSymbolicLink()) return numberOf(name);
      const link = path.join(this.city, name);
      const target = unlessGone(() => fs.readlinkSync(link));
      if (target === null) return 0;
      let end = null;
      try {
        end = realFolder(link);
      } catch {
        // a link this user may not follow
      }
      return Math.max(numberOf(target), numberOf(end ?? ''));
    });
    return Math.max(this.records().number, ...numbers);
  }

  // What `body(write)` returns, run holding the city's lock, which is renewed meanwhile:
  // `write.record(number, identity)` records the number a deploy took and the city's identity,
  // `write.keep(number, identity)` records them in deploys.last alone (a link, which takes no block on a full disk), `write.link(serviceDate,
  // folder, switched)` switches the date's link to `folder`, calling `switched()` the moment it
  // has, and `write.remove(name)` removes the city's folder `name` and returns true, or, where a
  // process has marked it (or, `name` a link, its folder) meanwhile, puts it back and returns
  // false (`who` names the caller in what it says). A holder stopped past its lease (a frozen
  // container, a paused VM) runs on once continued, though another may have taken the lock over
  // meanwhile. So each write is made in a
  // stage, a folder of this holder's named as a preparation's stage is (`staged.<pid>.<ns>.tmp`),
  // which the next holder of the lock removes as it takes it: the record and the link are made there and moved into place, each move only
  // once this holder has found that it held the lock when its stage was made. One that has lost
  // the lock, even in the instant before its move, writes nothing (its move finds no stage) and
  // throws an error that says so, its `lockLost` true. A folder removed is judged under the lock
  // and renamed to a stage's name just after finding the lock still held, then removed: the
  // judgement holds however long the holder stops after that (no holder links a folder that
  // was there before it took the lock), and the rename needs no room on a full disk. Where no
  // lock can be made (a full disk), the body does not run: why is thrown. `roomless`: the lock
  // is an empty file where its text finds no room (tidy, which frees room); `lockedFor` what the
  // lock is taken for, as its refusal says it. What is left once a write is in place, its stage
  // or the lock that cannot be removed (a disk turned read-only), is no failure of the write:
  // the next holder of the lock removes both. It is told to `warn(line)`.
  //
  // `wait`: 'async' waits for the lock without stopping the thread (a deploy, in a process that
  // may serve meanwhile) and returns a promise; 'sync' (tidy, a command of its own) stops it.
  withLock(body, { who, onWait, roomless = false, lockedFor, warn, wait = 'sync' }) {
    const { city, lock } = this;
    const onLeft = (error) => warn(error.leftTemporary !== undefined ? error.message
      : `the lock ${lock} cannot be removed (${error.cause?.code ?? error.code}): the next deploy or tidy takes it over`);
    const locked = wait === 'async' ? withFolderLockAsync : withFolderLock;
    return locked(lock, { onWait, roomless, lockedFor, onLeft }, (lease) => {
      if (!lease.locked) throw lease.refusal;
      // The error of a holder that lost the lock while `doing`, `left` saying what it left undone.
      const lostWhile = (doing, left) => (cause) => Object.assign(lockLost(lock, { doing, left }, cause), { lockLost: true });
      // `move(stage)` run in a stage of this holder's, made for writing `file`.
      const staged = (file, doing, left, move) => {
        const lost = lostWhile(doing, left);
        const stage = writing(file, () => makeExclusively(path.join(city, STAGE), (name) => fs.mkdirSync(name), ''));
        try {
          lease.ensure(lost);   // made by this holder of the lock: the next one removes it
          try {
            move(stage);
          } catch (error) {
            lease.ensure(lost, error);   // a stage removed meanwhile: the lock was taken over
            throw error;
          }
        } finally {
          try {
            fs.rmSync(stage, { recursive: true, force: true });
          } catch (error) {
            warn(`${cannotRemove(stage, error)}: the next holder of the lock removes it`);
          }
        }
      };
      const lastTaken = (number, identity) => (file) => fs.symlinkSync(`${number}.${identity}`, file);
      // Each of `files`, [file, make(path)], made in a stage and moved into place; `moved()` is
      // called once they are. A full disk is said naming the file written.
      const put = (files, doing, left, moved = () => {}) => staged(files[0][0], doing, left, (stage) => {
        for (const [file, make] of files) writing(file, () => make(path.join(stage, path.basename(file))));
        for (const [file] of files) writing(file, () => fs.renameSync(path.join(stage, path.basename(file)), file));
        moved();
      });
      lease.startRenewal();
      try {
        return body({
          record: (number, identity) => put([[this.record, (file) => fs.writeFileSync(file, JSON.stringify({ city: identity, started: number }))],
            [this.lastTaken, lastTaken(number, identity)]], `${who} took its number`, 'it took none'),
          keep: (number, identity) => put([[this.lastTaken, lastTaken(number, identity)]], `${who} kept number ${number} in ${this.lastTaken}`,
            'nothing is removed'),
          link: (serviceDate, folder, switched) => put([[this.dateDir(serviceDate), (file) => fs.symlinkSync(path.basename(folder), file)]],
            `${who} switched ${serviceDate} to its folder`, 'the date was not switched', switched),
          remove: (name) => {
            lease.ensure(lostWhile(`${who} removed ${city}/${name}`, 'it is left, and nothing more is removed'));
            const stage = temporaryName(path.join(city, STAGE), '');
            fs.renameSync(path.join(city, name), stage);
            // A host of another city whose date leads here (a link this lock does not hold) may
            // have marked the folder (or that a link left leads to) since it was judged. It looks
            // for the folder only once it has marked it: its mark is found now, or it finds the
            // folder gone.
            let used;
            try {
              used = inUse(this.foldersInUse(), { name, stat: fs.lstatSync(stage) }, stage);
              if (!used) fs.rmSync(stage, { recursive: true, force: true });
            } catch (error) {
              fs.renameSync(stage, path.join(city, name));   // what is left of it, under its name (another user's files, say)
              throw error;
            }
            if (used) fs.renameSync(stage, path.join(city, name));
            return !used;
          },
        });
      } finally {
        lease.endRenewal();
      }
    });
  }

  // Which deploy the date `serviceDate` serves, or null where it has no link yet: { folder, number }
  // of the folder its link leads to, every link followed however written, inside the city or not
  // (`folder` as the city names it where it lies there, else its path from /; null, and `number`
  // 0, where it leads nowhere). What the date leads to tells which deploy serves it, never a
  // link's text: an operator may lead it through a link of their own (`<folder>.link`, a link
  // outside the city), whose name holds no number.
  served(serviceDate) {
    const link = this.dateDir(serviceDate);
    try {
      fs.readlinkSync(link);
    } catch (error) {
      if (error.code === 'ENOENT') return null;
      if (error.code === 'EINVAL') throw new Error(`${link} is not a link: move it aside`);
      throw error;
    }
    const folder = realFolder(link);
    if (folder === null) return { folder: null, number: 0 };
    return { folder: this.holds(folder) ? `${this.city}/${path.basename(folder)}` : folder, number: numberOf(folder) };
  }

  // The folder the link of `serviceDate` names now, as a path from the working folder: the link
  // followed, however it is written (a name, ./name, a path from /).
  linkedFolder(serviceDate) {
    return path.relative('.', fs.realpathSync.native(this.dateDir(serviceDate)));
  }

  // The preparations of the city `identity`'s deploys (madeByDeploy) that no date's link names
  // and no process uses, by name. A link is followed however it is written, and compared by what
  // it leads to; one that leads nowhere (its folder removed, a link that names itself) keeps
  // nothing. What a date is served through is kept too: each link along its way (a date an
  // operator led through a link of the deploy's own form, `<date> -> <name>.link -> <name>`).
  unused(identity) {
    const names = listed(this.city);
    const inode = ({ dev, ino }) => `${dev}:${ino}`;
    const served = new Set(names.filter(({ name }) => DATE.test(name)).flatMap(({ name }) => servedThrough(path.join(this.city, name)).map(inode)));
    // A link a killed deploy left is kept with its folder while a process uses the folder (a host
    // of another city whose date leads through it).
    const used = this.foldersInUse();
    return names.filter((each) => !served.has(inode(each.stat)) && !inUse(used, each, path.join(this.city, each.name))
      && madeByDeploy(this.city, each, identity))
      .map(({ name }) => name).sort();
  }

  // The CityFolders in whose `open/` a host marks `folder` (what a date of this city leads to,
  // every link followed), where the tidy that may remove it looks: this city's, where the folder
  // lies in it; where it lies in another folder, that folder's, once the deploy's mark in it
  // proves a deploy made it there (ownMark), for only that folder's tidy removes it; else this
  // city's, as a host always marked it.
  markingOf(folder) {
    return this.holds(folder) || ownMark(folder) === null ? this : new CityFolders(path.dirname(folder));
  }

  // Whether `folder` lies in the city's folder itself (`city`, that folder's real path).
  holds(folder, city = fs.realpathSync.native(this.city)) {
    return path.dirname(path.resolve(folder)) === city;
  }

  // Marks `folder` as used by this thread until release(folder), forget(), or the process's end.
  // A thread may use several (deploys that run side by side in one process).
  using(folder) {
    try {
      fs.mkdirSync(this.open, { recursive: true });
    } catch (error) {
      throw ['EEXIST', 'ENOTDIR'].includes(error.code) ? this.notAFolder() : error;
    }
    fs.closeSync(fs.openSync(path.join(this.open, `${path.basename(folder)}${markOf(threadId)}`), 'w'));
    forgottenAtExit(this);
  }

  // Removes this thread's mark of `folder`: what forget() does for one mark.
  release(folder) {
    return this.forget(threadId, (name) => name === `${path.basename(folder)}${markOf(threadId)}`);
  }

  // Removes the marks of thread `thread` of this process (those `which(name)` takes). Never
  // throws: a mark that cannot be removed (a disk turned read-only) is left, and what it marks
  // kept, until tidy finds its process gone; why is returned, or null where every mark went.
  forget(thread = threadId, which = () => true) {
    let why = null;
    try {
      for (const name of this.marks().filter((each) => each.endsWith(markOf(thread)) && which(each))) {
        try {
          fs.rmSync(path.join(this.open, name), { force: true });
        } catch (error) {
          why ??= `the marks in ${this.open} cannot be removed (${error.code}): tidy removes them once their process has ended`;
        }
      }
    } catch (error) {
      // A city that is no folder (a file, gone) holds no marks: nothing to say of them.
      if (cityProblem(this.city) === null) why = `the marks of ${this.open} cannot be read (${error.code}): tidy removes them once their process has ended`;
    }
    return why;
  }

  marks() {
    try {
      return fs.readdirSync(this.open);
    } catch (error) {
      if (error.code === 'ENOENT') return [];
      throw error.code === 'ENOTDIR' ? this.notAFolder() : error;
    }
  }

  // What says that `open` is no folder (a file an operator put there): one line, and the remedy.
  notAFolder() {
    return Object.assign(new Error(`${this.open} is not a folder: it holds the marks of the folders in use: move it aside`), { code: 'ENOTDIR' });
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
        ? unlessGone(() => readJsonFile(file, (why) => new Error(`the mark ${file} cannot be read: ${why}: remove it`), { mostBytes: RECORD_BYTES }))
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

// What says that tidy never removes the folders `names` of `city`, `which` saying which they are,
// and how to remove them.
const leftToHand = (city, names, which) => `tidy removes none of the ${names.length} folders ${which} (${names.join(', ')}): `
  + `remove each by hand once no date's link names it and no host serves it (rm -r ${city}/<folder>)`;

// What says that folder `dir` cannot be removed, in one line: "cannot remove <dir>: <why>".
const cannotRemove = (dir, error) => `cannot remove ${dir}: ${FOLDER_ERRORS[error.code] === undefined ? oneLine(error.message)
  : `it ${FOLDER_ERRORS[error.code]} (${error.code})`}`;
const oneLine = (text) => text.replace(/\s*\n\s*/g, ' ');

// Why the folder `city` cannot be a city's, in one line, or null where it can: it is not there, or
// is no folder.
function cityProblem(city) {
  let stat;
  try {
    stat = fs.statSync(city);
  } catch (error) {
    if (error.code === 'ENOENT') return `${city} is not here: is this the folder its paths start from?`;
    return FOLDER_ERRORS[error.code] === undefined ? oneLine(error.message) : `${city} ${FOLDER_ERRORS[error.code]} (${error.code})`;
  }
  return stat.isDirectory() ? null : `${city} is not a folder: is this the folder its paths start from?`;
}

// The number deploys.json records, its file's lstat `stat`; throws why it cannot be read, in a
// few words.
function readStarted(file, stat) {
  if (stat.isDirectory()) throw new Error('it is a folder');
  let record;
  try {
    record = readJsonFile(file, (why) => new Error(why), { mostBytes: RECORD_BYTES });
  } catch (error) {
    throw new Error(error.code === undefined ? error.message : (RECORD_PROBLEMS[error.code] ?? error.code));
  }
  if (!Number.isSafeInteger(record?.started) || record.started < 0) throw new Error('it holds no number of a deploy');
  if (record.city !== undefined && !(typeof record.city === 'string' && IDENTITY.test(record.city))) throw new Error('it holds no identity a deploy gives');
  return { number: record.started, identity: record.city ?? null };
}
const RECORD_PROBLEMS = {
  ENOTREG: 'it is not a regular file', EFBIG: `it holds more than ${RECORD_BYTES} bytes`, EACCES: 'this user may not read it (EACCES)',
};

// The number and the identity the link deploys.last names, `<number>.<identity>` (the number
// alone where an earlier version wrote it), its lstat `stat`; throws why it cannot be read.
function readLastTaken(file, stat) {
  if (!stat.isSymbolicLink()) throw new Error(stat.isDirectory() ? 'it is a folder' : 'it is not a link');
  const [, number, identity = null] = /^(\d{1,15})(?:\.([0-9a-f]{32}))?$/.exec(fs.readlinkSync(file)) ?? [];
  if (number === undefined) throw new Error('it names no number');
  return { number: Number(number), identity };
}

// What `read(file)` returns of what `file` leads to, or null where it leads nowhere (ENOENT, ELOOP,
// ENOTDIR); any other failure (a link this user may not follow) throws, so that no folder a link
// names is taken for unused, nor a date for serving none.
function leadsTo(file, read = fs.statSync) {
  try {
    return read(file);
  } catch (error) {
    if (['ENOENT', 'ELOOP', 'ENOTDIR'].includes(error.code)) return null;
    throw error;
  }
}
// The path from / of what `file` leads to, every link followed, or null where it leads nowhere.
const realFolder = (file) => leadsTo(file, fs.realpathSync.native);

// The stat of what the link `file` leads to and the lstat of each link along the way, itself
// included, or none where it leads nowhere (leadsTo). No way the system follows is longer than
// MOST_LINKS links: past it, it names nothing.
const MOST_LINKS = 40;
function servedThrough(file) {
  const end = leadsTo(file);
  if (end === null) return [];
  const way = [end];
  for (let link = file; way.length <= MOST_LINKS;) {
    const stat = unlessGone(() => fs.lstatSync(link));
    const target = stat?.isSymbolicLink() ? unlessGone(() => fs.readlinkSync(link)) : null;
    if (target === null) break;
    way.push(stat);
    link = path.resolve(path.dirname(link), target);
  }
  return way;
}

module.exports = { CityFolders, cannotRemove, cityProblem, oneLine, numberOf, newIdentity, leftToHand, ROOM_ERRORS, DEPLOY_MARK };
