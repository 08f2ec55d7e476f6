// The deployment history's addresses: its filters and cursors as the
// address and the API name them, and the links between its pages.

export const FILTERS = ['project_id', 'environment_id', 'release_id', 'state', 'created_by'];
export const CURSORS = ['before', 'after'];
export const PAGE_SIZE = 50;

// A history address: the filters and cursor given, empty ones left out.
export function historyHref(values) {
  const q = new URLSearchParams();
  for (const k of [...FILTERS, ...CURSORS]) if (values[k]) q.set(k, values[k]);
  const text = q.toString();
  return '/deployments' + (text ? '?' + text : '');
}

// The links under a page of the history, given the page's values and its
// rows (newest first): [{ page: 'newest' | 'newer' | 'older', href }].
// A `before` page has newer rows above it and older ones when it is full;
// an `after` page has older rows below it and newer ones when it is full
// (fewer rows than a page means it reached the newest).
export function pagerLinks(current, rows, idOf = (d) => String(d.id)) {
  const base = { ...current, before: '', after: '' };
  const full = rows.length === PAGE_SIZE;
  const links = [];
  const paged = CURSORS.some((k) => current[k]);
  if (paged) links.push({ page: 'newest', href: historyHref(base) });
  if (!rows.length) return links;
  if (paged && (current.before || full)) links.push({ page: 'newer', href: historyHref({ ...base, after: idOf(rows[0]) }) });
  if (full || current.after) links.push({ page: 'older', href: historyHref({ ...base, before: idOf(rows[rows.length - 1]) }) });
  return links;
}

// Whether a "Key" filter value is a key's name (1 to 40 of a-z, 0-9, ".",
// "_", "-", from a letter or digit) and not a key: the history is filtered
// by name, and a key pasted there would end up in the address, the
// browser's history and the server's request log.
export function isKeyName(value) {
  return typeof value === 'string' && /^[a-z0-9][a-z0-9._-]{0,39}$/.test(value) && !value.startsWith('qmk_');
}
