'use strict';
// Loads the native addon built by `npm run build`. A checkout that was never built has no
// addon: say so, and how to build it, rather than "Cannot find module". Any other load error
// (a broken or foreign addon) surfaces as it is.
const fs = require('node:fs');
const path = require('node:path');

const addon = path.join(__dirname, 'build', 'kesu_routing_kernel.node');

try {
  module.exports = require(addon);
} catch (error) {
  if (error.code !== 'MODULE_NOT_FOUND' || fs.existsSync(addon)) throw error;
  const missing = new Error(`kesu-routing-kernel: the native addon build/kesu_routing_kernel.node is not built `
    + `(looked for ${addon}). Build it in ${__dirname} with \`npm run build\` `
    + '(`npm run setup` first installs what the build needs).', { cause: error });
  missing.code = 'MODULE_NOT_FOUND';
  throw missing;
}
