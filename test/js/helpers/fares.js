'use strict';
// A brute-force reading of fare tables for the differential fare tests: what a quote should
// answer, worked out row by row with linear scans (no indexes, no caches), for tables whose
// cells are strings as a CSV gives them. Local clocks come from the JavaScript host's own
// time-zone data (Intl), not from the kernel.

const WEEKDAYS = ['sunday', 'monday', 'tuesday', 'wednesday', 'thursday', 'friday', 'saturday'];
const REASONS = {
  invalid_data: 'The saved fare data is incomplete or inconsistent.',
  no_rule: 'No published boarding fare matches this route and these stops.',
  schedule_unresolved: 'A scheduled boarding time is needed for this fare.',
  unsupported_rule: 'These fare conditions cannot yet be priced.',
};
const SCALES = { CAD: 2, EUR: 2, USD: 2, JPY: 0, KWD: 3 };

// JSON text with object keys in ascending order, as the kernel writes it.
function sortedJson(value) {
  if (Array.isArray(value)) return `[${value.map(sortedJson).join(',')}]`;
  if (value !== null && typeof value === 'object') {
    const keys = Object.keys(value).filter((k) => value[k] !== undefined).sort();
    return `{${keys.map((k) => `${JSON.stringify(k)}:${sortedJson(value[k])}`).join(',')}}`;
  }
  return JSON.stringify(value);
}

const unavailable = (code) => sortedJson({ code, reason: REASONS[code], status: 'unavailable' });

// ---- local clocks --------------------------------------------------------------------

const formatters = new Map();
function localParts(ms, zone) {
  if (!formatters.has(zone)) {
    formatters.set(zone, new Intl.DateTimeFormat('en-US', {
      timeZone: zone, hourCycle: 'h23', year: 'numeric', month: '2-digit', day: '2-digit',
      hour: '2-digit', minute: '2-digit', second: '2-digit',
    }));
  }
  const parts = {};
  for (const p of formatters.get(zone).formatToParts(new Date(ms))) parts[p.type] = Number(p.value);
  return parts;
}

// Offset of local time from UTC in milliseconds at an instant.
function offsetAt(ms, zone) {
  const p = localParts(ms, zone);
  return Date.UTC(p.year, p.month - 1, p.day, p.hour, p.minute, p.second) - Math.floor(ms / 1000) * 1000;
}

// The instant of local noon of a date, or null when it is skipped or repeated.
function localNoon(year, month, day, zone) {
  const local = Date.UTC(year, month - 1, day, 12);
  const found = new Set();
  for (const probe of [local - 86400000, local + 86400000]) {
    const candidate = local - offsetAt(probe, zone);
    if (candidate - 0 + offsetAt(candidate, zone) === local) found.add(candidate);
  }
  return found.size === 1 ? [...found][0] : null;
}

function validZone(zone) {
  if (!zone) return false;
  try {
    localParts(0, zone);  // Intl accepts the zone (its canonical name may differ: America/Montreal)
    return true;
  } catch {
    return false;
  }
}

// { date: 'YYYYMMDD', weekday, seconds } of a service-day time, or null.
function eventDay(serviceDate, seconds, zone, target) {
  const m = /^(\d{4})-(\d{2})-(\d{2})$/.exec(serviceDate);
  if (!m || !Number.isFinite(seconds) || seconds < 0 || !validZone(zone) || !validZone(target)) return null;
  const [year, month, day] = [Number(m[1]), Number(m[2]), Number(m[3])];
  const check = new Date(Date.UTC(year, month - 1, day));
  if (check.getUTCMonth() !== month - 1 || check.getUTCDate() !== day) return null;
  const noon = localNoon(year, month, day, zone);
  if (noon === null) return null;
  const instant = Math.trunc(seconds * 1000 + (noon - 43200000));
  const p = localParts(instant, target);
  const pad = (n, w) => String(n).padStart(w, '0');
  return {
    date: `${pad(p.year, 4)}${pad(p.month, 2)}${pad(p.day, 2)}`,
    weekday: WEEKDAYS[new Date(Date.UTC(p.year, p.month - 1, p.day)).getUTCDay()],
    seconds: p.hour * 3600 + p.minute * 60 + p.second,
  };
}

