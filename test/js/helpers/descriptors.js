'use strict';
// What a child under test loads to find itself out of descriptors: takeDescriptors() opens
// /dev/null until the process may open no more (EMFILE) and returns what it opened, which the
// child closes (some of them, or all) to leave that many free.
const fs = require('node:fs');

function takeDescriptors() {
  const taken = [];
  for (;;) {
    try {
      taken.push(fs.openSync('/dev/null', 'r'));
    } catch (error) {
      if (error.code !== 'EMFILE') throw error;
      return taken;
    }
  }
}

module.exports = { takeDescriptors, DESCRIPTORS: __filename };
