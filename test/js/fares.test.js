'use strict';
// Fares through the JavaScript surface: the four helper functions, how FareCatalog reads saved
// fare data, and the exact quote texts under Fares v1 and v2 on small tables built for each case.
const test = require('node:test');
const assert = require('node:assert/strict');
const kernel = require('../..');

const { FareCatalog, fareCurrencyScales, nativeParseFareAmount, nativeFareEventDay, nativePublicFareUrl } = kernel;
const { REASONS } = require('./helpers/fares');

const UNREADABLE = 'The saved fare data could not be read. Your route is still available.';
const at = (h, m = 0, s = 0) => h * 3600 + m * 60 + s;
const unavailable = (code, reason = REASONS[code]) => JSON.stringify({ code, reason, status: 'unavailable' });
const catalog = (tables, extra = {}) => new FareCatalog(JSON.stringify({ version: 1, tables, ...extra }));
// A quote on a Monday in June 2024 (Europe/Berlin summer time) unless told otherwise.
const quote = (c, route, from, to, { date = '2024-06-03', departure = at(8), arrival = at(8, 30), unresolved = false } = {}) =>
  c.quote(route, from, to, date, departure, arrival, unresolved);
const codeOf = (text) => JSON.parse(text).code ?? JSON.parse(text).status;

// ---- helpers ---------------------------------------------------------------------------

test('fareCurrencyScales lists 162 codes in byte order with their minor-unit digits', () => {
  const scales = fareCurrencyScales('ignored', 1);
  assert.equal(scales.length, 162);
  assert.equal(scales[0], 'AED:2');
  assert.equal(scales[161], 'ZWL:2');
  for (const s of ['JPY:0', 'KWD:3', 'EUR:2', 'CLP:0', 'TND:3']) assert.ok(scales.includes(s), s);
  assert.deepEqual([...scales].sort(), scales);
  assert.ok(scales.every((s) => /^[A-Z]{3}:[023]$/.test(s)));
});

test('nativeParseFareAmount accepts only exact decimals in a known currency', () => {
  const cases = [
    ['2.50', 'EUR', 2.5], ['2.500', 'EUR', 2.5], ['1000', 'JPY', 1000], ['1000.0', 'JPY', 1000],
    ['1.234', 'KWD', 1.234], ['0', 'USD', 0], ['007', 'USD', 7], ['90071992547409.90', 'USD', 90071992547409.9],
    ['900719925474', 'USD', 900719925474], ['0.10', 'USD', 0.1],
    ['2.505', 'EUR', null], ['1000.5', 'JPY', null], ['2.', 'EUR', null], ['.5', 'EUR', null], ['+2', 'EUR', null],
    ['-2', 'EUR', null], ['1e3', 'EUR', null], ['1.2.3', 'EUR', null], ['2 ', 'EUR', null], [' 2', 'EUR', null],
    ['', 'EUR', null], ['2', 'eur', null], ['2', ' EUR', null], ['2', 'EURO', null], ['2', 'XAU', null],
    ['1'.repeat(33), 'USD', null], ['90071992547409.91', 'USD', null], ['18446744073709551616', 'USD', null],
    ['9007199254740992', 'JPY', null], ['9007199254740991', 'JPY', 9007199254740991],
  ];
  for (const [amount, currency, expected] of cases) {
    assert.equal(nativeParseFareAmount(amount, currency), expected, `${amount} ${currency}`);
  }
  assert.throws(() => nativeParseFareAmount(2.5, 'EUR'), /string/);
});

