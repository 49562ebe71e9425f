'use strict';
// Saved fare data (tools/lib/fare-data.js) keeps only the columns the fare catalog reads: on
// seeded random tables its catalog answers every quote as the catalog of the whole tables does;
// a feed whose stops carry much more than the catalog reads still fits its 16 MiB, data that
// does not fit is refused with the limit named, and data without fare rows publishes no fares.
// The text, made row by row as a feed's tables are read, is byte for byte the one stringified
// from the whole tables, and is refused past the limit exactly where that one is.
const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { spawnSync } = require('node:child_process');
const { FareCatalog } = require('../..');
const { random } = require('../../tools/lib/random');
const { parseTable } = require('../../tools/lib/gtfs-feed');
const {
  fareDataText, savedFareData, readFareTables, FARE_DATA_LIMIT_BYTES, FARE_TABLES, FARE_COLUMNS,
} = require('../../tools/lib/fare-data');
const { deflatedZip } = require('./helpers/deflated_zip');

const pick = (rand, list) => list[Math.floor(rand() * list.length)];

// A cell: left out, blank in one of the ways JSON can be blank, or one of `values`.
function cellOf(rand, values) {
  const r = rand();
  if (r < 0.15) return undefined;
  if (r < 0.35) return pick(rand, ['', '', null, false, 0]);
  return pick(rand, values);
}

function row(rand, columns) {
  const out = {};
  for (const [column, values] of Object.entries(columns)) {
    const value = cellOf(rand, values);
    if (value !== undefined) out[column] = value;
  }
  return out;
}

const STOPS = ['S0', 'S1', 'S2', 'S3', 'S4', 'S5', 'P0', 'P1'];
const AREAS = ['A0', 'A1', 'A2'];
const ZONES = ['Z0', 'Z1', 'Z2'];

// Small tables under Fares v1 or v2 whose stops, areas and zones often leave cells blank or out,
// and whose rows carry columns the catalog does not read.
function randomTables(rand) {
  const stops = STOPS.map((stopId) => ({
    stop_id: stopId, stop_name: `name of ${stopId}`, stop_lat: '45.5', stop_desc: 'x'.repeat(40),
    ...row(rand, { parent_station: ['P0', 'P1', 'S9'], zone_id: ZONES, stop_timezone: ['America/Toronto', 'Europe/Paris', 'Nowhere/Else'] }),
  }));
  const tables = {
    agency: [{ agency_id: 'A', agency_name: 'Agency', agency_timezone: 'America/Toronto', agency_fare_url: 'https://fares.example/a', agency_phone: '555' }],
    routes: ['R0', 'R1'].map((routeId) => ({ route_id: routeId, route_long_name: 'long', ...row(rand, { agency_id: ['A'], network_id: ['N0', 'N1'] }) })),
    stops,
    stop_areas: Array.from({ length: 6 }, () => row(rand, { stop_id: STOPS, area_id: AREAS })),
    calendar: [{ service_id: 'WD', start_date: '20240101', end_date: '20241231', monday: '1', tuesday: '1', wednesday: '1', thursday: '1', friday: '1', saturday: '0', sunday: '0' }],
    calendar_dates: [{ service_id: 'WD', date: '20240604', exception_type: '2' }],
  };
  if (rand() < 0.5) {
    tables.fare_attributes = ['F0', 'F1'].map((fareId, k) => ({ fare_id: fareId, price: `${k + 1}.50`, currency_type: 'CAD', payment_method: `${k}`, transfers: '' }));
    tables.fare_rules = Array.from({ length: 4 }, () => ({
      fare_id: pick(rand, ['F0', 'F1']), ...row(rand, { route_id: ['R0', 'R1'], origin_id: ZONES, destination_id: ZONES }),
    }));
  } else {
    tables.fare_products = ['P0', 'P1'].map((productId, k) => ({ fare_product_id: productId, fare_product_name: `product ${k}`, amount: `${k + 2}`, currency: 'CAD' }));
    tables.timeframes = [{ timeframe_group_id: 'peak', start_time: '07:00:00', end_time: '09:00:00', service_id: 'WD' }];
    const priorities = rand() < 0.5;
    tables.fare_leg_rules = Array.from({ length: 5 }, () => ({
      fare_product_id: pick(rand, ['P0', 'P1']), leg_group_id: 'g',
      ...row(rand, { network_id: ['N0', 'N1'], from_area_id: AREAS, to_area_id: AREAS, from_timeframe_group_id: ['peak'] }),
      ...(priorities ? { rule_priority: pick(rand, ['', '1', '2']) } : {}),
    }));
    if (rand() < 0.3) tables.route_networks = [{ route_id: 'R1', network_id: 'N0' }];
  }
  return tables;
}

