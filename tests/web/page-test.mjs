// The live page in Debian's headless Chromium, against the monitor serving a simulated box:
// the caller's number shown as it arrives, the call in the log table, search, the plot, the
// dial with the token reaching the box, and dials without it or from another origin refused.
//   node page-test.mjs MONITOR OUTPUT_FOLDER
import { spawn } from 'node:child_process';
import { mkdtempSync, rmSync } from 'node:fs';
import http from 'node:http';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { chromium } from 'playwright-core';

const [monitorPath, outFolder] = process.argv.slice(2);
const failures = [];
let passed = 0;
function check(ok, what) {
  if (ok) {
    passed += 1;
    console.log('ok    ' + what);
  } else {
    failures.push(what);
    console.log('FAIL  ' + what);
  }
}

// ---- The monitor, its output kept line by line with the time each line arrived ----------
const runtime = mkdtempSync(path.join(tmpdir(), 'linebox-web-'));
const dbPath = path.join(runtime, 'calls.db');
const monitor = spawn(monitorPath,
  ['--sim', '--stay', '--log', dbPath, '--serve', '127.0.0.1:0'],
  { env: { ...process.env, XDG_RUNTIME_DIR: runtime, LINEBOX_TRACE: '' },
    stdio: ['pipe', 'pipe', 'pipe'] });
const lines = { stdout: [], stderr: [] };
for (const name of ['stdout', 'stderr']) {
  let rest = '';
  monitor[name].on('data', (chunk) => {
    rest += chunk.toString();
    const parts = rest.split('\n');
    rest = parts.pop();
    for (const text of parts) lines[name].push({ text, at: Date.now() });
  });
}
let monitorExit = null;
monitor.on('exit', (code, signal) => { monitorExit = { code, signal }; });

async function waitFor(what, test, ms = 20000) {
  const end = Date.now() + ms;
  for (;;) {
    const found = await test();
    if (found) return found;
    if (Date.now() > end) throw new Error('timed out waiting for ' + what);
    await new Promise((r) => setTimeout(r, 50));
  }
}
const findLine = (name, pattern, from = 0) =>
  lines[name].slice(from).find((l) => pattern.test(l.text));

