// The pages' escaping of server text, on the cases the client shares
// (tests/data/escape_cases.json): the page shows what quillmast prints.
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import { test } from 'node:test';

import { logSegments } from '../../sandbox/web/static/log.mjs';
import { visible } from '../../sandbox/web/static/text.mjs';

const cases = JSON.parse(readFileSync(new URL('../data/escape_cases.json', import.meta.url), 'utf8'));

test('visible escapes as quillmast does', () => {
  assert.ok(cases.visible.length > 5);
  for (const c of cases.visible) {
    assert.equal(visible(c.in), c.out, c.why);
    assert.equal(visible(visible(c.in)), c.out, `${c.why}: escaping twice changes nothing`);
  }
});

test('a log line shows the text quillmast shows, colours aside', () => {
  assert.ok(cases.log.length > 5);
  for (const c of cases.log) assert.equal(logSegments(c.in).map((r) => r.text).join(''), c.text, c.why);
});

test('visible takes any value', () => {
  assert.equal(visible(null), '');
  assert.equal(visible(undefined), '');
  assert.equal(visible(42), '42');
  assert.equal(visible('\x1b'), '\\x1b');
});
