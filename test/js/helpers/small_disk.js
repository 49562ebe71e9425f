'use strict';
// A folder on a file system of its own with little room (a tmpfs), as a host's disk that fills
// up. Mounting needs root (or a user namespace's mount rights): elsewhere tests skip with
// `smallDiskSkip`.
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { spawnSync } = require('node:child_process');

// { dir, fill(leaveBytes), release() } of a new file system of `bytes`, or null where none can
// be mounted. `fill` takes all of its room but `leaveBytes` (rounded down to its blocks).
function smallDisk(bytes) {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'kesu-disk-'));
  if (spawnSync('mount', ['-t', 'tmpfs', '-o', `size=${bytes},mode=0755`, 'tmpfs', dir]).status !== 0) {
    fs.rmdirSync(dir);
    return null;
  }
  return {
    dir,
    fill(leaveBytes) {
      const { bavail, bsize } = fs.statfsSync(dir);
      const filler = bavail * bsize - Math.ceil(leaveBytes / bsize) * bsize;
      if (filler > 0) fs.writeFileSync(path.join(dir, 'filler'), Buffer.alloc(filler));
    },
    release() {
      spawnSync('umount', [dir]);
      fs.rmSync(dir, { recursive: true, force: true });
    },
  };
}

const smallDiskSkip = (() => {
  const disk = smallDisk(1 << 20);
  disk?.release();
  return disk ? false : 'no file system can be mounted here (needs root)';
})();

module.exports = { smallDisk, smallDiskSkip };
