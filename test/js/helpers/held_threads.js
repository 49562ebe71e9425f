'use strict';
// Holding a pool's worker thread in a call no terminate() cuts short, by proof. A worker asked
// 'blocked' ({ fifo }) answers with a wait for a child that reads that FIFO to its end
// (execFileSync('cat', [fifo])).
const fs = require('node:fs');
const { execFileSync } = require('node:child_process');

// { hold, release } for FIFOs made in the folder `fifos`. `hold(pool)` asks a worker of `pool`
// that is open and free for 'blocked', with a FIFO of its own, and returns the ask's promise once
// the child its worker waits for has that FIFO open, which a write end opening proves: the
// worker's thread is then in a call no terminate() cuts short, and stays in it, the write end
// kept open and nothing written, until `release()` closes every write end and the children read
// their FIFOs' end. The caller's thread waits for that child in a loop of its own, so that no
// timer of the pool, a time limit however short, comes before it: a thread the pool gives up on
// is held, however long the worker's thread took to take the ask. (A read of the FIFO on the
// worker's own thread gives no such proof: the write end that opens lets a read waiting in its
// open go on, through JavaScript a terminate() stops, to its read.)
function heldThreads(fifos) {
  const writeEnds = [];
  let fifoCount = 0;
  const hold = (pool) => {
    fifoCount += 1;
    const fifo = `${fifos}/${fifoCount}`;
    execFileSync('mkfifo', [fifo]);
    const asked = pool.ask('blocked', { fifo });
    if (pool.waiting.length > 0) throw new Error('hold: no worker of the pool was open and free to take the ask');
    const pause = new Int32Array(new SharedArrayBuffer(4));
    for (const begun = Date.now(); ;) {
      try {
        writeEnds.push(fs.openSync(fifo, fs.constants.O_WRONLY | fs.constants.O_NONBLOCK));   // ENXIO while no child reads it
        return asked;
      } catch (error) {
        if (error.code !== 'ENXIO') throw error;
        if (Date.now() - begun > 180000) throw new Error('hold: no child read the FIFO in 3 minutes');
        Atomics.wait(pause, 0, 0, 5);
      }
    }
  };
  const release = () => { for (const writeEnd of writeEnds.splice(0)) fs.closeSync(writeEnd); };
  return { hold, release };
}

module.exports = { heldThreads };