let browser = null;
let other = null;
try {
  const served = await waitFor('the page address', () =>
    findLine('stderr', /live page http:\/\/\S+\/\s+dial token [0-9a-f]{32}/), 10000);
  const [, origin, token] = /live page (http:\/\/[^/\s]+)\/\s+dial token ([0-9a-f]{32})/
    .exec(served.text);
  console.log('page ' + origin + '/');

  browser = await chromium.launch({
    executablePath: process.env.LINEBOX_CHROMIUM || '/usr/bin/chromium',
    headless: true,
    args: ['--no-sandbox', '--disable-gpu'],
  });
  const context = await browser.newContext({ viewport: { width: 1200, height: 900 } });
  const page = await context.newPage();
  const requests = [];
  page.on('request', (r) => requests.push({ url: r.url(), at: Date.now() }));
  const pageErrors = [];
  page.on('pageerror', (e) => pageErrors.push(String(e)));
  await page.goto(origin + '/');

  // The session starts once the page listens; the caller ID follows about a second later.
  const number = page.locator('#caller-number');
  await waitFor('the caller number on the page', async () =>
    (await number.textContent()) === '13800555');
  const frame = findLine('stdout', /caller ID arrives: 13800555/);
  const event = findLine('stdout', /event\s+14\s.*13800555/);
  const shownAt = Number(await number.getAttribute('data-shown-at'));
  check(frame !== undefined && event !== undefined, 'the monitor fed the caller ID and saw event 14');
  check(frame && shownAt >= frame.at - 50, 'the number is shown after its frame, not before');
  if (frame) {
    const latency = shownAt - frame.at;
    console.log(`figure: caller number on the page ${latency} ms after the frame was fed ` +
      `(goal under 1000 ms: ${latency < 1000 ? 'met' : 'NOT met'})`);
  }
  check(await page.locator('#attached').textContent() === 'box attached',
    'the page shows the box attached');

  // The call in the log table, with its box date kept apart from the number.
  await waitFor('the call in the log table', async () =>
    (await page.locator('#calls tbody td.number', { hasText: '13800555' }).count()) === 1);
  check(true, 'the call appears in the log table');
  await waitFor('the uploads', () => findLine('stdout', /event\s+27\s/));
  // The last upload, the dialled number, ends the burst; its row comes last.
  await waitFor('the uploaded calls in the table', async () =>
    (await page.locator('#calls tbody tr', { hasText: 'dialled' }).count()) === 1);
  const firstRow = await page.locator('#calls tbody tr', { hasText: '13800555' })
    .locator('td').allTextContents();
  check(firstRow[1] === 'incoming' && /^\d\d-\d\d \d\d:\d\d$/.test(firstRow[3]),
    'the row shows direction incoming and the box date: ' + firstRow.join(' | '));
  check(/^\d+:\d\d$/.test(firstRow[4]), 'the row shows how long the handset was off-hook');

  // Search by number, by date, and both.
  const today = await page.evaluate(() => {
    const d = new Date();
    return d.getFullYear() + '-' + String(d.getMonth() + 1).padStart(2, '0') + '-' +
      String(d.getDate()).padStart(2, '0');
  });
  const searches = [
    { number: '13800555', date: '', expect: (n) => n.length === 1 && n[0] === '13800555' },
    { number: '800', date: '', expect: (n) => n.includes('13800555') && n.length >= 1 },
    { number: '99999999', date: '', expect: (n) => n.length === 0 },
    { number: '13800555', date: today, expect: (n) => n.length === 1 },
    { number: '', date: today, expect: (n) => n.length >= 2 && n.includes('13800555') },
    { number: '13800555', date: '2001-01-01', expect: (n) => n.length === 0 },
  ];
  for (const s of searches) {
    await page.fill('#search-number', s.number);
    await page.fill('#search-date', s.date);
    await page.evaluate(() => { document.querySelector('#calls tbody').dataset.query = ''; });
    await page.click('#search-button');
    const query = new URLSearchParams({ number: s.number, date: s.date }).toString();
    await waitFor('the search answer', async () =>
      (await page.locator('#calls tbody').getAttribute('data-query')) === query);
    const numbers = await page.locator('#calls tbody td.number').allTextContents();
    check(s.expect(numbers), `search number "${s.number}" date "${s.date}": ` +
      JSON.stringify(numbers));
  }
  await page.click('#search-clear');
  await waitFor('all calls again', async () =>
    (await page.locator('#calls tbody').getAttribute('data-query')) === 'number=&date=');
  await waitFor('the plot', async () => (await page.locator('#per-day rect').count()) === 14);
  const bars = await page.locator('#per-day rect').count();
  const todayBar = await page.locator('#per-day rect title').last().textContent();
  check(bars === 14 && /: [1-9]\d*$/.test(todayBar), 'the plot has 14 days, today ' + todayBar);

  // Updates arrive as events: a quiet box makes no request at all.
  const quietFrom = requests.length;
  await new Promise((r) => setTimeout(r, 2500));
  check(requests.length === quietFrom, 'no polling: no request while nothing happens');

  // Dials from the page: without the token, with a wrong one, then with the right one.
  const dialed = () => lines.stdout.filter((l) => /\(from the page\) -> sent/.test(l.text));
  const dialFromPage = async (digits, tokenText) => {
    await page.fill('#dial-digits', digits);
    await page.fill('#dial-token', tokenText);
    await page.evaluate(() => { document.getElementById('dial-result').dataset.status = ''; });
    await page.click('#dial-button');
    await waitFor('the dial answer', async () =>
      (await page.locator('#dial-result').getAttribute('data-status')) !== '');
    return Number(await page.locator('#dial-result').getAttribute('data-status'));
  };
  check(await dialFromPage('10086', '') === 403, 'a dial without the token is refused (403)');
  check(await dialFromPage('10086', '0'.repeat(32)) === 403,
    'a dial with a wrong token is refused (403)');
  check(dialed().length === 0, 'the refused dials sent nothing to the box');
  const outputFrom = lines.stdout.length;
  check(await dialFromPage('10086', token) === 200, 'a dial with the token is sent (200)');
  const report = await waitFor('the box output report', () =>
    findLine('stdout', /box received report:/, outputFrom), 5000);
  // FF 07 11: the dial command, dial time 0x64, then the digits 1 0 0 8 6.
  check(/FF 07 11 64 01 00 00/.test(report.text),
    'the dial reached the simulated box: ' + report.text.trim());
  await page.screenshot({ path: path.join(outFolder, 'live-page.png'), fullPage: true });
  console.log('screenshot ' + path.join(outFolder, 'live-page.png'));

  // Another web site open in the same browser tries to dial, token and all.
  other = http.createServer((req, res) => {
    res.setHeader('Content-Type', 'text/html');
    res.end(`<!DOCTYPE html><script>
      const result = {};
      async function run() {
        try {
          const r = await fetch('${origin}/dial', { method: 'POST',
            headers: { 'X-Linebox-Token': '${token}' }, body: '555' });
          result.withHeader = r.status;
        } catch (e) { result.withHeader = 'blocked'; }
        try {
          await fetch('${origin}/dial', { method: 'POST', mode: 'no-cors', body: '556' });
          result.simple = 'sent';
        } catch (e) { result.simple = 'blocked'; }
        try {
          const r = await fetch('${origin}/calls');
          result.read = r.status;
        } catch (e) { result.read = 'blocked'; }
        document.title = JSON.stringify(result);
      }
      run();
    </script>`);
  });
  await new Promise((r) => other.listen(0, '127.0.0.1', r));
  const otherOrigin = 'http://127.0.0.1:' + other.address().port;
  const refusedFrom = lines.stderr.length;
  const otherPage = await context.newPage();
  await otherPage.goto(otherOrigin + '/');
  await waitFor('the other site\'s tries', async () => (await otherPage.title()) !== '');
  const tries = JSON.parse(await otherPage.title());
  check(tries.withHeader === 'blocked', 'the other site cannot send the token header');
  check(tries.read === 'blocked', 'the other site cannot read the call log');
  await waitFor('the refusal', () =>
    findLine('stderr', /refused: not from the page's own origin/, refusedFrom), 5000);
  check(true, 'the other site\'s plain request was refused for its origin');
  const direct = await fetch(origin + '/dial', { method: 'POST', body: '557',
    headers: { Origin: otherOrigin, 'X-Linebox-Token': token } });
  check(direct.status === 403, 'a dial with the token from another origin is refused (403)');
  const rebound = await new Promise((resolve) => {
    const u = new URL(origin);
    http.get({ host: u.hostname, port: u.port, path: '/calls',
      headers: { Host: 'evil.example:' + u.port } }, (res) => resolve(res.statusCode))
      .on('error', () => resolve(0));
  });
  check(rebound === 403, 'a request naming another host is refused (403)');
  check(dialed().length === 1, 'only the dial with the token reached the box');

  check(requests.every((r) => r.url.startsWith(origin + '/')),
    'the page loaded nothing from anywhere else');
  check(pageErrors.length === 0, 'no script errors on the page ' + pageErrors.join('; '));
} catch (error) {
  failures.push(String(error && error.stack || error));
  console.log('FAIL  ' + error);
} finally {
  if (browser) await browser.close();
  if (other) other.close();
  if (monitorExit === null) {
    monitor.stdin.write('quit\n');
    await waitFor('the monitor to stop', () => monitorExit !== null, 15000)
      .catch(() => monitor.kill('SIGKILL'));
  }
  if (failures.length > 0) {
    console.log('--- monitor output');
    for (const l of lines.stdout) console.log(l.text);
    for (const l of lines.stderr) console.log('stderr: ' + l.text);
  }
  rmSync(runtime, { recursive: true, force: true });
}
check(monitorExit && monitorExit.code === 0, 'the monitor stopped on quit');
console.log(`web: ${passed} passed, ${failures.length} failed`);
process.exit(failures.length === 0 ? 0 : 1);