// ---- tables ----------------------------------------------------------------------------

const cell = (row, column) => (row[column] === undefined || row[column] === null ? '' : row[column]);

// An exact decimal amount in a currency, or null (the kernel's rule, for plain CSV amounts).
function amountOf(text, currency) {
  const scale = SCALES[currency];
  const m = /^(\d+)(?:\.(\d+))?$/.exec(text);
  if (scale === undefined || !m) return null;
  const fraction = m[2] || '';
  if (fraction.length > scale && !/^0*$/.test(fraction.slice(scale))) return null;
  return Number(`${m[1]}.${fraction || '0'}`);
}

function timeOfDay(text, fallback) {
  if (text === '') return fallback;
  const m = /^(\d{2}):(\d{2}):(\d{2})$/.exec(text);
  if (!m) return null;
  const [h, mi, s] = [Number(m[1]), Number(m[2]), Number(m[3])];
  if (h > 24 || mi > 59 || s > 59 || (h === 24 && (mi || s))) return null;
  return h * 3600 + mi * 60 + s;
}

class ReferenceFares {
  constructor(tables) {
    this.t = (name) => tables[name] || [];
    this.v2 = 'fare_products' in tables;
    this.priorities = this.t('fare_leg_rules').some((r) => 'rule_priority' in r);
  }

  rows(table, column, value) {
    return this.t(table).filter((r) => cell(r, column) === value);
  }

  stop(id) {
    const stop = this.rows('stops', 'stop_id', id)[0];
    if (!stop) return null;
    const parent = cell(stop, 'parent_station');
    let areaRows = this.rows('stop_areas', 'stop_id', id);
    if (areaRows.length === 0 && stop.parent_station !== undefined) areaRows = this.rows('stop_areas', 'stop_id', parent);
    let timezone = cell(stop, 'stop_timezone');
    if (parent !== '') {
      const parentRow = this.rows('stops', 'stop_id', parent)[0];
      timezone = parentRow ? cell(parentRow, 'stop_timezone') : '';
    }
    return { areas: new Set(areaRows.map((r) => cell(r, 'area_id'))), timezone, zone: stop.zone_id ?? null };
  }

  quote(route, fromId, toId, serviceDate, departure, arrival, unresolved) {
    const routeRow = this.rows('routes', 'route_id', route)[0];
    const from = this.stop(fromId);
    const to = this.stop(toId);
    if (!routeRow || !from || !to) return unavailable('no_rule');
    const agencies = this.t('agency');
    const agency = cell(routeRow, 'agency_id') !== ''
      ? this.rows('agency', 'agency_id', cell(routeRow, 'agency_id'))[0]
      : (agencies.length === 1 ? agencies[0] : undefined);
    if (!agency) return unavailable('invalid_data');
    const evaluated = this.v2 ? this.fares2(routeRow, from, to, agency, serviceDate, departure, arrival, unresolved)
      : this.fares1(route, from, to, agency);
    if (typeof evaluated === 'string') return unavailable(evaluated);
    if (evaluated.length === 0) return unavailable('no_rule');
    const result = { options: evaluated, standard: this.v2 ? 'GTFS Fares v2' : 'GTFS Fares v1', status: 'published' };
    const url = agency.agency_fare_url;
    if (typeof url === 'string' && /^https?:\/\/[a-z0-9.-]+(\/[^\s]*)?$/.test(url)) result.agencyUrl = url;
    return sortedJson(result);
  }

