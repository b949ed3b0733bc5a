// The live page: HTML, style and script, served from the monitor itself. It loads nothing from
// outside the machine; updates arrive as Server-Sent Events from /events.
#pragma once

inline constexpr const char kLivePageHtml[] = R"html(<!DOCTYPE html>
<html lang="en">
<head>
<meta charset="utf-8">
<meta name="viewport" content="width=device-width, initial-scale=1">
<title>linebox calls</title>
<link rel="stylesheet" href="/page.css">
<script src="/page.js" defer></script>
</head>
<body>
<header>
  <h1>linebox</h1>
  <span id="attached" class="badge">no box</span>
  <span id="ringing" class="badge">quiet</span>
  <span id="offhook" class="badge">on-hook</span>
  <span id="link" class="badge">connecting</span>
</header>
<main>
  <section id="caller-box">
    <div class="label">Calling</div>
    <div id="caller-number">&ndash;</div>
    <div id="caller-date" class="label"></div>
  </section>
  <section id="dial-box">
    <h2>Dial</h2>
    <form id="dial-form">
      <input id="dial-digits" placeholder="number" autocomplete="off" maxlength="48">
      <input id="dial-token" type="password" placeholder="token printed by the monitor"
             autocomplete="off">
      <button id="dial-button" type="submit">Dial</button>
    </form>
    <div id="dial-result"></div>
  </section>
  <section id="log-box">
    <h2>Calls</h2>
    <form id="search-form">
      <input id="search-number" placeholder="number contains" autocomplete="off" maxlength="32">
      <input id="search-date" type="date">
      <button id="search-button" type="submit">Search</button>
      <button id="search-clear" type="button">All</button>
    </form>
    <table id="calls">
      <thead><tr><th>Started</th><th>Direction</th><th>Number</th><th>Box date</th>
      <th>Off-hook</th><th>Slot</th></tr></thead>
      <tbody></tbody>
    </table>
    <div id="calls-note" class="label"></div>
  </section>
  <section id="plot-box">
    <h2>Calls per day</h2>
    <svg id="per-day" viewBox="0 0 420 120" role="img" aria-label="calls per day"></svg>
  </section>
  <section id="events-box">
    <h2>Events</h2>
    <ol id="events"></ol>
  </section>
</main>
</body>
</html>
)html";

