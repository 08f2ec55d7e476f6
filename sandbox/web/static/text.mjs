// Server text as the pages show it: every character as it is, but the
// controls, which are shown escaped as quillmast escapes them (\r, \x1b,
// \u009b, \u202e). Tab, line feed and a carriage return right before a line
// feed are layout and stay.

const NAMED = { 7: '\\a', 8: '\\b', 9: '\\t', 10: '\\n', 11: '\\v', 12: '\\f', 13: '\\r' };

export const hex = (v, n) => v.toString(16).padStart(n, '0');

// C0, DEL, C1, and the bidirectional controls that can make "gnp.exe" read
// "exe.png". Most texts hold none, and are shown as they are.
export const ANY_CONTROL = /[\x00-\x1f\x7f-\x9f\u202a-\u202e\u2066-\u2069]/;
const isControl = (c) => ANY_CONTROL.test(String.fromCharCode(c));

// A control character (a UTF-16 code unit) as quillmast escapes it.
export function escaped(c) {
  if (NAMED[c]) return NAMED[c];
  return c < 0x20 || c === 0x7f ? '\\x' + hex(c, 2) : '\\u' + hex(c, 4);
}

// Whether s[i] is shown as it is.
export function kept(s, i) {
  const c = s.charCodeAt(i);
  return !isControl(c) || c === 9 || c === 10 || (c === 13 && s.charCodeAt(i + 1) === 10);
}

// Server text (any value: null and undefined are empty) with its controls
// escaped. Escapes are printable, so escaping twice changes nothing more.
export function visible(value) {
  const s = value === null || value === undefined ? '' : String(value);
  if (!ANY_CONTROL.test(s)) return s;
  let out = '';
  for (let i = 0; i < s.length; i++) out += kept(s, i) ? s[i] : escaped(s.charCodeAt(i));
  return out;
}