  fares1(route, from, to, agency) {
    // One pass over the fare rules for this leg: per fare id, whether it has rules, whether one
    // matches and whether a matching one has contains_id.
    const rulesOf = new Map();
    for (const r of this.t('fare_rules')) {
      const id = cell(r, 'fare_id');
      if (!rulesOf.has(id)) rulesOf.set(id, { matched: false, contained: false });
      const matches = (cell(r, 'route_id') === '' || r.route_id === route)
        && (cell(r, 'origin_id') === '' || r.origin_id === from.zone)
        && (cell(r, 'destination_id') === '' || r.destination_id === to.zone);
      if (matches) {
        rulesOf.get(id).matched = true;
        if (cell(r, 'contains_id') !== '') rulesOf.get(id).contained = true;
      }
    }
    const options = [];
    for (const fare of this.t('fare_attributes')) {
      if (cell(fare, 'agency_id') !== '' ? fare.agency_id !== agency.agency_id : this.t('agency').length > 1) continue;
      const rules = fare.fare_id === undefined ? undefined : rulesOf.get(fare.fare_id);
      if (rules && !rules.matched) continue;
      if (rules && rules.contained) return 'unsupported_rule';
      const amount = amountOf(cell(fare, 'price'), fare.currency_type);
      if (amount === null || !['0', '1'].includes(fare.payment_method)) return 'invalid_data';
      options.push({
        amount, currency: fare.currency_type ?? null, media: fare.payment_method === '0' ? 'Pay on board' : 'Pay before boarding',
        name: 'Published fare', productId: fare.fare_id ?? null,
      });
    }
    return options;
  }

  fares2(routeRow, from, to, agency, serviceDate, departure, arrival, unresolved) {
    const networkRows = this.rows('route_networks', 'route_id', routeRow.route_id);
    if (networkRows.length > 1 || (networkRows.length === 1 && 'network_id' in routeRow)) return 'invalid_data';
    const network = networkRows.length === 1 ? cell(networkRows[0], 'network_id') : cell(routeRow, 'network_id');
    const rules = this.t('fare_leg_rules');
    const named = new Set(rules.map((r) => cell(r, 'network_id')).filter((n) => n !== ''));
    const candidates = [
      ...(network !== '' ? rules.filter((r) => cell(r, 'network_id') === network) : []),
      ...(this.priorities || !named.has(network) ? rules.filter((r) => cell(r, 'network_id') === '') : []),
    ];
    const sideMatches = (rule, column, stop) => {
      const area = cell(rule, column);
      if (area !== '') return stop.areas.has(area);
      if (this.priorities) return true;
      const ruleAreas = new Set(rules.map((r) => cell(r, column)).filter((a) => a !== ''));
      return ![...stop.areas].some((a) => ruleAreas.has(a));
    };
    const kept0 = candidates.filter((r) => sideMatches(r, 'from_area_id', from) && sideMatches(r, 'to_area_id', to));
    const needsTime = kept0.some((r) => cell(r, 'from_timeframe_group_id') !== '' || cell(r, 'to_timeframe_group_id') !== '');
    let events = [null, null];
    if (needsTime) {
      if (unresolved) return 'schedule_unresolved';
      const zone = cell(agency, 'agency_timezone');
      events = [eventDay(serviceDate, departure, zone, from.timezone || zone), eventDay(serviceDate, arrival, zone, to.timezone || zone)];
      if (!events[0] || !events[1]) return 'schedule_unresolved';
    }
    const groupVerdict = (group, event) => {
      if (group === '') return 'match';
      const rows = this.rows('timeframes', 'timeframe_group_id', group);
      if (rows.length === 0 || !event) return 'undecidable';
      const verdicts = rows.map((row) => this.timeframeRow(row, event));
      if (verdicts.includes('undecidable')) return 'undecidable';
      return verdicts.includes('match') ? 'match' : 'no';
    };
    let kept = [];
    for (const rule of kept0) {
      const a = groupVerdict(cell(rule, 'from_timeframe_group_id'), events[0]);
      const b = groupVerdict(cell(rule, 'to_timeframe_group_id'), events[1]);
      if (a === 'undecidable' || b === 'undecidable') return 'invalid_data';
      if (a === 'match' && b === 'match') kept.push(rule);
    }
    if (this.priorities) {
      if (kept.length === 0) return [];
      const priority = (r) => (cell(r, 'rule_priority') === '' ? 0 : (/^\d+$/.test(r.rule_priority) ? Number(r.rule_priority) : null));
      if (kept.some((r) => priority(r) === null)) return 'invalid_data';
      const top = Math.max(...kept.map(priority));
      kept = kept.filter((r) => priority(r) === top);
    }
    if (kept.some((r) => !['', '0', '1'].includes(cell(r, 'transfer_only')))) return 'unsupported_rule';
    const products = [];
    for (const rule of kept) {
      if (rule.transfer_only === '1') continue;
      const id = rule.fare_product_id ?? null;
      if (!products.includes(id)) products.push(id);
    }
    const options = [];
    for (const id of products) {
      const productOptions = id === null ? null : this.productOptions(id);
      if (productOptions === null) return 'invalid_data';
      options.push(...productOptions);
    }
    return options;
  }

