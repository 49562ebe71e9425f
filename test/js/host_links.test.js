'use strict';
// The host module where an operator leads a date to its folder through links of their own: to a
// folder of another city (one promoted without preparing it again), through a link of the
// deploy's own form (`<folder>.link`), or through a link outside the city. A host marks the folder
// it serves beside it, in `open/` of the city that holds it, where that city's tidy looks: no
// tidy removes it while the host serves it, and once the host has let go of it, that tidy
// removes it as any other. A deploy tells which deploy a date serves by the folder the date
// leads to, never by a link's text.
const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const { execFileSync } = require('node:child_process');
const { CityPool } = require('../../host/pool');
const { CityFolders } = require('../../host/folders');
const { tidied, hostCity, cityWorker, relink, preparations, started, DATE } = require('./helpers/host_city');
const { until } = require('./helpers/stop_tools');
const { heldThreads } = require('./helpers/held_threads');

const FIRST = `${DATE}.1.aaaaaa`;

test('a host of a city whose date an operator leads to a folder of another city, by any way of links, keeps it from that city\'s tidy while it serves it; once the host has closed, that tidy removes it, and every link of that city along the way', async () => {
  const ways = [
    // label, what leads city b's date to city a's folder FIRST (given { a, b, root }): the text of
    // the date's link, the links it makes; the links of a tidy removes with the folder
    ['its path from /', ({ a }) => path.join(a, FIRST), []],
    ['a link of the deploy\'s own form in b, to its path from /', ({ a, b }) => {
      fs.symlinkSync(path.join(a, FIRST), path.join(b, `${FIRST}.link`));
      return `${FIRST}.link`;
    }, []],
    ['a link outside both cities, to a link of the deploy\'s own form in a', ({ a, root }) => {
      fs.symlinkSync(FIRST, path.join(a, `${FIRST}.link`));
      fs.symlinkSync(path.join(a, `${FIRST}.link`), path.join(root, 'promoted'));
      return path.join(root, 'promoted');
    }, [`${FIRST}.link`]],
  ];
  for (const [label, lead, links] of ways) {
    const { root, city: a, deployer } = hostCity({ folders: { [FIRST]: 'promoted' }, links: { [DATE]: FIRST } });
    const b = path.join(root, 'b');
    execFileSync('cp', ['-a', a, b]);
    relink(b, DATE, lead({ a, b, root }));
    const told = [];
    const pool = new CityPool({ city: b, serviceDate: DATE, size: 1, worker: cityWorker(path.join(root, 'b-worker.js'), b), follow: false,
      tell: (line) => told.push(line) });
    try {
      await pool.ready;
      // The host's mark lies in a's open/, named by the folder, as a tidy of an earlier version
      // reads it too; a deploys the date again, and its tidy keeps the folder b's host serves.
      assert.deepEqual(fs.readdirSync(path.join(a, 'open')).map((mark) => mark.split('@')[0]), [FIRST], label);
      assert.equal((await started([deployer, a, 'next'], { cwd: root }).ended).status, 0, label);
      const next = fs.readlinkSync(path.join(a, DATE));
      assert.deepEqual(tidied(a), { status: 0, lines: [] }, label);
      assert.deepEqual(preparations(a), [FIRST, next], label);
      assert.equal((await pool.ask('text', {})).text, 'promoted', label);
    } finally {
      await pool.close();
    }
    assert.deepEqual(told, [], label);
    assert.deepEqual(tidied(a), { status: 0, lines: [FIRST, ...links].map((name) => `removed ${a}/${name}`) }, label);
    assert.deepEqual(fs.readdirSync(path.join(a, 'open')), [], label);
  }
});

test('a folder a host marks as tidy renames it to remove it is put back and kept, and so is a link a killed deploy left to it: tidy judges them again once they are out of the host\'s way', () => {
  for (const left of [[], [`${FIRST}.link`]]) {
    const { city } = hostCity({ folders: { [FIRST]: FIRST, [`${DATE}.2.bbbbbb`]: 'served' }, links: { [DATE]: `${DATE}.2.bbbbbb` } });
    for (const link of left) fs.symlinkSync(FIRST, path.join(city, link));
    const folders = new CityFolders(city);
    const rename = fs.renameSync;
    fs.renameSync = (from, to) => {
      if (String(from) === path.join(city, FIRST)) folders.using(path.join(city, FIRST));   // a host of another city begins to serve it
      return rename(from, to);
    };
    let ran;
    try {
      ran = tidied(city);
    } finally {
      fs.renameSync = rename;
    }
    assert.deepEqual(ran, { status: 0, lines: [] }, left.join());
    assert.deepEqual(preparations(city), [FIRST, `${DATE}.2.bbbbbb`], left.join());
    assert.equal(fs.readFileSync(path.join(city, left[0] ?? FIRST, 'answer.txt'), 'utf8'), FIRST, left.join());   // through the link, where left
    folders.release(path.join(city, FIRST));
    assert.deepEqual(tidied(city), { status: 0, lines: [FIRST, ...left].map((name) => `removed ${city}/${name}`) }, left.join());
  }
});

