// The sandbox's web pages: one script draws the page the address names.
// The API key lives in this tab's session storage and travels only as a
// bearer header; no cookie exists, so no other site can act for the user.
// Every text from the server is put in as text (textContent), never as
// markup, with control characters shown escaped as quillmast shows them.
// The key belongs to the tab it was given in: a tab opened from this one
// starts signed out, however it was opened (see "the tab's own" below).
import { duration, clock, when } from './time.mjs';
import { FILTERS, CURSORS, PAGE_SIZE, historyHref, isKeyName, pagerLinks } from './history.mjs';
import { downloadLine, logSegments, styleOf } from './log.mjs';
import { hex, visible } from './text.mjs';

const KEY = 'quillmast.apiKey';
const TAB = 'quillmast.tab';  // the secret of the tab the key was given in
const TERMINAL = ['succeeded', 'failed', 'cancelled'];
const LOG_BATCH = 500;
// A log keeps at most this many lines on the page, the newest; the whole
// log is in the download. Enough to read, few enough to scroll smoothly.
const LOG_KEPT = 5000;
// While a long log is read, the page draws its newest LOG_PREVIEW lines
// this often (ms); at the end it builds the lines it keeps LOG_SLICE at a
// time, letting the page draw and take input in between.
const LOG_DRAW_MS = 250;
const LOG_PREVIEW = 100;
const LOG_SLICE = 100;
const main = document.getElementById('main');

let me = null;        // the signed-in key's whoami record
let generation = 0;   // bumped by every page change; stale work stops
const timers = new Set();  // the polls' pending time-outs

// ---- log lines -------------------------------------------------------

// The time is shown by the style sheet from data-ts, so a line's text
// stays the log's text.
function logLine(line, ts) {
  const div = document.createElement('div');
  div.className = 'line';
  if (ts) div.dataset.ts = clock(ts);
  for (const { text, st } of logSegments(line)) {
    const span = document.createElement('span');
    span.textContent = text;
    const { classes, color, background } = styleOf(st);
    if (classes.length) span.className = classes.join(' ');
    if (color) span.style.color = color;
    if (background) span.style.backgroundColor = background;
    div.append(span);
  }
  if (!div.firstChild) div.append('\u200b');  // an empty line keeps its height
  return div;
}

const idOf = (v) => (typeof v === 'number' ? String(Math.round(v)) : visible(v));

// ---- elements ----------------------------------------------------------

// el('a', {href: '/x', class: 'c'}, 'text', child...): strings become text.
function el(tag, attrs, ...children) {
  const e = document.createElement(tag);
  for (const [k, v] of Object.entries(attrs || {})) {
    if (v === undefined || v === null || v === false) continue;
    if (k.startsWith('on')) e.addEventListener(k.slice(2), v);
    else if (k === 'class') e.className = v;
    else if (k === 'value') e.value = v;
    else e.setAttribute(k, v === true ? '' : String(v));
  }
  for (const c of children.flat()) {
    if (c !== null && c !== undefined && c !== false) e.append(c);
  }
  return e;
}

// A table in a box that scrolls sideways; at a phone's width each row
// becomes a card whose cells show their column's name (data-label).
function table(headers, rows, label) {
  const body = el('tbody', {}, rows);
  const t = el('table', {}, el('thead', {}, el('tr', {}, headers.map((h) => el('th', { scope: 'col' }, h)))), body);
  labelCells(body, headers);
  return el('div', { class: 'scroll', role: 'region', 'aria-label': label, tabindex: 0 }, t);
}

function labelCells(body, headers) {
  for (const row of body.rows) labelRow(row, headers);
}

function labelRow(row, headers) {
  [...row.cells].forEach((cell, i) => {
    if (headers[i] && !cell.hasAttribute('colspan')) cell.setAttribute('data-label', headers[i]);
  });
}

function stateBadge(state) {
  const s = visible(state || 'unknown');
  return el('span', { class: 'state state-' + s.replace(/[^a-z]/g, '') }, s);
}

function heading(title, crumb) {
  document.title = title + ' · quillmast sandbox';
  const parts = [];
  if (crumb) parts.push(el('p', { class: 'crumb' }, crumb));
  parts.push(el('h1', { tabindex: -1 }, title));
  main.append(...parts);
}

function alertBox() {
  return el('div', { class: 'alert', role: 'alert' });
}

function showError(box, err) {
  box.textContent = visible(err && err.message ? err.message : String(err));
}

// ---- the API -----------------------------------------------------------

class ApiError extends Error {
  constructor(status, message) {
    super(message);
    this.status = status;
  }
}

async function api(method, path, body, key) {
  const headers = { Authorization: 'Bearer ' + (key || sessionStorage.getItem(KEY) || '') };
  if (body !== undefined) headers['Content-Type'] = 'application/json';
  const res = await fetch(path, {
    method, headers, credentials: 'omit', cache: 'no-store', redirect: 'error',
    body: body === undefined ? undefined : JSON.stringify(body),
  });
  let doc = null;
  try { doc = await res.json(); } catch (e) { doc = null; }
  if (!res.ok) {
    const text = doc && typeof doc.error === 'string' ? doc.error : `${res.status} ${res.statusText}`;
    if (res.status === 401 && !key) {
      // The key stopped working (revoked): back to the sign-in page.
      forgetKey();
      go('/sign-in?next=' + encodeURIComponent(here()) + '&refused=1', true);
    }
    throw new ApiError(res.status, text);
  }
  return doc ? doc.data : null;
}

const pathId = (v) => encodeURIComponent(idOf(v));

// This page's address as the sign-in page's "next" keeps it.
const here = () => location.pathname + location.search + location.hash;

// ---- navigation --------------------------------------------------------

// ---- the tab's own --------------------------------------------------------
//
// A tab opened by a script (window.open) starts with a copy of this tab's
// session storage, key and all, and a page of another origin can open one,
// with any name it likes, once this tab has gone there. What no copy gets is
// this tab's history: every history entry the pages make carries the tab's
// secret (kept in session storage beside the key), and a page loaded into an
// entry without it forgets the key. So reloading and going back keep the
// sign-in, and a copy, or an address typed into the tab, signs in anew.
// Nothing is kept in window.name, which another origin can read once the
// tab has gone there.