test('nativeFareEventDay places service-day times on the local calendar', () => {
  const day = (date, weekday, seconds) => ({ date, weekday, seconds });
  const cases = [
    // Berlin's clock changes of 2024: noon minus 12 hours is not midnight on those days.
    [['2024-03-31', 0, 'Europe/Berlin'], day('20240330', 'saturday', 82800)],
    [['2024-03-31', 3600, 'Europe/Berlin'], day('20240331', 'sunday', 0)],
    [['2024-10-27', 0, 'Europe/Berlin'], day('20241027', 'sunday', 3600)],
    [['2024-10-27', 90000, 'Europe/Berlin'], day('20241028', 'monday', 3600)],
    [['2024-03-31', 3600, 'Europe/Berlin', 'America/New_York'], day('20240330', 'saturday', 68400)],
    // After 2037 the zone file's own rule keeps summer time going.
    [['2040-03-25', 0, 'Europe/Berlin'], day('20400324', 'saturday', 82800)],
    [['2040-10-28', 0, 'Europe/Berlin'], day('20401028', 'sunday', 3600)],
    [['2040-07-01', at(12), 'Europe/Berlin', 'America/New_York'], day('20400701', 'sunday', at(6))],
    [['2024-06-03', 0.9994, 'UTC'], day('20240603', 'monday', 0)],
    [['2024-06-03', at(25, 30), 'Europe/Berlin', null], day('20240604', 'tuesday', at(1, 30))],
    [['2024-06-03', -0, 'Europe/Berlin', undefined], day('20240603', 'monday', 0)],
    [['9999-12-31', at(23, 59, 59), 'UTC'], day('99991231', 'friday', 86399)],
    [['0000-01-01', 0, 'UTC'], day('00000101', 'saturday', 0)],
    [['2024-02-29', 0, 'UTC'], day('20240229', 'thursday', 0)],
  ];
  for (const [args, expected] of cases) {
    const result = nativeFareEventDay(...args);
    assert.deepStrictEqual(result, expected, args.join(' '));
    assert.deepEqual(Object.keys(result), ['date', 'weekday', 'seconds']);
  }
  const refused = [
    ['2024-3-31', 0, 'Europe/Berlin'], ['2024/03/31', 0, 'Europe/Berlin'], ['2023-02-29', 0, 'Europe/Berlin'],
    ['2024-13-01', 0, 'UTC'], ['2024-03-31', -1, 'Europe/Berlin'], ['2024-03-31', NaN, 'Europe/Berlin'],
    ['2024-03-31', Infinity, 'Europe/Berlin'], ['2024-03-31', 0, 'europe/berlin'], ['2024-03-31', 0, 'Mars/Olympus'],
    ['2024-03-31', 0, ''], ['2024-03-31', 0, 'Europe/Berlin', 'Europe/Nowhere'], ['2024-03-31', 0, '../../etc/passwd'],
    // Local noon in a clock gap: Samoa skipped 30 December 2011 whole.
    ['2011-12-30', 0, 'Pacific/Apia'],
    // Seconds far beyond any calendar, and events past the year 9999.
    ['2024-03-31', 1e300, 'Europe/Berlin'], ['2024-03-31', Number.MAX_VALUE, 'UTC'], ['2024-03-31', 1e15, 'UTC'],
    ['9999-12-31', 86400, 'UTC'], ['9999-12-31', at(12), 'UTC', 'Pacific/Kiritimati'],
    ['0000-01-01', 0, 'UTC', 'America/New_York'],
  ];
  for (const args of refused) assert.equal(nativeFareEventDay(...args), null, args.join(' '));
  assert.throws(() => nativeFareEventDay('2024-03-31', 0, 'UTC', 5), /string/);
});

test('nativePublicFareUrl normalises plain http and https links and refuses the rest', () => {
  const cases = [
    ["  HTTP://Host:80/Fares?x='y'#a'b  ", "http://host/Fares?x=%27y%27#a'b"],
    ['https://host:443', 'https://host/'], ['https://host:0443/p', 'https://host/p'],
    ['https://host:8443/p', 'https://host:8443/p'], ['http://host:08080/', 'http://host:8080/'],
    ['http://host:/p', 'http://host/p'], ['http://10.0.0.1/', 'http://10.0.0.1/'], ['http://Host.Example./A%2F', 'http://host.example./A%2F'],
    ['https://transcollines.ca/me-deplacer/transport-en-commun/#3', 'https://transcollines.ca/me-deplacer/transport-en-commun/#3'],
    ['http://h?q', 'http://h/?q'], ['http://h#f', 'http://h/#f'], ['http://h/a/.../b', 'http://h/a/.../b'],
    ['ftp://host/', null], ['//host/', null], ['://host/', null], ['http:/host/', null], ['http://user@host/', null],
    ['http://[::1]/', null], ['http://ho st/', null], ['http://host/a b', null], ['http://host/\u00e9', null],
    ['http://host:99999/', null], ['http://host:123456/', null], ['http://host:8a/', null], ['http://a:b:c/', null],
    ['http://host/a/../b', null], ['http://host/%2E/b', null], ['http://host/.%2e/', null], ['http://host/./', null],
    ['http://10.0.0.256/', null], ['http://010.0.0.1/', null], ['http://1.2.3/', null], ['http://tickets.123/', null],
    ['http://1.2.3.4./', null], ['http://h/"x"', null], ['http://h/<x>', null], ['http://h%41/', null], ['http://:80/', null],
    ['   ', null], ['', null],
  ];
  for (const [link, expected] of cases) assert.equal(nativePublicFareUrl(link), expected, link);
});

// ---- saved fare data -------------------------------------------------------------------

const ONE_AGENCY = { agency: [{ agency_id: 'A' }], routes: [{ route_id: 'R', agency_id: 'A' }], stops: [{ stop_id: 'S' }, { stop_id: 'T' }] };

test('FareCatalog reads texts up to 16 MiB and replaces unreadable ones by a fixed reason', () => {
  const base = '{"version":1,"tables":{}}';
  const padded = (size) => base + ' '.repeat(size - base.length);
  assert.equal(new FareCatalog(padded(16777216)).usable(), true);
  const unreadable = [
    padded(16777217), '', 'null', '[1]', '{"version":1,"tables":{}} x', '{"version":1.0,"tables":{}}', '{"version":1e0,"tables":{}}',
    '{"version":"1","tables":{}}', '{"version":2,"tables":{}}', '{"tables":{}}', '{"version":1}', '{"version":1,"tables":[]}',
    '{"version":1,"tables":null}', `{"version":1,"tables":${'['.repeat(600)}${']'.repeat(600)}}`,
  ];
  for (const text of unreadable) {
    const c = new FareCatalog(text);
    assert.equal(c.usable(), false, text.slice(0, 40));
    assert.equal(quote(c, 'R', 'S', 'T'), unavailable('unsupported_rule', UNREADABLE), text.slice(0, 40));
    assert.equal(c.needsScheduledTime('R', 'S', 'T'), false);
  }
  assert.throws(() => new FareCatalog({}), /string/);
});

