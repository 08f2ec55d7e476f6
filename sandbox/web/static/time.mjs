// The API's times (ISO 8601 in UTC, "2027-01-15T08:00:00.010Z") as the
// pages write them.
import { visible } from './text.mjs';

// The time of day of a log line: "08:00:00.010".
export const clock = (t) => (typeof t === 'string' ? visible(t).replace(/^.*T/, '').replace(/Z$/, '') : '');

// A moment: "2027-01-15 08:00:00 UTC"; "—" when there is none.
export const when = (t) => (typeof t === 'string' ? visible(t).replace('T', ' ').replace(/\.\d+Z$/, ' UTC') : '—');

// From `start` to `end` as "42.5 s" or "1 min 05 s"; to `now` with "so far"
// while there is no end; "—" before the start.
export function duration(start, end, now = Date.now()) {
  const t0 = Date.parse(start);
  if (typeof start !== 'string' || Number.isNaN(t0)) return '—';
  const t1 = typeof end === 'string' && !Number.isNaN(Date.parse(end)) ? Date.parse(end) : now;
  const s = Math.max(0, Math.round((t1 - t0) / 100) / 10);
  // Past a minute whole seconds, rounded before they are split: 119.6 s is
  // "2 min 00 s", never "1 min 60 s".
  const whole = Math.round(s);
  const text = s < 60 ? `${s} s` : `${Math.floor(whole / 60)} min ${String(whole % 60).padStart(2, '0')} s`;
  return typeof end === 'string' ? text : text + ' so far';
}