test('the catalog of the saved data quotes as the catalog of the whole tables, on seeded random tables', () => {
  const rand = random(47);
  const counts = new Map();
  for (let round = 0; round < 150; round += 1) {
    const tables = randomTables(rand);
    const whole = new FareCatalog(JSON.stringify({ version: 1, tables, source: 'feed' }));
    const saved = new FareCatalog(fareDataText(tables, { source: 'feed' }));
    assert.equal(saved.usable(), whole.usable(), `round ${round}`);
    for (const route of ['R0', 'R1', 'R9']) {
      for (const from of [...STOPS, 'S9']) {
        for (const to of STOPS) {
          const departure = 6 * 3600 + Math.floor(rand() * 4 * 3600);
          const args = [route, from, to, pick(rand, ['2024-06-03', '2024-06-04', '2024-06-08']), departure, departure + 600, rand() < 0.1];
          const expected = whole.quote(...args);
          assert.equal(saved.quote(...args), expected, `round ${round}: ${JSON.stringify(args)}`);
          assert.equal(saved.needsScheduledTime(route, from, to), whole.needsScheduledTime(route, from, to));
          const code = JSON.parse(expected).code ?? 'published';
          counts.set(code, (counts.get(code) ?? 0) + 1);
        }
      }
    }
  }
  // The rounds reach every answer the tables can give.
  assert.deepEqual([...counts.keys()].sort(), ['invalid_data', 'no_rule', 'published', 'schedule_unresolved']);
});

test('a feed whose stops carry more than the catalog reads still fits, and data over 16 MiB is refused naming the limit', () => {
  const folder = fs.mkdtempSync(path.join(os.tmpdir(), 'kesu-fares-'));
  try {
    const write = (name, lines) => fs.writeFileSync(path.join(folder, name), `${lines.join('\n')}\n`);
    write('agency.txt', ['agency_id,agency_name,agency_url,agency_timezone', 'A,Agency,https://a.example,America/Toronto']);
    write('routes.txt', ['route_id,agency_id,route_short_name,route_type', 'R,A,1,3']);
    write('fare_attributes.txt', ['fare_id,price,currency_type,payment_method,transfers', 'F,2.50,CAD,0,']);
    // 6,000 stops of about 3 KB each: names, descriptions, positions and links the catalog does
    // not read make 18 MB, over the limit when saved whole.
    const description = 'd'.repeat(3000);
    const stops = ['stop_id,stop_code,stop_name,stop_desc,stop_lat,stop_lon,zone_id,stop_url,location_type,parent_station,stop_timezone,wheelchair_boarding'];
    for (let i = 0; i < 6000; i += 1) stops.push(`S${i},${i},Stop ${i},${description},45.${i},-75.${i},,https://a.example/stops/${i},0,,,1`);
    write('stops.txt', stops);
    const text = savedFareData(folder, { source: 'feed' });
    assert.ok(Buffer.byteLength(JSON.stringify({ version: 1, tables: { stops: stops.slice(1) } })) > FARE_DATA_LIMIT_BYTES);
    assert.ok(text.length < 1024 * 1024, `${text.length} bytes`);
    const catalog = new FareCatalog(text);
    assert.equal(catalog.usable(), true);
    assert.equal(JSON.parse(catalog.quote('R', 'S1', 'S5999', '2024-06-03', 8 * 3600, 8 * 3600 + 600, false)).status, 'published');

    // Stop ids alone past the limit: refused at the row that passes it, naming the feed, the
    // file and the limit.
    const long = ['stop_id,stop_name'];
    for (let i = 0; i < 2000; i += 1) long.push(`${String(i).padStart(8500, '0')},Stop`);
    write('stops.txt', long);
    assert.throws(() => savedFareData(folder), {
      message: `${folder}: saved fare data exceeds the fare catalog's limit of 16,777,216 bytes (16 MiB) at row 1,971 of stops.txt, `
        + 'even with only the columns it reads',
    });
  } finally {
    fs.rmSync(folder, { recursive: true, force: true });
  }
});

test('saved fare data publishes fares unless it has no fare_attributes row and no fare_products row', () => {
  const { faresPublished } = require('../../tools/lib/fare-data');
  const fare = { fare_id: 'F', price: '2.50', currency_type: 'USD', payment_method: '0' };
  const product = { fare_product_id: 'P', amount: '2.50', currency: 'USD' };
  const cases = [
    // tables or text, published?
    [{ agency: [{ agency_id: 'A' }], stops: [{ stop_id: 'S' }] }, false],
    [{ fare_attributes: [], fare_products: [] }, false],
    [{ fare_attributes: [fare] }, true],
    [{ fare_products: [product] }, true],
    [{ fare_attributes: [], fare_products: [product] }, true],
    [{ fare_attributes: 'not a table' }, true],  // the catalog says why it cannot read it
    ['{"version":1,"tables":', true],
    ['{"version":1}', true],
  ];
  for (const [tables, published] of cases) {
    const text = typeof tables === 'string' ? tables : fareDataText(tables);
    assert.equal(faresPublished(text), published, text);
  }
});