test('unavailableReason makes a catalog unusable only when filled, and quotes report it first', () => {
  for (const reason of ['', 0, false, null, 0.0]) {
    assert.equal(catalog(ONE_AGENCY, { unavailableReason: reason }).usable(), true, JSON.stringify(reason));
  }
  const cases = [[{}, '{}'], [[], '[]'], [true, 'true'], [5, '5'], ['Closed for the strike.', 'Closed for the strike.'], [[1, 'a'], '[1,"a"]']];
  for (const [reason, text] of cases) {
    const c = catalog({ ...ONE_AGENCY, routes: [], stops: [] }, { unavailableReason: reason });
    assert.equal(c.usable(), false);
    assert.equal(quote(c, 'R', 'S', 'T'), unavailable('unsupported_rule', text));
  }
});

test('tables that contradict themselves are invalid; nothing else is', () => {
  const collisions = {
    rider_categories: [{ rider_category_id: 'c' }, { rider_category_id: 'c' }],
    fare_media: [{ fare_media_id: 'm' }, { fare_media_id: 'm' }],
    calendar_dates: [{ service_id: 's', date: '20240101' }, { service_id: 's', date: '20240101' }],
    routes: [{ route_id: 'R', agency_id: 'A' }, { route_id: 'R' }],
    stops: [{ stop_id: 'S' }, { stop_id: 'S' }],
    agency: [{ agency_id: 'A' }, { agency_id: 'A' }],
    calendar: [{ service_id: 's' }, { service_id: 's' }],
  };
  const blank = { routes: [{ route_id: '' }, { agency_id: 'A' }], stops: [{ stop_id: null }, { stop_id: false }],
    agency: [{}, { agency_id: 0 }], calendar: [{}, { service_id: '' }], fare_media: [{}, {}], rider_categories: [{}, {}] };
  for (const [table, rows] of [...Object.entries(collisions), ...Object.entries(blank)]) {
    for (const extra of [{}, { unavailableReason: 'x' }]) {
      const c = catalog({ ...ONE_AGENCY, fare_products: [], [table]: rows }, extra);
      assert.equal(c.usable(), false, table);
      assert.equal(c.needsScheduledTime('R', 'S', 'T'), false, table);
      assert.equal(quote(c, 'R', 'S', 'T'), extra.unavailableReason ? unavailable('unsupported_rule', 'x') : unavailable('invalid_data'), table);
    }
  }
  // One blank key, the same date under two services, tables that are not arrays, rows that are
  // not objects and dangling references are all fine.
  const fine = {
    ...ONE_AGENCY, routes: [{ route_id: 'R', agency_id: 'A' }, {}], stop_areas: { S: 'Z' }, fare_leg_rules: [1, 'x', null, [], { network_id: 'nowhere' }],
    calendar_dates: [{ service_id: 's', date: '20240101' }, { service_id: 't', date: '20240101' }], fare_products: 'none',
    route_networks: [{ route_id: 'R', network_id: 'N' }],
  };
  assert.equal(catalog(fine).usable(), true);
});

test('quotes echo the saved source whatever its value', () => {
  const tables = { ...ONE_AGENCY, fare_attributes: [{ fare_id: 'F', price: '1', currency_type: 'EUR', payment_method: '0' }] };
  const option = '[{"amount":1,"currency":"EUR","media":"Pay on board","name":"Published fare","productId":"F"}]';
  const cases = [
    [{}, `{"options":${option},"standard":"GTFS Fares v1","status":"published"}`],
    [{ source: null }, `{"options":${option},"source":null,"standard":"GTFS Fares v1","status":"published"}`],
    [{ source: { feed: 'x', z: [1.5, 2] } }, `{"options":${option},"source":{"feed":"x","z":[1.5,2]},"standard":"GTFS Fares v1","status":"published"}`],
  ];
  for (const [extra, expected] of cases) assert.equal(quote(catalog(tables, extra), 'R', 'S', 'T'), expected);
});

// ---- Fares v1 --------------------------------------------------------------------------