inline constexpr const char kLivePageStyle[] = R"css(
body { font-family: sans-serif; margin: 0; background: #f4f5f7; color: #1d2330; }
header { display: flex; gap: .6em; align-items: center; padding: .6em 1em; background: #1d2330;
  color: #fff; }
header h1 { font-size: 1.2em; margin: 0 1em 0 0; }
.badge { padding: .2em .6em; border-radius: .8em; background: #49505e; font-size: .9em; }
.badge.on { background: #2e8b57; }
.badge.alert { background: #c0392b; }
main { display: grid; grid-template-columns: repeat(auto-fit, minmax(22em, 1fr)); gap: 1em;
  padding: 1em; }
section { background: #fff; border-radius: .4em; padding: .8em 1em; }
#log-box { grid-column: 1 / -1; }
h2 { font-size: 1em; margin: 0 0 .6em 0; }
.label { color: #6b7280; font-size: .9em; }
#caller-number { font-size: 3.2em; font-weight: bold; letter-spacing: .05em; margin: .2em 0; }
#caller-box.ringing #caller-number { color: #c0392b; }
input { padding: .3em; }
table { border-collapse: collapse; width: 100%; margin-top: .6em; }
th, td { text-align: left; padding: .25em .5em; border-bottom: 1px solid #e5e7eb; }
td.number { font-family: monospace; font-size: 1.1em; }
#per-day rect { fill: #3b6fb6; }
#per-day text { font-size: 9px; fill: #374151; }
#events { font-family: monospace; font-size: .85em; max-height: 14em; overflow: auto;
  list-style: none;
  padding-left: 0; margin: 0; }
)css";

inline constexpr const char kLivePageScript[] = R"js('use strict';
const $ = (id) => document.getElementById(id);
const ringLapseMs = 8000;
let ringTimer = null;

function boxDateText(date) {
  if (!date || date.length !== 8) return '';
  return date.slice(0, 2) + '-' + date.slice(2, 4) + ' ' + date.slice(4, 6) + ':' + date.slice(6, 8);
}

function durationText(ms) {
  if (ms === null || ms === undefined) return '';
  const s = Math.round(ms / 1000);
  return Math.floor(s / 60) + ':' + String(s % 60).padStart(2, '0');
}

function setBadge(id, on, onText, offText, alert) {
  const el = $(id);
  el.textContent = on ? onText : offText;
  el.classList.toggle(alert ? 'alert' : 'on', !!on);
}

function showRinging(on) {
  setBadge('ringing', on, 'ringing', 'quiet', true);
  $('caller-box').classList.toggle('ringing', on);
  clearTimeout(ringTimer);
  if (on) ringTimer = setTimeout(() => showRinging(false), ringLapseMs);
}

function showState(state) {
  setBadge('attached', state.attached > 0, 'box attached', 'no box');
  setBadge('offhook', state.off_hook, 'off-hook', 'on-hook');
  showRinging(!!state.ringing);
  if (state.number && $('caller-number').textContent !== state.number) {
    showCaller(state.number, '');
  }
}

function showCaller(number, date) {
  const el = $('caller-number');
  el.textContent = number || 'unknown';
  el.dataset.shownAt = String(Date.now());
  $('caller-date').textContent = boxDateText(date);
}

function addEvent(event) {
  const li = document.createElement('li');
  let line = event.time.slice(11, 23) + '  slot ' + event.slot + '  event ' + event.code + '  ' +
    event.event + '  ' + event.value;
  if (event.text !== undefined) line += '  ' + event.text;
  li.textContent = line;
  const list = $('events');
  list.insertBefore(li, list.firstChild);
  while (list.children.length > 50) list.removeChild(list.lastChild);
}

function cell(row, text, className) {
  const td = document.createElement('td');
  td.textContent = text;
  if (className) td.className = className;
  row.appendChild(td);
}

// Answers can come back out of order; only the newest request's answer is shown.
let callsAsked = 0;

async function loadCalls() {
  const query = new URLSearchParams({
    number: $('search-number').value.trim(),
    date: $('search-date').value,
  });
  const asked = ++callsAsked;
  try {
    const response = await fetch('/calls?' + query.toString());
    const answer = await response.json();
    if (asked !== callsAsked) return;
    if (!response.ok) {
      $('calls-note').textContent = answer.error || 'search refused';
      return;
    }
    const body = document.querySelector('#calls tbody');
    body.replaceChildren();
    for (const call of answer.calls) {
      const row = document.createElement('tr');
      row.dataset.id = String(call.id);
      cell(row, call.started.slice(0, 19).replace('T', ' '));
      cell(row, call.direction);
      cell(row, call.number, 'number');
      cell(row, boxDateText(call.date));
      cell(row, durationText(call.offhook_ms));
      cell(row, String(call.slot));
      body.appendChild(row);
    }
    $('calls-note').textContent = answer.log ? answer.calls.length + ' calls' : 'no call log';
    body.dataset.query = query.toString();
  } catch (error) {
    $('calls-note').textContent = 'the monitor does not answer';
  }
}

async function loadPerDay() {
  let days = [];
  try {
    const response = await fetch('/calls/per-day');
    days = (await response.json()).days || [];
  } catch (error) {
    return;
  }
  const svg = $('per-day');
  svg.replaceChildren();
  const counts = new Map(days.map((d) => [d.day, d.calls]));
  const shown = [];
  for (let i = 13; i >= 0; --i) {
    const day = new Date(Date.now() - i * 86400000);
    const key = day.getFullYear() + '-' + String(day.getMonth() + 1).padStart(2, '0') + '-' +
      String(day.getDate()).padStart(2, '0');
    shown.push([key, counts.get(key) || 0]);
  }
  const most = Math.max(1, ...shown.map((d) => d[1]));
  const ns = 'http://www.w3.org/2000/svg';
  shown.forEach(([key, calls], i) => {
    const height = Math.round(90 * calls / most);
    const bar = document.createElementNS(ns, 'rect');
    bar.setAttribute('x', String(i * 30 + 4));
    bar.setAttribute('y', String(100 - height));
    bar.setAttribute('width', '22');
    bar.setAttribute('height', String(height));
    const title = document.createElementNS(ns, 'title');
    title.textContent = key + ': ' + calls;
    bar.appendChild(title);
    svg.appendChild(bar);
    const label = document.createElementNS(ns, 'text');
    label.setAttribute('x', String(i * 30 + 4));
    label.setAttribute('y', '112');
    label.textContent = key.slice(8);
    svg.appendChild(label);
    if (calls > 0) {
      const count = document.createElementNS(ns, 'text');
      count.setAttribute('x', String(i * 30 + 10));
      count.setAttribute('y', String(98 - height));
      count.textContent = String(calls);
      svg.appendChild(count);
    }
  });
}

async function dial(event) {
  event.preventDefault();
  const result = $('dial-result');
  result.textContent = 'dialling';
  try {
    const response = await fetch('/dial', {
      method: 'POST',
      headers: { 'Content-Type': 'text/plain', 'X-Linebox-Token': $('dial-token').value.trim() },
      body: $('dial-digits').value.trim(),
    });
    const answer = await response.json();
    result.textContent = response.ok ? 'sent' : 'refused: ' + (answer.error || response.status);
    result.dataset.status = String(response.status);
  } catch (error) {
    result.textContent = 'the monitor does not answer';
    result.dataset.status = '0';
  }
}

function start() {
  $('dial-form').addEventListener('submit', dial);
  $('search-form').addEventListener('submit', (event) => { event.preventDefault(); loadCalls(); });
  $('search-clear').addEventListener('click', () => {
    $('search-number').value = '';
    $('search-date').value = '';
    loadCalls();
  });
  const source = new EventSource('/events');
  source.onopen = () => setBadge('link', true, 'live', 'connecting');
  source.onerror = () => setBadge('link', false, 'live', 'reconnecting');
  source.addEventListener('state', (e) => showState(JSON.parse(e.data)));
  source.addEventListener('event', (e) => {
    const event = JSON.parse(e.data);
    addEvent(event);
    if (event.code === 14) showCaller(event.number, event.date);
  });
  source.addEventListener('call', () => { loadCalls(); loadPerDay(); });
  loadCalls();
  loadPerDay();
}

start();
)js";
