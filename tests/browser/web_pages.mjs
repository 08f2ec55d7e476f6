// The sandbox's web pages in headless Chromium (Debian's, driven by
// puppeteer-core), beside the real quillmast: sign in, mint a ci key, use it
// from quillmast, watch the deployment on its page, run a runbook from its
// form, revoke the key. Screenshots of every page go to OUT_DIR. Run by
// web_pages.sh, which starts the sandbox.
import { execFile } from 'node:child_process';
import { createWriteStream, mkdirSync, readFileSync } from 'node:fs';
import { join } from 'node:path';
import puppeteer from 'puppeteer-core';

const env = process.env;
const URL_ = env.SANDBOX_URL;
const OUT = env.OUT_DIR;
let fails = 0;

function check(cond, what, detail) {
  console.log(`${cond ? 'ok   ' : 'FAIL '} ${what}`);
  if (!cond) {
    fails++;
    if (detail !== undefined) console.log('      ' + String(detail).split('\n').join('\n      '));
  }
  return cond;
}

// quillmast with a throwaway HOME, the sandbox as its server and `key`.
function quillmast(key, args) {
  const childEnv = { PATH: env.PATH, HOME: env.QM_HOME, QUILLMAST_SERVER: URL_, QUILLMAST_API_KEY: key };
  for (const v of ['ASAN_OPTIONS', 'UBSAN_OPTIONS', 'LSAN_OPTIONS']) if (env[v]) childEnv[v] = env[v];
  return new Promise((resolve) => {
    execFile(env.QM, args, { cwd: env.REPO, env: childEnv, timeout: 60000 }, (err, stdout, stderr) => {
      resolve({ rc: err ? (typeof err.code === 'number' ? err.code : -1) : 0, stdout, stderr: stderr || (err ? err.message : '') });
    });
  });
}

let page;             // the one tab the run uses
const dialogs = [];   // every JavaScript dialog that opened
let problems = [];    // script errors and console errors (policy refusals among them)

// The value of an expression in the page (awaited when a promise). The
// expression runs as DevTools runs it, so the pages' policy, which forbids
// eval, does not stop it (puppeteer's waitForFunction builds its predicate
// with new Function, which the policy refuses).
const evaluate = (expression) => page.evaluate(expression);

// Waits until the expression is truthy in `tab`; returns its value.
async function until(expression, what, timeoutMs = 20000, tab = page) {
  const end = Date.now() + timeoutMs;
  let last;
  for (;;) {
    try {
      last = await tab.evaluate(expression);
      if (last) return last;
    } catch (e) {
      last = e.message;
    }
    if (Date.now() > end) throw new Error(`timed out waiting for ${what} (last: ${JSON.stringify(last)})`);
    await pause(100);
  }
}

async function goto(url) {
  await page.goto(url, { waitUntil: 'load' });
}

// An address typed into the tab: a new page in this tab's history, which
// signs in anew (with `key`) and then shows the address asked for.
async function visit(url, key = env.ADMIN_KEY) {
  await goto(url);
  const at = await until(`document.querySelector('h1') && location.pathname`, `the page at ${url}`);
  if (at !== '/sign-in') return;
  await evaluate(`(() => { document.getElementById('api-key').value = ${JSON.stringify(key)};
      document.getElementById('sign-in').requestSubmit(); return true; })()`);
  await until(`location.pathname !== '/sign-in'`, `the page at ${url}, signed in again`);
}

async function shot(name) {
  const file = join(OUT, name + '.png');
  await page.screenshot({ path: file, fullPage: true });
  console.log(`      screenshot: ${file}`);
}

const pause = (ms) => new Promise((r) => setTimeout(r, ms));

// A part of the run: a failure in it is reported, and the next part goes on
// from an address of its own.
async function part(what, fn) {
  try {
    await fn();
  } catch (e) {
    check(false, what, e.stack || e.message);
  }
}

// The tab a script in the page opens (window.open in `expression`).
async function opened(expression) {
  let timer;
  const popup = Promise.race([new Promise((resolve) => page.once('popup', resolve)),
    new Promise((resolve, reject) => { timer = setTimeout(() => reject(new Error(`no window opened by ${expression}`)), 20000); })]);
  await evaluate(`(${expression}, true)`);
  return popup.finally(() => clearTimeout(timer));
}

const text = (sel) => `(document.querySelector(${JSON.stringify(sel)}) || {}).textContent`;
const click = (sel) => `(() => { const e = document.querySelector(${JSON.stringify(sel)}); if (!e) return false; e.click(); return true; })()`;

async function headers() {
  const res = await fetch(URL_ + '/settings/api-keys');
  const body = await res.text();
  check(res.status === 200 && body.includes('/ui/app.mjs'), 'GET /settings/api-keys serves the page');
  check(res.headers.get('content-security-policy') ===
    "default-src 'self'; base-uri 'none'; form-action 'none'; frame-ancestors 'none'",
    'the page forbids inline script, <base>, form targets and framing', res.headers.get('content-security-policy'));
  for (const path of ['/settings', '/deployments/abc']) {
    const r = await fetch(URL_ + path);
    const b = await r.text();
    check(r.status === 404 && r.headers.get('content-type').startsWith('text/html') && b.includes('/ui/app.mjs'),
      `a mistyped address (${path}) gets the page, as a 404`, `${r.status} ${b.slice(0, 80)}`);
  }
  check(res.headers.get('x-content-type-options') === 'nosniff', 'X-Content-Type-Options: nosniff');
  check(res.headers.get('referrer-policy') === 'no-referrer', 'Referrer-Policy: no-referrer');
  check(!res.headers.get('set-cookie'), 'no cookie is set');
}

