// The sandbox's web pages in headless Chromium, beside the real quillmast:
// sign in, mint a ci key, use it from quillmast, watch the deployment on its
// page, run a runbook from its form, revoke the key. Screenshots of every
// page go to OUT_DIR. Run by web_pages.sh, which starts the sandbox.
import { execFile } from 'node:child_process';
import { mkdirSync, openSync, readFileSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { Browser } from './cdp.mjs';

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

async function shot(page, name) {
  const file = join(OUT, name + '.png');
  writeFileSync(file, await page.screenshot());
  console.log(`      screenshot: ${file}`);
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

async function run(page) {
  const SUBJECT = '<img src=x onerror=alert(1)> gnp\u202e.exe';
  const SUBJECT_SHOWN = '<img src=x onerror=alert(1)> gnp\\u202e.exe';

  // The dialog watch works: a dialog opened on purpose is seen.
  await page.goto(URL_ + '/sign-in');
  await page.eval(`setTimeout(() => alert('probe'), 0), true`);
  await page.waitFor('true', 'a moment');
  await new Promise((r) => setTimeout(r, 300));
  check(page.dialogs.length === 1 && page.dialogs[0] === 'probe', 'the dialog watch sees a dialog', page.dialogs.join(', '));
  page.dialogs.length = 0;

  // Sign-in, by keyboard: the page sends a signed-out visitor there first.
  await page.goto(URL_ + '/settings/api-keys');
  await page.waitFor(`location.pathname === '/sign-in' && document.activeElement && document.activeElement.id === 'api-key'`,
    'the sign-in page with the key field focused');
  await shot(page, '1-sign-in');
  await page.type('not-a-real-key-123');
  await page.press('Enter', 'Enter', 13);
  const refused = await page.waitFor(`${text('#sign-in .alert')}`, 'the refusal of a wrong key');
  check(refused.includes('invalid API key'), 'a wrong key is refused with the server\'s reason', refused);
  // The browser reports that 401 as a failed load; it was meant.
  check(page.problems.length === 1 && page.problems[0].includes('401'), 'the only load error is that 401', page.problems.join('\n'));
  page.problems.length = 0;
  await page.eval(`(() => { const i = document.getElementById('api-key'); i.value = ''; i.focus(); return true; })()`);
  await page.type(env.ADMIN_KEY);
  await page.press('Enter', 'Enter', 13);
  await page.waitFor(`location.pathname === '/settings/api-keys' && document.querySelector('tr[data-key="personal"]')`,
    'the key list after signing in');
  check(await page.eval(`sessionStorage.getItem('quillmast.apiKey') === ${JSON.stringify(env.ADMIN_KEY)} && document.cookie === ''`),
    'the key is kept in session storage, and no cookie exists');

  // The skip link moves the focus to the content; the page is not drawn again.
  await page.eval(`(document.querySelector('h1').dataset.drawn = 'once', document.querySelector('a.skip').focus(), true)`);
  await page.press('Enter', 'Enter', 13);
  await page.waitFor(`document.activeElement && document.activeElement.id === 'main'`, 'the focus on the content');
  await new Promise((r) => setTimeout(r, 500));
  check(await page.eval(`location.pathname === '/settings/api-keys' && document.querySelector('h1').dataset.drawn === 'once'`),
    'the skip link neither changes the address nor draws the page again');
  // The focus ring stands out from the page: 3:1 at least (WCAG 1.4.11).
  const ring = await page.eval(`(() => { const b = document.querySelector('a.skip'); b.focus();
      const c = getComputedStyle(b).outlineColor.match(/\\d+/g).map(Number);
      const lin = (v) => { v /= 255; return v <= 0.03928 ? v / 12.92 : ((v + 0.055) / 1.055) ** 2.4; };
      const L = 0.2126 * lin(c[0]) + 0.7152 * lin(c[1]) + 0.0722 * lin(c[2]);
      return 1.05 / (L + 0.05); })()`);
  check(ring >= 3, 'the focus ring has at least 3:1 contrast against white', ring);

  // A refused mint says why; the error goes once the form changes.
  await page.eval(`document.getElementById('key-name').focus()`);
  await page.type('personal');
  await page.press('Enter', 'Enter', 13);
  const taken = await page.waitFor(`${text('#mint + .alert')}`, 'the refusal of a name in use');
  check(taken.includes('exists'), 'a name in use is refused with the server\'s reason', taken);
  await page.eval(`(() => { const i = document.getElementById('key-name'); i.value = ''; i.focus(); return true; })()`);
  await page.type('b');
  check(await page.eval(`${text('#mint + .alert')} === ''`), 'the old error goes as the name is edited');
  await page.eval(`(() => { const i = document.getElementById('key-name'); i.value = ''; return true; })()`);
  page.problems = page.problems.filter((p) => !p.includes('409'));

  // Mint a ci key: name typed, the form sent with Enter.
  await page.eval(`document.getElementById('key-name').focus()`);
  await page.type('browser-ci');
  await page.press('Enter', 'Enter', 13);
  const key = await page.waitFor(`(document.getElementById('minted-key') || {}).value`, 'the minted key');
  check(/^qmk_ci_[0-9a-f]{48}$/.test(key), 'the minted key is shown once', key);
  const row = await page.waitFor(`(() => { const r = document.querySelector('tr[data-key="browser-ci"]');
      return r && [...r.cells].slice(0, 4).map((c) => c.textContent).join('|'); })()`, 'the new key in the list');
  check(row === 'browser-ci|ci|deployer|non-production', 'the list shows its name, kind, role and scope', row);
  await page.send('Browser.grantPermissions', { permissions: ['clipboardReadWrite', 'clipboardSanitizedWrite'], origin: URL_ })
    .catch(() => {});
  await page.eval(click('#copy-key'));
  const copied = await page.waitFor(`${text('#minted [role=status]')}`, 'the copy button\'s answer');
  check(/Copied|Selected/.test(copied), 'the copy button copies or selects the key', copied);
  await shot(page, '2-settings-api-keys');

  // quillmast with the minted key: cut a release (its subject is markup) and deploy it.
  const release = await quillmast(key, ['release', 'api']);
  check(release.rc === 0, 'quillmast cuts a release with the minted key', release.stderr);
  const deploy = await quillmast(key, ['deploy', 'api', 'staging']);
  const id = (/deployment #(\d+) queued/.exec(deploy.stdout) || [])[1];
  check(deploy.rc === 0 && id, 'quillmast deploys it to staging', deploy.stdout + deploy.stderr);

  // The deployments list updates by itself.
  await page.eval(click('a[href="/deployments"]'));
  await page.waitFor(`document.querySelector('tr[data-id="${id}"]')`, `deployment #${id} in the list`);
  const listed = await page.waitFor(`(() => { const r = document.querySelector('tr[data-id="${id}"]');
      return r && r.cells[5].textContent === 'succeeded' && [...r.cells].map((c) => c.textContent).join('|'); })()`,
    `deployment #${id} reaching succeeded in the list without a reload`, 30000);
  check(listed.includes('api|staging|deploy|'), 'the list row names project, environment and kind', listed);
  const order = await page.eval(`[...document.querySelectorAll('tr[data-id]')].map((r) => [Number(r.dataset.id), r.cells[7].textContent])`);
  const backwards = order.filter((r, i) => i > 0 && (order[i - 1][0] < r[0] || order[i - 1][1] < r[1]));
  check(order.length > 5 && !backwards.length, 'newer deployments have higher ids and later dates', JSON.stringify(order));
  await shot(page, '3-deployments');

  // The history: a filter picked goes into the address; the cursors page.
  await page.eval(`(() => { const s = document.getElementById('filter-project');
      s.value = [...s.options].find((o) => o.textContent === 'web').value; s.dispatchEvent(new Event('change')); return true; })()`);
  const webOnly = await page.waitFor(`location.search === '?project_id=2' && document.querySelector('tr[data-id]') &&
      [...document.querySelectorAll('tr[data-id]')].map((r) => r.cells[1].textContent)`, 'the history of one project');
  check(webOnly.length === 2 && webOnly.every((p) => p === 'web'), 'filtering by project lists only its deployments', webOnly);
  await page.eval(click('tr[data-id] td:nth-child(3) a'));
  await page.waitFor(`/environment_id=\\d+/.test(location.search) && document.querySelectorAll('tr[data-id]').length === 1`,
    'one environment\'s history, from a row\'s link');
  await page.goto(URL_ + '/deployments?before=5');
  const older = await page.waitFor(`document.querySelector('tr[data-id]') && document.querySelector('a[data-page="newer"]') &&
      [...document.querySelectorAll('tr[data-id]')].map((r) => Number(r.dataset.id))`, 'an older page');
  check(older.join(',') === '4,3,2,1', 'an older page starts below its cursor', older);
  await page.eval(click('a[data-page="newer"]'));
  const newer = await page.waitFor(`location.search === '?after=4' && document.querySelector('tr[data-id]') &&
      [...document.querySelectorAll('tr[data-id]')].map((r) => Number(r.dataset.id))`, 'the newer page');
  check(newer[newer.length - 1] === 5 && newer[0] > 5, 'the newer page goes on from there', newer);
  await page.goto(URL_ + '/deployments/1');
  await page.waitFor(`document.querySelector('dl.facts a[href^="/projects#r-"]')`, 'the links of a deployment');
  await page.eval(click('dl.facts a[href^="/projects#r-"]'));
  const shownRelease = await page.waitFor(`location.pathname === '/projects' && document.activeElement &&
      document.activeElement.id`, 'the release on the Projects page');
  check(shownRelease === 'r-1', 'a deployment links to its release on the Projects page', shownRelease);
  await page.eval(click('.top a[href="/deployments"]'));
  await page.waitFor(`location.search === '' && document.querySelector('tr[data-id="${id}"]')`, 'the newest deployments again');

  // One deployment's page: its state and its whole log.
  await page.eval(click(`a[href="/deployments/${id}"]`));
  await page.waitFor(`${text('#state')} === 'succeeded'`, `#${id} succeeded on its page`, 30000);
  const log = await page.waitFor(`(() => { const l = [...document.querySelectorAll('#log .line')].map((d) => d.textContent);
      return l.some((x) => x.startsWith('deployment #${id} succeeded')) && l; })()`, 'the log to its last line');
  check(log[0].startsWith(`#${id} `) && log.some((l) => l.includes('health check')), 'the log is on the page', log.join('\n'));
  check(log.length === new Set(log).size, 'no log line is shown twice', log.join('\n'));
  await shot(page, '4-deployment');

  // Projects: the release with a subject made of markup shows it as text.
  await page.eval(click('a[href="/projects"]'));
  const subject = await page.waitFor(`(() => { const c = [...document.querySelectorAll('td.subject')]
      .find((td) => td.textContent.startsWith('<img')); return c && c.textContent; })()`, 'the markup subject');
  check(subject === SUBJECT_SHOWN, 'a commit subject made of markup shows as text, its bidi control escaped', subject);
  await new Promise((r) => setTimeout(r, 500));
  check(await page.eval(`document.querySelectorAll('img').length === 0`), 'no image element came from it');
  check(page.dialogs.length === 0, 'no dialog opened', page.dialogs.join(', '));
  await shot(page, '5-projects');

  // Runbooks: run one from its form; its parameter carries colours and
  // other controls, which the log page must show as quillmast shows them
  // (a form field drops line breaks, so none is among them).
  const PARAM = '\x1b[1;31mweb\x1b[0m \x07 \x1b]0;title\x07 \x7f \u009b tab\there done';
  await page.eval(click('a[href="/runbooks"]'));
  await page.waitFor(`document.querySelector('#rb-3')`, 'the runbook list');
  await shot(page, '6-runbooks');
  await page.eval(`(() => { const f = document.querySelector('#rb-3').parentElement.querySelector('form');
      f.querySelector('input[data-param="service"]').value = ${JSON.stringify(PARAM)};
      f.querySelector('button[type=submit]').click(); return true; })()`);
  await page.waitFor(`/^\\/deployments\\/\\d+$/.test(location.pathname) && ${text('#state')} === 'succeeded'`,
    'the runbook run\'s page, succeeded', 30000);
  const paramLine = await page.waitFor(`(() => { const d = [...document.querySelectorAll('#log .line')]
      .find((x) => x.textContent.startsWith('parameters:')); if (!d) return null;
      const red = d.querySelector('span.fg-1.sgr-b'); return { text: d.textContent, red: red && red.textContent }; })()`,
    'the parameters line');
  check(paramLine.red === 'web', 'SGR colours are rendered, not shown', JSON.stringify(paramLine));
  check(paramLine.text === 'parameters: service=web \\a \\x1b]0;title\\a \\x7f \\u009b tab\there done',
    'other controls are shown escaped', JSON.stringify(paramLine));
  const runbookFact = await page.eval(`(() => { const dt = [...document.querySelectorAll('dl.facts dt')]
      .find((d) => d.textContent === 'Runbook'); return dt && dt.nextElementSibling.textContent; })()`);
  check(runbookFact === 'restart', 'the run names its runbook once', runbookFact);
  const runId = await page.eval(`location.pathname.split('/').pop()`);
  const pageLog = await page.eval(`[...document.querySelectorAll('#log .line')].map((d) => d.textContent + '\\n').join('')`);
  const cli = await quillmast(env.ADMIN_KEY, ['logs', runId]);
  const cliText = cli.stdout.replace(/\x1b\[[0-9;:]*m/g, '');
  check(cli.rc === 0 && pageLog === cliText, 'the log page shows the text quillmast logs prints, colours aside',
    `page:\n${JSON.stringify(pageLog)}\nquillmast logs (exit ${cli.rc}):\n${JSON.stringify(cliText)}`);
  await shot(page, '7-runbook-run');

  // Revoke the key on the page (confirmed on the page); quillmast is refused.
  await page.eval(click('a[href="/settings/api-keys"]'));
  await page.waitFor(click('button[data-revoke="browser-ci"]'), 'the revoke button');
  await page.waitFor(click('button[data-confirm="browser-ci"]'), 'the confirm button');
  await page.waitFor(`!document.querySelector('tr[data-key="browser-ci"]')`, 'the key gone from the list');
  check(await page.eval(`document.activeElement !== document.body && !!document.activeElement.closest('main')`),
    'after a revoke the focus stays in the key list', await page.eval(`document.activeElement.outerHTML.slice(0, 80)`));
  const after = await quillmast(key, ['whoami']);
  check(after.rc === 2 && /401|invalid API key/.test(after.stderr), 'quillmast with the revoked key is refused with 401',
    `exit ${after.rc}: ${after.stderr}`);

  // Deploy a release from the Projects page, then roll the environment
  // back from its row: each opens the new deployment's page, and quillmast
  // sees the result.
  await page.eval(click('a[href="/projects"]'));
  await page.waitFor(`document.querySelector('form[data-deploy="api"]')`, 'the deploy form');
  await page.eval(`(() => { const f = document.querySelector('form[data-deploy="api"]');
      const pick = (sel, text) => { const s = f.querySelector(sel); s.value = [...s.options].find((o) => o.textContent.startsWith(text)).value; };
      pick('select[name=release]', '1.1.1'); pick('select[name=environment]', 'Staging');
      f.querySelector('button[type=submit]').click(); return true; })()`);
  const deployId = await page.waitFor(`/^\\/deployments\\/\\d+$/.test(location.pathname) && ${text('#state')} === 'succeeded' &&
      location.pathname.split('/').pop()`, 'the page deployment, succeeded on its own page', 30000);
  let live = await quillmast(env.ADMIN_KEY, ['whats-deployed']);
  // api/staging is the demo's first environment.
  const stagingLine = (out) => out.split('\n').find((l) => /project #1\s+env #1\s/.test(l)) || '';
  check(live.rc === 0 && /\b1\.1\.1\b/.test(stagingLine(live.stdout)),
    `quillmast whats-deployed shows the deploy from the page (#${deployId})`, live.stdout + live.stderr);
  await page.eval(click('a[href="/projects"]'));
  await page.waitFor(click('button[data-rollback="api/staging"]'), 'the roll back button');
  await page.waitFor(click('button[data-confirm-rollback="api/staging"]'), 'the confirm button');
  const kind = await page.waitFor(`/^\\/deployments\\/\\d+$/.test(location.pathname) && ${text('#state')} === 'succeeded' &&
      [...document.querySelectorAll('dl.facts dd')][0].textContent`, 'the rollback, succeeded on its own page', 30000);
  check(kind === 'rollback', 'the rollback runs as one', kind);
  live = await quillmast(env.ADMIN_KEY, ['whats-deployed']);
  check(live.rc === 0 && stagingLine(live.stdout) && !/\b1\.1\.1\b/.test(stagingLine(live.stdout)),
    'quillmast whats-deployed shows staging rolled back', live.stdout + live.stderr);

  // A phone's width: nothing wider than the screen.
  await page.viewport(390, 844, true);
  for (const [path, ready, name] of [['/deployments', 'tr[data-id]', '8-phone-deployments'],
    ['/settings/api-keys', 'tr[data-key]', '9-phone-settings'], ['/projects', 'td.subject', '10-phone-projects']]) {
    await page.goto(URL_ + path);
    await page.waitFor(`document.querySelector('${ready}')`, `${path} at phone width`);
    const width = await page.eval('document.documentElement.scrollWidth');
    check(width <= 390, `${path} fits a 390-pixel screen`, `page width ${width}`);
    await shot(page, name);
  }

  await page.viewport(1280, 900, false);
  await longLog(page);

  // A mistyped address shows the pages' own "Not found" (its 404 is meant).
  await page.goto(URL_ + '/deployments/abc');
  const missing = await page.waitFor(`${text('h1')}`, 'the heading of a mistyped address');
  check(missing === 'Not found' && await page.eval(`!!document.querySelector('main a[href="/deployments"]')`),
    'a mistyped address shows "Not found" with a way on', missing);
  page.problems = page.problems.filter((p) => !p.includes('404'));
  await page.goto(URL_ + '/deployments');
  await page.waitFor(`document.querySelector('tr[data-id]')`, 'the deployments again');

  // A tab opened from this one gets a copy of its storage, key and all
  // (window.open does that), but not its name: it signs in for itself.
  await page.eval(`(window.name = '', location.reload(), true)`);
  await page.waitFor(`location.pathname === '/sign-in'`, 'the sign-in page in a tab opened from a signed-in one');
  check(await page.eval(`sessionStorage.getItem('quillmast.apiKey') === null`), 'the copied key is forgotten');

  // A key kept out of production finds Deploy and Roll back disabled there,
  // with the reason beside them.
  await page.goto(URL_ + '/sign-in?next=/projects');
  await page.waitFor(`document.activeElement && document.activeElement.id === 'api-key'`, 'the sign-in page');
  await page.type(env.CI_KEY);
  await page.press('Enter', 'Enter', 13);
  await page.waitFor(`location.pathname === '/projects'`, 'the Projects page, signed in with the ci key');
  const prodRow = await page.waitFor(`(() => { const b = document.querySelector('button[data-rollback="api/production"]');
      return b && { disabled: b.disabled, why: b.parentElement.textContent }; })()`, 'the production row');
  check(prodRow.disabled && prodRow.why.includes('may not deploy to production'),
    'Roll back is disabled for production, with the reason', JSON.stringify(prodRow));
  const stagingRollback = await page.eval(`document.querySelector('button[data-rollback="api/staging"]').disabled`);
  check(stagingRollback === false, 'and enabled for staging');
  const deployProd = await page.eval(`(() => { const f = document.querySelector('form[data-deploy="api"]');
      const s = f.querySelector('select[name=environment]');
      s.value = [...s.options].find((o) => o.textContent.includes('production')).value; s.dispatchEvent(new Event('change'));
      return { disabled: f.querySelector('button[type=submit]').disabled, why: f.querySelector('.hint').textContent }; })()`);
  check(deployProd.disabled && deployProd.why.includes('non-production'), 'Deploy to production is disabled, with the reason',
    JSON.stringify(deployProd));

  check(page.dialogs.length === 0, 'no dialog opened on any page', page.dialogs.join(', '));
  check(page.problems.length === 0, 'no script error or policy refusal on any page', page.problems.join('\n'));
}

// A deployment the browser is told about (the DevTools protocol answers
// its requests) with a 100,000-line log: the page shows the first lines at
// once, keeps a bounded number, follows, downloads all, and cancels.
async function longLog(page) {
  const ID = 999999;
  const LINES = 100000;
  let cancelled = false;
  const at = (i) => new Date(Date.UTC(2027, 0, 15, 8, 0, 0) + i * 10).toISOString();
  const deployment = () => ({ id: ID, kind: 'deploy', project_slug: 'api', environment_slug: 'staging', version: '9.9.9',
    state: cancelled ? 'cancelled' : 'running', created_by: 'personal', created_at: at(0), started_at: at(0),
    finished_at: cancelled ? at(LINES) : null });
  const reply = (requestId, data) => page.send('Fetch.fulfillRequest', { requestId, responseCode: 200,
    responseHeaders: [{ name: 'Content-Type', value: 'application/json' }],
    body: Buffer.from(JSON.stringify({ data })).toString('base64') }).catch(() => {});
  page.browser.on((msg) => {
    if (msg.sessionId !== page.sessionId || msg.method !== 'Fetch.requestPaused') return;
    const { requestId, request } = msg.params;
    const u = new URL(request.url);
    if (u.pathname.endsWith('/cancel')) {
      cancelled = true;
      reply(requestId, deployment());
    } else if (u.pathname.endsWith('/logs')) {
      const after = Number(u.searchParams.get('after'));
      const batch = [];
      for (let i = after + 1; i <= Math.min(after + 500, LINES); i++) {
        batch.push({ seq: i, ts: at(i), line: i % 10 ? `step ${i}: copying files` : `\x1b[32mstep ${i}: ok\x1b[0m` });
      }
      reply(requestId, batch);
    } else {
      reply(requestId, deployment());
    }
  });
  // The renderers' resident memory, in MB (read from /proc: Linux only).
  const rendererMb = async () => {
    const { processInfo } = await page.browser.send('SystemInfo.getProcessInfo');
    let kb = 0;
    for (const p of processInfo.filter((x) => x.type === 'renderer')) {
      try {
        kb += Number((/VmRSS:\s+(\d+)/.exec(readFileSync(`/proc/${p.id}/status`, 'utf8')) || [])[1] || 0);
      } catch (e) { /* gone */ }
    }
    return kb / 1024;
  };
  await page.send('Fetch.enable', { patterns: [{ urlPattern: `*/api/v1/deployments/${ID}*` }] });
  const rssBefore = await rendererMb();
  await page.send('Performance.enable');
  await page.send('HeapProfiler.collectGarbage');
  const before = await page.send('Performance.getMetrics');
  const t0 = Date.now();
  await page.goto(`${URL_}/deployments/${ID}`);
  await page.waitFor(`document.querySelector('#log .line')`, 'the first log lines');
  const firstMs = Date.now() - t0;
  const first = await page.eval(`(() => { const l = document.querySelector('#log .line');
      return l.textContent + ' @' + l.dataset.ts; })()`);
  check(first === 'step 1: copying files @08:00:00.010', 'each line shows its time', first);
  await page.waitFor(`${text('#log-trimmed')}.includes('of 100,000 lines')`, 'the whole log read', 120000);
  const count = await page.eval(`document.querySelectorAll('#log .line').length`);
  check(count === 5000, 'the page keeps the newest 5,000 lines and says so', count);
  check(await page.eval(`(() => { const l = document.getElementById('log'); return l.scrollTop + l.clientHeight >= l.scrollHeight - 4; })()`),
    'the log follows its end');
  // Frames while scrolling the log from end to start.
  const frames = await page.eval(`new Promise((done) => { const l = document.getElementById('log');
      document.getElementById('follow').click(); let last = performance.now(), worst = 0, n = 0;
      const step = () => { const t = performance.now(); worst = Math.max(worst, t - last); last = t;
        l.scrollTop -= 4000; if (++n < 60 && l.scrollTop > 0) requestAnimationFrame(step); else done(worst); };
      requestAnimationFrame(step); })`);
  await page.send('HeapProfiler.collectGarbage');
  const after = await page.send('Performance.getMetrics');
  const elements = await page.eval(`document.getElementsByTagName('*').length`);
  const rssAfter = await rendererMb();
  const metric = (m, name) => (m.metrics.find((x) => x.name === name) || {}).value || 0;
  console.log(`      first lines after ${firstMs} ms; longest frame while scrolling ${frames.toFixed(1)} ms; ` +
    `JS heap ${(metric(after, 'JSHeapUsedSize') / 1e6).toFixed(1)} MB (was ${(metric(before, 'JSHeapUsedSize') / 1e6).toFixed(1)}); ` +
    `${elements} elements in the page, ${metric(after, 'Nodes')} nodes alive; ` +
    `renderer memory ${rssAfter.toFixed(0)} MB (was ${rssBefore.toFixed(0)})`);
  check(elements < 20000, 'the page holds a bounded number of elements', elements);
  check(rssAfter - rssBefore < 300, 'the renderer grows by far less than 300 MB', `${rssBefore} -> ${rssAfter} MB`);
  check(frames < 1000, 'scrolling the long log keeps the page responsive', frames);

  // The download holds every line, each after its time.
  // The file is read where it is made (the policy keeps fetch off blob:
  // addresses), and the click that would save it goes nowhere.
  const got = await page.eval(`new Promise((done) => {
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
  await page.eval(`(document.querySelector('#state .state').dataset.seen = '1', true)`);
  await new Promise((r) => setTimeout(r, 2500));
  check(await page.eval(`document.querySelector('#state .state').dataset.seen === '1'`),
    'an unchanged state is not drawn again (a screen reader says it once)');
  // Cancel by keyboard: the focus stays on the state line.
  await page.eval(`(document.querySelector('#state-line button').focus(), true)`);
  await page.press('Enter', 'Enter', 13);
  await page.waitFor(`${text('#state')} === 'cancelled'`, 'the cancelled state');
  check(await page.eval(`document.activeElement && document.activeElement.id === 'state-line'`),
    'after Cancel the focus is on the state line', await page.eval(`document.activeElement.outerHTML.slice(0, 60)`));
  await page.send('Fetch.disable');
}

async function main() {
  mkdirSync(OUT, { recursive: true });
  await headers();
  const log = openSync(env.CHROMIUM_LOG, 'w');
  const browser = await Browser.launch(env.CHROMIUM, env.PROFILE, log);
  try {
    const page = await browser.newPage();
    await page.viewport(1280, 900, false);
    await run(page);
  } catch (e) {
    check(false, 'the browser run went through', e.stack || e.message);
  } finally {
    await browser.close();
  }
  console.log(fails ? `\n${fails} check(s) failed` : '\nall checks passed');
  process.exit(fails ? 1 : 0);
}

main();
