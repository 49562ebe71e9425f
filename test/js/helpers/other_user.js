'use strict';
// The checkout's code run by another user than this process's (user 65534, where the tests run as
// root): a checkout in a folder that user may not enter (a clone under /root, mode 700, as in many
// containers) is out of its reach, so the code runs there from a copy it can reach.
const fs = require('node:fs');
const path = require('node:path');
const { spawnSync } = require('node:child_process');
const { tempDir } = require('./street');

const ROOT = path.join(__dirname, '..', '..', '..');
const OTHER_USER = { uid: 65534, gid: 65534 };

// Whether `user` (spawnSync's uid and gid) may run node on the files of folder `root`'s `dirs`.
function reaches(user, root, dirs) {
  const script = 'for (const dir of process.argv.slice(1)) require("node:fs").readdirSync(dir);';
  return spawnSync(process.execPath, ['-e', script, ...dirs.map((dir) => path.join(root, dir))], { ...user, stdio: 'ignore' }).status === 0;
}

// Where OTHER_USER may require the checkout's folders `dirs` (paths from its root, the JavaScript a
// child loads: the build's tools are not copied) in the test `t`: { root } of the checkout where
// that user reaches it, else of a copy of those folders in a new temporary folder open to every
// user, removed as the test ends; { skip } saying why where that user reaches neither (node
// itself out of its reach, say).
function reachableCode(t, dirs) {
  const user = OTHER_USER;
  if (reaches(user, ROOT, dirs)) return { root: ROOT };
  const copy = tempDir('checkout');
  t.after(() => fs.rmSync(copy, { recursive: true, force: true }));
  fs.chmodSync(copy, 0o755);
  for (const dir of dirs) fs.cpSync(path.join(ROOT, dir), path.join(copy, dir), { recursive: true });
  if (reaches(user, copy, dirs)) return { root: copy };
  return { skip: `user ${user.uid} may run node (${process.execPath}) on neither the checkout (${ROOT}) nor a copy of its code in ${path.dirname(copy)}` };
}

module.exports = { reachableCode, OTHER_USER };