test('Fares v1: agency scope, zones as JSON values, contains_id and payment methods', () => {
  const base = {
    agency: [{ agency_id: 'A', agency_fare_url: 'HTTP://Host:80/Fares' }],
    routes: [{ route_id: 'R', agency_id: 'A' }, { route_id: 'Q', agency_id: 'A' }],
    stops: [{ stop_id: 'S', zone_id: '1' }, { stop_id: 'T', zone_id: '2' }, { stop_id: 'N', zone_id: 1 }, { stop_id: 'O', zone_id: { z: [1] } }, { stop_id: 'X' }],
  };
  const fare = (fields) => ({ fare_id: 'F', price: '2.50', currency_type: 'EUR', payment_method: '1', ...fields });
  const published = (...options) => JSON.stringify({
    agencyUrl: 'http://host/Fares',
    options: options.map(([id, amount, media]) => ({ amount, currency: 'EUR', media, name: 'Published fare', productId: id })),
    standard: 'GTFS Fares v1', status: 'published',
  });
  const F = published(['F', 2.5, 'Pay before boarding']);
  const cases = [
    ['no fares', {}, ['R', 'S', 'T'], unavailable('no_rule')],
    ['a fare without rules', { fare_attributes: [fare()] }, ['R', 'S', 'T'], F],
    ['a whole price', { fare_attributes: [fare({ price: '3', payment_method: '0' })] }, ['R', 'S', 'T'], published(['F', 3, 'Pay on board'])],
    ['another agency', { fare_attributes: [fare({ agency_id: 'B' })] }, ['R', 'S', 'T'], unavailable('no_rule')],
    ['its agency', { fare_attributes: [fare({ agency_id: 'A' })] }, ['R', 'S', 'T'], F],
    ['no agency among two', { agency: [...base.agency, { agency_id: 'B' }], fare_attributes: [fare()] }, ['R', 'S', 'T'], unavailable('no_rule')],
    ['rules of another route', { fare_attributes: [fare()], fare_rules: [{ fare_id: 'F', route_id: 'Q' }] }, ['R', 'S', 'T'], unavailable('no_rule')],
    ['a rule of the route', { fare_attributes: [fare()], fare_rules: [{ fare_id: 'F', route_id: 'Q' }, { fare_id: 'F', route_id: 'R' }] }, ['R', 'S', 'T'], F],
    ['origin and destination zones', { fare_attributes: [fare()], fare_rules: [{ fare_id: 'F', origin_id: '1', destination_id: '2' }] }, ['R', 'S', 'T'], F],
    ['the zone 1 is not the number 1', { fare_attributes: [fare()], fare_rules: [{ fare_id: 'F', origin_id: 1 }] }, ['R', 'S', 'T'], unavailable('no_rule')],
    ['the number 1', { fare_attributes: [fare()], fare_rules: [{ fare_id: 'F', origin_id: 1 }] }, ['R', 'N', 'T'], F],
    ['an object zone', { fare_attributes: [fare()], fare_rules: [{ fare_id: 'F', origin_id: { z: [1] } }] }, ['R', 'O', 'T'], F],
    ['a stop without zone', { fare_attributes: [fare()], fare_rules: [{ fare_id: 'F', destination_id: '2' }] }, ['R', 'S', 'X'], unavailable('no_rule')],
    ['contains_id beats another fare', {
      fare_attributes: [fare({ fare_id: 'G' }), fare()], fare_rules: [{ fare_id: 'F', route_id: 'R', contains_id: '9' }],
    }, ['R', 'S', 'T'], unavailable('unsupported_rule')],
    ['contains_id in a rule that does not match', {
      fare_attributes: [fare()], fare_rules: [{ fare_id: 'F', route_id: 'R' }, { fare_id: 'F', route_id: 'Q', contains_id: '9' }],
    }, ['R', 'S', 'T'], F],
    ['options in table order', { fare_attributes: [fare({ fare_id: 'G', price: '1.20' }), fare()] }, ['R', 'S', 'T'],
      published(['G', 1.2, 'Pay before boarding'], ['F', 2.5, 'Pay before boarding'])],
    ['payment method 2', { fare_attributes: [fare({ payment_method: '2' })] }, ['R', 'S', 'T'], unavailable('invalid_data')],
    ['payment method as a number', { fare_attributes: [fare({ payment_method: 0 })] }, ['R', 'S', 'T'], unavailable('invalid_data')],
    ['a price that does not parse', { fare_attributes: [fare({ price: '2.505' })] }, ['R', 'S', 'T'], unavailable('invalid_data')],
    ['an unknown route', { fare_attributes: [fare()] }, ['Z', 'S', 'T'], unavailable('no_rule')],
    ['an unknown stop', { fare_attributes: [fare()] }, ['R', 'S', 'Z'], unavailable('no_rule')],
    ['a route of an unknown agency', { routes: [{ route_id: 'R', agency_id: 'B' }], fare_attributes: [fare()] }, ['R', 'S', 'T'], unavailable('invalid_data')],
    ['a route without agency among two', { agency: [...base.agency, { agency_id: 'B' }], routes: [{ route_id: 'R' }], fare_attributes: [fare()] }, ['R', 'S', 'T'], unavailable('invalid_data')],
  ];
  for (const [name, tables, leg, expected] of cases) {
    const c = catalog({ ...base, ...tables });
    assert.equal(quote(c, ...leg), expected, name);
    assert.equal(quote(c, ...leg, { date: 'not a date', departure: NaN, unresolved: true }), expected, `${name}, any time`);
    assert.equal(c.needsScheduledTime(...leg), false, name);
  }
  // The same fare as a number id and as the agency's only link that is refused.
  const c = catalog({ ...base, agency: [{ agency_id: 'A', agency_fare_url: 'ftp://x/' }], fare_attributes: [fare({ fare_id: 7 })], fare_rules: [{ fare_id: '7' }] });
  assert.equal(quote(c, 'R', 'S', 'T'), '{"options":[{"amount":2.5,"currency":"EUR","media":"Pay before boarding","name":"Published fare","productId":7}],"standard":"GTFS Fares v1","status":"published"}');
});

