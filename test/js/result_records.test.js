'use strict';
// Result objects are built by small JavaScript builders made once per record shape. They must
// give exactly the objects the value-by-value Node-API writer (their fallback) made when the
// builders came in: keys, order, attributes, values, plain arrays or typed arrays, and host
// setters inherited by the new objects or arrays running, and throwing, the same way. That
// writer's output is kept in fixtures/result_records.json.
const test = require('node:test');
const assert = require('node:assert/strict');
const path = require('node:path');
const { execFileSync } = require('node:child_process');

const samples = () => JSON.parse(execFileSync(process.execPath, [path.join(__dirname, 'helpers', 'result_samples.js')],
  { encoding: 'utf8' }));
const reference = require('./fixtures/result_records.json');

test('result objects built by the record builders equal the ones made value by value', () => {
  const built = samples();
  assert.deepEqual(built, reference);
  // The samples reach what they are meant to.
  assert.match(built.ready, /chainFromStops\/wec=Array\(5\)\[-1,0,2,3,4\]/);
  assert.match(built.ready, /chainTripOrCandidate\/wec=Array\(5\)\[-1,0,1,-1,2\];.*chainArrivals\/wec=Array\(5\)\[2\.5,/);
  assert.match(built.largeCandidate, /bestDestinationIndex\/wec=2147483647}$/);
  assert.doesNotMatch(built.blocked, /bestArrival|reason/);
  assert.match(built.noDestination, /reason\/wec=string:destination_outside_kernel}$/);
  assert.match(built.many, /bestArrivals\/wec=Array\(3\)\[560,160,Infinity\]/);
  assert.match(built.reasonSetter, /^throws +setter of reason ran seen string$/);
  assert.match(built.bestArrivalSetter, /bestBoardings\/wec=3;bestDestinationIndex\/wec=0} seen 560$/);
  assert.match(built.elementSetter, /chainKinds\/wec=Array\(5\)\[hole,2,2,1,2\]/);
  assert.match(built.throwingElementSetter, /^throws +setter of 1 ran seen 2$/);
  assert.match(built.indexes, /departureOffset\/wec=Uint32Array\[0,1,2\]/);
});
