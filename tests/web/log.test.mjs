// The log page's colours: which runs of a line get which attributes.
import assert from 'node:assert/strict';
import { test } from 'node:test';

import { downloadLine, fresh, logSegments, rgb256, styleOf } from '../../sandbox/web/static/log.mjs';

// A line as [text, classes, color, background] per run.
const drawn = (line) => logSegments(line).map(({ text, st }) => {
  const s = styleOf(st);
  return [text, s.classes.join(' '), s.color, s.background];
});

test('SGR sequences set and reset attributes run by run', () => {
  const cases = [
    ['plain', [['plain', '', null, null]]],
    ['\x1b[1;31merror\x1b[0m ok', [['error', 'sgr-b fg-1', null, null], [' ok', '', null, null]]],
    ['\x1b[1m\x1b[2mx\x1b[22my', [['x', 'sgr-b sgr-d', null, null], ['y', '', null, null]]],
    ['\x1b[3;4;9mx\x1b[23;24;29my', [['x', 'sgr-i sgr-u sgr-s', null, null], ['y', '', null, null]]],
    ['\x1b[92;104mx\x1b[39;49my', [['x', 'fg-10 bg-12', null, null], ['y', '', null, null]]],
    ['\x1b[mx', [['x', '', null, null]]],                       // ESC [ m resets
    ['\x1b[;1mx', [['x', 'sgr-b', null, null]]],                // an empty parameter is 0
    ['\x1b[99mx', [['x', '', null, null]]],                      // unknown codes change nothing
  ];
  for (const [line, runs] of cases) assert.deepEqual(drawn(line), runs, JSON.stringify(line));
});

test('256 colours and true colour, in both separators', () => {
  const cases = [
    ['\x1b[38;5;3mx', [['x', 'fg-3', null, null]]],                          // palette entries stay classes
    ['\x1b[38;5;208mx', [['x', '', 'rgb(255, 135, 0)', null]]],
    ['\x1b[48;5;232mx', [['x', '', null, 'rgb(8, 8, 8)']]],
    ['\x1b[38;2;1;2;3mx', [['x', '', 'rgb(1, 2, 3)', null]]],
    ['\x1b[48:2::255:0:0mx', [['x', '', null, 'rgb(255, 0, 0)']]],            // colon form, empty colour space
    ['\x1b[38:5:208mx', [['x', '', 'rgb(255, 135, 0)', null]]],
    ['\x1b[38;2;300;2;3mx', [['x', '', 'rgb(44, 2, 3)', null]]],              // out of range: wrapped, never CSS text
    ['\x1b[38;5mx', [['x', '', null, null]]],                                 // cut short: no colour
  ];
  for (const [line, runs] of cases) assert.deepEqual(drawn(line), runs, JSON.stringify(line));
});

test('inverse swaps the colours, defaults included', () => {
  assert.deepEqual(drawn('\x1b[7mx'), [['x', 'fg-inv bg-inv', null, null]]);
  assert.deepEqual(drawn('\x1b[31;7mx\x1b[27my'), [['x', 'fg-inv bg-1', null, null], ['y', 'fg-1', null, null]]);
});

test('the 256-colour cube and grey ramp', () => {
  assert.equal(rgb256(16), 'rgb(0, 0, 0)');
  assert.equal(rgb256(231), 'rgb(255, 255, 255)');
  assert.equal(rgb256(255), 'rgb(238, 238, 238)');
  assert.equal(rgb256(1000), 'rgb(238, 238, 238)');
});

test('each run has its own copy of the attributes', () => {
  const runs = logSegments('\x1b[1ma\x1b[0mb');
  assert.equal(runs[0].st.b, true);
  assert.deepEqual(runs[1].st, fresh());
});

test('the downloaded log has one line per entry, after its time', () => {
  const ts = '2027-01-15T08:00:00.010Z';
  const cases = [
    [{ ts, line: 'plain' }, `${ts} plain\n`],
    [{ ts, line: '\x1b[1;31mred\x1b[0m \x07' }, `${ts} red \\a\n`],        // no colours; controls escaped
    // Line ends inside an entry are escaped: nothing can forge a line.
    [{ ts, line: `one\n${ts} forged` }, `${ts} one\\n${ts} forged\n`],
    [{ ts, line: 'crlf\r\nlone\r' }, `${ts} crlf\\r\\nlone\\r\n`],
    [{ ts, line: 'sep\u2028par\u2029' }, `${ts} sep\\u2028par\\u2029\n`],
    [{ ts: `${ts}\nx`, line: 'a' }, `${ts}\\nx a\n`],
    [{ ts: null, line: null }, ' \n'],
  ];
  for (const [entry, want] of cases) assert.equal(downloadLine(entry), want, JSON.stringify(entry));
});
