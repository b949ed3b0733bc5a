// SPDX-License-Identifier: MIT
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
<div id="access" class="notice" hidden>This page needs the address with the token that
  linebox-monitor printed when it started (<code>http://&hellip;/?token=&hellip;</code>). Open
  that address once in this browser; it keeps the token until the monitor starts again.</div>
<main>
  <section id="caller-box">
    <div id="caller-label" class="label">No call yet</div>
    <div id="caller-name"></div>
    <div id="caller-number">&ndash;</div>
    <div id="caller-detail" class="label"></div>
    <div id="caller-when" class="label"></div>
  </section>
  <section id="dial-box">
    <h2>Dial</h2>
    <form id="dial-form">
      <input id="dial-digits" placeholder="number" autocomplete="off" maxlength="48"
             inputmode="tel">
      <button id="dial-button" type="submit">Dial</button>
    </form>
    <div id="dial-result"></div>
  </section>
  <section id="log-box">
    <h2>Calls</h2>
    <form id="search-form">
      <input id="search-text" placeholder="name or number" autocomplete="off" maxlength="64">
      <input id="search-date" type="date">
      <button id="search-button" type="submit">Search</button>
      <button id="search-clear" type="button">All</button>
      <a id="export" href="/calls.csv" download="calls.csv">Export CSV</a>
    </form>
    <table id="calls">
      <thead><tr><th>Started</th><th>Direction</th><th>Name</th><th>Number</th><th>Box date</th>
      <th>Off-hook</th><th>Slot</th></tr></thead>
      <tbody></tbody>
    </table>
    <div id="calls-foot">
      <span id="calls-note" class="label"></span>
      <button id="calls-more" type="button" hidden>More</button>
    </div>
  </section>
  <section id="plot-box">
    <h2>Calls per day</h2>
    <svg id="per-day" viewBox="0 0 460 150" role="img" aria-label="calls per day"></svg>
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
*, *::before, *::after { box-sizing: border-box; }
body { font-family: sans-serif; margin: 0; background: #f4f5f7; color: #1d2330;
  overflow-wrap: break-word; }
header { display: flex; flex-wrap: wrap; gap: .4em .6em; align-items: center; padding: .6em 1em;
  background: #1d2330; color: #fff; }
header h1 { font-size: 1.2em; margin: 0 .6em 0 0; }
.badge { padding: .2em .6em; border-radius: .8em; background: #49505e; font-size: .9em;
  white-space: nowrap; }
.badge.on { background: #2e8b57; }
.badge.alert { background: #c0392b; }
.notice { margin: 1em; padding: .8em 1em; background: #fff3cd; border: 1px solid #e0c36a;
  border-radius: .4em; }
main { display: grid; grid-template-columns: repeat(auto-fit, minmax(min(100%, 22em), 1fr));
  gap: 1em; padding: 1em; }
section { background: #fff; border-radius: .4em; padding: .8em 1em; min-width: 0; }
#log-box, #plot-box { grid-column: 1 / -1; }
h2 { font-size: 1em; margin: 0 0 .6em 0; }
.label { color: #6b7280; font-size: .9em; }
/* The number is never cut: it shrinks with the screen and wraps when it must. */
#caller-number { font-size: clamp(1.6em, 9vw, 3.2em); font-weight: bold; letter-spacing: .03em;
  margin: .2em 0; overflow-wrap: anywhere; word-break: break-all; line-height: 1.15; }
#caller-box.ringing #caller-number { color: #c0392b; }
#caller-name { font-size: clamp(1.2em, 6vw, 2em); font-weight: bold; overflow-wrap: anywhere; }
#caller-name:empty { display: none; }
td.name button.edit { border: 0; background: none; color: #3b6fb6; cursor: pointer;
  padding: 0 .3em; font-size: .9em; }
td.name { white-space: normal; overflow-wrap: anywhere; min-width: 6em; }
td.name form { flex-wrap: nowrap; }
td.name input { width: 10em; }
.detail { display: block; color: #6b7280; font-size: .8em; font-family: sans-serif; }
form { display: flex; flex-wrap: wrap; gap: .4em; align-items: center; }
input { padding: .3em; min-width: 0; max-width: 100%; }
#search-text { flex: 1 1 10em; }
#dial-digits { flex: 1 1 8em; }
table { border-collapse: collapse; width: 100%; margin-top: .6em; table-layout: auto; }
th, td { text-align: left; padding: .25em .5em; border-bottom: 1px solid #e5e7eb;
  vertical-align: top; white-space: nowrap; }
td.number { font-family: monospace; font-size: 1.1em; white-space: normal;
  overflow-wrap: anywhere; word-break: break-all; width: 100%; }
#calls-foot { display: flex; gap: 1em; align-items: center; margin-top: .6em; }
/* Narrow screens: each call is a small card of label and value instead of a wide row. */
@media (max-width: 40em) {
  #calls thead { display: none; }
  #calls tr { display: block; padding: .4em 0; border-bottom: 1px solid #e5e7eb; }
  #calls td { display: grid; grid-template-columns: 6.5em minmax(0, 1fr); border: 0;
    padding: .1em 0; }
  #calls td::before { content: attr(data-label); color: #6b7280; font-family: sans-serif;
    font-size: .85em; }
}
#per-day { width: 100%; height: auto; max-height: 16em; }
#per-day rect.bar { fill: #3b6fb6; }
#per-day line { stroke: #d1d5db; stroke-width: 1; }
#per-day text { font-size: 10px; fill: #374151; }
#events { font-family: monospace; font-size: .85em; max-height: 14em; overflow: auto;
  list-style: none; padding-left: 0; margin: 0; }
)css";

inline constexpr const char kLivePageScript[] = R"js('use strict';
const $ = (id) => document.getElementById(id);
const pageRows = 50;
const months = ['Jan', 'Feb', 'Mar', 'Apr', 'May', 'Jun', 'Jul', 'Aug', 'Sep', 'Oct', 'Nov',
  'Dec'];

function boxDateText(date) {
  if (!date || date.length !== 8) return '';
  return date.slice(0, 2) + '-' + date.slice(2, 4) + ' ' + date.slice(4, 6) + ':' + date.slice(6, 8);
}

function durationText(ms) {
  if (ms === null || ms === undefined) return '';
  const s = Math.round(ms / 1000);
  return Math.floor(s / 60) + ':' + String(s % 60).padStart(2, '0');
}

function clockText(ms) {
  const d = new Date(ms);
  return String(d.getHours()).padStart(2, '0') + ':' + String(d.getMinutes()).padStart(2, '0');
}

function setBadge(id, on, onText, offText, alert) {
  const el = $(id);
  el.textContent = on ? onText : offText;
  el.classList.toggle(alert ? 'alert' : 'on', !!on);
}

function showAccessNeeded(needed) {
  $('access').hidden = !needed;
}

// The state is the server's: ringing lapses there, so a page opened late shows what is true.
function showState(state) {
  setBadge('attached', state.attached > 0, 'box attached', 'no box');
  setBadge('offhook', state.off_hook, 'off-hook', 'on-hook');
  setBadge('ringing', state.ringing, 'ringing', 'quiet', true);
  const call = state.call;
  let label = state.attached > 0 ? 'No call yet' : 'No box attached';
  let number = '\u2013';
  let when = '';
  $('caller-name').textContent = call ? call.name || '' : '';
  $('caller-detail').textContent = call ? callerDetail(call) : '';
  if (call) {
    number = call.number || 'number not given';
    if (call.outcome === 'ringing') {
      label = 'Calling';
    } else if (call.outcome === 'answered' && state.off_hook) {
      label = 'On the line';
    } else {
      label = 'Last call';
      when = call.outcome + ' at ' + clockText(call.started_ms);
    }
  }
  $('caller-box').classList.toggle('ringing', !!state.ringing);
  $('caller-label').textContent = label;
  $('caller-when').textContent = when;
  const el = $('caller-number');
  if (el.textContent !== number) {
    el.textContent = number;
    el.dataset.shownAt = String(Date.now());
  }
}

// The number as people read it, its type and area: "08-123 456 78 · fixed · Stockholm".
function callerDetail(call) {
  const parts = [];
  if (call.formatted && call.formatted !== call.number) parts.push(call.formatted);
  if (call.number_type) parts.push(call.number_type);
  if (call.area) parts.push(call.area);
  return parts.join(' \u00b7 ');
}

function addEvent(event) {
  const li = document.createElement('li');
  let line = event.time.slice(11, 23) + '  slot ' + event.slot + '  event ' + event.code + '  ' +
    event.event + '  ' + event.value;
  if (event.text !== undefined) line += '  ' + event.text;
  if (event.name) line += '  ' + event.name;
  li.textContent = line;
  const list = $('events');
  list.insertBefore(li, list.firstChild);
  while (list.children.length > 50) list.removeChild(list.lastChild);
}

function cell(row, label, text, className) {
  const td = document.createElement('td');
  td.textContent = text;
  td.dataset.label = label;
  if (className) td.className = className;
  row.appendChild(td);
}

// The caller's name, with a button that turns it into a small form; the name is stored in the
// log (POST /names) and wins over the contacts' name. An empty name removes the stored one.
function nameCell(row, call) {
  const td = document.createElement('td');
  td.className = 'name';
  td.dataset.label = 'Name';
  const show = () => {
    const name = document.createElement('span');
    name.className = 'caller-name';
    name.textContent = call.name || '';
    const box = document.createElement('div');
    box.appendChild(name);
    td.replaceChildren(box);
    const detail = callerDetail(call);
    if (detail) {
      const span = document.createElement('span');
      span.className = 'detail';
      span.textContent = detail;
      box.appendChild(span);
    }
    if (!call.number || call.number === 'P' || call.number === 'O') return;
    const edit = document.createElement('button');
    edit.type = 'button';
    edit.className = 'edit';
    edit.textContent = call.name ? 'edit' : 'add name';
    edit.addEventListener('click', () => {
      const form = document.createElement('form');
      const input = document.createElement('input');
      input.value = call.name || '';
      input.maxLength = 100;
      input.placeholder = 'name';
      const save = document.createElement('button');
      save.type = 'submit';
      save.textContent = 'Save';
      form.append(input, save);
      form.addEventListener('submit', async (event) => {
        event.preventDefault();
        const body = new URLSearchParams({ number: call.number, name: input.value.trim() });
        try {
          const response = await fetch('/names', { method: 'POST', body });
          const answer = await response.json();
          if (response.ok) {
            call.name = answer.name;
          } else {
            td.dataset.error = answer.error || String(response.status);
          }
        } catch (error) {
          td.dataset.error = 'the monitor does not answer';
        }
        show();
      });
      td.replaceChildren(form);
      input.focus();
    });
    box.appendChild(edit);
  };
  show();
  row.appendChild(td);
}

function callRow(call) {
  const row = document.createElement('tr');
  row.dataset.id = String(call.id);
  cell(row, 'Started', call.started.slice(0, 19).replace('T', ' '));
  cell(row, 'Direction', call.direction);
  nameCell(row, call);
  cell(row, 'Number', call.number, 'number');
  cell(row, 'Box date', boxDateText(call.date));
  cell(row, 'Off-hook', durationText(call.offhook_ms));
  cell(row, 'Slot', String(call.slot));
  return row;
}

function searchQuery() {
  return new URLSearchParams({ q: $('search-text').value.trim(), date: $('search-date').value });
}

// Answers can come back out of order; only the newest request's answer is shown.
let callsAsked = 0;
let callsShown = 0;

// Loads the first `count` calls of the search (more: the next page after those shown).
async function loadCalls(more) {
  const query = searchQuery();
  const base = query.toString();
  $('export').href = '/calls.csv?' + base;
  query.set('offset', String(more ? callsShown : 0));
  query.set('limit', String(more ? pageRows : Math.min(200, Math.max(pageRows, callsShown))));
  const asked = ++callsAsked;
  try {
    const response = await fetch('/calls?' + query.toString());
    const answer = await response.json();
    if (asked !== callsAsked) return;
    if (response.status === 403) showAccessNeeded(true);
    if (!response.ok) {
      $('calls-note').textContent = answer.error || 'search refused';
      return;
    }
    const body = document.querySelector('#calls tbody');
    if (!more) {
      body.replaceChildren();
      callsShown = 0;
    }
    for (const call of answer.calls) body.appendChild(callRow(call));
    callsShown += answer.calls.length;
    $('calls-note').textContent = answer.log
      ? callsShown + ' of ' + answer.total + ' calls'
      : 'no call log';
    $('calls-more').hidden = callsShown >= answer.total;
    body.dataset.query = base;
    body.dataset.total = String(answer.total);
  } catch (error) {
    $('calls-note').textContent = 'the monitor does not answer';
  }
}

function svgElement(name, attributes, text) {
  const el = document.createElementNS('http://www.w3.org/2000/svg', name);
  for (const [key, value] of Object.entries(attributes)) el.setAttribute(key, String(value));
  if (text !== undefined) el.textContent = text;
  return el;
}

function dayKey(day) {
  return day.getFullYear() + '-' + String(day.getMonth() + 1).padStart(2, '0') + '-' +
    String(day.getDate()).padStart(2, '0');
}

// A scale of whole calls: 0 at the bottom, the top a round number at or above the most.
function scaleTop(most) {
  if (most <= 4) return Math.max(1, most);
  const step = Math.pow(10, Math.floor(Math.log10(most)));
  for (const f of [1, 2, 5, 10]) if (f * step >= most) return f * step;
  return 10 * step;
}

async function loadPerDay() {
  let days = [];
  try {
    const response = await fetch('/calls/per-day');
    if (response.status === 403) showAccessNeeded(true);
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
    shown.push([day, counts.get(dayKey(day)) || 0]);
  }
  const top = scaleTop(Math.max(...shown.map((d) => d[1])));
  const left = 34;
  const bottom = 118;
  const height = 100;
  for (const value of [0, top / 2, top]) {
    if (value !== Math.round(value)) continue;
    const y = bottom - Math.round(height * value / top);
    svg.appendChild(svgElement('line', { x1: left - 4, x2: 456, y1: y, y2: y }));
    svg.appendChild(svgElement('text', { x: left - 7, y: y + 3, 'text-anchor': 'end',
      class: 'scale' }, String(value)));
  }
  shown.forEach(([day, calls], i) => {
    const x = left + i * 30 + 4;
    const barHeight = Math.round(height * calls / top);
    const bar = svgElement('rect', { x, y: bottom - barHeight, width: 22, height: barHeight,
      class: 'bar' });
    bar.appendChild(svgElement('title', {}, dayKey(day) + ': ' + calls));
    svg.appendChild(bar);
    // Every day by its date; the month where it begins and under the first bar.
    const first = i === 0 || day.getDate() === 1;
    svg.appendChild(svgElement('text', { x: x + 11, y: bottom + 12, 'text-anchor': 'middle',
      class: 'day' }, String(day.getDate())));
    if (first) {
      svg.appendChild(svgElement('text', { x: x + 11, y: bottom + 25, 'text-anchor': 'middle',
        class: 'month' }, months[day.getMonth()]));
    }
  });
  svg.setAttribute('aria-label', 'calls per day, ' + dayKey(shown[0][0]) + ' to ' +
    dayKey(shown[13][0]) + ', scale 0 to ' + top);
}

// A burst of calls (an upload of hundreds) refreshes the log once it settles, never once per
// call: one refresh at a time, at most one waiting.
const refreshDelayMs = 300;
let refreshTimer = null;
let refreshing = false;
let refreshAgain = false;

function scheduleRefresh() {
  if (refreshing) {
    refreshAgain = true;
    return;
  }
  clearTimeout(refreshTimer);
  refreshTimer = setTimeout(refresh, refreshDelayMs);
}

async function refresh() {
  refreshTimer = null;
  refreshing = true;
  refreshAgain = false;
  await Promise.all([loadCalls(false), loadPerDay()]);
  refreshing = false;
  if (refreshAgain) scheduleRefresh();
}

async function dial(event) {
  event.preventDefault();
  const result = $('dial-result');
  result.textContent = 'dialling';
  try {
    const response = await fetch('/dial', {
      method: 'POST',
      headers: { 'Content-Type': 'text/plain' },
      body: $('dial-digits').value.trim(),
    });
    const answer = await response.json();
    if (response.status === 403 && /token/.test(answer.error || '')) showAccessNeeded(true);
    result.textContent = response.ok ? 'sent' : 'refused: ' + (answer.error || response.status);
    result.dataset.status = String(response.status);
  } catch (error) {
    result.textContent = 'the monitor does not answer';
    result.dataset.status = '0';
  }
}

// The live stream. An EventSource gives up for good after a refused answer (403, 503) or a
// stop; the page then opens a new one itself, ever less often, and says why it cannot.
let source = null;
let retryMs = 1000;

function connect() {
  source = new EventSource('/events');
  source.onopen = () => {
    retryMs = 1000;
    showAccessNeeded(false);
    setBadge('link', true, 'live', 'connecting');
  };
  source.onerror = () => {
    setBadge('link', false, 'live', 'reconnecting');
    if (source.readyState !== EventSource.CLOSED) return;  // the browser retries by itself
    source = null;
    setTimeout(async () => {
      try {
        const response = await fetch('/state');
        showAccessNeeded(response.status === 403);
      } catch (error) {
        // not reachable now; tried again below
      }
      connect();
    }, retryMs);
    retryMs = Math.min(retryMs * 2, 30000);
  };
  source.addEventListener('state', (e) => showState(JSON.parse(e.data)));
  source.addEventListener('event', (e) => addEvent(JSON.parse(e.data)));
  source.addEventListener('call', scheduleRefresh);
  // A name stored from any page: the log and the caller shown take it.
  source.addEventListener('name', async () => {
    scheduleRefresh();
    try {
      const response = await fetch('/state');
      if (response.ok) showState(await response.json());
    } catch (error) {
      // the next state event brings it
    }
  });
}

function start() {
  $('dial-form').addEventListener('submit', dial);
  $('search-form').addEventListener('submit', (event) => {
    event.preventDefault();
    callsShown = 0;
    loadCalls(false);
  });
  $('search-clear').addEventListener('click', () => {
    $('search-text').value = '';
    $('search-date').value = '';
    callsShown = 0;
    loadCalls(false);
  });
  $('calls-more').addEventListener('click', () => loadCalls(true));
  // A page that goes away gives its stream back at once.
  window.addEventListener('pagehide', () => { if (source) source.close(); });
  connect();
  loadCalls(false);
  loadPerDay();
}

start();
)js";