  timeframeRow(row, event) {
    const start = timeOfDay(cell(row, 'start_time'), 0);
    const end = timeOfDay(cell(row, 'end_time'), 86400);
    if (start === null || end === null || start >= end || (cell(row, 'start_time') === '') !== (cell(row, 'end_time') === '')) return 'undecidable';
    if (row.service_id === undefined || row.service_id === null) return 'undecidable';
    const service = row.service_id;
    let runs;
    const exception = this.t('calendar_dates').find((r) => cell(r, 'service_id') === service && cell(r, 'date') === event.date);
    const calendar = this.rows('calendar', 'service_id', service)[0];
    if (exception) {
      if (exception.exception_type === '1') runs = true;
      else if (exception.exception_type === '2') runs = false;
      else return 'undecidable';
    } else if (calendar) {
      runs = cell(calendar, 'start_date') <= event.date && event.date <= cell(calendar, 'end_date') && calendar[event.weekday] === '1';
    } else if (this.rows('calendar_dates', 'service_id', service).length > 0) {
      runs = false;
    } else {
      return 'undecidable';
    }
    return runs && start <= event.seconds && event.seconds < end ? 'match' : 'no';
  }

  // The options of a product (default rider categories only), or null when it cannot be priced.
  productOptions(id) {
    const rows = this.rows('fare_products', 'fare_product_id', id);
    const category = (cid) => this.rows('rider_categories', 'rider_category_id', cid)[0];
    if (rows.some((r) => cell(r, 'rider_category_id') !== '' && !category(r.rider_category_id))) return null;
    const defaults = new Set(rows.map((r) => cell(r, 'rider_category_id'))
      .filter((c) => c !== '' && category(c).is_default_fare_category === '1'));
    if (defaults.size > 1) return null;
    const chosen = rows.filter((r) => cell(r, 'rider_category_id') === '' || defaults.has(r.rider_category_id));
    if (chosen.length === 0) return null;
    const keys = new Set();
    const options = [];
    for (const row of chosen) {
      const key = `${cell(row, 'fare_media_id')}/${cell(row, 'rider_category_id')}`;
      const amount = amountOf(cell(row, 'amount'), row.currency);
      const media = cell(row, 'fare_media_id') === '' ? null : this.rows('fare_media', 'fare_media_id', row.fare_media_id)[0];
      if (keys.has(key) || amount === null || media === undefined) return null;
      keys.add(key);
      const rider = cell(row, 'rider_category_id') === '' ? '' : (cell(category(row.rider_category_id), 'rider_category_name') || row.rider_category_id);
      options.push({
        amount, currency: row.currency, media: media ? cell(media, 'fare_media_name') : '',
        name: cell(row, 'fare_product_name') || 'Published fare', productId: id, riderCategory: rider,
      });
    }
    return options;
  }
}

module.exports = { ReferenceFares, eventDay, sortedJson, REASONS };
