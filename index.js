'use strict';
// Loads the native addon built by `npm run build`.
const path = require('node:path');

module.exports = require(path.join(__dirname, 'build', 'kesu_routing_kernel.node'));
