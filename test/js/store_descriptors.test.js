'use strict';
// The kernel's readers of prepared files as the module shows them: a store is read through the
// descriptor the reader opened, so one cut short or written over in place since is an error of
// the read, never a signal that ends the process.
const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { spawnSync } = require('node:child_process');
const Database = require('better-sqlite3');

const ROOT = path.resolve(__dirname, '..', '..');

function tempDir(t) {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'kesu-store-descriptors-'));
  t.after(() => fs.rmSync(dir, { recursive: true, force: true }));
  return dir;
}

// A shape database of one shape of `points` points whose longitudes are all `lon`.
function shapeDatabase(file, points = 3000, lon = 1) {
  const db = new Database(file);
  db.exec(`CREATE TABLE shape_points(shape_id, sequence, lon, lat);
    WITH RECURSIVE r(k) AS (SELECT 1 UNION ALL SELECT k + 1 FROM r WHERE k < ${points})
    INSERT INTO shape_points SELECT 's', k, ${lon}, k * 1e-4 FROM r`);
  db.close();
  return file;
}

// What the script `script` prints as JSON, run in a node child that must end by itself: not by a
// signal (the wall clock only as a guard against a hang).
function childAnswer(script, ...args) {
  const child = spawnSync(process.execPath, ['-e', script, ...args], { timeout: 120_000, encoding: 'utf8' });
  assert.equal(child.signal, null, `the child was ended by ${child.signal}`);
  assert.equal(child.status, 0, child.stderr);
  return JSON.parse(child.stdout);
}

test('a shape database cut short or written over in place after it was opened fails the read, and the process lives', (t) => {
  const dir = tempDir(t);
  const other = path.join(dir, 'other.bin');
  fs.writeFileSync(other, Buffer.alloc(1 << 20, 7));
  for (const name of ['cut', 'overwritten']) {
    const file = shapeDatabase(path.join(dir, `${name}.sqlite`));
    const answer = childAnswer(`
      const { ShapeGeometrySource } = require(${JSON.stringify(ROOT)});
      const fs = require('node:fs');
      const [file, change, other] = process.argv.slice(1);
      const source = new ShapeGeometrySource(file);
      if (change === 'cut') fs.truncateSync(file, 0);
      else fs.copyFileSync(other, file);
      const said = [];
      for (let k = 0; k < 2; ++k) {
        try {
          said.push(source.readShape('s').pointCount);
        } catch (e) {
          said.push(e.code + ': ' + e.message);
        }
      }
      source.close();
      console.log(JSON.stringify(said));
    `, file, name, other);
    const failure = 'GenericFailure: Native shape geometry: database disk image is malformed';
    assert.deepEqual(answer, [failure, failure], name);
  }
});
