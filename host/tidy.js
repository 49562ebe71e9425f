'use strict';
// Tidy of a city's folder (./folders.js): removes the preparations that no date's link names and
// no process uses: the folders a deploy replaced, once every host has reopened, and the folder of
// a deploy that was killed. It acts only on a city's folder, one whose identity a deploy gave it
// is proven by its records and marks (or, where a version that keeps none rewrote the records,
// by its marks alone: it is written into the records again; folders.js), and removes only what a
// deploy of that city marked there: a preparation's folder whose mark names the city, or a link
// a killed deploy of an earlier version left to one, never a file, an unmarked folder or any
// other name. It holds the city's lock while it judges and removes, so that no deploy switches a
// link or makes a folder meanwhile, and it frees room on a full disk: its lock is then an empty
// file, which takes no block, as the marks are. A folder a host marks as it is removed (a host of
// another city, whose link this lock does not hold) is put back and kept.
const { CityFolders, cannotRemove, cityProblem, oneLine, numberOf } = require('./folders');
const { checkedOptions, quietly } = require('./arguments');

// Tidies the city in folder `city`, saying what it removes with `say`, and every error with `warn`
// (`say` unless given), a line each; a `say` or `warn` that throws or rejects changes nothing. A
// folder it cannot remove (another user's, say) is said and passed over, the others removed.
// Returns the status a tidy step ends with: 0 when nothing failed, 1 otherwise, a folder that is no
// city's among them (nothing is touched there). Stopped past its lease, as a deploy may be, it
// removes nothing once continued, and says so, naming itself `who`. Throws a TypeError or
// RangeError (with its code) for options it does not take.
function tidy(options) {
  const checked = tidyOptions(options);
  const { city, who } = checked;
  const [say, warn] = [quietly(checked.say), quietly(checked.warn)];
  const folders = new CityFolders(city);
  const noCity = () => `${city} is not a city's folder: its records (deploys.json, deploys.last) hold no identity a deploy gave it`;
  let status = 0;
  const failed = (line) => {
    warn(line);
    status = 1;
  };
  try {
    // The city's identity its records and marks prove (which throws where they disagree).
    const problem = cityProblem(city) ?? (folders.knownIdentity(folders.records()).identity !== null ? null : noCity());
    if (problem !== null) {
      failed(problem);
      return status;
    }
    folders.withLock((write) => {
      const { identity, marked } = folders.knownIdentity(folders.records());   // read again under the lock
      if (identity === null) throw new Error(noCity());
      if (marked !== null) {
        try {
          const takenBack = folders.takenBack(marked);
          write.record(folders.started(), identity);
          say(takenBack);
        } catch (error) {
          if (error.lockLost) throw error;
          failed(`${oneLine(error.message)}: the identity is taken back from the marks for this tidy alone`);
        }
      }
      const unused = folders.unused(identity);
      const remove = (name) => {
        try {
          if (write.remove(name)) say(`removed ${city}/${name}`);
        } catch (error) {
          if (error.lockLost) throw error;
          failed(`${cannotRemove(`${city}/${name}`, error)}; it is left`);
        }
      };
      // A number a folder removed holds is kept in the records first, where they hold less (lost,
      // or unreadable), so that no deploy takes it again. Where it cannot be (a full disk), the
      // folder that holds it is removed last, once the others have freed room to keep it, and
      // left where there is still none.
      const highest = Math.max(0, ...unused.map(numberOf));
      const keep = () => {
        try {
          write.keep(folders.started(), identity);
          return null;
        } catch (error) {
          if (error.lockLost) throw error;
          return error;
        }
      };
      const unkept = highest > folders.records().number ? keep() : null;
      const holder = unkept === null ? null : unused.find((name) => numberOf(name) === highest);
      for (const name of unused) if (name !== holder) remove(name);
      if (holder !== null) {
        const error = keep();
        if (error === null) remove(holder);
        else failed(`${oneLine(error.message)}: ${city}/${holder} is left, as the number it holds (${highest}) is kept nowhere else`);
      }
    }, { who, onWait: say, roomless: true, lockedFor: 'tidying', warn });
  } catch (error) {
    failed(oneLine(error.message));
  }
  return status;
}

// The options of tidy, checked, with their defaults.
function tidyOptions(options) {
  const checked = checkedOptions(options, 'tidy', { city: 'folder', who: 'text', say: 'function', warn: 'function' },
    { who: 'tidy', say: console.log, warn: undefined });
  checked.warn ??= checked.say;
  return checked;
}

module.exports = { tidy };