// ---- Fares v2 --------------------------------------------------------------------------

const V2 = {
  agency: [{ agency_id: 'A', agency_timezone: 'Europe/Berlin', agency_fare_url: 'https://fares.example/' }],
  routes: [{ route_id: 'R', agency_id: 'A', network_id: 'N' }, { route_id: 'M', agency_id: 'A', network_id: 'M' }, { route_id: 'B', agency_id: 'A' }],
  stops: [{ stop_id: 'S' }, { stop_id: 'T' }, { stop_id: 'U' }, { stop_id: 'P', stop_timezone: 'America/New_York' }, { stop_id: 'C', parent_station: 'P', stop_timezone: 'Asia/Tokyo' }],
  stop_areas: [{ area_id: 'Z1', stop_id: 'S' }, { area_id: 'Z2', stop_id: 'T' }, { area_id: 'Z3', stop_id: 'P' }],
  fare_products: ['P', 'Q', 'P2', 'P5', 'Q5'].map((id, i) => ({ fare_product_id: id, amount: `${i + 1}.50`, currency: 'EUR' })),
  calendar: [{ service_id: 'W', monday: '1', tuesday: '1', wednesday: '1', thursday: '1', friday: '1', saturday: '0', sunday: '0', start_date: '20240101', end_date: '20241231' }],
};
const productOption = (id) => {
  const i = ['P', 'Q', 'P2', 'P5', 'Q5'].indexOf(id);
  return { amount: i + 1.5, currency: 'EUR', media: '', name: 'Published fare', productId: id, riderCategory: '' };
};
const v2Published = (...ids) => JSON.stringify({ agencyUrl: 'https://fares.example/', options: ids.map(productOption), standard: 'GTFS Fares v2', status: 'published' });

test('Fares v2: networks and areas choose the candidate rules, with and without priorities', () => {
  const rule = (fields) => ({ fare_product_id: 'P', ...fields });
  const cases = [
    ['its network only', [rule({ network_id: 'N' }), rule({ fare_product_id: 'Q' })], ['R', 'S', 'T'], v2Published('P')],
    ['a network no rule names', [rule({ network_id: 'N' }), rule({ fare_product_id: 'Q' })], ['M', 'S', 'T'], v2Published('Q')],
    ['no network', [rule({ network_id: 'N' }), rule({ fare_product_id: 'Q' })], ['B', 'S', 'T'], v2Published('Q')],
    ['priorities admit both', [rule({ network_id: 'N', rule_priority: '' }), rule({ fare_product_id: 'Q' })], ['R', 'S', 'T'], v2Published('P', 'Q')],
    ['areas', [rule({ from_area_id: 'Z1', to_area_id: 'Z2' }), rule({ from_area_id: 'Z2', fare_product_id: 'Q' })], ['B', 'S', 'T'], v2Published('P')],
    ['a blank area stands back for named areas', [rule({ from_area_id: 'Z1' }), rule({ fare_product_id: 'Q' })], ['B', 'S', 'T'], v2Published('P')],
    ['a blank area takes unnamed areas', [rule({ from_area_id: 'Z1' }), rule({ fare_product_id: 'Q' })], ['B', 'U', 'T'], v2Published('Q')],
    ['with priorities a blank area always matches', [rule({ from_area_id: 'Z1', rule_priority: null }), rule({ fare_product_id: 'Q' })], ['B', 'S', 'T'], v2Published('P', 'Q')],
    ['a child stop takes its parent station areas', [rule({ from_area_id: 'Z3' })], ['B', 'C', 'T'], v2Published('P')],
    ['no candidate rule', [rule({ from_area_id: 'Z9' })], ['B', 'S', 'T'], unavailable('no_rule')],
  ];
  for (const [name, rules, leg, expected] of cases) {
    const c = catalog({ ...V2, fare_leg_rules: rules });
    assert.equal(c.usable(), true);
    assert.equal(quote(c, ...leg), expected, name);
    assert.equal(c.needsScheduledTime(...leg), false, name);
  }
  const networks = [
    ['a route network row', { route_networks: [{ route_id: 'B', network_id: 'N' }] }, v2Published('P')],
    ['two route network rows', { route_networks: [{ route_id: 'B', network_id: 'N' }, { route_id: 'B', network_id: 'N' }] }, unavailable('invalid_data')],
    ['a route network row and a network column', { routes: [{ route_id: 'B', agency_id: 'A', network_id: null }], route_networks: [{ route_id: 'B', network_id: 'N' }] }, unavailable('invalid_data')],
  ];
  for (const [name, tables, expected] of networks) {
    const c = catalog({ ...V2, ...tables, fare_leg_rules: [rule({ network_id: 'N' }), rule({ fare_product_id: 'Q' })] });
    assert.equal(quote(c, 'B', 'S', 'T'), expected, name);
  }
});

