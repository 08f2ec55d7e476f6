// Log lines: SGR colour sequences (ESC [ parameters m) become styles, every
// other control is escaped as `visible` escapes it; and the lines of the
// downloaded log.
import { ANY_CONTROL, escaped, kept, visible } from './text.mjs';

// The attributes at their defaults: bold, dim, italic, underline, strike,
// inverse; the colours are null (the default), 0-15 (the palette, drawn by
// the style sheet) or "rgb(...)" (256 colours and true colour).
export const fresh = () => ({ b: false, d: false, i: false, u: false, s: false, inv: false, fg: null, bg: null });

// The 256-colour palette's entries from 16 on: a 6x6x6 cube, then greys.
export function rgb256(n) {
  if (n >= 232) {
    const g = 8 + 10 * (Math.min(n, 255) - 232);
    return `rgb(${g}, ${g}, ${g})`;
  }
  const levels = [0, 95, 135, 175, 215, 255];
  const k = n - 16;
  return `rgb(${levels[Math.floor(k / 36)]}, ${levels[Math.floor(k / 6) % 6]}, ${levels[k % 6]})`;
}

// Applies one SGR sequence's parameters ("1;31", "38:2::255:0:0") to `st`.
export function sgrApply(st, params) {
  const p = params.split(/[;:]/).map((x) => (x === '' ? 0 : Number(x)));
  const colour = (i) => {
    // 5;N (256 colours) or 2;R;G;B; returns [colour, parameters used].
    if (p[i] === 5 && i + 1 < p.length) return [p[i + 1] < 16 ? p[i + 1] : rgb256(p[i + 1]), 2];
    if (p[i] === 2 && i + 3 < p.length) {
      // 38:2::R:G:B carries an empty colour-space id before the values.
      const off = params.includes(':') && p.length - i > 4 ? 1 : 0;
      return [`rgb(${p[i + 1 + off] & 255}, ${p[i + 2 + off] & 255}, ${p[i + 3 + off] & 255})`, 4 + off];
    }
    return [null, p.length];
  };
  for (let i = 0; i < p.length; i++) {
    const n = p[i];
    if (n === 0) Object.assign(st, fresh());
    else if (n === 1) st.b = true;
    else if (n === 2) st.d = true;
    else if (n === 3) st.i = true;
    else if (n === 4) st.u = true;
    else if (n === 7) st.inv = true;
    else if (n === 9) st.s = true;
    else if (n === 22) st.b = st.d = false;
    else if (n === 23) st.i = false;
    else if (n === 24) st.u = false;
    else if (n === 27) st.inv = false;
    else if (n === 29) st.s = false;
    else if (n >= 30 && n <= 37) st.fg = n - 30;
    else if (n >= 90 && n <= 97) st.fg = n - 90 + 8;
    else if (n === 39) st.fg = null;
    else if (n >= 40 && n <= 47) st.bg = n - 40;
    else if (n >= 100 && n <= 107) st.bg = n - 100 + 8;
    else if (n === 49) st.bg = null;
    else if (n === 38 || n === 48) {
      const [c, used] = colour(i + 1);
      if (n === 38) st.fg = c; else st.bg = c;
      i += used;
    }
  }
}

// A log line as runs of text, each with the attributes it is drawn with:
// [{ text, st }]. SGR sequences are taken out; every other control is
// escaped. An empty line has no runs.
export function logSegments(line) {
  const s = typeof line === 'string' ? line : '';
  if (!ANY_CONTROL.test(s)) return s ? [{ text: s, st: fresh() }] : [];
  const runs = [];
  const st = fresh();
  const sgr = /\x1b\[([0-9;:]*)m/y;
  let text = '';
  const flush = () => {
    if (text) runs.push({ text, st: { ...st } });
    text = '';
  };
  for (let i = 0; i < s.length;) {
    if (s.charCodeAt(i) === 0x1b) {
      sgr.lastIndex = i;
      const m = sgr.exec(s);
      if (m) {
        flush();
        sgrApply(st, m[1]);
        i += m[0].length;
        continue;
      }
    }
    text += kept(s, i) ? s[i] : escaped(s.charCodeAt(i));
    i++;
  }
  flush();
  return runs;
}

// How a run is drawn: the style sheet's classes (sgr-b, fg-1, bg-inv) and
// the colours it has no class for (256 colours and RGB, set through the DOM).
export function styleOf(st) {
  const classes = ['b', 'd', 'i', 'u', 's'].filter((k) => st[k]).map((k) => 'sgr-' + k);
  // Inverse swaps the colours; the defaults swap as "inv".
  const fg = st.inv ? (st.bg === null ? 'inv' : st.bg) : st.fg;
  const bg = st.inv ? (st.fg === null ? 'inv' : st.fg) : st.bg;
  const style = { classes, color: null, background: null };
  for (const [layer, c] of [['fg', fg], ['bg', bg]]) {
    if (c === null) continue;
    if (typeof c === 'number' || c === 'inv') classes.push(`${layer}-${c}`);
    else if (layer === 'fg') style.color = c;
    else style.background = c;
  }
  return style;
}

// Every SGR sequence of a text, for the download, which has no colours.
const SGR_ALL = /\x1b\[[0-9;:]*m/g;

// A text on one line of a file: `visible`, and line ends too (\n, \r and
// the Unicode line and paragraph separators) escaped.
const oneLine = (s) => visible(s).replace(/[\r\n\u2028\u2029]/g, (c) => escaped(c.charCodeAt(0)));

// One entry of the downloaded log: its time, a space, its text without
// colours, and one line feed. A line feed inside an entry (a runbook
// parameter may hold one) is written \n, so every line of the file is one
// entry after its own time, and no entry can forge another.
export function downloadLine(entry) {
  const line = typeof entry.line === 'string' ? entry.line.replace(SGR_ALL, '') : '';
  return `${oneLine(entry.ts)} ${oneLine(line)}\n`;
}
