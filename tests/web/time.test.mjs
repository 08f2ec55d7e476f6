// How the pages write the API's times.
import assert from 'node:assert/strict';
import { test } from 'node:test';

import { clock, duration, when } from '../../sandbox/web/static/time.mjs';

test('durations: tenths of a second, then minutes and whole seconds', () => {
  const at = (s) => new Date(Date.UTC(2027, 0, 15, 8) + s * 1000).toISOString();
  const cases = [
    [0, '0 s'], [4.26, '4.3 s'], [59.94, '59.9 s'], [59.96, '1 min 00 s'], [65, '1 min 05 s'],
    [119.6, '2 min 00 s'], [3725, '62 min 05 s'], [-3, '0 s'],
  ];
  for (const [s, text] of cases) assert.equal(duration(at(0), at(s)), text, String(s));
  assert.equal(duration(at(0), null, Date.parse(at(12))), '12 s so far');
  assert.equal(duration(null, null), '—');
  assert.equal(duration('soon', at(1)), '—');
});

test('times of day and moments', () => {
  assert.equal(clock('2027-01-15T08:00:00.010Z'), '08:00:00.010');
  assert.equal(clock(7), '');
  assert.equal(when('2027-01-15T08:00:00.010Z'), '2027-01-15 08:00:00 UTC');
  assert.equal(when(null), '—');
  assert.equal(when('2027\x1b[2J'), '2027\\x1b[2J');
});