const entry = () => ({ tab: sessionStorage.getItem(TAB) });
const ownEntry = () => !!history.state && !!history.state.tab && history.state.tab === sessionStorage.getItem(TAB);

function forgetKey() {
  sessionStorage.removeItem(KEY);
  sessionStorage.removeItem(TAB);
  me = null;
}

function go(path, replace) {
  history[replace ? 'replaceState' : 'pushState'](entry(), '', path);
  show();
}

// Repeats `fn` every `ms` until it returns false or the page changes.
function every(ms, fn, box) {
  const gen = generation;
  const tick = async () => {
    if (gen !== generation) return;
    let again = true;
    try {
      again = (await fn()) !== false;
      if (box) box.textContent = '';
    } catch (e) {
      if (gen !== generation) return;
      if (box) showError(box, e);
      if (e.status === 404) again = false;  // asking again will not make it exist
    }
    if (again && gen === generation) {
      const id = setTimeout(() => { timers.delete(id); tick(); }, ms);
      timers.add(id);
    }
  };
  tick();
}

const PAGES = [
  [/^\/sign-in$/, signIn],
  [/^\/projects$/, projects],
  [/^\/$/, deployments],
  [/^\/deployments$/, deployments],
  [/^\/deployments\/(\d+)$/, deployment],
  [/^\/runbooks$/, runbooks],
  [/^\/settings\/api-keys$/, apiKeys],
];

let shown = '';  // the address drawn: a move within it (#main) draws nothing

async function show() {
  generation++;
  timers.forEach(clearTimeout);
  timers.clear();
  shown = location.pathname + location.search;
  const path = location.pathname;
  const signedIn = !!sessionStorage.getItem(KEY);
  const known = PAGES.some(([re]) => re.test(path));
  if (!signedIn && path !== '/sign-in' && known) {
    go('/sign-in?next=' + encodeURIComponent(here()), true);
    return;
  }
  for (const a of document.querySelectorAll('.top nav a')) {
    if (path.startsWith(a.getAttribute('href'))) a.setAttribute('aria-current', 'page');
    else a.removeAttribute('aria-current');
  }
  const gen = generation;
  main.replaceChildren();
  await whoami();
  if (gen !== generation) return;
  const [, fn, args] = PAGES.map(([re, f]) => [re, f, re.exec(path)]).find(([, , m]) => m) || [];
  if (!fn) {
    heading('Not found');
    main.append(el('p', {}, 'There is no such page. ', el('a', { href: '/deployments' }, 'See the deployments.')));
    return;
  }
  try {
    await fn(...args.slice(1));
  } catch (e) {
    if (gen === generation) {
      const box = alertBox();
      showError(box, e);
      main.append(box);
    }
  }
  // An address naming a record on the page (/projects#r-4) shows it.
  let target = null;
  try { target = location.hash.length > 1 && document.getElementById(decodeURIComponent(location.hash.slice(1))); } catch (e) { /* not an id */ }
  if (target && gen === generation && main.contains(target)) {
    if (!target.hasAttribute('tabindex')) target.setAttribute('tabindex', '-1');
    target.focus();
    target.scrollIntoView();
    return;
  }
  const h1 = main.querySelector('h1');
  if (h1 && gen === generation && document.activeElement !== main.querySelector('input')) h1.focus();
}

async function whoami() {
  const who = document.getElementById('who');
  const out = document.getElementById('sign-out');
  if (!sessionStorage.getItem(KEY)) {
    who.textContent = '';
    out.hidden = true;
    return;
  }
  if (!me) {
    try { me = await api('GET', '/api/v1/whoami'); } catch (e) { me = null; }
  }
  who.textContent = me ? `${visible(me.account_name)} · ${visible(me.kind)} key (${visible(me.role)})` : '';
  out.hidden = false;
}

// ---- pages -------------------------------------------------------------

async function signIn() {
  const params = new URLSearchParams(location.search);
  const next = params.get('next') || '/deployments';
  heading('Sign in');
  const input = el('input', {
    id: 'api-key', name: 'api-key', type: 'password', autocomplete: 'off', spellcheck: 'false',
    required: true, 'aria-describedby': 'key-hint',
  });
  const box = alertBox();
  if (params.get('refused')) box.textContent = 'The key was refused; sign in again.';
  const form = el('form', { class: 'stack', id: 'sign-in' },
    el('label', {}, 'API key', input,
      el('span', { class: 'hint', id: 'key-hint' },
        'The sandbox prints its keys when it starts. The key stays in this tab ' +
        '(session storage) and goes to the server only as a bearer header.')),
    el('div', {}, el('button', { type: 'submit' }, 'Sign in')),
    box);
  form.addEventListener('submit', async (ev) => {
    ev.preventDefault();
    const key = input.value.trim();
    if (!/^[\x21-\x7e]+$/.test(key)) {
      box.textContent = 'A key is printable ASCII without spaces.';
      return;
    }
    try {
      me = await api('GET', '/api/v1/whoami', undefined, key);
    } catch (e) {
      showError(box, e.status === 401 ? new Error('That key was refused: ' + e.message) : e);
      return;
    }
    sessionStorage.setItem(KEY, key);
    sessionStorage.setItem(TAB, [...crypto.getRandomValues(new Uint8Array(16))].map((b) => hex(b, 2)).join(''));
    window.name = '';
    // Only a page of this site: "next" never leads elsewhere.
    go(pageOf(next), true);
  });
  main.append(form);
  input.focus();
}

// The page part of a same-site address (path, query and fragment: a shared
// link keeps its filters and cursor); anything else, and the sign-in page
// itself, is the start page.
function pageOf(address) {
  try {
    const u = new URL(address, location.origin);
    if (u.origin === location.origin && u.pathname !== '/sign-in') return u.pathname + u.search + u.hash;
  } catch (e) { /* not an address */ }
  return '/deployments';
}

