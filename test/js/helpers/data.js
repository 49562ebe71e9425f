'use strict';
// Where the tests find real feeds and extracts. The small ones ship in data/sample/; the rest
// live in the shared data folder, which is $KESU_SHARED_DIR/data when that variable is set and
// otherwise shared/data beside the checkout (../shared/data) or beside the folder of worktrees
// (../../shared/data). The C++ tests look in the same places (test/cpp/common/shared_data.h).
const fs = require('node:fs');
const path = require('node:path');

const ROOT = path.join(__dirname, '..', '..', '..');

function sharedDataFolders() {
  if (process.env.KESU_SHARED_DIR) return [path.join(path.resolve(process.env.KESU_SHARED_DIR), 'data')];
  return [path.join(ROOT, '..', 'shared', 'data'), path.join(ROOT, '..', '..', 'shared', 'data')];
}

// The file or folder at `parts` inside the shared data folder, or null.
function sharedData(...parts) {
  for (const folder of sharedDataFolders()) {
    const file = path.join(folder, ...parts);
    if (fs.existsSync(file)) return file;
  }
  return null;
}

// The bundled feed or extract data/sample/<name>, which every checkout holds.
const sampleData = (name) => path.join(ROOT, 'data', 'sample', name);

module.exports = { sharedData, sampleData };
