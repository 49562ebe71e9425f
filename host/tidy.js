'use strict';
// Tidy of a city's folder (./folders.js): removes the preparations that no date's link names and
// no process uses: the folders a deploy replaced, once every host has reopened, and the folder of
// a deploy that was killed. It holds the city's lock while it judges and removes, so that no
// deploy switches a link or makes a folder meanwhile, and it frees room on a full disk: its lock
// is then an empty file, which takes no block, as the marks are.
const fs = require('node:fs');
const { CityFolders, cannotRemove, oneLine } = require('./folders');

// Tidies the city in folder `city`, saying what it removes and every error, a line each, with
// `say`. A folder it cannot remove (another user's, say) is said and passed over, the others
// removed. Returns the status a tidy step ends with: 0 when nothing failed, 1 otherwise. Stopped
// past its lease, as a deploy may be, it removes nothing once continued, and says so, naming
// itself `who`.
function tidy({ city, who = 'tidy', say = console.log }) {
  const folders = new CityFolders(city);
  let status = 0;
  try {
    if (!fs.statSync(city).isDirectory()) throw new Error(`${city} is not a folder: is this the folder its paths start from?`);
    folders.withLock((write) => {
      for (const name of folders.unused()) {
        try {
          write.remove(name);
          say(`removed ${city}/${name}`);
        } catch (error) {
          if (error.lockLost) throw error;
          say(`${cannotRemove(`${city}/${name}`, error)}; it is left`);
          status = 1;
        }
      }
    }, { who, onWait: say, roomless: true });
  } catch (error) {
    say(error.code === 'ENOENT' && error.path === city ? `${city} is not here: is this the folder its paths start from?` : oneLine(error.message));
    status = 1;
  }
  return status;
}

module.exports = { tidy };
