'use strict';
// The module's surface: exports, class members, their kinds and attributes.
const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const Database = require('better-sqlite3');
const kernel = require('../..');
const { writeStreetSnapshot } = require('./helpers/street');
const { driveGraph } = require('./helpers/drive');
const { smallCity } = require('./helpers/timetable');
const { shapeStatement } = require('./helpers/stores');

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

// One valid constructor argument per class, made in `dir`.
function constructorArguments(dir) {
  const snapshot = path.join(dir, 'street');
  writeStreetSnapshot({ nodes: [[8.47, 49.48], [8.4714, 49.48]], twoWay: [[0, 1]] }, snapshot);
  const shapes = path.join(dir, 'shapes.sqlite');
  const db = new Database(shapes);
  db.exec(`${shapeStatement('shape_points')}
    INSERT INTO shape_points VALUES ('line', 1, 8.47, 49.48), ('line', 2, 8.4714, 49.48);`);
  db.close();
  return {
    CoordinateKernel: snapshot,
    DriveKernel: driveGraph(2, [[0, 1, 10, 10]]),
    ShapeGeometry: Float64Array.of(8.47, 49.48, 8.4714, 49.48),
    ShapeGeometrySource: shapes,
    TimetableKernel: smallCity(),
    FareCatalog: JSON.stringify({ version: 1, tables: {} }),
  };
}

test('every constructor called without new is refused before it reads its argument', (t) => {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'kesu-module-'));
  t.after(() => fs.rmSync(dir, { recursive: true, force: true }));
  const valid = constructorArguments(dir);
  const refused = (name) => (e) => {
    assert.ok(e instanceof Error);
    assert.equal(e.code, 'InvalidArg');
    assert.equal(e.message, `Class constructor \`${name}\` cannot be invoked without 'new'`);
    return true;
  };
  for (const name of Object.keys(CLASSES)) {
    const Class = kernel[name];
    // A record whose every read is seen: a refused call reads none of it.
    const reads = [];
    const watched = new Proxy({}, { get: (_, key) => { reads.push(key); }, has: (_, key) => { reads.push(key); return false; } });
    const calls = [
      () => kernel[name](valid[name]),  // `this` is the exports object
      () => Class(valid[name]),  // `this` is undefined
      () => Class.call(globalThis, valid[name]),
      () => Class.call({}, valid[name]),
      () => Class(),
      () => Class(watched),
    ];
    // Twice: a call that had wrapped its `this` would make the second one fail otherwise.
    for (const call of [...calls, ...calls]) assert.throws(call, refused(name), name);
    assert.deepEqual(reads, [], `${name} read its argument`);
    // `new`, from a subclass too, still builds.
    assert.ok(new Class(valid[name]) instanceof Class, name);
    class Derived extends Class {}
    assert.ok(new Derived(valid[name]) instanceof Class, name);
  }
  // Getters need no instance of their own class to be called on: the exports object, which a
  // plain call once wrapped, holds no ShapeGeometry.
  const pointCount = Object.getOwnPropertyDescriptor(kernel.ShapeGeometry.prototype, 'pointCount').get;
  assert.throws(() => pointCount.call(kernel), /^Error: Failed to unwrap exclusive reference of `ShapeGeometry` type/);
  // Instances the module makes itself are unaffected.
  const index = { structurePath: path.join(dir, 'street.cch'), metricPath: path.join(dir, 'street.metric') };
  new kernel.CoordinateKernel(valid.CoordinateKernel).buildStreetCchIndex(index);
  assert.ok(kernel.CoordinateKernel.openPrepared(valid.CoordinateKernel, index) instanceof kernel.CoordinateKernel);
  assert.equal(new kernel.ShapeGeometrySource(valid.ShapeGeometrySource).readShape('line').pointCount, 2);
});

// The two errors the host raises before the module runs: they are TypeErrors with no `code`.
test('a foreign receiver and a null record are refused by the host, without a code', () => {
  const hostError = (message) => (e) => e instanceof TypeError && e.message === message && !('code' in e);
  for (const [cls, members] of Object.entries(CLASSES)) {
    const proto = kernel[cls].prototype;
    for (const name of members.filter((m) => !m.startsWith('get '))) {
      for (const receiver of [{}, Object.create(proto), undefined]) {
        assert.throws(() => proto[name].call(receiver, {}), hostError('Illegal invocation'), `${cls}.${name}`);
      }
    }
  }
  const records = ['readServiceTimetable', 'prepareTimetableIndexes', 'compileRealtimeTimetable', 'compileStationPaths',
    'validateStationPaths', 'compileTransferPaths'].map((name) => [name, (v) => kernel[name](v)]);
  records.push(['new TimetableKernel', (v) => new kernel.TimetableKernel(v)], ['new DriveKernel', (v) => new kernel.DriveKernel(v)]);
  for (const [name, call] of records) {
    for (const value of [undefined, null]) {
      assert.throws(() => call(value), hostError('Cannot convert undefined or null to object'), `${name}(${value})`);
    }
  }
});

test('index.js names the missing addon and the command that builds it; other load errors pass through', () => {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'kesu-index-'));
  try {
    // A copy of index.js in a folder that was never built.
    const unbuilt = path.join(dir, 'unbuilt');
    fs.mkdirSync(unbuilt);
    fs.copyFileSync(path.join(__dirname, '..', '..', 'index.js'), path.join(unbuilt, 'index.js'));
    const addon = path.join(unbuilt, 'build', 'kesu_routing_kernel.node');
    assert.throws(() => require(path.join(unbuilt, 'index.js')), (e) => {
      assert.equal(e.code, 'MODULE_NOT_FOUND');
      assert.ok(e.message.includes('build/kesu_routing_kernel.node') && e.message.includes(addon), e.message);
      assert.ok(e.message.includes('npm run build'), e.message);
      assert.equal(e.cause.code, 'MODULE_NOT_FOUND');
      return true;
    });
    // A file at the addon's place that is no addon: the loader's own error.
    const broken = path.join(dir, 'broken');
    fs.mkdirSync(path.join(broken, 'build'), { recursive: true });
    fs.copyFileSync(path.join(__dirname, '..', '..', 'index.js'), path.join(broken, 'index.js'));
    fs.writeFileSync(path.join(broken, 'build', 'kesu_routing_kernel.node'), 'not an addon');
    assert.throws(() => require(path.join(broken, 'index.js')), (e) => {
      assert.equal(e.code, 'ERR_DLOPEN_FAILED');
      assert.ok(!e.message.includes('npm run build'), e.message);
      return true;
    });
  } finally {
    fs.rmSync(dir, { recursive: true, force: true });
  }
});
