'use strict';
// Which services of a feed run on a given day: calendar.txt weekday flags inside the start and
// end dates, then calendar_dates.txt exceptions (1 adds the service that day, 2 removes it).

const { parseDate, weekdayIndex } = require('./clock');

const WEEKDAYS = ['monday', 'tuesday', 'wednesday', 'thursday', 'friday', 'saturday', 'sunday'];

// The day number of a date column; a bad one names the file, the column and the service.
function dateOf(fileName, row, column) {
  try {
    return parseDate(row[column]);
  } catch (error) {
    throw new Error(`${fileName}: ${error.message} in ${column} of service "${row.service_id}"`);
  }
}

class ServiceCalendar {
  constructor(calendarRows, calendarDateRows) {
    this.periods = new Map();
    for (const row of calendarRows) {
      if (!row.service_id) continue;
      this.periods.set(row.service_id, {
        start: dateOf('calendar.txt', row, 'start_date'),
        end: dateOf('calendar.txt', row, 'end_date'),
        days: WEEKDAYS.map((name) => row[name] === '1'),
      });
    }
    this.exceptions = new Map(); // day number -> Map(service id -> exception type)
    for (const row of calendarDateRows) {
      if (!row.service_id || !row.date) continue;
      const day = dateOf('calendar_dates.txt', row, 'date');
      if (!this.exceptions.has(day)) this.exceptions.set(day, new Map());
      this.exceptions.get(day).set(row.service_id, Number(row.exception_type));
    }
  }

  // Ids of the services running on the day, in ascending id order.
  activeServices(dayNumber) {
    const active = new Set();
    const weekday = weekdayIndex(dayNumber);
    for (const [serviceId, period] of this.periods) {
      if (dayNumber >= period.start && dayNumber <= period.end && period.days[weekday]) active.add(serviceId);
    }
    const exceptions = this.exceptions.get(dayNumber);
    if (exceptions) {
      for (const [serviceId, type] of exceptions) {
        if (type === 1) active.add(serviceId);
        else if (type === 2) active.delete(serviceId);
      }
    }
    return [...active].sort();
  }

  // The first and the last day any service can run (calendar periods and added dates), as day
  // numbers, or null when the feed names none.
  span() {
    let first = Infinity;
    let last = -Infinity;
    for (const { start, end } of this.periods.values()) {
      first = Math.min(first, start);
      last = Math.max(last, end);
    }
    for (const [day, services] of this.exceptions) {
      if ([...services.values()].includes(1)) {
        first = Math.min(first, day);
        last = Math.max(last, day);
      }
    }
    return first <= last ? { first, last } : null;
  }
}

module.exports = { ServiceCalendar };