async function projects() {
  heading('Projects');
  const [list, deployed] = await Promise.all([api('GET', '/api/v1/projects'), api('GET', '/api/v1/whats-deployed')]);
  const details = await Promise.all((list || []).map((p) => api('GET', '/api/v1/projects/' + pathId(p.id))));
  if (!details.length) main.append(el('p', {}, 'No projects.'));
  const rows = [];  // every environment's row: [environment, its row, its roll-back control]
  const liveOf = (all, e) => (all || []).find((x) => idOf(x.environment_id) === idOf(e.id));
  const envHeaders = ['Environment', 'Kind', 'Release deployed', 'Behind', 'Roll back'];
  const deployedCells = (live) => [
    el('td', { class: 'mono', 'data-label': envHeaders[2] }, live ? visible(live.version) : 'nothing deployed'),
    el('td', { 'data-label': envHeaders[3] }, live ? (live.behind ? `${live.behind} behind` : 'up to date') : '—')];
  for (const d of details) {
    const box = alertBox();
    const envRows = (d.environments || []).map((e) => {
      const control = rollbackControl(d, e, box);
      const row = el('tr', { 'data-env': visible(d.slug) + '/' + visible(e.slug), id: 'e-' + idOf(e.id) },
        el('td', {}, el('a', { href: historyHref({ project_id: idOf(d.id), environment_id: idOf(e.id) }) }, visible(e.name)),
          ' ', el('span', { class: 'muted mono' }, visible(e.slug))),
        el('td', {}, e.is_production ? 'production' : '—'),
        deployedCells(liveOf(deployed, e)),
        el('td', {}, control.cell));
      rows.push([e, row, control]);
      return row;
    });
    const relRows = (d.releases || []).map((r) => el('tr', { id: 'r-' + idOf(r.id) },
      el('td', { class: 'mono' }, el('a', { href: historyHref({ project_id: idOf(d.id), release_id: idOf(r.id) }) }, visible(r.version))),
      el('td', {}, visible(r.channel)),
      el('td', { class: 'mono' }, r.commit_sha ? visible(r.commit_sha).slice(0, 12) : '—'),
      el('td', { class: 'wrap subject' }, r.commit_message === null || r.commit_message === undefined ? '—' : visible(r.commit_message)),
      el('td', {}, visible(r.created_by)),
      el('td', {}, when(r.created_at))));
    main.append(el('section', { class: 'card', 'aria-labelledby': 'p-' + idOf(d.id) },
      el('h2', { id: 'p-' + idOf(d.id), tabindex: -1 }, visible(d.name), ' ', el('span', { class: 'muted mono' }, visible(d.slug))),
      el('p', {}, el('a', { href: historyHref({ project_id: idOf(d.id) }) }, 'Deployments of ' + visible(d.slug))),
      el('p', { class: 'muted mono wrap-any' }, visible(d.repo_url)),
      el('h3', {}, 'Environments'),
      table(envHeaders, envRows, 'Environments of ' + visible(d.slug)),
      box,
      deployForm(d),
      el('h3', {}, 'Releases, newest first'),
      relRows.length
        ? table(['Version', 'Channel', 'Commit', 'Subject', 'Cut by', 'Cut at'], relRows, 'Releases of ' + visible(d.slug))
        : el('p', { class: 'muted' }, 'No releases yet.')));
  }
  // What runs where, and what a roll back would put back, are read again
  // every few seconds: a deployment made elsewhere shows here, and a roll
  // back is never confirmed against a release no longer running. Only the
  // cells that changed are drawn again.
  let first = true;
  every(5000, async () => {
    const now = first ? deployed : await api('GET', '/api/v1/whats-deployed');
    first = false;
    await Promise.all(rows.map(async ([e, row, control]) => {
      const live = liveOf(now, e);
      control.show(live, live ? await rollbackTarget(e) : null);
      deployedCells(live).forEach((cell, i) => {
        if (!row.cells[2 + i].isEqualNode(cell)) row.cells[2 + i].replaceWith(cell);
      });
    }));
  });
}

// What a roll back of `env` puts back, as the server chooses it: the
// release of the newest earlier successful deploy or roll back whose
// release differs from the running one (the newest success). Null when
// there is none. Reads the environment's history, newest first.
async function rollbackTarget(env) {
  let running = null;
  let before = '';
  for (let pages = 0; pages < 10; pages++) {
    const q = new URLSearchParams({ environment_id: idOf(env.id), state: 'succeeded', limit: String(PAGE_SIZE) });
    if (before) q.set('before', before);
    const list = (await api('GET', '/api/v1/deployments?' + q.toString())) || [];
    for (const d of list) {
      if (d.kind !== 'deploy' && d.kind !== 'rollback') continue;
      if (running === null) running = idOf(d.release_id);
      else if (idOf(d.release_id) !== running) return { releaseId: idOf(d.release_id), version: visible(d.version) };
    }
    if (list.length < PAGE_SIZE) return null;
    before = idOf(list[list.length - 1].id);
  }
  return null;
}

// Why this key may not deploy to `env`, or null when it may: the
// server's rule, said before the user tries.
function cannotDeploy(env) {
  if (env.is_production && me && me.deploy_env_scope !== 'all') {
    return "This key's scope is non-production: it may not deploy to production.";
  }
  return null;
}

// Pick a release and an environment, press Deploy: the new deployment's
// page opens and follows it.
function deployForm(project) {
  const pid = idOf(project.id);
  const releases = project.releases || [];
  const envs = project.environments || [];
  if (!releases.length || !envs.length) return null;
  const release = el('select', { name: 'release', 'data-deploy-release': visible(project.slug) },
    releases.map((r) => el('option', { value: idOf(r.id) }, visible(r.version) + ' (' + visible(r.channel) + ')')));
  const env = el('select', { name: 'environment', 'data-deploy-env': visible(project.slug) },
    envs.map((e) => el('option', { value: idOf(e.id) }, visible(e.name) + (e.is_production ? ' (production)' : ''))));
  // The reason is said as it appears, and the button stays in the tab
  // order (aria-disabled, not disabled), so a keyboard or screen reader
  // user finds it and hears why.
  const reason = el('span', { class: 'hint', id: 'deploy-why-' + pid, role: 'status' });
  const button = el('button', { type: 'submit', 'aria-describedby': 'deploy-why-' + pid }, 'Deploy');
  const box = alertBox();
  const check = () => {
    const why = cannotDeploy(envs.find((e) => idOf(e.id) === env.value) || {});
    button.disabled = false;
    if (why) button.setAttribute('aria-disabled', 'true'); else button.removeAttribute('aria-disabled');
    if (reason.textContent !== (why || '')) reason.textContent = why || '';
  };
  env.addEventListener('change', check);
  check();
  const form = el('form', { class: 'row', 'data-deploy': visible(project.slug) },
    el('label', {}, 'Release', release), el('label', {}, 'Environment', env), button, reason);
  form.addEventListener('input', () => { box.textContent = ''; });
  form.addEventListener('submit', async (ev) => {
    ev.preventDefault();
    if (button.disabled || button.getAttribute('aria-disabled') === 'true') return;
    button.disabled = true;
    try {
      const d = await api('POST', '/api/v1/deployments', { environment_id: env.value, release_id: release.value });
      go('/deployments/' + pathId(d.id));
    } catch (e) {
      showError(box, e);
      check();
    }
  });
  return el('div', {}, el('h3', {}, 'Deploy a release'), form, box);
}

