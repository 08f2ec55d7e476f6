// The history's addresses and the links between its pages.
import assert from 'node:assert/strict';
import { test } from 'node:test';

import { PAGE_SIZE, historyHref, isKeyName, pagerLinks } from '../../sandbox/web/static/history.mjs';

test('an address holds the filters and cursor given, in one order', () => {
  assert.equal(historyHref({}), '/deployments');
  assert.equal(historyHref({ state: 'failed', project_id: '1', created_by: '', other: 'x' }),
    '/deployments?project_id=1&state=failed');
  assert.equal(historyHref({ created_by: 'a&b=c', before: '40' }), '/deployments?created_by=a%26b%3Dc&before=40');
});

// Rows newest first, ids from `top` down.
const rows = (n, top) => Array.from({ length: n }, (_, i) => ({ id: top - i }));
const links = (current, list) => pagerLinks(current, list).map((l) => `${l.page} ${l.href}`);

test('pages link to the newest, newer and older pages that exist', () => {
  const cases = [
    ['the newest page, full', {}, rows(PAGE_SIZE, 120), ['older /deployments?before=71']],
    ['the newest page, all there is', {}, rows(3, 3), []],
    ['an older page, full', { before: '71' }, rows(PAGE_SIZE, 70),
      ['newest /deployments', 'newer /deployments?after=70', 'older /deployments?before=21']],
    ['the oldest page', { before: '21' }, rows(20, 20), ['newest /deployments', 'newer /deployments?after=20']],
    ['a newer page, full', { after: '20' }, rows(PAGE_SIZE, 70),
      ['newest /deployments', 'newer /deployments?after=70', 'older /deployments?before=21']],
    // Fewer rows than a page: nothing newer, but the older ones are still there.
    ['a newer page that reaches the newest', { after: '100' }, rows(20, 120),
      ['newest /deployments', 'older /deployments?before=101']],
    ['an empty page', { after: '120' }, [], ['newest /deployments']],
    ['filters stay', { state: 'failed', before: '9' }, rows(2, 8),
      ['newest /deployments?state=failed', 'newer /deployments?state=failed&after=8']],
  ];
  for (const [what, current, list, want] of cases) assert.deepEqual(links(current, list), want, what);
});

test('the Key filter takes key names, never keys', () => {
  for (const name of ['personal', 'ci', 'browser-ci', 'a', 'deploy.bot_2', 'x'.repeat(40)]) assert.ok(isKeyName(name), name);
  const refused = ['', 'Personal', '-ci', 'x'.repeat(41), 'a b', 'qmk_ci_' + '0'.repeat(48), 'qmk_x',
    'not-a-real-key-123\n', null, undefined, 7];
  for (const value of refused) assert.ok(!isKeyName(value), JSON.stringify(value));
});
