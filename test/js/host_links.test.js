'use strict';
// The host module where an operator leads a date to its folder through links of their own:
// through a link of the deploy's own form (`<folder>.link`), or through a link outside the city.
// A deploy tells which deploy a date serves by the folder the date leads to, never by a link's
// text.
const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const { hostCity, relink, preparations, started, DATE } = require('./helpers/host_city');
const { until } = require('./helpers/stop_tools');

const FIRST = `${DATE}.1.aaaaaa`;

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