// Roll an environment back to the release before its current one, which
// the button and the confirmation name; asked on the page itself, as a
// revoke is. Where there is nothing to roll back to there is no button.
// show(live, target) brings it up to date; an open confirmation that no
// longer holds says so and asks again.
function rollbackControl(project, env, box) {
  const cell = el('span', {});
  const where = visible(project.slug) + '/' + visible(env.slug);
  const why = cannotDeploy(env);
  let target = null;
  let confirming = null;  // the "Roll back … now" button while it is shown
  const start = el('button', { type: 'button', class: 'plain', 'data-rollback': where,
    'aria-describedby': why ? 'rollback-why-' + idOf(env.id) : undefined }, 'Roll back');
  const note = el('span', { class: 'hint', id: 'rollback-why-' + idOf(env.id) });
  if (why) start.setAttribute('aria-disabled', 'true');
  const idle = () => {
    confirming = null;
    if (!target) {
      cell.replaceChildren(note);
      note.textContent = 'Nothing earlier to roll back to.';
      return;
    }
    start.textContent = 'Roll back to ' + target.version;
    note.textContent = why || '';
    cell.replaceChildren(start, why ? ' ' : '', why ? note : '');
  };
  // The confirmation, with a message when it is asked again; it takes the
  // focus when the control had it.
  const confirm = (message = '', focus = true) => {
    const yes = el('button', { type: 'button', class: 'danger', 'data-confirm-rollback': where,
      'data-target': target.version }, `Roll back ${where} to ${target.version} now`);
    const no = el('button', { type: 'button', class: 'plain' }, 'Keep it');
    const said = el('span', { class: 'hint', role: 'status' }, message);
    const asked = target;
    no.addEventListener('click', () => { idle(); start.focus(); });
    yes.addEventListener('click', async () => {
      yes.disabled = true;
      try {
        // Asked again at the moment it is sent: what the button names is
        // what the server is asked to put back.
        const now = await rollbackTarget(env);
        if (!now || now.releaseId !== asked.releaseId) {
          target = now;
          if (!now) {
            idle();
            note.textContent = 'Nothing earlier to roll back to any more.';
            return;
          }
          confirm(`The environment changed: a roll back now puts back ${now.version}.`);
          return;
        }
        const d = await api('POST', '/api/v1/rollback', { environment_id: idOf(env.id), project_id: idOf(project.id) });
        go('/deployments/' + pathId(d.id));
      } catch (e) {
        showError(box, e);
        idle();
        start.focus();
      }
    });
    confirming = yes;
    cell.replaceChildren(el('span', { class: 'confirm' }, yes, ' ', no, ' ', said));
    if (focus) yes.focus();
  };
  start.addEventListener('click', () => {
    if (start.getAttribute('aria-disabled') === 'true' || !target) return;
    confirm();
  });
  const show = (live, next) => {
    const changed = (next && next.releaseId) !== (target && target.releaseId) || (next && next.version) !== (target && target.version);
    if (!changed && cell.firstChild) return;
    target = live ? next : null;
    if (!confirming) { idle(); return; }
    // The confirmation on the page names a release no longer the target.
    const focused = cell.contains(document.activeElement);
    if (!target) {
      idle();
      note.textContent = 'Nothing earlier to roll back to any more.';
      return;
    }
    confirm(`The environment changed: a roll back now puts back ${target.version}.`, focused);
  };
  return { cell, show };
}

function whatOf(d) {
  if (d.kind === 'runbook') return 'runbook ' + visible(d.runbook_slug);
  return visible(d.version);
}