test('Fares v2: timeframes, calendars and the scheduled time', () => {
  const timed = (timeframes, extra = {}) => catalog({
    ...V2, ...extra, timeframes, fare_leg_rules: [{ network_id: 'N', from_timeframe_group_id: 'T', fare_product_id: 'P' }],
  });
  const frame = (fields) => ({ timeframe_group_id: 'T', start_time: '08:00:00', end_time: '09:00:00', service_id: 'W', ...fields });
  const P = v2Published('P');
  const noRule = unavailable('no_rule');
  const cases = [
    ['from 08:00:00', [frame()], { departure: at(8) }, P],
    ['until 09:00:00 exclusive', [frame()], { departure: at(9) }, noRule],
    ['before 08:00:00', [frame()], { departure: at(7, 59, 59) }, noRule],
    ['the whole day', [frame({ start_time: '', end_time: '' })], { departure: at(23, 59, 59) }, P],
    ['until 24:00:00', [frame({ end_time: '24:00:00' })], { departure: at(23, 59, 59) }, P],
    ['a time past midnight falls on the next day', [frame({ start_time: '00:00:00', end_time: '02:00:00' })], { date: '2024-06-07', departure: at(25) }, noRule],
    ['a weekend', [frame()], { date: '2024-06-08' }, noRule],
    ['out of the calendar', [frame()], { date: '2025-01-06' }, noRule],
    ['one of two rows', [frame({ start_time: '06:00:00', end_time: '07:00:00' }), frame()], {}, P],
    ['only a start', [frame({ end_time: '' })], {}, unavailable('invalid_data')],
    ['start after end', [frame({ start_time: '10:00:00' })], {}, unavailable('invalid_data')],
    ['a malformed time', [frame({ start_time: '8:00:00' })], {}, unavailable('invalid_data')],
    ['a time as a number', [frame({ start_time: 3600, end_time: 7200 })], {}, unavailable('invalid_data')],
    ['hour 24 with minutes', [frame({ end_time: '24:00:01' })], {}, unavailable('invalid_data')],
    ['no service', [frame({ service_id: null })], {}, unavailable('invalid_data')],
    ['an unknown service', [frame({ service_id: 'X' })], {}, unavailable('invalid_data')],
    ['an unknown group', [frame({ timeframe_group_id: 'other' })], {}, unavailable('invalid_data')],
    ['one undecidable row spoils the group', [frame(), frame({ service_id: 'X' })], {}, unavailable('invalid_data')],
    ['unresolved', [frame()], { unresolved: true }, unavailable('schedule_unresolved')],
    ['not a date', [frame()], { date: '2024-6-3' }, unavailable('schedule_unresolved')],
    ['a negative time', [frame()], { departure: -1 }, unavailable('schedule_unresolved')],
    ['an arrival beyond any calendar', [frame()], { arrival: 1e300 }, unavailable('schedule_unresolved')],
  ];
  for (const [name, timeframes, when, expected] of cases) {
    const c = timed(timeframes);
    assert.equal(c.needsScheduledTime('R', 'S', 'T'), true, name);
    assert.equal(quote(c, 'R', 'S', 'T', when), expected, name);
  }
  const dates = [
    ['a removed day', [{ service_id: 'W', date: '20240603', exception_type: '2' }], {}, noRule],
    ['an added day', [{ service_id: 'W', date: '20240608', exception_type: '1' }], { date: '2024-06-08' }, P],
    ['an exception type as a number', [{ service_id: 'W', date: '20240603', exception_type: 1 }], {}, unavailable('invalid_data')],
    ['another day', [{ service_id: 'W', date: '20240604', exception_type: 1 }], {}, P],
    ['a service only of calendar dates', [{ service_id: 'D', date: '20240604', exception_type: '1' }], { service: 'D' }, noRule],
    ['its date', [{ service_id: 'D', date: '20240603', exception_type: '1' }], { service: 'D' }, P],
  ];
  for (const [name, calendarDates, { service = 'W', ...when }, expected] of dates) {
    assert.equal(quote(timed([frame({ service_id: service })], { calendar_dates: calendarDates }), 'R', 'S', 'T', when), expected, name);
  }
  // The agency's zone and the stops' zones place the events.
  const zones = [
    ['no agency zone', { agency: [{ agency_id: 'A' }] }, ['R', 'S', 'T'], {}, unavailable('schedule_unresolved')],
    ['an unknown agency zone', { agency: [{ agency_id: 'A', agency_timezone: 'Europe/Atlantis' }] }, ['R', 'S', 'T'], {}, unavailable('schedule_unresolved')],
    ["the parent station's zone", {}, ['R', 'C', 'T'], { departure: at(14) }, P], // 08:00 in New York
    ["the parent station's zone, not the stop's", {}, ['R', 'C', 'T'], { departure: at(8) }, noRule],
    ['a stop zone that is unknown', { stops: [...V2.stops, { stop_id: 'Y', stop_timezone: 'Nowhere' }] }, ['R', 'Y', 'T'], {}, unavailable('schedule_unresolved')],
  ];
  for (const [name, tables, leg, when, expected] of zones) {
    const c = timed([frame()], tables);
    assert.equal(quote(c, ...leg, when), expected, name);
  }
  // A timeframe on a rule the areas filter out does not make the leg time-dependent.
  const filtered = catalog({ ...V2, timeframes: [frame()], fare_leg_rules: [{ from_area_id: 'Z2', from_timeframe_group_id: 'T', fare_product_id: 'P' }, { fare_product_id: 'Q' }] });
  assert.equal(filtered.needsScheduledTime('B', 'S', 'T'), false);
  assert.equal(filtered.needsScheduledTime('B', 'T', 'S'), true);
  assert.equal(quote(filtered, 'B', 'S', 'T', { unresolved: true, date: 'x' }), v2Published('Q'));
});