// Saved fare data stringified at once from the whole tables: each row with the columns the
// catalog reads, less a stop's blank cells that read as missing ones.
function wholeText(tables, extra = {}) {
  const blank = (value) => value === undefined || value === null || value === false || value === 0 || value === '';
  const blankAreaStop = (tables.stop_areas ?? []).some((row) => blank(row?.stop_id));
  const stopLeftOut = {
    stop_timezone: blank, zone_id: blank, parent_station: (value) => value === undefined || value === null || (value === '' && !blankAreaStop),
  };
  const saved = {};
  for (const name of FARE_TABLES.filter((table) => Object.hasOwn(tables, table))) {
    const keep = (row) => Object.fromEntries(FARE_COLUMNS[name]
      .filter((column) => Object.hasOwn(row, column) && !(name === 'stops' && stopLeftOut[column]?.(row[column])))
      .map((column) => [column, row[column]]));
    const rows = tables[name];
    saved[name] = !Array.isArray(rows) ? rows
      : rows.map((row) => (row === null || typeof row !== 'object' || Array.isArray(row) ? row : keep(row)));
  }
  return JSON.stringify({ version: 1, tables: saved, ...extra });
}

// A random CSV table of `name`: some of the columns the catalog reads and others, in any order,
// with quoted, blank, multi-line and non-ASCII cells, short and long rows, blank lines, line
// ends of every kind and at times a byte order mark; `rows` of them, each `padding` long in a
// column the catalog does not read.
function randomCsv(rand, name, rows, padding = 0) {
  const columns = [...FARE_COLUMNS[name].filter(() => rand() < 0.7), 'other', ...(rand() < 0.5 ? ['note'] : [])]
    .map((column) => ({ column, order: rand() })).sort((a, b) => a.order - b.order).map(({ column }) => column);
  const cells = ['', ' ', 'A', 'S1', 'S2', 'Z0', 'x,y', 'say "hi"', 'two\nlines', ' padded ', 'é', '\u{1F68C}', 'B'.repeat(30)];
  const cell = (text) => (/[",\r\n]/.test(text) || rand() < 0.1 ? `"${text.replaceAll('"', '""')}"` : text);
  const end = () => pick(rand, ['\n', '\r\n', '\r']);
  let text = `${rand() < 0.2 ? '\uFEFF' : ''}${columns.map((column) => (rand() < 0.2 ? ` ${column} ` : column)).join(',')}${end()}`;
  for (let k = 0; k < rows; k += 1) {
    if (rand() < 0.05) text += end();
    const count = columns.length + (rand() < 0.1 ? pick(rand, [-1, 1]) : 0);
    text += Array.from({ length: count }, (_, at) => cell(columns[at] === 'other' && padding > 0 ? 'p'.repeat(padding) : pick(rand, cells)))
      .join(',') + end();
  }
  return text;
}

test('saved fare data of a zipped feed and of a folder is the text of the whole tables, byte for byte, on seeded random tables', () => {
  const rand = random(58);
  const work = fs.mkdtempSync(path.join(os.tmpdir(), 'kesu-fares-'));
  try {
    for (let round = 0; round < 40; round += 1) {
      // Now and then a stops.txt of some megabytes, whose rows cross the pieces it is read in.
      const large = round % 20 === 0;
      const files = {};
      for (const name of FARE_TABLES) {
        if (rand() < 0.6 || (large && name === 'stops')) {
          files[`${name}.txt`] = large && name === 'stops' ? randomCsv(rand, name, 12000, 200) : randomCsv(rand, name, Math.floor(rand() * 12));
        }
      }
      const folder = path.join(work, `feed-${round}`);
      fs.mkdirSync(folder);
      for (const [file, text] of Object.entries(files)) fs.writeFileSync(path.join(folder, file), text);
      const zip = path.join(work, `feed-${round}.zip`);
      fs.writeFileSync(zip, deflatedZip(files));

      const tables = Object.fromEntries(Object.entries(files).map(([file, text]) => [file.slice(0, -4), parseTable(Buffer.from(text), file)]));
      const extra = rand() < 0.5 ? { source: `feed-${round}.zip` } : {};
      const expected = wholeText(tables, extra);
      assert.deepEqual(readFareTables(folder), tables, `round ${round}`);
      assert.equal(savedFareData(folder, extra), expected, `round ${round}`);
      assert.equal(savedFareData(zip, extra), expected, `round ${round}`);
      assert.equal(fareDataText(tables, extra), expected, `round ${round}`);
    }
  } finally {
    fs.rmSync(work, { recursive: true, force: true });
  }

  // Tables given as values, as the whole tables stringify them.
  const odd = [
    [{ routes: 'not a table', stops: [null, 5, 'x', [1], undefined, { stop_id: 'S', zone_id: 0 }], calendar: undefined }, {}],
    [{ agency: [{ agency_id: { nested: [1, null] }, agency_timezone: undefined }], stop_areas: [{}] }, { source: { feed: 'f' }, unavailableReason: undefined }],
    [{ fare_rules: [{ fare_id: 'F', toJSON: 'ignored' }] }, { source: 'f', version: 2 }],
    [{ fare_media: [] }, { tables: 'replaced' }],
  ];
  for (const [tables, extra] of odd) assert.equal(fareDataText(tables, extra), wholeText(tables, extra), JSON.stringify(tables));
});

test('saved fare data is refused exactly past 16 MiB: at the row that passes it, or whole when what follows the rows does', () => {
  // Stops of 4,000-character ids (4,015 bytes a row), the last one sized to make the text
  // `bytes` long.
  const stopRows = (bytes) => {
    const rows = Array.from({ length: Math.floor(FARE_DATA_LIMIT_BYTES / 4015) }, (_, k) => ({ stop_id: String(k).padStart(4000, 'x') }));
    rows.at(-1).stop_id += 'x'.repeat(bytes - Buffer.byteLength(wholeText({ stops: rows }, { source: 'f' })));
    return rows;
  };
  const saved = (tables) => {
    try {
      return Buffer.byteLength(fareDataText(tables, { source: 'f' }));
    } catch (error) {
      return error.message;
    }
  };
  const refused = (how) => `saved fare data ${how}, even with only the columns it reads`;
  const atLimit = stopRows(FARE_DATA_LIMIT_BYTES);
  const rowCount = atLimit.length.toLocaleString('en-US');
  assert.equal(saved({ stops: atLimit }), FARE_DATA_LIMIT_BYTES);
  assert.equal(saved({ stops: stopRows(FARE_DATA_LIMIT_BYTES - 1) }), FARE_DATA_LIMIT_BYTES - 1);
  assert.equal(saved({ stops: stopRows(FARE_DATA_LIMIT_BYTES + 1) }),
    refused(`exceeds the fare catalog's limit of 16,777,216 bytes (16 MiB) at row ${rowCount} of table stops`));
  // An empty table after them (calendar_dates follows stops) adds 20 bytes.
  assert.equal(saved({ stops: atLimit, calendar_dates: [] }),
    refused('of 16,777,236 bytes exceeds the fare catalog\'s limit of 16,777,216 bytes (16 MiB)'));

  // A feed's, naming the feed and its file.
  const folder = fs.mkdtempSync(path.join(os.tmpdir(), 'kesu-fares-'));
  try {
    for (const [bytes, expected] of [
      [FARE_DATA_LIMIT_BYTES, FARE_DATA_LIMIT_BYTES],
      [FARE_DATA_LIMIT_BYTES + 1, `${folder}: ${refused(`exceeds the fare catalog's limit of 16,777,216 bytes (16 MiB) at row ${rowCount} of stops.txt`)}`],
    ]) {
      fs.writeFileSync(path.join(folder, 'stops.txt'), `stop_id\n${stopRows(bytes).map((row) => row.stop_id).join('\n')}\n`);
      let answer;
      try {
        answer = Buffer.byteLength(savedFareData(folder, { source: 'f' }));
      } catch (error) {
        answer = error.message;
      }
      assert.equal(answer, expected);
    }
  } finally {
    fs.rmSync(folder, { recursive: true, force: true });
  }
});

test('a folder\'s fare table that is not a regular file is refused naming it, without waiting for a writer', {
  skip: spawnSync('mkfifo', ['--version']).status !== 0 && 'needs mkfifo',
}, () => {
  const folder = fs.mkdtempSync(path.join(os.tmpdir(), 'kesu-fares-'));
  try {
    const fifo = path.join(folder, 'fare_rules.txt');
    assert.equal(spawnSync('mkfifo', [fifo]).status, 0);
    fs.mkdirSync(path.join(folder, 'stops.txt'));
    assert.throws(() => savedFareData(folder), { message: `${path.join(folder, 'stops.txt')} is not a regular file` });
    fs.rmdirSync(path.join(folder, 'stops.txt'));
    assert.throws(() => readFareTables(folder), { message: `${fifo} is not a regular file` });
  } finally {
    fs.rmSync(folder, { recursive: true, force: true });
  }
});