async function deployments() {
  const params = new URLSearchParams(location.search);
  const current = {};
  for (const k of [...FILTERS, ...CURSORS]) if (params.get(k)) current[k] = params.get(k);
  const box = alertBox();
  const note = el('p', { id: 'filter-note', class: 'muted', role: 'status' });
  // The history is filtered by a key's name. A key in the address (pasted
  // into an older version's field, or into the address itself) is dropped
  // from it at once and never sent on.
  if (current.created_by && !isKeyName(current.created_by)) {
    delete current.created_by;
    history.replaceState(entry(), '', historyHref(current) + location.hash);
    shown = location.pathname + location.search;
    note.textContent = 'The Key filter takes the name of a key, not a key: the value in the address was dropped.';
  }
  const paged = CURSORS.some((k) => current[k]);
  heading('Deployments', paged ? 'Older deployments, newest first' : 'The most recent, updated every two seconds');
  const [projectsList, keys] = await Promise.all([api('GET', '/api/v1/projects'), api('GET', '/ui/api/keys')]);
  const chosen = (projectsList || []).find((p) => idOf(p.id) === current.project_id);
  const detail = chosen ? await api('GET', '/api/v1/projects/' + pathId(chosen.id)) : null;
  const option = (value, label) => el('option', { value }, label);
  const project = el('select', { name: 'project_id', id: 'filter-project' }, option('', 'All projects'),
    (projectsList || []).map((p) => option(idOf(p.id), visible(p.slug))));
  const environment = el('select', { name: 'environment_id', id: 'filter-environment' });
  const fillEnvironments = (envs) => {
    environment.replaceChildren(option('', envs ? 'All environments' : 'Pick a project first'),
      (envs || []).map((e) => option(idOf(e.id), visible(e.slug))));
    environment.disabled = !envs;
  };
  fillEnvironments(detail && (detail.environments || []));
  const state = el('select', { name: 'state', id: 'filter-state' }, option('', 'Any state'),
    ['queued', 'running', 'succeeded', 'failed', 'cancelled'].map((x) => option(x, x)));
  // The working keys' names, and the one in the address (a revoked key's
  // name, from a row's link).
  const names = [...new Set([...(keys || []).map((k) => visible(k.name)), current.created_by || ''])]
    .filter(isKeyName).sort();
  const key = el('select', { name: 'created_by', id: 'filter-key' }, option('', 'Any key'), names.map((n) => option(n, n)));
  project.value = current.project_id || '';
  environment.value = current.environment_id || '';
  state.value = current.state || '';
  key.value = current.created_by || '';
  const release = current.release_id
    ? ((detail && detail.releases) || []).find((r) => idOf(r.id) === current.release_id) : null;
  // A filter the controls cannot show (an environment or release from a
  // shared address) is named beside them, with a way to drop it.
  const dropped = (what) => el('a', { href: historyHref({ ...current, [what]: '', before: '', after: '' }) });
  const unseenEnvironment = current.environment_id && environment.value !== current.environment_id;
  const form = el('form', { class: 'row', id: 'filters', role: 'search', 'aria-label': 'Filter the deployments' },
    el('label', {}, 'Project', project), el('label', {}, 'Environment', environment),
    el('label', {}, 'State', state), el('label', {}, 'Key name', key),
    unseenEnvironment ? el('span', {}, 'Environment #' + visible(current.environment_id) + ' ',
      Object.assign(dropped('environment_id'), { textContent: '(any environment)' })) : null,
    current.release_id ? el('span', {}, 'Release ', el('span', { class: 'mono' },
      release ? visible(release.version) : '#' + visible(current.release_id)), ' ',
      Object.assign(dropped('release_id'), { textContent: '(any release)' })) : null,
    el('button', { type: 'submit' }, 'Show'));
  // Picking a project lists its environments; nothing moves until the form
  // is sent (Show, or Enter), so the arrow keys only choose.
  project.addEventListener('change', async () => {
    const pid = project.value;
    let envs = null;
    if (pid === current.project_id && detail) envs = detail.environments || [];
    else if (pid) envs = ((await api('GET', '/api/v1/projects/' + encodeURIComponent(pid))) || {}).environments || [];
    if (project.value === pid) fillEnvironments(envs);
  });
  // A new filter starts at the newest page; the address holds it all, so
  // a filtered view can be shared.
  form.addEventListener('submit', (ev) => {
    ev.preventDefault();
    const same = project.value === current.project_id;
    go(historyHref({ project_id: project.value, environment_id: environment.value || (same && unseenEnvironment ? current.environment_id : ''),
      release_id: same ? current.release_id : '', state: state.value, created_by: key.value }));
  });

  const headers = ['#', 'Project', 'Environment', 'Kind', 'What', 'State', 'By', 'Created'];
  const region = table(headers, [], 'Deployments');
  const body = region.querySelector('tbody');
  const pager = el('nav', { class: 'pager', 'aria-label': 'Pages of the history' });
  main.append(form, note, box, region, pager);
  const query = new URLSearchParams();
  for (const [k, v] of Object.entries(current)) query.set(k, v);
  query.set('limit', String(PAGE_SIZE));
  const filtered = FILTERS.some((k) => current[k]);
  const rowOf = (d) => {
    const pid = idOf(d.project_id);
    const on = { project_id: pid };
    const row = el('tr', { 'data-id': idOf(d.id) },
      el('td', {}, el('a', { href: '/deployments/' + pathId(d.id) }, '#' + idOf(d.id))),
      el('td', {}, el('a', { href: historyHref(on) }, visible(d.project_slug))),
      el('td', {}, el('a', { href: historyHref({ ...on, environment_id: idOf(d.environment_id) }) }, visible(d.environment_slug))),
      el('td', {}, visible(d.kind)),
      el('td', { class: 'mono' }, d.kind !== 'runbook' && d.release_id !== null && d.release_id !== undefined
        ? el('a', { href: historyHref({ ...on, release_id: idOf(d.release_id) }) }, whatOf(d)) : whatOf(d)),
      el('td', {}, stateBadge(d.state)),
      el('td', {}, isKeyName(visible(d.created_by))
        ? el('a', { href: historyHref({ created_by: visible(d.created_by) }) }, visible(d.created_by)) : visible(d.created_by)),
      el('td', {}, when(d.created_at)));
    labelRow(row, headers);
    return row;
  };
  const tick = async () => {
    const list = (await api('GET', '/api/v1/deployments?' + query.toString())) || [];
    const empty = paged ? 'No deployments on this page.' : filtered ? 'No deployments match.' : 'No deployments yet.';
    syncRows(body, list.map(rowOf), el('tr', {}, el('td', { colspan: 8 }, empty)));
    const labels = { newest: 'Newest', newer: 'Newer', older: 'Older' };
    const links = pagerLinks(current, list, (d) => idOf(d.id))
      .map(({ page, href }) => el('a', { href, 'data-page': page }, labels[page]));
    if (!sameNodes([...pager.children], links)) pager.replaceChildren(...links);
    return !paged;  // an older page does not change: read once
  };
  every(2000, tick, box);
}

// Whether two lists of elements draw the same.
const sameNodes = (a, b) => a.length === b.length && a.every((x, i) => x.isEqualNode(b[i]));

// Brings a table body to `rows` (each with data-id), keeping every row and
// cell that did not change: a redraw moves neither the keyboard's place nor
// a screen reader's. `none` is shown when there are no rows.
function syncRows(body, rows, none) {
  const old = new Map([...body.rows].filter((r) => r.dataset.id).map((r) => [r.dataset.id, r]));
  let at = body.firstElementChild;
  for (const row of rows) {
    const kept = old.get(row.dataset.id);
    if (!kept) {
      body.insertBefore(row, at);
      continue;
    }
    old.delete(row.dataset.id);
    [...row.cells].forEach((cell, i) => {
      if (!kept.cells[i].isEqualNode(cell)) kept.cells[i].replaceWith(cell);
    });
    if (kept !== at) body.insertBefore(kept, at);
    at = kept.nextElementSibling;
  }
  for (const r of [...body.rows]) if (old.has(r.dataset.id) || (!r.dataset.id && (rows.length || !r.isEqualNode(none)))) r.remove();
  if (!rows.length && !body.rows.length) body.append(none);
}