test('a worker the pool ends while it serves another city\'s folder (given up on in a call that does not return) leaves no mark in that city\'s open/ once its thread has ended', async () => {
  const { root, city: a } = hostCity({ folders: { [FIRST]: 'promoted' }, links: { [DATE]: FIRST } });
  const b = path.join(root, 'b');
  execFileSync('cp', ['-a', a, b]);
  relink(b, DATE, path.join(a, FIRST));
  const fifos = path.join(root, 'fifos');
  fs.mkdirSync(fifos);
  const script = path.join(root, 'b-worker.js');
  fs.writeFileSync(script, `
    const { serveCity } = require(${JSON.stringify(path.join(__dirname, '..', '..', 'host', 'worker.js'))});
    const { execFileSync } = require('node:child_process');
    serveCity(${JSON.stringify(b)}, () => ({ answer: (kind, request) => (kind === 'blocked' ? execFileSync('cat', [request.fifo]) : { kind }) }));`);
  const { hold, release } = heldThreads(fifos);
  const pool = new CityPool({ city: b, serviceDate: DATE, size: 1, worker: script, follow: false, answerWithinMs: 200, tell: () => {} });
  try {
    await pool.ready;
    await assert.rejects(hold(pool), { code: 'ERR_POOL_ANSWER_TIMEOUT' });
  } finally {
    await pool.close();
    // The worker held in the wait is ended by terminate() once the wait returns, which runs none
    // of its exit handlers; the one that took its place leaves of itself.
    release();
  }
  assert.ok(await until(() => fs.readdirSync(path.join(a, 'open')).length === 0), fs.readdirSync(path.join(a, 'open')).join());
});

test('a deploy held in its preparation never switches the date back from a later deploy\'s folder, however an operator has led the date there since: it says so, status 1, and leaves no folder', async (t) => {
  const ways = [
    // label, the text of the date's link that leads to the later deploy's folder `later`, and
    // the links it makes (given { city, root, later })
    ['a link of the deploy\'s own form', ({ city, later }) => {
      fs.symlinkSync(later, path.join(city, `${later}.link`));
      return `${later}.link`;
    }],
    ['a link outside the city, named without a number', ({ city, root, later }) => {
      fs.symlinkSync(path.join(city, later), path.join(root, 'promoted'));
      return path.join(root, 'promoted');
    }],
  ];
  for (const [label, lead] of ways) {
    const { root, city, deployer } = hostCity({ folders: { [FIRST]: 'first' }, links: { [DATE]: FIRST } });
    const released = path.join(root, 'released');
    const held = started([deployer, city, 'held'], { cwd: root, env: { HOLD_UNTIL: released } });
    t.after(() => held.kill('SIGKILL'));
    await until(() => preparations(city).length === 2);   // it took number 2 and made its folder
    assert.equal((await started([deployer, city, 'later'], { cwd: root }).ended).status, 0, label);
    const later = fs.readlinkSync(path.join(city, DATE));
    assert.match(later, new RegExp(`^${DATE}\\.3\\.\\w{6}$`), label);
    const way = lead({ city, root, later });
    relink(city, DATE, way);
    fs.writeFileSync(released, '');
    assert.deepEqual(await held.ended, { status: 1, signal: null,
      stdout: `${DATE}: not to be served: ${DATE} serves a later deploy, number 3 (${city}/${later}), than this one, number 2\n` }, label);
    assert.equal(fs.readlinkSync(path.join(city, DATE)), way, label);
    assert.deepEqual(preparations(city), [FIRST, later], label);
  }
});

test('a deploy that starts once an operator has led the date, through a link whose name holds no number, to another city\'s folder of a later number takes a number above it, and serves: it is no held deploy', async () => {
  const THIRD = `${DATE}.3.cccccc`;
  const { root, city: a } = hostCity({ folders: { [THIRD]: 'promoted' }, links: { [DATE]: THIRD } });
  const { city: b, deployer } = hostCity({ folders: { [FIRST]: 'first' }, links: { [DATE]: FIRST }, identity: 'ab'.repeat(16) });
  fs.symlinkSync(path.join(a, THIRD), path.join(root, 'promoted'));
  relink(b, DATE, path.join(root, 'promoted'));
  assert.deepEqual(await started([deployer, b, 'next'], { cwd: root }).ended, { status: 0, signal: null, stdout: '' });
  assert.match(fs.readlinkSync(path.join(b, DATE)), new RegExp(`^${DATE}\\.4\\.\\w{6}$`));
});