test('Fares v2: rule priorities, transfer_only and products', () => {
  const rule = (product, fields = {}) => ({ network_id: 'N', fare_product_id: product, ...fields });
  const cases = [
    ['the highest priority', [rule('P2', { rule_priority: '2' }), rule('P5', { rule_priority: '5' }), rule('Q5', { rule_priority: 5 })], v2Published('P5', 'Q5')],
    ['a blank priority is 0', [rule('P', { rule_priority: '' }), rule('Q', { rule_priority: '0' })], v2Published('P', 'Q')],
    ['a fractional priority', [rule('P', { rule_priority: '1.5' })], unavailable('invalid_data')],
    ['a negative priority', [rule('P', { rule_priority: -1 })], unavailable('invalid_data')],
    ['a priority past 2^53', [rule('P', { rule_priority: '9007199254740992' })], unavailable('invalid_data')],
    ['without priorities every kept rule counts', [rule('P'), rule('Q')], v2Published('P', 'Q')],
    ['a product once', [rule('P'), rule('Q'), rule('P')], v2Published('P', 'Q')],
    ['a rule without a product', [rule('P'), { network_id: 'N' }], unavailable('invalid_data')],
    ['an unknown product', [rule('nope')], unavailable('invalid_data')],
    ['a transfer-only rule prices nothing', [rule('P', { transfer_only: '1' })], unavailable('no_rule')],
    ['transfer_only 0', [rule('P', { transfer_only: '0' }), rule('Q', { transfer_only: '1' })], v2Published('P')],
    ['transfer_only 2', [rule('P'), rule('Q', { transfer_only: '2' })], unavailable('unsupported_rule')],
    ['transfer_only as a number', [rule('P', { transfer_only: 1 })], unavailable('unsupported_rule')],
    ['a transfer check after priorities', [rule('P', { rule_priority: '1' }), rule('Q', { transfer_only: true })], v2Published('P')],
  ];
  for (const [name, rules, expected] of cases) {
    assert.equal(quote(catalog({ ...V2, fare_leg_rules: rules }), 'R', 'S', 'T'), expected, name);
  }
});

test('Fares v2: the options of a product and the products that cannot be priced', () => {
  const categories = [
    { rider_category_id: 'adult', rider_category_name: 'Adult', is_default_fare_category: '1' },
    { rider_category_id: 'senior', rider_category_name: 'Senior', is_default_fare_category: '0' },
    { rider_category_id: 'kid', is_default_fare_category: '1' },
    { rider_category_id: 'number', is_default_fare_category: 1 },
  ];
  const media = [{ fare_media_id: 'card', fare_media_name: 'Card' }, { fare_media_id: 'app' }];
  const row = (fields) => ({ fare_product_id: 'X', amount: '2.50', currency: 'EUR', ...fields });
  const option = (fields) => ({ amount: 2.5, currency: 'EUR', media: '', name: 'Published fare', productId: 'X', riderCategory: '', ...fields });
  const cases = [
    ['a default category and none', [row({ rider_category_id: 'adult', fare_media_id: 'card' }), row({ amount: '3' })],
      [option({ riderCategory: 'Adult', media: 'Card' }), option({ amount: 3 })]],
    ['a category without name', [row({ rider_category_id: 'kid' }), row({ rider_category_id: 'senior' })], [option({ riderCategory: 'kid' })]],
    ['names as written', [row({ fare_product_name: true, fare_media_id: 'app', amount: '1000', currency: 'JPY' }), row({ fare_product_name: '', fare_media_id: 'card' })],
      [option({ name: true, amount: 1000, currency: 'JPY' }), option({ media: 'Card' })]],
    ['only other categories', [row({ rider_category_id: 'senior' })], null],
    ['the number 1 is not default', [row({ rider_category_id: 'number' })], null],
    ['two default categories', [row({ rider_category_id: 'adult' }), row({ rider_category_id: 'kid' })], null],
    ['an undeclared category', [row({}), row({ rider_category_id: 'ghost' })], null],
    ['a repeated option', [row({ fare_media_id: 'card' }), row({ fare_media_id: 'card', amount: '3' })], null],
    ['an unknown medium', [row({ fare_media_id: 'coin' })], null],
    ['an amount that does not parse', [row({ amount: '2.505' })], null],
    ['an amount in no known currency', [row({ currency: 'XAU' })], null],
    ['no currency', [row({ currency: undefined })], null],
  ];
  for (const [name, products, expected] of cases) {
    const c = catalog({ ...V2, rider_categories: categories, fare_media: media, fare_products: products, fare_leg_rules: [{ fare_product_id: 'X' }] });
    const text = quote(c, 'B', 'U', 'T');
    if (expected === null) {
      assert.equal(text, unavailable('invalid_data'), name);
    } else {
      assert.equal(text, JSON.stringify({ agencyUrl: 'https://fares.example/', options: expected, standard: 'GTFS Fares v2', status: 'published' }), name);
    }
  }
});