async function deployment(id) {
  heading('Deployment #' + id);
  const box = alertBox();
  const facts = el('dl', { class: 'facts' });
  const state = el('span', { id: 'state', 'aria-live': 'polite' });
  const cancel = el('button', { type: 'button', class: 'danger', hidden: true }, 'Cancel deployment');
  const stateLine = el('p', { id: 'state-line', tabindex: -1 }, 'State: ', state, ' ', cancel);
  const log = el('div', { id: 'log', class: 'log', role: 'log', 'aria-label': 'Log', tabindex: 0 });
  const follow = el('input', { type: 'checkbox', id: 'follow', checked: true });
  const download = el('button', { type: 'button', class: 'plain', id: 'download-log' }, 'Download log');
  const trimmed = el('p', { id: 'log-trimmed', class: 'muted', hidden: true });
  const logPart = el('div', {}, el('h2', {}, 'Log'),
    el('div', { class: 'log-tools' }, el('label', { class: 'inline' }, follow, 'Follow the log'), download),
    trimmed, log);
  main.append(box, stateLine, facts, logPart);
  cancel.addEventListener('click', async () => {
    cancel.disabled = true;
    try {
      await api('POST', `/api/v1/deployments/${id}/cancel`);
      // The button goes once the run ends: keep the keyboard's place here.
      stateLine.focus();
    } catch (e) { showError(box, e); }
    cancel.disabled = false;
  });
  download.addEventListener('click', () => downloadLog(id, box).catch((e) => showError(box, e)));
  follow.addEventListener('change', () => { if (follow.checked) log.scrollTop = log.scrollHeight; });
  let after = 0;
  let total = 0;
  let recent = [];  // the newest entries read, LOG_KEPT of them at least
  every(1000, async () => {
    let d;
    try {
      d = await api('GET', '/api/v1/deployments/' + id);
    } catch (e) {
      // No such deployment: the error alone, without empty controls.
      if (e.status === 404 && !facts.firstChild) { stateLine.remove(); logPart.remove(); }
      throw e;
    }
    // Replaced only when it changes, so a screen reader says it once.
    if (state.textContent !== visible(d.state || 'unknown')) state.replaceChildren(stateBadge(d.state));
    const ended = TERMINAL.includes(d.state);
    if (ended && cancel.hidden === false && document.activeElement === cancel) stateLine.focus();
    cancel.hidden = ended;
    const rows = [
      ['Kind', visible(d.kind)],
      ['Project', el('a', { href: '/projects#p-' + idOf(d.project_id) }, visible(d.project_slug))],
      ['Environment', el('a', { href: '/projects#e-' + idOf(d.environment_id) }, visible(d.environment_slug))],
      d.kind === 'runbook' ? ['Runbook', visible(d.runbook_slug)]
        : ['Release', d.release_id === null || d.release_id === undefined ? visible(d.version)
          : el('a', { href: '/projects#r-' + idOf(d.release_id) }, visible(d.version))],
      ['By', visible(d.created_by)],
      ['Created', when(d.created_at)], ['Started', when(d.started_at)], ['Finished', when(d.finished_at)],
      ['Duration', duration(d.started_at, d.finished_at)],
    ];
    if (d.params && typeof d.params === 'object') {
      const ps = Object.entries(d.params).map(([k, v]) => `${visible(k)}=${visible(v)}`).join(' ');
      rows.push(['Parameters', ps || '—']);
    }
    // Only what changed is drawn again (the duration, once it ends the
    // state's times): a link in the list keeps the keyboard's place.
    const pairs = rows.flatMap(([k, v]) => [el('dt', {}, k), el('dd', {}, v)]);
    if (facts.children.length !== pairs.length) facts.replaceChildren(...pairs);
    else [...facts.children].forEach((old, i) => { if (!old.isEqualNode(pairs[i])) old.replaceWith(pairs[i]); });
    // Read the log to its end; a batch holds at most LOG_BATCH entries.
    // A pass that reads one batch appends its lines. While a long log is
    // read, only its newest LOG_PREVIEW lines are drawn, every LOG_DRAW_MS,
    // and at the end the newest LOG_KEPT are built a slice at a time and put
    // in at once: building thousands of lines that the next batches push
    // out stalled the page for seconds and took hundreds of megabytes.
    let fresh = [];  // read in this pass, not drawn yet
    let long = false;
    let drawnAt = performance.now();
    const gen = generation;
    const keep = (entries) => {
      recent.push(...entries);
      if (recent.length >= 2 * LOG_KEPT) recent = recent.slice(-LOG_KEPT);
    };
    const said = () => {
      if (total <= LOG_KEPT) return;
      trimmed.hidden = false;
      trimmed.textContent = `Showing the newest ${LOG_KEPT.toLocaleString('en')} of ` +
        `${total.toLocaleString('en')} lines; the download holds them all.`;
    };
    const followed = () => { if (follow.checked) log.scrollTop = log.scrollHeight; };
    const append = () => {
      const lines = document.createDocumentFragment();
      for (const e of fresh) lines.append(logLine(e.line, e.ts));
      log.append(lines);
      fresh = [];
      // The oldest lines go first; the page says how many are not shown.
      const extra = log.childElementCount - LOG_KEPT;
      if (extra > 0) {
        const range = document.createRange();
        range.setStartBefore(log.firstElementChild);
        range.setEndAfter(log.children[extra - 1]);
        range.deleteContents();
      }
      said();
      followed();
    };
    // A slice at a time, newest first, each in a task of its own, so no
    // frame waits for thousands of lines to be built, styled and laid out;
    // older slices go in above, where the browser's scroll anchoring keeps
    // the view where it is.
    const rebuild = async () => {
      const entries = recent.slice(-LOG_KEPT);
      fresh = [];
      for (let end = entries.length; end > 0; end -= LOG_SLICE) {
        const lines = document.createDocumentFragment();
        for (const e of entries.slice(Math.max(0, end - LOG_SLICE), end)) lines.append(logLine(e.line, e.ts));
        if (end === entries.length) {
          log.replaceChildren(lines);
          followed();
        } else {
          log.prepend(lines);
        }
        await new Promise((r) => setTimeout(r, 16));
        if (gen !== generation) return;
      }
      said();
      followed();
    };
    try {
      for (;;) {
        const batch = (await api('GET', `/api/v1/deployments/${id}/logs?after=${after}`)) || [];
        if (gen !== generation) return false;
        for (const entry of batch) {
          if (typeof entry.seq === 'number' && entry.seq > after) after = entry.seq;
        }
        fresh.push(...batch);
        keep(batch);
        total += batch.length;
        if (batch.length < LOG_BATCH) break;  // the end: drawn below
        if (!long && !log.firstElementChild) {
          // The start, at once.
          fresh = fresh.slice(0, LOG_PREVIEW);
          append();
        }
        long = true;
        if (performance.now() - drawnAt >= LOG_DRAW_MS) {
          log.replaceChildren(...recent.slice(-LOG_PREVIEW).map((e) => logLine(e.line, e.ts)));
          said();
          followed();
          drawnAt = performance.now();
        }
        // Let the page draw and take input between batches of a long log.
        await new Promise((r) => setTimeout(r, 0));
      }
    } finally {
      // At the end, and after a failed request the lines read before it.
      if (gen === generation) {
        if (long) await rebuild();
        else append();
      }
    }
    return !ended;
  }, box);
}

