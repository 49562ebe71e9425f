'use strict';
const test = require('node:test');
const assert = require('node:assert');

test('the addon loads', () => {
  const kernel = require('../..');
  assert.equal(typeof kernel, 'object');
});