async function run() {
  const SUBJECT = '<img src=x onerror=alert(1)> gnp\u202e.exe';
  const SUBJECT_SHOWN = '<img src=x onerror=alert(1)> gnp\\u202e.exe';

  // The dialog watch works: a dialog opened on purpose is seen.
  await goto(URL_ + '/sign-in');
  await evaluate(`setTimeout(() => alert('probe'), 0), true`);
  await until('true', 'a moment');
  await pause(300);
  check(dialogs.length === 1 && dialogs[0] === 'probe', 'the dialog watch sees a dialog', dialogs.join(', '));
  dialogs.length = 0;

  // Sign-in, by keyboard: the page sends a signed-out visitor there first.
  await goto(URL_ + '/settings/api-keys');
  await until(`location.pathname === '/sign-in' && document.activeElement && document.activeElement.id === 'api-key'`,
    'the sign-in page with the key field focused');
  await shot('1-sign-in');
  await page.keyboard.sendCharacter('not-a-real-key-123');
  await page.keyboard.press('Enter');
  const refused = await until(`${text('#sign-in .alert')}`, 'the refusal of a wrong key');
  check(refused.includes('invalid API key'), 'a wrong key is refused with the server\'s reason', refused);
  // The browser reports that 401 as a failed load; it was meant.
  check(problems.length === 1 && problems[0].includes('401'), 'the only load error is that 401', problems.join('\n'));
  problems.length = 0;
  await evaluate(`(() => { const i = document.getElementById('api-key'); i.value = ''; i.focus(); return true; })()`);
  await page.keyboard.sendCharacter(env.ADMIN_KEY);
  await page.keyboard.press('Enter');
  await until(`location.pathname === '/settings/api-keys' && document.querySelector('tr[data-key="personal"]')`,
    'the key list after signing in');
  check(await evaluate(`sessionStorage.getItem('quillmast.apiKey') === ${JSON.stringify(env.ADMIN_KEY)} && document.cookie === ''`),
    'the key is kept in session storage, and no cookie exists');

  // The skip link moves the focus to the content; the page is not drawn again.
  await evaluate(`(document.querySelector('h1').dataset.drawn = 'once', document.querySelector('a.skip').focus(), true)`);
  await page.keyboard.press('Enter');
  await until(`document.activeElement && document.activeElement.id === 'main'`, 'the focus on the content');
  await pause(500);
  check(await evaluate(`location.pathname === '/settings/api-keys' && document.querySelector('h1').dataset.drawn === 'once'`),
    'the skip link neither changes the address nor draws the page again');
  // The focus ring stands out from the page: 3:1 at least (WCAG 1.4.11).
  const ring = await evaluate(`(() => { const b = document.querySelector('a.skip'); b.focus();
      const c = getComputedStyle(b).outlineColor.match(/\\d+/g).map(Number);
      const lin = (v) => { v /= 255; return v <= 0.03928 ? v / 12.92 : ((v + 0.055) / 1.055) ** 2.4; };
      const L = 0.2126 * lin(c[0]) + 0.7152 * lin(c[1]) + 0.0722 * lin(c[2]);
      return 1.05 / (L + 0.05); })()`);
  check(ring >= 3, 'the focus ring has at least 3:1 contrast against white', ring);

  // A refused mint says why; the error goes once the form changes.
  await evaluate(`document.getElementById('key-name').focus()`);
  await page.keyboard.sendCharacter('personal');
  await page.keyboard.press('Enter');
  const taken = await until(`${text('#mint + .alert')}`, 'the refusal of a name in use');
  check(taken.includes('exists'), 'a name in use is refused with the server\'s reason', taken);
  await evaluate(`(() => { const i = document.getElementById('key-name'); i.value = ''; i.focus(); return true; })()`);
  await page.keyboard.sendCharacter('b');
  check(await evaluate(`${text('#mint + .alert')} === ''`), 'the old error goes as the name is edited');
  await evaluate(`(() => { const i = document.getElementById('key-name'); i.value = ''; return true; })()`);
  problems = problems.filter((p) => !p.includes('409'));

  // Mint a ci key: name typed, the form sent with Enter.
  await evaluate(`document.getElementById('key-name').focus()`);
  await page.keyboard.sendCharacter('browser-ci');
  await page.keyboard.press('Enter');
  const key = await until(`(document.getElementById('minted-key') || {}).value`, 'the minted key');
  check(/^qmk_ci_[0-9a-f]{48}$/.test(key), 'the minted key is shown once', key);
  const row = await until(`(() => { const r = document.querySelector('tr[data-key="browser-ci"]');
      return r && [...r.cells].slice(0, 4).map((c) => c.textContent).join('|'); })()`, 'the new key in the list');
  check(row === 'browser-ci|ci|deployer|non-production', 'the list shows its name, kind, role and scope', row);
  await page.browserContext().overridePermissions(URL_, ['clipboard-read', 'clipboard-write', 'clipboard-sanitized-write'])
    .catch(() => {});
  await evaluate(click('#copy-key'));
  const copied = await until(`${text('#minted [role=status]')}`, 'the copy button\'s answer');
  check(/Copied|Selected/.test(copied), 'the copy button copies or selects the key', copied);
  await shot('2-settings-api-keys');

  // quillmast with the minted key: cut a release (its subject is markup) and deploy it.
  const release = await quillmast(key, ['release', 'api']);
  check(release.rc === 0, 'quillmast cuts a release with the minted key', release.stderr);
  const deploy = await quillmast(key, ['deploy', 'api', 'staging']);
  const id = (/deployment #(\d+) queued/.exec(deploy.stdout) || [])[1];
  check(deploy.rc === 0 && id, 'quillmast deploys it to staging', deploy.stdout + deploy.stderr);

  // The deployments list updates by itself.
  await evaluate(click('a[href="/deployments"]'));
  await until(`document.querySelector('tr[data-id="${id}"]')`, `deployment #${id} in the list`);
  const listed = await until(`(() => { const r = document.querySelector('tr[data-id="${id}"]');
      return r && r.cells[5].textContent === 'succeeded' && [...r.cells].map((c) => c.textContent).join('|'); })()`,
    `deployment #${id} reaching succeeded in the list without a reload`, 30000);
  check(listed.includes('api|staging|deploy|'), 'the list row names project, environment and kind', listed);
  const order = await evaluate(`[...document.querySelectorAll('tr[data-id]')].map((r) => [Number(r.dataset.id), r.cells[7].textContent])`);
  const backwards = order.filter((r, i) => i > 0 && (order[i - 1][0] < r[0] || order[i - 1][1] < r[1]));
  check(order.length > 5 && !backwards.length, 'newer deployments have higher ids and later dates', JSON.stringify(order));
  await shot('3-deployments');

  await part('the history list', async () => {
    // The list is refreshed every 2 s without moving the keyboard: a link
    // deep in the list keeps the focus (its row is the same element).
    const deep = Math.min(6, order.length - 1);
    await evaluate(`(() => { const a = document.querySelectorAll('tr[data-id]')[${deep}].cells[1].querySelector('a');
        a.focusMark = true; a.focus(); return true; })()`);
    await pause(4500);
    const stillFocused = await evaluate(`(() => { const a = document.activeElement;
        return a && a.focusMark === true && a.closest('tr') === document.querySelectorAll('tr[data-id]')[${deep}]; })()`);
    check(stillFocused, 'refreshing the list keeps the focus where it was (row ' + (deep + 1) + ')',
      await evaluate(`document.activeElement.outerHTML.slice(0, 100)`));

    // Arrow keys in a filter only choose: the page stays until the form is sent.
    await evaluate(`(document.querySelector('h1').dataset.drawn = 'once', document.getElementById('filter-state').focus(), true)`);
    await page.keyboard.press('ArrowDown');
    await pause(1000);
    check(await evaluate(`location.search === '' && document.querySelector('h1').dataset.drawn === 'once' &&
        document.activeElement.id === 'filter-state'`), 'an arrow key in a filter neither loads nor moves the page');
    await evaluate(`(document.getElementById('filter-state').value = '', true)`);

    // The Key filter lists key names; a key in the address (the minted one)
    // is dropped at once and never sent to the server.
    const asked = [];
    const onAsk = (r) => asked.push(r.url());
    page.on('request', onAsk);
    await evaluate(`(history.replaceState(history.state, '', '/deployments?state=succeeded&created_by=' + encodeURIComponent(${JSON.stringify(key)})),
        window.dispatchEvent(new PopStateEvent('popstate', { state: history.state })), true)`);
    const keyFilter = await until(`document.querySelector('#filter-key') && (() => { const k = document.getElementById('filter-key');
        return { tag: k.tagName, names: [...k.options].map((o) => o.value), label: k.closest('label').firstChild.textContent,
          search: location.search, said: (document.getElementById('filter-note') || {}).textContent }; })()`, 'the history with a key in its address');
    page.off('request', onAsk);
    check(keyFilter.tag === 'SELECT' && ['', 'browser-ci', 'ci', 'personal'].every((n) => keyFilter.names.includes(n)) &&
      keyFilter.label.startsWith('Key name'), 'the Key filter is a list of key names', JSON.stringify(keyFilter));
    check(keyFilter.search === '?state=succeeded' && keyFilter.said.includes('not a key'),
      'a key in the address is dropped from it, and the page says so', JSON.stringify(keyFilter));
    check(asked.length > 0 && !asked.some((u) => u.includes(key)), 'the key is never sent to the server', asked.join('\n'));
    await evaluate(click('.top a[href="/deployments"]'));
    await until(`location.search === '' && document.querySelector('tr[data-id]')`, 'the newest deployments again');
  });
  await part("the history's filters and pages", async () => {
    await visit(URL_ + '/deployments');
    await until(`document.querySelector('tr[data-id]')`, 'the deployments');
    // The history: a filter picked and sent goes into the address; the cursors page.
    await evaluate(`(() => { const s = document.getElementById('filter-project');
        s.value = [...s.options].find((o) => o.textContent === 'web').value; s.dispatchEvent(new Event('change'));
        document.getElementById('filters').requestSubmit(); return true; })()`);
    const webOnly = await until(`location.search === '?project_id=2' && document.querySelector('tr[data-id]') &&
        [...document.querySelectorAll('tr[data-id]')].map((r) => r.cells[1].textContent)`, 'the history of one project');
    check(webOnly.length === 2 && webOnly.every((p) => p === 'web'), 'filtering by project lists only its deployments', webOnly);
    await evaluate(click('tr[data-id] td:nth-child(3) a'));
    await until(`/environment_id=\\d+/.test(location.search) && document.querySelectorAll('tr[data-id]').length === 1`,
      'one environment\'s history, from a row\'s link');
    await visit(URL_ + '/deployments?before=5');
    const older = await until(`document.querySelector('tr[data-id]') && document.querySelector('a[data-page="newer"]') &&
        [...document.querySelectorAll('tr[data-id]')].map((r) => Number(r.dataset.id))`, 'an older page');
    check(older.join(',') === '4,3,2,1', 'an older page starts below its cursor', older);
    await evaluate(click('a[data-page="newer"]'));
    const newer = await until(`location.search === '?after=4' && document.querySelector('tr[data-id]') &&
        [...document.querySelectorAll('tr[data-id]')].map((r) => Number(r.dataset.id))`, 'the newer page');
    check(newer[newer.length - 1] === 5 && newer[0] > 5, 'the newer page goes on from there', newer);
    await visit(URL_ + '/deployments/1');
    await until(`document.querySelector('dl.facts a[href^="/projects#r-"]')`, 'the links of a deployment');
    await evaluate(click('dl.facts a[href^="/projects#r-"]'));
    const shownRelease = await until(`location.pathname === '/projects' && document.activeElement &&
        document.activeElement.id`, 'the release on the Projects page');
    check(shownRelease === 'r-1', 'a deployment links to its release on the Projects page', shownRelease);
    await evaluate(click('.top a[href="/deployments"]'));
    await until(`location.search === '' && document.querySelector('tr[data-id="${id}"]')`, 'the newest deployments again');

  });
  await part("a deployment's page", async () => {
    // One deployment's page: its state and its whole log.
    if (!await evaluate(click(`a[href="/deployments/${id}"]`))) await visit(`${URL_}/deployments/${id}`);
    await until(`${text('#state')} === 'succeeded'`, `#${id} succeeded on its page`, 30000);
    const log = await until(`(() => { const l = [...document.querySelectorAll('#log .line')].map((d) => d.textContent);
        return l.some((x) => x.startsWith('deployment #${id} succeeded')) && l; })()`, 'the log to its last line');
    check(log[0].startsWith(`#${id} `) && log.some((l) => l.includes('health check')), 'the log is on the page', log.join('\n'));
    check(log.length === new Set(log).size, 'no log line is shown twice', log.join('\n'));
    await shot('4-deployment');
  });

  await part('the Projects page', async () => {
    // Projects: the release with a subject made of markup shows it as text.
    await evaluate(click('a[href="/projects"]'));
    const subject = await until(`(() => { const c = [...document.querySelectorAll('td.subject')]
        .find((td) => td.textContent.startsWith('<img')); return c && c.textContent; })()`, 'the markup subject');
    check(subject === SUBJECT_SHOWN, 'a commit subject made of markup shows as text, its bidi control escaped', subject);
    await pause(500);
    check(await evaluate(`document.querySelectorAll('img').length === 0`), 'no image element came from it');
    check(dialogs.length === 0, 'no dialog opened', dialogs.join(', '));
    await shot('5-projects');
  });

  await part('a runbook run', async () => {
    // Runbooks: run one from its form; its parameter carries colours and
    // other controls, which the log page must show as quillmast shows them
    // (a form field drops line breaks, so none is among them).
    const PARAM = '\x1b[1;31mweb\x1b[0m \x07 \x1b]0;title\x07 \x7f \u009b tab\there done';
    await evaluate(click('a[href="/runbooks"]'));
    await until(`document.querySelector('#rb-3')`, 'the runbook list');
    await shot('6-runbooks');
    await evaluate(`(() => { const f = document.querySelector('#rb-3').parentElement.querySelector('form');
        f.querySelector('input[data-param="service"]').value = ${JSON.stringify(PARAM)};
        f.querySelector('button[type=submit]').click(); return true; })()`);
    await until(`/^\\/deployments\\/\\d+$/.test(location.pathname) && ${text('#state')} === 'succeeded'`,
      'the runbook run\'s page, succeeded', 30000);
    const paramLine = await until(`(() => { const d = [...document.querySelectorAll('#log .line')]
        .find((x) => x.textContent.startsWith('parameters:')); if (!d) return null;
        const red = d.querySelector('span.fg-1.sgr-b'); return { text: d.textContent, red: red && red.textContent }; })()`,
      'the parameters line');
    check(paramLine.red === 'web', 'SGR colours are rendered, not shown', JSON.stringify(paramLine));
    check(paramLine.text === 'parameters: service=web \\a \\x1b]0;title\\a \\x7f \\u009b tab\there done',
      'other controls are shown escaped', JSON.stringify(paramLine));
    const runbookFact = await evaluate(`(() => { const dt = [...document.querySelectorAll('dl.facts dt')]
        .find((d) => d.textContent === 'Runbook'); return dt && dt.nextElementSibling.textContent; })()`);
    check(runbookFact === 'restart', 'the run names its runbook once', runbookFact);
    const runId = await evaluate(`location.pathname.split('/').pop()`);
    const pageLog = await evaluate(`[...document.querySelectorAll('#log .line')].map((d) => d.textContent + '\\n').join('')`);
    const cli = await quillmast(env.ADMIN_KEY, ['logs', runId]);
    const cliText = cli.stdout.replace(/\x1b\[[0-9;:]*m/g, '');
    check(cli.rc === 0 && pageLog === cliText, 'the log page shows the text quillmast logs prints, colours aside',
      `page:\n${JSON.stringify(pageLog)}\nquillmast logs (exit ${cli.rc}):\n${JSON.stringify(cliText)}`);
    await shot('7-runbook-run');
  });

  await part('revoking a key', async () => {
    // Revoke the key on the page (confirmed on the page); quillmast is refused.
    await evaluate(click('a[href="/settings/api-keys"]'));
    await until(click('button[data-revoke="browser-ci"]'), 'the revoke button');
    await until(click('button[data-confirm="browser-ci"]'), 'the confirm button');
    await until(`!document.querySelector('tr[data-key="browser-ci"]')`, 'the key gone from the list');
    check(await evaluate(`document.activeElement !== document.body && !!document.activeElement.closest('main')`),
      'after a revoke the focus stays in the key list', await evaluate(`document.activeElement.outerHTML.slice(0, 80)`));
    const after = await quillmast(key, ['whoami']);
    check(after.rc === 2 && /401|invalid API key/.test(after.stderr), 'quillmast with the revoked key is refused with 401',
      `exit ${after.rc}: ${after.stderr}`);
  });

  await part('deploy and roll back from the Projects page', async () => {
    // Deploy a release from the Projects page, then roll the environment
    // back from its row: each opens the new deployment's page, and quillmast
    // sees the result.
    // api/staging is the demo's first environment.
    const stagingLine = (out) => out.split('\n').find((l) => /project #1\s+env #1\s/.test(l)) || '';
    const stagingVersion = (out) => (/\b(\d+\.\d+\.\d+)\b/.exec(stagingLine(out)) || [])[1];
    const running = stagingVersion((await quillmast(env.ADMIN_KEY, ['whats-deployed'])).stdout);
    await evaluate(click('a[href="/projects"]'));
    await until(`document.querySelector('form[data-deploy="api"]')`, 'the deploy form');
    // Where there is nothing earlier (web has had one release) there is no
    // Roll back, and the row says why.
    const webProd = await until(`(() => { const r = document.querySelector('tr[data-env="web/production"]');
        return r && r.cells[4].textContent && { button: !!r.querySelector('button'), text: r.cells[4].textContent }; })()`,
      'the web/production row');
    check(!webProd.button && webProd.text.includes('Nothing earlier'), 'no Roll back where there is nothing to roll back to',
      JSON.stringify(webProd));
    await evaluate(`(() => { const f = document.querySelector('form[data-deploy="api"]');
        const pick = (sel, text) => { const s = f.querySelector(sel); s.value = [...s.options].find((o) => o.textContent.startsWith(text)).value; };
        pick('select[name=release]', '1.1.1'); pick('select[name=environment]', 'Staging');
        f.querySelector('button[type=submit]').click(); return true; })()`);
    const deployId = await until(`/^\\/deployments\\/\\d+$/.test(location.pathname) && ${text('#state')} === 'succeeded' &&
        location.pathname.split('/').pop()`, 'the page deployment, succeeded on its own page', 30000);
    let live = await quillmast(env.ADMIN_KEY, ['whats-deployed']);
    check(live.rc === 0 && /\b1\.1\.1\b/.test(stagingLine(live.stdout)),
      `quillmast whats-deployed shows the deploy from the page (#${deployId})`, live.stdout + live.stderr);
    await evaluate(click('a[href="/projects"]'));
    // The roll back names what it puts back: the release that ran before.
    await until(click('button[data-rollback="api/staging"]'), 'the roll back button');
    const confirmText = await until(`${text('button[data-confirm-rollback="api/staging"]')}`, 'the confirm button');
    check(confirmText === `Roll back api/staging to ${running} now`, 'the confirmation names the release it puts back',
      `${confirmText} (${running} ran before 1.1.1)`);
    await evaluate(click('button[data-confirm-rollback="api/staging"]'));
    const kind = await until(`/^\\/deployments\\/\\d+$/.test(location.pathname) && ${text('#state')} === 'succeeded' &&
        [...document.querySelectorAll('dl.facts dd')][0].textContent`, 'the rollback, succeeded on its own page', 30000);
    check(kind === 'rollback', 'the rollback runs as one', kind);
    live = await quillmast(env.ADMIN_KEY, ['whats-deployed']);
    check(live.rc === 0 && stagingVersion(live.stdout) === running,
      `quillmast whats-deployed shows staging rolled back to ${running}`, live.stdout + live.stderr);

    // The Projects page follows what runs: a deploy made elsewhere shows in
    // its row, and an open confirmation says what a roll back now puts back.
    await evaluate(click('a[href="/projects"]'));
    await until(click('button[data-rollback="api/staging"]'), 'the roll back button');
    const firstTarget = await until(`(document.querySelector('button[data-confirm-rollback="api/staging"]') || {}).dataset`,
      'the confirm button').then((d) => d.target);
    const elsewhere = await quillmast(env.ADMIN_KEY, ['deploy', 'api', 'staging', '--release', '1.2.0', '--wait']);
    check(elsewhere.rc === 0, 'quillmast deploys 1.2.0 to staging meanwhile', elsewhere.stdout + elsewhere.stderr);
    const refreshed = await until(`(() => { const r = document.querySelector('tr[data-env="api/staging"]');
        const b = r && r.querySelector('button[data-confirm-rollback]');
        return r && r.cells[2].textContent === '1.2.0' && b && b.dataset.target !== ${JSON.stringify(firstTarget)} &&
          { target: b.dataset.target, said: r.cells[4].textContent }; })()`, 'the staging row after the deploy elsewhere', 20000);
    check(refreshed.target === running && refreshed.said.includes('The environment changed'),
      'the page shows the new release and the confirmation its new target', JSON.stringify({ firstTarget, ...refreshed }));
    await evaluate(`(${text('tr[data-env="api/staging"]')}, [...document.querySelectorAll('tr[data-env="api/staging"] button')]
        .find((b) => b.textContent === 'Keep it').click(), true)`);

  });
  await part("a phone's width", async () => {
    // A phone's width: nothing wider than the screen.
    await page.setViewport({ width: 390, height: 844, isMobile: true });
    for (const [path, ready, name] of [['/deployments', 'tr[data-id]', '8-phone-deployments'],
      ['/settings/api-keys', 'tr[data-key]', '9-phone-settings'], ['/projects', 'td.subject', '10-phone-projects']]) {
      await visit(URL_ + path);
      await until(`document.querySelector('${ready}')`, `${path} at phone width`);
      const width = await evaluate('document.documentElement.scrollWidth');
      check(width <= 390, `${path} fits a 390-pixel screen`, `page width ${width}`);
      await shot(name);
    }
  });
  await part('200 % zoom', async () => {
    // A 1280-pixel window at 200 %: 640 CSS pixels. The history's rows and
    // the roll-back confirmation are read without scrolling sideways.
    await page.setViewport({ width: 640, height: 450 });
    await visit(URL_ + '/deployments');
    await until(`document.querySelector('tr[data-id]')`, 'the history at 200 %');
    const history = await evaluate(`(() => { const r = document.querySelector('.scroll');
        return { page: document.documentElement.scrollWidth, table: r.scrollWidth, box: r.clientWidth }; })()`);
    check(history.page <= 640 && history.table <= history.box, 'the history fits 640 pixels, its table unscrolled',
      JSON.stringify(history));
    await evaluate(click('.top a[href="/projects"]'));
    await until(click('button[data-rollback="api/staging"]'), 'the roll back button at 200 %');
    const confirm = await until(`(() => { const b = document.querySelector('button[data-confirm-rollback="api/staging"]');
        const keep = b && [...b.parentElement.querySelectorAll('button')].pop();
        return b && { right: Math.max(b.getBoundingClientRect().right, keep.getBoundingClientRect().right),
          box: b.closest('.scroll').getBoundingClientRect().right, page: document.documentElement.scrollWidth }; })()`,
      'the confirmation at 200 %');
    check(confirm.right <= confirm.box && confirm.page <= 640, 'the roll-back confirmation is seen whole at 640 pixels',
      JSON.stringify(confirm));
    await shot('11-zoom-projects');
  });

  await page.setViewport({ width: 1280, height: 900 });
  await part('the long log', async () => {
    await longLog();
  });

  await part('unknown addresses', async () => {
    // A mistyped address shows the pages' own "Not found" (its 404 is meant).
    await goto(URL_ + '/deployments/abc');
    const missing = await until(`${text('h1')}`, 'the heading of a mistyped address');
    check(missing === 'Not found' && await evaluate(`!!document.querySelector('main a[href="/deployments"]')`),
      'a mistyped address shows "Not found" with a way on', missing);
    // An unknown deployment shows the error alone; an unknown project on
    // Runbooks is named; a page past the newest says so and links back.
    await visit(URL_ + '/deployments/999999');
    const unknownDeployment = await until(`${text('main .alert')} && { error: ${text('main .alert')},
        controls: !!document.querySelector('#state-line, #log, #download-log') }`, 'the unknown deployment');
    check(!unknownDeployment.controls, 'an unknown deployment shows its error without empty controls', JSON.stringify(unknownDeployment));
    await visit(URL_ + '/runbooks?project=999');
    const unknownProject = await until(`${text('main .alert')}`, 'the unknown project');
    check(unknownProject === 'There is no project 999.', 'Runbooks names an unknown project', unknownProject);
    problems = problems.filter((p) => !p.includes('404'));
    // An environment filter from a shared address, which the controls
    // cannot show without its project, is named beside them.
    await visit(URL_ + '/deployments?environment_id=1');
    const envFilter = await until(`document.querySelector('tr[data-id]') && ${text('#filters')}`, 'the history of one environment');
    check(envFilter.includes('Environment #1 (any environment)'), 'a filter the controls cannot show is named', envFilter);
    await visit(URL_ + '/deployments?after=999999');
    const pastNewest = await until(`${text('tbody td')} && [${text('tbody td')}, [...document.querySelectorAll('.pager a')].map((a) => a.dataset.page)]`,
      'a page past the newest');
    check(pastNewest[0] === 'No deployments on this page.' && pastNewest[1].join() === 'newest',
      'a page past the newest says so and links to the newest', JSON.stringify(pastNewest));
    await visit(URL_ + '/deployments');
    await until(`document.querySelector('tr[data-id]')`, 'the deployments again');

  });
  await part('the key belongs to the tab', async () => {
    // The key belongs to this tab: a reload keeps it, and the tab's name
    // holds nothing of it.
    await page.reload({ waitUntil: 'load' });
    await until(`location.pathname === '/deployments' && document.querySelector('tr[data-id]')`, 'the deployments after a reload');
    check(await evaluate(`window.name === ''`), 'the tab\'s name holds nothing of the sign-in');

    // A tab opened by a script gets a copy of this tab's storage, key and
    // all: it signs in for itself, and then shows the address it was opened
    // at, filters and cursor included.
    const copy = await opened(`window.open('/deployments?state=succeeded&before=9', 'copy')`);
    await until(`location.pathname === '/sign-in' && document.getElementById('api-key')`, 'the sign-in page in a copy', 20000, copy);
    check(await copy.evaluate(`sessionStorage.getItem('quillmast.apiKey') === null`), 'the copied key is forgotten');
    await copy.evaluate(`(() => { document.getElementById('api-key').value = ${JSON.stringify(env.ADMIN_KEY)};
        document.getElementById('sign-in').requestSubmit(); return true; })()`);
    const landed = await until(`location.pathname !== '/sign-in' && document.querySelector('tr[data-id]') && location.pathname + location.search`,
      'the copy signed in', 20000, copy);
    check(landed === '/deployments?state=succeeded&before=9', 'signing in keeps the whole address asked for', landed);
    await copy.close();

    // A page of another origin (the same sandbox as localhost) that this tab
    // goes to finds nothing in the tab's name, and a window it opens on the
    // sandbox, under any name, is signed out.
    await goto(URL_.replace('127.0.0.1', 'localhost') + '/elsewhere');
    const nameThere = await evaluate('window.name');
    check(nameThere === '', 'another origin reads nothing in the tab\'s name', nameThere);
    // It opens a blank window of its own, gives it the name, and sends it on.
  const foreign = await opened(`(() => { const w = window.open('about:blank', '_blank');
      w.name = ${JSON.stringify(nameThere || 'quillmast')}; w.location = ${JSON.stringify(URL_ + '/settings/api-keys')}; })()`);
    const foreignAt = await until(`document.querySelector('h1') && location.pathname`, 'the window another origin opened', 20000, foreign);
    check(foreignAt === '/sign-in' && await foreign.evaluate(`!document.getElementById('mint')`),
      'a window another origin opens is signed out', foreignAt);
    await foreign.close();
    problems = problems.filter((p) => !p.includes('404'));
    await page.goBack({ waitUntil: 'load' });
    await until(`location.pathname === '/deployments' && document.querySelector('tr[data-id]')`, 'this tab, back from the other origin');
    check(await evaluate(`!!sessionStorage.getItem('quillmast.apiKey')`), 'and this tab, back from there, is still signed in');

  });
  await part('a key kept out of production', async () => {
    // A key kept out of production finds Deploy and Roll back disabled there,
    // with the reason beside them.
    await goto(URL_ + '/sign-in?next=/projects');
    await until(`document.activeElement && document.activeElement.id === 'api-key'`, 'the sign-in page');
    await page.keyboard.sendCharacter(env.CI_KEY);
    await page.keyboard.press('Enter');
    await until(`location.pathname === '/projects'`, 'the Projects page, signed in with the ci key');
    const prodRow = await until(`(() => { const b = document.querySelector('button[data-rollback="api/production"]');
        return b && { disabled: b.getAttribute('aria-disabled') === 'true', why: b.parentElement.textContent }; })()`, 'the production row');
    check(prodRow.disabled && prodRow.why.includes('may not deploy to production'),
      'Roll back is disabled for production, with the reason', JSON.stringify(prodRow));
    const stagingRollback = await evaluate(`document.querySelector('button[data-rollback="api/staging"]').getAttribute('aria-disabled')`);
    check(stagingRollback === null, 'and enabled for staging');
    // The disabled Deploy stays in the tab order, described by its reason,
    // which is announced as it appears.
    const deployProd = await evaluate(`(() => { const f = document.querySelector('form[data-deploy="api"]');
        const s = f.querySelector('select[name=environment]');
        s.value = [...s.options].find((o) => o.textContent.includes('production')).value; s.dispatchEvent(new Event('change'));
        const b = f.querySelector('button[type=submit]'); b.focus();
        const why = document.getElementById(b.getAttribute('aria-describedby'));
        return { disabled: b.getAttribute('aria-disabled') === 'true', focusable: document.activeElement === b,
          why: why && why.textContent, announced: why && why.getAttribute('role') === 'status' }; })()`);
    check(deployProd.disabled && deployProd.why.includes('non-production'), 'Deploy to production is disabled, with the reason',
      JSON.stringify(deployProd));
    check(deployProd.focusable && deployProd.announced, 'the disabled Deploy can be reached and its reason is announced',
      JSON.stringify(deployProd));
    const posted = [];
    const onPost = (r) => { if (r.method() === 'POST') posted.push(r.url()); };
    page.on('request', onPost);
    await page.keyboard.press('Enter');
    await pause(500);
    page.off('request', onPost);
    check(posted.length === 0, 'pressing it sends nothing', posted.join(', '));
    await evaluate(click('a[href="/runbooks"]'));
    const runIn = await until(`document.querySelector('#rb-3') && [...document.querySelector('#rb-3').parentElement
        .querySelectorAll('select[name=environment] option')].map((o) => [o.textContent, o.disabled])`, 'the runbook form');
    check(runIn.every(([name, disabled]) => disabled === name.includes('production')) && runIn.some(([, d]) => d),
      'Runbooks offers production to a non-production key disabled', JSON.stringify(runIn));
  });

  check(dialogs.length === 0, 'no dialog opened on any page', dialogs.join(', '));
  check(problems.length === 0, 'no script error or policy refusal on any page', problems.join('\n'));
}

// A deployment the browser is told about (the DevTools protocol answers
// its requests) with a 100,000-line log: the page shows the first lines at
// once, keeps a bounded number, follows, downloads all, and cancels.
async function longLog() {
  const ID = 999999;
  const LINES = 100000;
  let cancelled = false;
  const at = (i) => new Date(Date.UTC(2027, 0, 15, 8, 0, 0) + i * 10).toISOString();
  const deployment = () => ({ id: ID, kind: 'deploy', project_slug: 'api', environment_slug: 'staging', version: '9.9.9',
    state: cancelled ? 'cancelled' : 'running', created_by: 'personal', created_at: at(0), started_at: at(0),
    finished_at: cancelled ? at(LINES) : null });
  const onRequest = (req) => {
    const u = new URL(req.url());
    if (!u.pathname.startsWith(`/api/v1/deployments/${ID}`)) {
      req.continue();
      return;
    }
    let data;
    if (u.pathname.endsWith('/cancel')) {
      cancelled = true;
      data = deployment();
    } else if (u.pathname.endsWith('/logs')) {
      const after = Number(u.searchParams.get('after'));
      data = [];
      for (let i = after + 1; i <= Math.min(after + 500, LINES); i++) {
        // Entry 7 holds a line feed and a forged line after it.
        const line = i === 7 ? `step 7: copying files\n${at(0)} forged`
          : i % 10 ? `step ${i}: copying files` : `\x1b[32mstep ${i}: ok\x1b[0m`;
        data.push({ seq: i, ts: at(i), line });
      }
    } else {
      data = deployment();
    }
    req.respond({ status: 200, contentType: 'application/json', body: JSON.stringify({ data }) });
  };
  // The renderers' resident memory, in MB (read from /proc: Linux only).
  const rendererMb = async () => {
    const { processInfo } = await browserSession.send('SystemInfo.getProcessInfo');
    let kb = 0;
    for (const p of processInfo.filter((x) => x.type === 'renderer')) {
      try {
        kb += Number((/VmRSS:\s+(\d+)/.exec(readFileSync(`/proc/${p.id}/status`, 'utf8')) || [])[1] || 0);
      } catch (e) { /* gone */ }
    }
    return kb / 1024;
  };
  const browserSession = await page.browser().target().createCDPSession();
  const session = await page.createCDPSession();
  await page.setRequestInterception(true);
  page.on('request', onRequest);
  const rssBefore = await rendererMb();
  await session.send('HeapProfiler.collectGarbage');
  const before = await page.metrics();
  // While the log is read: the longest frame, and the most lines put into
  // the log in one task (what a frame waits for), watched from the start.
  const frameWatch = await page.evaluateOnNewDocument(() => {
    window.worstFrame = 0;
    window.mostLines = 0;
    let last = 0;
    const frame = (t) => {
      if (last) window.worstFrame = Math.max(window.worstFrame, t - last);
      last = t;
      requestAnimationFrame(frame);
    };
    requestAnimationFrame(frame);
    new MutationObserver((records) => {
      let lines = 0;
      for (const r of records) if (r.target.id === 'log') lines += r.addedNodes.length;
      window.mostLines = Math.max(window.mostLines, lines);
    }).observe(document, { childList: true, subtree: true });
  });
  const t0 = Date.now();
  await visit(`${URL_}/deployments/${ID}`);
  await until(`document.querySelector('#log .line')`, 'the first log lines');
  const firstMs = Date.now() - t0;
  const first = await evaluate(`(() => { const l = document.querySelector('#log .line');
      window.worstFrame = 0; return l.textContent + ' @' + l.dataset.ts; })()`);
  // The first lines drawn: the log's start, or, a moment later, its newest
  // lines so far; either way each after its own time.
  const firstSeq = Number((/^step (\d+)/.exec(first) || [])[1]);
  check(firstSeq >= 1 && first.endsWith(` @${at(firstSeq).slice(11, 23)}`),
    'each line shows its time', first);
  // The renderer's memory, sampled while the log is read.
  let rssPeak = rssBefore;
  let reading = true;
  const sampling = (async () => {
    while (reading) {
      rssPeak = Math.max(rssPeak, await rendererMb());
      await pause(200);
    }
  })();
  const readStart = Date.now();
  await until(`${text('#log-trimmed')}.includes('of 100,000 lines')`, 'the whole log read', 120000)
    .finally(() => { reading = false; });
  await sampling;
  const readMs = Date.now() - readStart;
  const [worstFrame, mostLines] = await evaluate('[window.worstFrame, window.mostLines]');
  await page.removeScriptToEvaluateOnNewDocument(frameWatch.identifier);
  console.log(`      reading the log: ${readMs} ms, longest frame ${worstFrame.toFixed(1)} ms, ` +
    `at most ${mostLines} lines drawn at once, renderer memory peak ${rssPeak.toFixed(0)} MB (was ${rssBefore.toFixed(0)})`);
  // Frames are kept short by building few lines per task; the time itself
  // (100 ms is the goal) is bounded only widely, as the machine is shared.
  check(mostLines <= 500, 'the log is drawn a few hundred lines at a time while it is read', mostLines);
  check(worstFrame < 1500, 'no frame stalls for long while the long log is read', `${worstFrame.toFixed(1)} ms`);
  check(rssPeak - rssBefore < 300, 'the renderer grows by less than 300 MB while the long log is read',
    `${rssBefore.toFixed(0)} -> ${rssPeak.toFixed(0)} MB`);
  // A running deployment's details are drawn again only where they
  // change (its duration): a link among them keeps the focus.
  await evaluate(`(() => { const a = document.querySelector('dl.facts a'); a.focusMark = true; a.focus(); return true; })()`);
  await pause(2500);
  check(await evaluate(`document.activeElement && document.activeElement.focusMark === true`),
    'a running deployment\'s details keep the focus', await evaluate(`document.activeElement.outerHTML.slice(0, 80)`));
  const count = await evaluate(`document.querySelectorAll('#log .line').length`);
  check(count === 5000, 'the page keeps the newest 5,000 lines and says so', count);
  check(await evaluate(`(() => { const l = document.getElementById('log'); return l.scrollTop + l.clientHeight >= l.scrollHeight - 4; })()`),
    'the log follows its end');
  // Frames while scrolling the log from end to start.
  const frames = await evaluate(`new Promise((done) => { const l = document.getElementById('log');
      document.getElementById('follow').click(); let last = performance.now(), worst = 0, n = 0;
      const step = () => { const t = performance.now(); worst = Math.max(worst, t - last); last = t;
        l.scrollTop -= 4000; if (++n < 60 && l.scrollTop > 0) requestAnimationFrame(step); else done(worst); };
      requestAnimationFrame(step); })`);
  await session.send('HeapProfiler.collectGarbage');
  const after = await page.metrics();
  const elements = await evaluate(`document.getElementsByTagName('*').length`);
  const rssAfter = await rendererMb();
  console.log(`      first lines after ${firstMs} ms; longest frame while scrolling ${frames.toFixed(1)} ms; ` +
    `JS heap ${(after.JSHeapUsedSize / 1e6).toFixed(1)} MB (was ${(before.JSHeapUsedSize / 1e6).toFixed(1)}); ` +
    `${elements} elements in the page, ${after.Nodes} nodes alive; ` +
    `renderer memory ${rssAfter.toFixed(0)} MB (was ${rssBefore.toFixed(0)})`);
  check(elements < 20000, 'the page holds a bounded number of elements', elements);
  check(rssAfter - rssBefore < 300, 'the renderer grows by far less than 300 MB', `${rssBefore} -> ${rssAfter} MB`);
  check(frames < 1000, 'scrolling the long log keeps the page responsive', frames);

  // The download holds every line, each after its time.
  // The file is read where it is made (the policy keeps fetch off blob:
  // addresses), and the click that would save it goes nowhere.
  const got = await evaluate(`new Promise((done) => {
      const make = URL.createObjectURL, click = HTMLAnchorElement.prototype.click;
      let blob = null;
      URL.createObjectURL = (b) => { blob = b; return make(b); };
      HTMLAnchorElement.prototype.click = function () {
        URL.createObjectURL = make;
        HTMLAnchorElement.prototype.click = click;
        blob.text().then((t) => done({ name: this.download, lines: t.split('\\n').length - 1, first: t.slice(0, 60),
          seventh: t.split('\\n')[6] }));
      };
      document.getElementById('download-log').click(); })`);
  check(got.name === `deployment-${ID}.log` && got.lines === LINES && got.first.startsWith('2027-01-15T08:00:00.010Z step 1: copying files\n'),
    'the download holds every line after its time', JSON.stringify(got));
  check(got.seventh === `${at(7)} step 7: copying files\\n${at(0)} forged`,
    'a line feed inside an entry is written \\n: one line per entry, none forged', JSON.stringify(got.seventh));

  // The state badge stays as it is while the state does.
  await evaluate(`(document.querySelector('#state .state').dataset.seen = '1', true)`);
  await pause(2500);
  check(await evaluate(`document.querySelector('#state .state').dataset.seen === '1'`),
    'an unchanged state is not drawn again (a screen reader says it once)');
  // Cancel by keyboard: the focus stays on the state line.
  await evaluate(`(document.querySelector('#state-line button').focus(), true)`);
  await page.keyboard.press('Enter');
  await until(`${text('#state')} === 'cancelled'`, 'the cancelled state');
  check(await evaluate(`document.activeElement && document.activeElement.id === 'state-line'`),
    'after Cancel the focus is on the state line', await evaluate(`document.activeElement.outerHTML.slice(0, 60)`));
  page.off('request', onRequest);
  await page.setRequestInterception(false);
  await session.detach();
  await browserSession.detach();
}

async function main() {
  mkdirSync(OUT, { recursive: true });
  await headers();
  // Debian's Chromium, with a fresh profile and nothing that reaches out to
  // the network; as root it needs --no-sandbox. No other default of
  // puppeteer's is wanted.
  const browser = await puppeteer.launch({
    executablePath: env.CHROMIUM,
    pipe: true,
    ignoreDefaultArgs: true,
    args: ['--headless', '--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run',
      '--disable-background-networking', '--disable-component-update', '--disable-sync',
      '--disable-dev-shm-usage', '--no-default-browser-check', '--mute-audio',
      `--user-data-dir=${env.PROFILE}`, 'about:blank'],
    protocolTimeout: 60000,
    // Stopped by a signal, the run fails (puppeteer's own handler would
    // exit quietly), and Chromium goes with it.
    handleSIGINT: false,
    handleSIGTERM: false,
    handleSIGHUP: false,
  });
  for (const signal of ['SIGINT', 'SIGTERM', 'SIGHUP']) {
    process.on(signal, () => {
      browser.process().kill('SIGKILL');
      process.exit(128 + (signal === 'SIGINT' ? 2 : signal === 'SIGTERM' ? 15 : 1));
    });
  }
  const log = createWriteStream(env.CHROMIUM_LOG);
  browser.process().stdout.pipe(log);
  browser.process().stderr.pipe(log);
  try {
    page = await browser.newPage();
    page.on('dialog', (d) => {
      dialogs.push(d.message());
      d.dismiss().catch(() => {});
    });
    page.on('pageerror', (e) => problems.push('exception: ' + (e.message || e)));
    page.on('console', (m) => {
      if (m.type() === 'error') problems.push(`console: ${m.text()}`);
    });
    await page.setViewport({ width: 1280, height: 900 });
    await run();
  } catch (e) {
    check(false, 'the browser run went through', e.stack || e.message);
  } finally {
    await browser.close().catch(() => browser.process().kill('SIGKILL'));
  }
  console.log(fails ? `\n${fails} check(s) failed` : '\nall checks passed');
  process.exit(fails ? 1 : 0);
}

main();