// The whole log as text, one line per entry after its time, controls and
// line ends within an entry escaped.
async function downloadLog(id, box) {
  const parts = [];
  for (let after = 0; ;) {
    const batch = (await api('GET', `/api/v1/deployments/${id}/logs?after=${after}`)) || [];
    for (const e of batch) {
      parts.push(downloadLine(e));
      if (typeof e.seq === 'number' && e.seq > after) after = e.seq;
    }
    if (batch.length < LOG_BATCH) break;
  }
  const url = URL.createObjectURL(new Blob(parts, { type: 'text/plain;charset=utf-8' }));
  const a = el('a', { href: url, download: `deployment-${id}.log` });
  a.click();
  setTimeout(() => URL.revokeObjectURL(url), 60000);
  box.textContent = '';
}

async function runbooks() {
  heading('Runbooks');
  const list = (await api('GET', '/api/v1/projects')) || [];
  const params = new URLSearchParams(location.search);
  const picker = el('select', { id: 'project' },
    list.map((p) => el('option', { value: idOf(p.id) }, `${visible(p.name)} (${visible(p.slug)})`)));
  const area = el('div', {});
  const asked = params.get('project');
  const unknown = alertBox();
  if (asked) picker.value = asked;
  // An address naming no project says so, and shows the first one.
  if (asked && picker.value !== asked) {
    unknown.textContent = `There is no project ${visible(asked)}.`;
    picker.selectedIndex = 0;
  }
  main.append(unknown, el('form', { class: 'row' }, el('label', {}, 'Project', picker)), area);
  const load = async () => {
    const gen = generation;
    const pid = picker.value;
    const [books, detail] = await Promise.all([
      api('GET', '/api/v1/runbooks?project_id=' + encodeURIComponent(pid)),
      api('GET', '/api/v1/projects/' + encodeURIComponent(pid)),
    ]);
    if (gen !== generation) return;
    area.replaceChildren();
    if (!books || !books.length) area.append(el('p', {}, 'This project has no runbooks.'));
    for (const rb of books || []) area.append(runbookCard(rb, detail.environments || []));
  };
  picker.addEventListener('change', () => {
    history.replaceState(null, '', '/runbooks?project=' + encodeURIComponent(picker.value));
    load().catch((e) => { const b = alertBox(); showError(b, e); area.replaceChildren(b); });
  });
  if (list.length) await load();
}

function runbookCard(rb, environments) {
  const rid = idOf(rb.id);
  const box = alertBox();
  // Environments this key may not run in are offered disabled, with why.
  const env = el('select', { name: 'environment', required: true },
    environments.map((e) => el('option', { value: idOf(e.id), disabled: !!cannotDeploy(e) },
      visible(e.name) + (e.is_production ? ' (production)' : '') + (cannotDeploy(e) ? ' — not with this key' : ''))));
  const allowed = environments.find((e) => !cannotDeploy(e));
  if (allowed) env.value = idOf(allowed.id);
  const inputs = (rb.parameters || []).map((p, i) => {
    const name = visible(p.name);
    const input = el('input', { name: 'param-' + i, required: !!p.required, 'data-param': name });
    return el('label', {}, name + (p.required ? ' (required)' : ' (optional)'), input,
      p.description ? el('span', { class: 'hint' }, visible(p.description)) : null);
  });
  const form = el('form', { class: 'stack' },
    el('label', {}, 'Environment', env), inputs,
    el('div', {}, el('button', { type: 'submit' }, 'Run ' + visible(rb.slug))), box);
  form.addEventListener('submit', async (ev) => {
    ev.preventDefault();
    const values = {};
    for (const input of form.querySelectorAll('input[data-param]')) {
      if (input.value !== '') values[(rb.parameters || [])[Number(input.name.slice(6))].name] = input.value;
    }
    try {
      const d = await api('POST', `/api/v1/runbooks/${encodeURIComponent(rid)}/run`,
        { environment_id: env.value, params: values });
      go('/deployments/' + pathId(d.id));
    } catch (e) {
      showError(box, e);
    }
  });
  return el('section', { class: 'card', 'aria-labelledby': 'rb-' + rid },
    el('h2', { id: 'rb-' + rid }, visible(rb.name), ' ', el('span', { class: 'muted mono' }, visible(rb.slug))),
    rb.description ? el('p', {}, visible(rb.description)) : null,
    form);
}

