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

// Waits until the expression is truthy; returns its value.
async function until(expression, what, timeoutMs = 20000) {
  const end = Date.now() + timeoutMs;
  let last;
  for (;;) {
    try {
      last = await evaluate(expression);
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

async function shot(name) {
  const file = join(OUT, name + '.png');
  await page.screenshot({ path: file, fullPage: true });
  console.log(`      screenshot: ${file}`);
}

const pause = (ms) => new Promise((r) => setTimeout(r, ms));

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

  // The history: a filter picked goes into the address; the cursors page.
  await evaluate(`(() => { const s = document.getElementById('filter-project');
      s.value = [...s.options].find((o) => o.textContent === 'web').value; s.dispatchEvent(new Event('change')); return true; })()`);
  const webOnly = await until(`location.search === '?project_id=2' && document.querySelector('tr[data-id]') &&
      [...document.querySelectorAll('tr[data-id]')].map((r) => r.cells[1].textContent)`, 'the history of one project');
  check(webOnly.length === 2 && webOnly.every((p) => p === 'web'), 'filtering by project lists only its deployments', webOnly);
  await evaluate(click('tr[data-id] td:nth-child(3) a'));
  await until(`/environment_id=\\d+/.test(location.search) && document.querySelectorAll('tr[data-id]').length === 1`,
    'one environment\'s history, from a row\'s link');
  await goto(URL_ + '/deployments?before=5');
  const older = await until(`document.querySelector('tr[data-id]') && document.querySelector('a[data-page="newer"]') &&
      [...document.querySelectorAll('tr[data-id]')].map((r) => Number(r.dataset.id))`, 'an older page');
  check(older.join(',') === '4,3,2,1', 'an older page starts below its cursor', older);
  await evaluate(click('a[data-page="newer"]'));
  const newer = await until(`location.search === '?after=4' && document.querySelector('tr[data-id]') &&
      [...document.querySelectorAll('tr[data-id]')].map((r) => Number(r.dataset.id))`, 'the newer page');
  check(newer[newer.length - 1] === 5 && newer[0] > 5, 'the newer page goes on from there', newer);
  await goto(URL_ + '/deployments/1');
  await until(`document.querySelector('dl.facts a[href^="/projects#r-"]')`, 'the links of a deployment');
  await evaluate(click('dl.facts a[href^="/projects#r-"]'));
  const shownRelease = await until(`location.pathname === '/projects' && document.activeElement &&
      document.activeElement.id`, 'the release on the Projects page');
  check(shownRelease === 'r-1', 'a deployment links to its release on the Projects page', shownRelease);
  await evaluate(click('.top a[href="/deployments"]'));
  await until(`location.search === '' && document.querySelector('tr[data-id="${id}"]')`, 'the newest deployments again');

  // One deployment's page: its state and its whole log.
  await evaluate(click(`a[href="/deployments/${id}"]`));
  await until(`${text('#state')} === 'succeeded'`, `#${id} succeeded on its page`, 30000);
  const log = await until(`(() => { const l = [...document.querySelectorAll('#log .line')].map((d) => d.textContent);
      return l.some((x) => x.startsWith('deployment #${id} succeeded')) && l; })()`, 'the log to its last line');
  check(log[0].startsWith(`#${id} `) && log.some((l) => l.includes('health check')), 'the log is on the page', log.join('\n'));
  check(log.length === new Set(log).size, 'no log line is shown twice', log.join('\n'));
  await shot('4-deployment');

  // Projects: the release with a subject made of markup shows it as text.
  await evaluate(click('a[href="/projects"]'));
  const subject = await until(`(() => { const c = [...document.querySelectorAll('td.subject')]
      .find((td) => td.textContent.startsWith('<img')); return c && c.textContent; })()`, 'the markup subject');
  check(subject === SUBJECT_SHOWN, 'a commit subject made of markup shows as text, its bidi control escaped', subject);
  await pause(500);
  check(await evaluate(`document.querySelectorAll('img').length === 0`), 'no image element came from it');
  check(dialogs.length === 0, 'no dialog opened', dialogs.join(', '));
  await shot('5-projects');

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

  // Deploy a release from the Projects page, then roll the environment
  // back from its row: each opens the new deployment's page, and quillmast
  // sees the result.
  await evaluate(click('a[href="/projects"]'));
  await until(`document.querySelector('form[data-deploy="api"]')`, 'the deploy form');
  await evaluate(`(() => { const f = document.querySelector('form[data-deploy="api"]');
      const pick = (sel, text) => { const s = f.querySelector(sel); s.value = [...s.options].find((o) => o.textContent.startsWith(text)).value; };
      pick('select[name=release]', '1.1.1'); pick('select[name=environment]', 'Staging');
      f.querySelector('button[type=submit]').click(); return true; })()`);
  const deployId = await until(`/^\\/deployments\\/\\d+$/.test(location.pathname) && ${text('#state')} === 'succeeded' &&
      location.pathname.split('/').pop()`, 'the page deployment, succeeded on its own page', 30000);
  let live = await quillmast(env.ADMIN_KEY, ['whats-deployed']);
  // api/staging is the demo's first environment.
  const stagingLine = (out) => out.split('\n').find((l) => /project #1\s+env #1\s/.test(l)) || '';
  check(live.rc === 0 && /\b1\.1\.1\b/.test(stagingLine(live.stdout)),
    `quillmast whats-deployed shows the deploy from the page (#${deployId})`, live.stdout + live.stderr);
  await evaluate(click('a[href="/projects"]'));
  await until(click('button[data-rollback="api/staging"]'), 'the roll back button');
  await until(click('button[data-confirm-rollback="api/staging"]'), 'the confirm button');
  const kind = await until(`/^\\/deployments\\/\\d+$/.test(location.pathname) && ${text('#state')} === 'succeeded' &&
      [...document.querySelectorAll('dl.facts dd')][0].textContent`, 'the rollback, succeeded on its own page', 30000);
  check(kind === 'rollback', 'the rollback runs as one', kind);
  live = await quillmast(env.ADMIN_KEY, ['whats-deployed']);
  check(live.rc === 0 && stagingLine(live.stdout) && !/\b1\.1\.1\b/.test(stagingLine(live.stdout)),
    'quillmast whats-deployed shows staging rolled back', live.stdout + live.stderr);

  // A phone's width: nothing wider than the screen.
  await page.setViewport({ width: 390, height: 844, isMobile: true });
  for (const [path, ready, name] of [['/deployments', 'tr[data-id]', '8-phone-deployments'],
    ['/settings/api-keys', 'tr[data-key]', '9-phone-settings'], ['/projects', 'td.subject', '10-phone-projects']]) {
    await goto(URL_ + path);
    await until(`document.querySelector('${ready}')`, `${path} at phone width`);
    const width = await evaluate('document.documentElement.scrollWidth');
    check(width <= 390, `${path} fits a 390-pixel screen`, `page width ${width}`);
    await shot(name);
  }

  await page.setViewport({ width: 1280, height: 900 });
  await longLog();

  // A mistyped address shows the pages' own "Not found" (its 404 is meant).
  await goto(URL_ + '/deployments/abc');
  const missing = await until(`${text('h1')}`, 'the heading of a mistyped address');
  check(missing === 'Not found' && await evaluate(`!!document.querySelector('main a[href="/deployments"]')`),
    'a mistyped address shows "Not found" with a way on', missing);
  problems = problems.filter((p) => !p.includes('404'));
  await goto(URL_ + '/deployments');
  await until(`document.querySelector('tr[data-id]')`, 'the deployments again');

  // A tab opened from this one gets a copy of its storage, key and all
  // (window.open does that), but not its name: it signs in for itself.
  await evaluate(`(window.name = '', location.reload(), true)`);
  await until(`location.pathname === '/sign-in'`, 'the sign-in page in a tab opened from a signed-in one');
  check(await evaluate(`sessionStorage.getItem('quillmast.apiKey') === null`), 'the copied key is forgotten');

  // A key kept out of production finds Deploy and Roll back disabled there,
  // with the reason beside them.
  await goto(URL_ + '/sign-in?next=/projects');
  await until(`document.activeElement && document.activeElement.id === 'api-key'`, 'the sign-in page');
  await page.keyboard.sendCharacter(env.CI_KEY);
  await page.keyboard.press('Enter');
  await until(`location.pathname === '/projects'`, 'the Projects page, signed in with the ci key');
  const prodRow = await until(`(() => { const b = document.querySelector('button[data-rollback="api/production"]');
      return b && { disabled: b.disabled, why: b.parentElement.textContent }; })()`, 'the production row');
  check(prodRow.disabled && prodRow.why.includes('may not deploy to production'),
    'Roll back is disabled for production, with the reason', JSON.stringify(prodRow));
  const stagingRollback = await evaluate(`document.querySelector('button[data-rollback="api/staging"]').disabled`);
  check(stagingRollback === false, 'and enabled for staging');
  const deployProd = await evaluate(`(() => { const f = document.querySelector('form[data-deploy="api"]');
      const s = f.querySelector('select[name=environment]');
      s.value = [...s.options].find((o) => o.textContent.includes('production')).value; s.dispatchEvent(new Event('change'));
      return { disabled: f.querySelector('button[type=submit]').disabled, why: f.querySelector('.hint').textContent }; })()`);
  check(deployProd.disabled && deployProd.why.includes('non-production'), 'Deploy to production is disabled, with the reason',
    JSON.stringify(deployProd));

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
        data.push({ seq: i, ts: at(i), line: i % 10 ? `step ${i}: copying files` : `\x1b[32mstep ${i}: ok\x1b[0m` });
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
  const t0 = Date.now();
  await goto(`${URL_}/deployments/${ID}`);
  await until(`document.querySelector('#log .line')`, 'the first log lines');
  const firstMs = Date.now() - t0;
  const first = await evaluate(`(() => { const l = document.querySelector('#log .line');
      return l.textContent + ' @' + l.dataset.ts; })()`);
  check(first === 'step 1: copying files @08:00:00.010', 'each line shows its time', first);
  await until(`${text('#log-trimmed')}.includes('of 100,000 lines')`, 'the whole log read', 120000);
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
        blob.text().then((t) => done({ name: this.download, lines: t.split('\\n').length - 1, first: t.slice(0, 60) }));
      };
      document.getElementById('download-log').click(); })`);
  check(got.name === `deployment-${ID}.log` && got.lines === LINES && got.first.startsWith('2027-01-15T08:00:00.010Z step 1: copying files\n'),
    'the download holds every line after its time', JSON.stringify(got));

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
  });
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
