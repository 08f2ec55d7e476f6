// The sandbox's web pages in headless Chromium, beside the real quillmast:
// sign in, mint a ci key, use it from quillmast, watch the deployment on its
// page, run a runbook from its form, revoke the key. Screenshots of every
// page go to OUT_DIR. Run by web_pages.sh, which starts the sandbox.
import { execFile } from 'node:child_process';
import { mkdirSync, openSync, writeFileSync } from 'node:fs';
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
  check(res.status === 200 && body.includes('/ui/app.js'), 'GET /settings/api-keys serves the page');
  check(res.headers.get('content-security-policy') === "default-src 'self'; frame-ancestors 'none'",
    'the page forbids inline script and framing', res.headers.get('content-security-policy'));
  check(res.headers.get('x-content-type-options') === 'nosniff', 'X-Content-Type-Options: nosniff');
  check(res.headers.get('referrer-policy') === 'no-referrer', 'Referrer-Policy: no-referrer');
  check(!res.headers.get('set-cookie'), 'no cookie is set');
}

async function run(page) {
  const SUBJECT = '<img src=x onerror=alert(1)>';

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
  await shot(page, '3-deployments');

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
      .find((td) => td.textContent === ${JSON.stringify(SUBJECT)}); return c && c.textContent; })()`, 'the markup subject');
  check(subject === SUBJECT, 'a commit subject made of markup shows as text');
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
  const after = await quillmast(key, ['whoami']);
  check(after.rc === 2 && /401|invalid API key/.test(after.stderr), 'quillmast with the revoked key is refused with 401',
    `exit ${after.rc}: ${after.stderr}`);

  // A phone's width: nothing wider than the screen.
  await page.viewport(390, 844, true);
  for (const [path, ready, name] of [['/deployments', 'tr[data-id]', '8-phone-deployments'],
    ['/settings/api-keys', 'tr[data-key]', '9-phone-settings']]) {
    await page.goto(URL_ + path);
    await page.waitFor(`document.querySelector('${ready}')`, `${path} at phone width`);
    const width = await page.eval('document.documentElement.scrollWidth');
    check(width <= 390, `${path} fits a 390-pixel screen`, `page width ${width}`);
    await shot(page, name);
  }

  check(page.dialogs.length === 0, 'no dialog opened on any page', page.dialogs.join(', '));
  check(page.problems.length === 0, 'no script error or policy refusal on any page', page.problems.join('\n'));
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
