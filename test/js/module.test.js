'use strict';
// The module's surface: exports, class members, their kinds and attributes.
const test = require('node:test');
const assert = require('node:assert/strict');
const kernel = require('../..');

const FUNCTIONS = [
  'renderPublicText', 'formatPublicResult', 'selectDetailedRouteChoices', 'routeAlternativeRequest',
  'stableKeySuffix', 'stopSequenceLine', 'fareCurrencyScales', 'nativeFareEventDay', 'nativePublicFareUrl',
  'nativeParseFareAmount', 'prepareTimetableIndexes', 'compileStationPaths', 'compileTransferPaths',
  'validateStationPaths', 'readServiceTimetable', 'compileRealtimeTimetable',
];

// Prototype members in definition order; getters marked with 'get '.
const CLASSES = {
  CoordinateKernel: [
    'buildStopTransferGraph', 'buildStreetCchIndex', 'clearEndpointCaches', 'configureTerminalAccess',
    'diagnoseEndpointStreetAccess', 'diagnostics', 'hasAuthorizedEndpointAccess', 'loadAccessProfileSnapshot',
    'loadStreetCchIndex', 'materializePath', 'memoryUsageJson', 'persistAccessProfileSnapshot', 'probeStreetCch',
    'profileDiagnostics', 'publicAccessComponents', 'reserveEndpointWorkspaces', 'routeAccessMemberPath',
    'routeEndpoint', 'routeEndpointTimetableMany', 'routeEndpoints', 'routeEndpointsTimetableScalar', 'routePath',
    'routeStopTransferPath', 'setAccessProfile', 'streetCchLoadDiagnostics', 'streetSurface', 'timedConnectors',
    'routeEndpointsTimetableMatrix', 'routeStreetMatrix',
  ],
  DriveKernel: ['diagnostics', 'routeExact', 'routeMatrix'],
  ShapeGeometry: ['alignStops', 'get estimatedBytes', 'legPolyline', 'get pointCount'],
  ShapeGeometrySource: ['close', 'readShape'],
  TimetableKernel: [
    'diagnostics', 'routeAlternativesCsa', 'routeArriveByCsa', 'routeArriveByManyCsa', 'routeManyCsa',
    'routeMatrixCsa', 'routeOverlayManyCsa', 'routeParetoRoundCsa', 'routeScalarCsa',
  ],
  FareCatalog: ['needsScheduledTime', 'quote', 'usable'],
};

test('exports hold exactly the six classes and sixteen functions', () => {
  const names = Object.keys(kernel);
  assert.equal(names.length, 22);
  assert.deepEqual(names.filter((n) => FUNCTIONS.includes(n)), FUNCTIONS, 'functions in registration order');
  assert.deepEqual([...names].sort(), [...FUNCTIONS, ...Object.keys(CLASSES)].sort());
  for (const name of FUNCTIONS) assert.equal(typeof kernel[name], 'function', name);
});

test('every prototype lists its members in order with their attributes', () => {
  for (const [cls, members] of Object.entries(CLASSES)) {
    const proto = kernel[cls].prototype;
    const own = Object.getOwnPropertyNames(proto).filter((n) => n !== 'constructor');
    assert.deepEqual(own, members.map((m) => m.replace('get ', '')), cls);
    for (const member of members) {
      const name = member.replace('get ', '');
      const d = Object.getOwnPropertyDescriptor(proto, name);
      assert.equal(d.enumerable, true, `${cls}.${name} enumerable`);
      assert.equal(d.configurable, true, `${cls}.${name} configurable`);
      if (member.startsWith('get ')) {
        assert.equal(typeof d.get, 'function');
        assert.equal(d.set, undefined, `${cls}.${name} has no setter`);
      } else {
        assert.equal(d.writable, true);
        assert.equal(typeof d.value, 'function');
      }
    }
  }
});

test('openPrepared is a static method that is neither enumerable nor writable', () => {
  const d = Object.getOwnPropertyDescriptor(kernel.CoordinateKernel, 'openPrepared');
  assert.equal(typeof d.value, 'function');
  assert.equal(d.enumerable, false);
  assert.equal(d.writable, false);
  assert.equal(d.configurable, false);
  assert.equal('openPrepared' in kernel.CoordinateKernel.prototype, false);
});
