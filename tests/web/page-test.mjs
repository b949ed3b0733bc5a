// SPDX-License-Identifier: MIT
// The live page in Debian's headless Chromium, against the monitor serving a simulated box: the
// way in with the token, the caller's number and the call state as they happen, the log table
// with search, paging and export, the plot, the dial, and the abuse the page must stand (other
// origins, reloads, a burst of uploads, a refused stream), at 1280 px and at 390 px.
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
const command = (text) => monitor.stdin.write(text + '\n');

async function waitFor(what, test, ms = 20000) {
  const end = Date.now() + ms;
  for (;;) {
    const found = await test();
    if (found) return found;
    if (Date.now() > end) throw new Error('timed out waiting for ' + what);
    await new Promise((r) => setTimeout(r, 50));
  }
}
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
const findLine = (name, pattern, from = 0) =>
  lines[name].slice(from).find((l) => pattern.test(l.text));
const hex = (n) => n.toString(16).toUpperCase().padStart(2, '0');
const bcd = (n) => hex(Math.floor(n / 10) * 16 + (n % 10));

// The page's layout at its width: nothing wider than the window, the caller's number whole.
async function checkLayout(page, width, what) {
  const layout = await page.evaluate(() => {
    const number = document.getElementById('caller-number');
    const cut = [...document.querySelectorAll('#caller-number, #calls td.number')]
      .filter((el) => el.scrollWidth > el.clientWidth + 1).length;
    return { page: document.documentElement.scrollWidth, window: window.innerWidth,
      numberRight: number.getBoundingClientRect().right, cut };
  });
  check(layout.page <= width && layout.numberRight <= width && layout.cut === 0,
    `${what} at ${width} px: page ${layout.page} px wide, no number cut (${layout.cut} cut)`);
}