async function apiKeys() {
  heading('API keys', 'Settings → API keys');
  const admin = me && me.role === 'admin';
  const box = alertBox();
  const headers = ['Name', 'Kind', 'Role', 'Environment scope', 'Created', 'Revoke'];
  const region = table(headers, [], 'API keys');
  const body = region.querySelector('tbody');
  const minted = el('div', { id: 'minted', 'aria-live': 'polite' });
  main.append(box, minted, region);

  const refresh = async () => {
    const keys = (await api('GET', '/ui/api/keys')) || [];
    body.replaceChildren(...keys.map((k) => keyRow(k, admin, box, refresh, revoked)));
    labelCells(body, headers);
  };
  // After a revoke the keyboard goes on from the row that took its place.
  const said = el('p', { id: 'revoked', class: 'muted', role: 'status' });
  const revoked = (index, name) => {
    said.textContent = `Key ${name} was revoked.`;
    const row = body.rows[Math.min(index, body.rows.length - 1)];
    const next = row && row.querySelector('button[data-revoke]');
    if (next) next.focus(); else region.focus();
  };
  main.append(said);

  if (admin) {
    const name = el('input', { id: 'key-name', name: 'name', required: true, maxlength: 40,
      pattern: '[a-z0-9][a-z0-9._\\-]*', autocomplete: 'off' });
    const kind = el('select', { id: 'key-kind' }, el('option', { value: 'ci' }, 'ci'), el('option', { value: 'personal' }, 'personal'));
    const role = el('select', { id: 'key-role' }, el('option', { value: 'deployer' }, 'deployer'), el('option', { value: 'admin' }, 'admin'));
    const scope = el('select', { id: 'key-scope' }, el('option', { value: 'non-production' }, 'non-production'), el('option', { value: 'all' }, 'all'));
    kind.addEventListener('change', () => {
      role.value = kind.value === 'personal' ? 'admin' : 'deployer';
      scope.value = kind.value === 'personal' ? 'all' : 'non-production';
    });
    const formBox = alertBox();
    const form = el('form', { class: 'row', id: 'mint' },
      el('label', {}, 'Name', name, el('span', { class: 'hint' }, 'a-z, 0-9, . _ -')),
      el('label', {}, 'Kind', kind), el('label', {}, 'Role', role), el('label', {}, 'Environment scope', scope),
      el('button', { type: 'submit' }, 'Mint key'));
    // An error is about what was sent: it goes as soon as the form changes.
    form.addEventListener('input', () => { formBox.textContent = ''; });
    form.addEventListener('submit', async (ev) => {
      ev.preventDefault();
      formBox.textContent = '';
      box.textContent = '';
      try {
        const k = await api('POST', '/ui/api/keys',
          { name: name.value, kind: kind.value, role: role.value, deploy_env_scope: scope.value });
        name.value = '';
        showMinted(minted, k);
        await refresh();
      } catch (e) {
        showError(formBox, e);
      }
    });
    main.append(el('h2', {}, 'Mint a key'), form, formBox);
  } else {
    main.append(el('p', { class: 'muted' },
      `Only an admin key may mint or revoke keys; this key's role is ${me ? visible(me.role) : 'unknown'}.`));
  }
  await refresh();
}

function showMinted(area, k) {
  const value = el('input', { id: 'minted-key', readonly: true, value: k.api_key, 'aria-label': 'The new key' });
  const status = el('span', { class: 'muted', role: 'status' });
  const copy = el('button', { type: 'button', id: 'copy-key' }, 'Copy');
  copy.addEventListener('click', async () => {
    try {
      await navigator.clipboard.writeText(value.value);
      status.textContent = 'Copied.';
    } catch (e) {
      value.focus();
      value.select();
      status.textContent = document.execCommand('copy') ? 'Copied.' : 'Selected: press Ctrl+C to copy.';
    }
  });
  const done = el('button', { type: 'button', class: 'plain' }, 'Done');
  done.addEventListener('click', () => area.replaceChildren());
  area.replaceChildren(el('div', { class: 'notice' },
    el('p', {}, `Key ${visible(k.name)} (${visible(k.kind)}, ${visible(k.role)}, ${visible(k.deploy_env_scope)}) was minted. `,
      el('strong', {}, 'Copy it now: it is shown only this once.')),
    value, el('p', {}, copy, ' ', done, ' ', status)));
  copy.focus();
}

function keyRow(k, admin, box, refresh, revoked) {
  const name = visible(k.name);
  const action = el('td', {});
  if (admin) {
    const revoke = el('button', { type: 'button', class: 'plain', 'data-revoke': name }, 'Revoke');
    revoke.addEventListener('click', () => {
      // Asked on the page itself: a dialog box would not say which key.
      const yes = el('button', { type: 'button', class: 'danger', 'data-confirm': name }, `Revoke ${name} now`);
      const no = el('button', { type: 'button', class: 'plain' }, 'Keep it');
      no.addEventListener('click', () => { action.replaceChildren(revoke); revoke.focus(); });
      yes.addEventListener('click', async () => {
        try {
          const index = row.sectionRowIndex;
          await api('DELETE', '/ui/api/keys/' + pathId(k.id));
          box.textContent = '';
          await refresh();
          revoked(index, name);
        } catch (e) {
          showError(box, e);
        }
      });
      action.replaceChildren(yes, ' ', no);
      yes.focus();
    });
    action.append(revoke);
  }
  const row = el('tr', { 'data-key': name },
    el('td', {}, name), el('td', {}, visible(k.kind)), el('td', {}, visible(k.role)),
    el('td', {}, visible(k.deploy_env_scope)), el('td', {}, when(k.created_at)), action);
  return row;
}

// ---- start -------------------------------------------------------------

document.addEventListener('click', (ev) => {
  const a = ev.target.closest && ev.target.closest('a[href]');
  if (a && a.classList.contains('skip')) {
    // Moves the focus only: the page stays as drawn, its data unfetched.
    ev.preventDefault();
    main.focus();
    return;
  }
  if (!a || a.target || a.origin !== location.origin || ev.defaultPrevented) return;
  if (ev.button !== 0 || ev.metaKey || ev.ctrlKey || ev.shiftKey || ev.altKey) return;
  if (a.hash && a.pathname === location.pathname && a.search === location.search) return;
  ev.preventDefault();
  go(a.pathname + a.search + a.hash);
});
window.addEventListener('popstate', () => {
  // An entry the browser made itself (a link to #r-4 on this page) is this
  // tab's too: it gets the secret, so a reload there keeps the sign-in.
  if (!ownEntry() && sessionStorage.getItem(KEY)) history.replaceState(entry(), '');
  if (location.pathname + location.search !== shown) show();
});
// A page of another origin that this tab goes to can read window.name.
window.addEventListener('pagehide', () => { window.name = ''; });
window.name = '';
if (sessionStorage.getItem(KEY) && !ownEntry()) forgetKey();
document.getElementById('sign-out').addEventListener('click', () => {
  forgetKey();
  go('/sign-in');
});
show();