test('ids holding U+0000 stay apart in option keys and in the quote cache', () => {
  // Joined with NUL, ("x\0q", no category) and ("x", "q\0") would be one option key.
  const c = catalog({
    ...V2,
    rider_categories: [{ rider_category_id: 'q\u0000', is_default_fare_category: '1' }],
    fare_media: [{ fare_media_id: 'x\u0000q', fare_media_name: 'one' }, { fare_media_id: 'x', fare_media_name: 'two' }],
    fare_products: [{ fare_product_id: 'X', fare_media_id: 'x\u0000q', amount: '1', currency: 'EUR' },
      { fare_product_id: 'X', fare_media_id: 'x', rider_category_id: 'q\u0000', amount: '2', currency: 'EUR' }],
    fare_leg_rules: [{ fare_product_id: 'X' }],
  });
  const options = JSON.parse(quote(c, 'B', 'U', 'T')).options;
  assert.deepEqual(options.map((o) => [o.media, o.riderCategory]), [['one', ''], ['two', 'q\u0000']]);

  // Joined with NUL, (route "a\0b", from "c") and (route "a", from "b\0c") would be one quote key.
  const v1 = catalog({
    agency: [{ agency_id: 'A' }], routes: [{ route_id: 'a\u0000b' }, { route_id: 'a' }],
    stops: [{ stop_id: 'c' }, { stop_id: 'b\u0000c' }, { stop_id: 'T' }],
    fare_attributes: [{ fare_id: 'F', price: '1', currency_type: 'EUR', payment_method: '0' }],
    fare_rules: [{ fare_id: 'F', route_id: 'a\u0000b' }],
  });
  assert.equal(codeOf(quote(v1, 'a\u0000b', 'c', 'T')), 'published');
  assert.equal(quote(v1, 'a', 'b\u0000c', 'T'), unavailable('no_rule'));
  assert.equal(codeOf(quote(v1, 'a\u0000b', 'c', 'T')), 'published');
});

test('caches give the same answers after they are emptied', () => {
  const c = catalog({
    ...V2,
    stops: Array.from({ length: 40 }, (_, i) => ({ stop_id: `s${i}` })),
    timeframes: [{ timeframe_group_id: 'T', start_time: '08:00:00', end_time: '09:00:00', service_id: 'W' }],
    fare_leg_rules: [{ network_id: 'N', from_timeframe_group_id: 'T', fare_product_id: 'P' }],
  });
  const first = [];
  for (let i = 0; i < 1100; i += 1) {
    const departure = at(7, 30) + i * 5;
    first.push(quote(c, 'R', `s${i % 40}`, `s${(i * 7) % 40}`, { departure }));
  }
  assert.equal(first[0], unavailable('no_rule'));
  assert.equal(first[500], v2Published('P'));
  for (let i = 0; i < 1100; i += 97) {
    assert.equal(quote(c, 'R', `s${i % 40}`, `s${(i * 7) % 40}`, { departure: at(7, 30) + i * 5 }), first[i]);
  }
});

test('FareCatalog members check their arguments and receivers', () => {
  const c = catalog(ONE_AGENCY);
  assert.throws(() => c.quote('R', 'S', 'T', '2024-01-01', '1', 2, false), /number/);
  assert.throws(() => c.quote('R', 'S', 'T', '2024-01-01', 1, 2, 'no'), /boolean/);
  assert.throws(() => c.quote('R', 'S', 'T'), /string/);
  assert.throws(() => c.needsScheduledTime('R', 'S', 5), /string/);
  assert.throws(() => FareCatalog.prototype.usable.call({}), /Illegal invocation/);
  class Subclass extends FareCatalog {}
  assert.equal(new Subclass('{"version":1,"tables":{}}').usable(), true);
});

// Fare rows that share a fare id share its rules. Walking them once per row would cost rows x
// rules: 100,000 rows and 250,000 rules of one fare id (15 MB, within the 16 MiB the catalog
// reads) would take minutes. The quote runs in a node child in a 1 GiB memory group (an
// address-space limit where no group can be made) with a time limit.
const { assertConfined, confinedCall, confinementSkip } = require('./helpers/confined');

test('a Fares v1 quote walks the rules of one fare id once, however many rows share it', { skip: confinementSkip }, () => {
  const answer = confinedCall(`(k) => {
    const tables = { ...${JSON.stringify(ONE_AGENCY)},
      fare_attributes: Array.from({ length: 100000 }, () => ({ fare_id: 'F', price: '1', currency_type: 'EUR', payment_method: '0' })),
      fare_rules: Array.from({ length: 250000 }, (_, i) => ({ fare_id: 'F', route_id: i === 249999 ? 'R' : 'X' })) };
    const c = new k.FareCatalog(JSON.stringify({ version: 1, tables }));
    return JSON.parse(c.quote('R', 'S', 'T', '2024-06-03', 28800, 30600, false)).options.length;
  }`, { timeoutMs: 60000 });
  assert.equal(assertConfined(answer), 100000);
});