let browser = null;
let other = null;
try {
  const served = await waitFor('the page address', () =>
    findLine('stderr', /live page http:\/\/\S+\/\?token=[0-9a-f]{32}/), 10000);
  const [, origin, token] = /live page (http:\/\/[^/\s]+)\/\?token=([0-9a-f]{32})/
    .exec(served.text);
  const port = new URL(origin).port;
  console.log('page ' + origin + '/');

  browser = await chromium.launch({
    executablePath: process.env.LINEBOX_CHROMIUM || '/usr/bin/chromium',
    headless: true,
    args: ['--no-sandbox', '--disable-gpu'],
  });
  const context = await browser.newContext({ viewport: { width: 1280, height: 900 } });
  const page = await context.newPage();
  const requests = [];
  page.on('request', (r) => requests.push({ url: r.url(), at: Date.now() }));
  const pageErrors = [];
  page.on('pageerror', (e) => pageErrors.push(String(e)));

  // ---- The way in: without the token the page says how to get in; the address with the
  // token leaves a cookie the script cannot read and an address without the token.
  const refused = await page.goto(origin + '/');
  check(refused.status() === 403 && /\?token=/.test(await page.content()),
    'without the token the page is refused (403) and says how to get in');
  await page.goto(origin + '/?token=' + token);
  check(page.url() === origin + '/', 'the token is dropped from the address: ' + page.url());
  const cookies = await context.cookies();
  const cookie = cookies.find((c) => c.name === 'linebox_' + port);
  check(cookie && cookie.httpOnly && cookie.sameSite === 'Strict' && cookie.value === token,
    'the token is kept as an HttpOnly, SameSite=Strict cookie');
  const bare = await fetch(origin + '/calls');
  check(bare.status === 403, 'the call log without cookie or token is refused (403)');

  // ---- The session starts once the page listens; the caller ID follows about a second later.
  const number = page.locator('#caller-number');
  const label = page.locator('#caller-label');
  await waitFor('the caller number on the page', async () =>
    (await number.textContent()) === '13800555');
  const frame = findLine('stdout', /caller ID arrives: 13800555/);
  const shownAt = Number(await number.getAttribute('data-shown-at'));
  check(frame && shownAt >= frame.at - 50, 'the number is shown after its frame, not before');
  if (frame) {
    const latency = shownAt - frame.at;
    console.log(`figure: caller number on the page ${latency} ms after the frame was fed`);
  }
  check(await label.textContent() === 'Calling', 'the page says who is calling while it rings');
  check(await page.locator('#attached').textContent() === 'box attached',
    'the page shows the box attached');
  // Lifted: "Calling" ends; put down: the last call, answered.
  await waitFor('the call taken', async () => (await label.textContent()) !== 'Calling');
  await waitFor('the call over', async () => (await label.textContent()) === 'Last call');
  check(/^answered at \d\d:\d\d$/.test(await page.locator('#caller-when').textContent()),
    'after the call the page shows it answered: ' +
      await page.locator('#caller-when').textContent());

  await waitFor('the call in the log table', async () =>
    (await page.locator('#calls tbody td.number', { hasText: '13800555' }).count()) === 1);
  await waitFor('the session end', () => findLine('stdout', /the session is over/));
  await waitFor('the uploaded calls in the table', async () =>
    (await page.locator('#calls tbody tr', { hasText: 'dialled' }).count()) === 1);
  const firstRow = await page.locator('#calls tbody tr', { hasText: '13800555' })
    .locator('td').allTextContents();
  check(firstRow[1] === 'incoming' && /^\d\d-\d\d \d\d:\d\d$/.test(firstRow[4]),
    'the row shows direction incoming and the box date: ' + firstRow.join(' | '));
  check(/^\d+:\d\d$/.test(firstRow[5]), 'the row shows how long the handset was off-hook');

  // ---- A new page long after the last ring shows no stale "ringing".
  await sleep(1000);
  const late = await context.newPage();
  await late.goto(origin + '/');
  await waitFor('the late page live', async () =>
    (await late.locator('#link').textContent()) === 'live');
  check(await late.locator('#ringing').textContent() === 'quiet' &&
    await late.locator('#caller-label').textContent() === 'Last call',
  'a page opened after the call shows it over, not ringing');
  await late.close();

  // ---- Search by number and date.
  const today = await page.evaluate(() => {
    const d = new Date();
    return d.getFullYear() + '-' + String(d.getMonth() + 1).padStart(2, '0') + '-' +
      String(d.getDate()).padStart(2, '0');
  });
  const searches = [
    { text: '13800555', date: '', expect: (n) => n.length === 1 && n[0] === '13800555' },
    { text: '800', date: '', expect: (n) => n.includes('13800555') && n.length >= 1 },
    { text: '99999999', date: '', expect: (n) => n.length === 0 },
    { text: '13800555', date: today, expect: (n) => n.length === 1 },
    { text: '', date: today, expect: (n) => n.length >= 2 && n.includes('13800555') },
    { text: '13800555', date: '2001-01-01', expect: (n) => n.length === 0 },
  ];
  const searchFor = async (text, date) => {
    await page.fill('#search-text', text);
    await page.fill('#search-date', date);
    await page.evaluate(() => { document.querySelector('#calls tbody').dataset.query = ''; });
    await page.click('#search-button');
    const query = new URLSearchParams({ q: text, date }).toString();
    await waitFor('the search answer', async () =>
      (await page.locator('#calls tbody').getAttribute('data-query')) === query);
  };
  for (const s of searches) {
    await searchFor(s.text, s.date);
    const numbers = await page.locator('#calls tbody td.number').allTextContents();
    check(s.expect(numbers), `search "${s.text}" date "${s.date}": ` + JSON.stringify(numbers));
  }
  // The export follows the search.
  await searchFor('13800555', '');
  const exportHref = await page.locator('#export').getAttribute('href');
  const csv = await page.evaluate(async (href) => (await fetch(href)).text(), exportHref);
  check(/^started,direction,number/.test(csv) && csv.trim().split('\n').length === 2 &&
    /,incoming,13800555,/.test(csv), 'the CSV export holds the searched calls: ' + exportHref);
  await page.click('#search-clear');
  await waitFor('all calls again', async () =>
    (await page.locator('#calls tbody').getAttribute('data-query')) === 'q=&date=');

  // ---- A name given on the page: stored in the log, shown in the row, found by the search.
  const callerRow = () => page.locator('#calls tbody tr', { hasText: '13800555' });
  await callerRow().locator('button.edit').click();
  await callerRow().locator('td.name input').fill('Anna Berg');
  await callerRow().locator('td.name button[type=submit]').click();
  await waitFor('the name in the row', async () =>
    (await callerRow().locator('.caller-name').textContent()) === 'Anna Berg');
  check(true, 'a name given on the page is shown in its row');
  await searchFor('anna', '');
  const byName = await page.locator('#calls tbody td.number').allTextContents();
  check(byName.length === 1 && byName[0] === '13800555',
    'the search finds the call by its name: ' + JSON.stringify(byName));
  const named = await page.evaluate(async () => (await fetch('/calls.csv?q=anna')).text());
  check(/,incoming,13800555,.*,Anna Berg,/.test(named), 'the CSV export carries the name');
  await page.click('#search-clear');
  await waitFor('all calls again', async () =>
    (await page.locator('#calls tbody').getAttribute('data-query')) === 'q=&date=');
  await waitFor('the plot', async () => (await page.locator('#per-day rect').count()) === 14);
  const todayBar = await page.locator('#per-day rect title').last().textContent();
  const scale = await page.locator('#per-day text.scale').allTextContents();
  const monthLabel = await page.locator('#per-day text.month').first().textContent();
  check(/: [1-9]\d*$/.test(todayBar) && scale.length >= 2 && scale[0] === '0' &&
    /^[A-Z][a-z]{2}$/.test(monthLabel),
  `the plot has 14 days with dates and a scale: today ${todayBar}, scale ${scale}, ` +
    `month ${monthLabel}`);

  // Updates arrive as events: a quiet box makes no request at all (once the refresh the name
  // brought is over).
  await sleep(1000);
  const quietFrom = requests.length;
  await sleep(2500);
  check(requests.length === quietFrom, 'no polling: no request while nothing happens ' +
    requests.slice(quietFrom).map((r) => r.url).join(' '));

  // ---- A burst of 300 uploads: the page refreshes a bounded number of times, and the log
  // then shows the first page of calls with the true total and more on demand.
  // Dated yesterday, 00:00 to 04:59: today those hours may still be ahead of the clock, and
  // calls ahead of the live caller would push it off the first page of the log.
  const d = new Date();
  const y = new Date(d.getFullYear(), d.getMonth(), d.getDate() - 1, 12);
  const burstFrom = requests.length;
  for (let i = 0; i < 300; ++i) {
    command(`feed FF 0B D4 00 16 ${hex(y.getMonth() + 1)} ${hex(y.getDate())} ` +
      `${hex(Math.floor(i / 60))} ${hex(i % 60)} 13 7${Math.floor(i / 100)} ` +
      `${bcd(i % 100)} 00`);
  }
  command('feed FF 01 D7');
  await waitFor('the burst in the log', async () =>
    Number(await page.locator('#calls tbody').getAttribute('data-total')) >= 304, 120000);
  await sleep(1500);
  const burstRequests = requests.slice(burstFrom).filter((r) => /\/calls/.test(r.url)).length;
  check(burstRequests <= 40, `300 uploads refreshed the log with ${burstRequests} requests`);
  const total = Number(await page.locator('#calls tbody').getAttribute('data-total'));
  check(await page.locator('#calls tbody tr').count() === 50 &&
    await page.locator('#calls-note').textContent() === `50 of ${total} calls`,
  'the log shows 50 calls of the true total: ' + await page.locator('#calls-note').textContent());
  await page.click('#calls-more');
  await waitFor('more calls', async () => (await page.locator('#calls tbody tr').count()) === 100);
  check(await page.locator('#calls-note').textContent() === `100 of ${total} calls`,
    'more calls on demand: ' + await page.locator('#calls-note').textContent());

  // ---- Dials: from the page (its cookie), then without cookie or with a wrong token.
  const dialed = () => lines.stdout.filter((l) => /\(from the page\) -> sent/.test(l.text));
  await page.fill('#dial-digits', '10086');
  await page.evaluate(() => { document.getElementById('dial-result').dataset.status = ''; });
  const outputFrom = lines.stdout.length;
  await page.click('#dial-button');
  await waitFor('the dial answer', async () =>
    (await page.locator('#dial-result').getAttribute('data-status')) !== '');
  check(await page.locator('#dial-result').getAttribute('data-status') === '200',
    'a dial from the page is sent (200)');
  const report = await waitFor('the box output report', () =>
    findLine('stdout', /box received report:/, outputFrom), 5000);
  check(/FF 07 11 64 01 00 00/.test(report.text),
    'the dial reached the simulated box: ' + report.text.trim());
  const noCookie = await fetch(origin + '/dial', { method: 'POST', body: '557',
    headers: { Origin: origin } });
  const wrongToken = await fetch(origin + '/dial', { method: 'POST', body: '557',
    headers: { Origin: origin, 'X-Linebox-Token': '0'.repeat(32) } });
  const foreignOrigin = await fetch(origin + '/dial', { method: 'POST', body: '557',
    headers: { Origin: 'http://evil.example', 'X-Linebox-Token': token } });
  check(noCookie.status === 403 && wrongToken.status === 403 && foreignOrigin.status === 403,
    'dials without the token, with a wrong one, from another origin are refused (403)');

  // ---- Layout at 1280 px with a 119-digit number as the caller and in the table.
  await checkLayout(page, 1280, 'the page');
  const long = '4'.repeat(119);
  await page.evaluate((n) => {
    showState({ attached: 1, ringing: true, off_hook: false,
      call: { number: n, started_ms: Date.now(), outcome: 'ringing' } });
    document.querySelector('#calls tbody').prepend(callRow({ id: 0, started: '2027-01-01T12:00:00',
      direction: 'incoming', number: n, date: '01011200', offhook_ms: null, slot: 1 }));
  }, long);
  await checkLayout(page, 1280, 'a 119-digit number');
  await page.screenshot({ path: path.join(outFolder, 'live-page-1280.png'), fullPage: true });
  await page.screenshot({ path: path.join(outFolder, 'live-page-1280-top.png') });

  // ---- Another web site open in the same browser: it can neither dial nor read, and its
  // live streams are refused and do not crowd out the page.
  other = http.createServer((req, res) => {
    res.setHeader('Content-Type', 'text/html');
    res.end(`<!DOCTYPE html><script>
      const result = { streams: 0 };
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
        for (let i = 0; i < 12; ++i) {
          const s = new EventSource('${origin}/events', { withCredentials: true });
          s.onopen = () => { result.streams += 1; };
        }
        setTimeout(() => { document.title = JSON.stringify(result); }, 1500);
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
  check(tries.streams === 0, 'the other site\'s 12 live streams are all refused');
  await waitFor('the refusal', () =>
    findLine('stderr', /refused: not from the page's own origin/, refusedFrom), 5000);
  check(true, 'the other site\'s plain request was refused for its origin');
  check(dialed().length === 1, 'only the dial from the page reached the box');

  // ---- Reloaded 10 times 200 ms apart, the page still loads and hears the box.
  for (let i = 0; i < 10; ++i) {
    page.reload().catch(() => {});
    await sleep(200);
  }
  await page.reload();
  await waitFor('the page live after the reloads', async () =>
    (await page.locator('#link').textContent()) === 'live');
  command('feed FF 01 E5');
  await waitFor('the ring after the reloads', async () =>
    (await page.locator('#ringing').textContent()) === 'ringing', 10000);
  check(true, 'after 10 reloads and the other site\'s streams the page shows the ring');
  await waitFor('the ring lapsing', async () =>
    (await page.locator('#ringing').textContent()) === 'quiet', 20000);
  check(true, 'the ring lapses on the page by itself');

  // ---- A refused stream recovers: the page's stream is ended (its client opens many more),
  // its cookie is gone, so the stream is refused and the page says how to get in; with the
  // cookie back the page is live again by itself.
  await context.clearCookies();
  const crowd = [];
  for (let i = 0; i < 17; ++i) {
    const controller = new AbortController();
    crowd.push(controller);
    fetch(origin + '/events', { headers: { 'X-Linebox-Token': token },
      signal: controller.signal }).catch(() => {});
  }
  await waitFor('the refusal shown', async () =>
    !(await page.locator('#access').isHidden()), 20000);
  check(true, 'a refused stream makes the page say how to get in');
  for (const c of crowd) c.abort();
  await context.addCookies([cookie]);
  await waitFor('the page live again', async () =>
    (await page.locator('#link').textContent()) === 'live' &&
    await page.locator('#access').isHidden(), 30000);
  check(true, 'the page recovers by itself once it may connect again');

  // ---- At 390 px: a phone. The caller's number and the table fit; nothing scrolls sideways.
  const phone = await browser.newContext({ viewport: { width: 390, height: 844 } });
  await phone.addCookies([cookie]);
  const small = await phone.newPage();
  small.on('pageerror', (e) => pageErrors.push(String(e)));
  await small.goto(origin + '/');
  await waitFor('the phone page live', async () =>
    (await small.locator('#link').textContent()) === 'live');
  command('feed FF 0E D1 00 21 ' + hex(d.getMonth() + 1) + ' ' + hex(d.getDate()) +
    ' 12 00 00 49 30 12 34 56 7F');
  await waitFor('the long caller on the phone', async () =>
    (await small.locator('#caller-number').textContent()) === '0049301234567');
  await waitFor('its row', async () =>
    (await small.locator('#calls tbody td.number', { hasText: '0049301234567' }).count()) === 1);
  await checkLayout(small, 390, 'a caller 0049301234567');
  await small.screenshot({ path: path.join(outFolder, 'live-page-390.png'), fullPage: true });
  await small.screenshot({ path: path.join(outFolder, 'live-page-390-top.png') });
  await small.evaluate((n) => {
    showState({ attached: 1, ringing: true, off_hook: false,
      call: { number: n, started_ms: Date.now(), outcome: 'ringing' } });
  }, long);
  await checkLayout(small, 390, 'a 119-digit number');
  await small.setViewportSize({ width: 320, height: 700 });
  await checkLayout(small, 320, 'a 119-digit number');
  console.log('screenshots ' + path.join(outFolder, 'live-page-1280.png') + ', ' +
    path.join(outFolder, 'live-page-390.png'));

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
    command('quit');
    await waitFor('the monitor to stop', () => monitorExit !== null, 15000)
      .catch(() => monitor.kill('SIGKILL'));
  }
  if (failures.length > 0) {
    console.log('--- monitor output');
    for (const l of lines.stdout.slice(-80)) console.log(l.text);
    for (const l of lines.stderr) console.log('stderr: ' + l.text);
  }
  rmSync(runtime, { recursive: true, force: true });
}
check(monitorExit && monitorExit.code === 0, 'the monitor stopped on quit');
console.log(`web: ${passed} passed, ${failures.length} failed`);
process.exit(failures.length === 0 ? 0 : 1);
