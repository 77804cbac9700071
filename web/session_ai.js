// AI panel of the session page: the assistant, the agent that works on the remote computer one
// approved step at a time, the case report and the computer's earlier cases. Every request goes
// through the local /api/ai endpoint; everything the agent does on the remote computer is sent as the
// page's ordinary input messages ("m", "k", "combo", "text"), after AiCore has checked it.
// The page's shared state comes from session_state.js; the side panels and the AI endpoint from
// session_chat.js.

import { $, canvas, chatLines, eventLog, hooks, logEvent, openedAt, page, screenPicture, send } from './session_state.js';
import { aiCall, showSide } from './session_chat.js';
import { AiCore } from './session_ai_core.js';
import { Markdown } from './markdown.js';

const SNAP_ASK = 1366;     // longest side of the pictures sent with questions and agent steps
const SNAP_REPORT = 1024;  // longest side of the pictures kept for the case report
const SHOT_EVERY_MS = 20000;
const GUARD_AFTER_MS = 60000;
const NOTE_MS = 15000;

const ai = {
  on: false,
  questions: [],      // earlier assistant questions: { q, a }
  shots: [],          // base64 JPEG pictures for the case report
  reportMade: false,
  reporting: false,
  report: '',
  cases: [],
};

// The agent's task. `run` changes on every reset, so a step that is still running can tell that
// its task was stopped.
const agent = { session: '', scale: 1, pending: [], busy: false, ptr: { x: 0, y: 0 }, run: 0 };
let agentStarting = false; // the "start" call is under way

// ---- service calls ---------------------------------------------------------------------------------

// The page's aiCall; a request that never got an answer reads as "net.offline".
async function call(kind, body) {
  try {
    return await aiCall(kind, body);
  } catch (e) {
    throw new Error(e instanceof TypeError ? t('net.offline') : e.message);
  }
}

// ---- pictures of the remote screen ----------------------------------------------------------------

// The screen's picture (or the region [left, top, right, bottom] of it) as JPEG, at most `longest` pixels on its
// longer side. Returns { image (base64 without prefix), w, h, scale }.
function snap(longest, region) {
  const [sx, sy, sw, sh] = region
    ? [region[0], region[1], region[2] - region[0], region[3] - region[1]]
    : [0, 0, canvas.width, canvas.height];
  const { w, h, scale } = AiCore.snapSize(sw, sh, longest);
  const c = document.createElement('canvas');
  c.width = w;
  c.height = h;
  c.getContext('2d').drawImage(screenPicture.element(), sx, sy, sw, sh, 0, 0, w, h);
  const url = c.toDataURL('image/jpeg', 0.72);
  return { image: url.slice(url.indexOf(',') + 1), w, h, scale };
}

setInterval(() => {
  if (page.connected && canvas.width >= 10) AiCore.keepShot(ai.shots, snap(SNAP_REPORT).image);
}, SHOT_EVERY_MS);

// ---- panel, tabs, conversations -------------------------------------------------------------------

function showTab(name) {
  for (const b of document.querySelectorAll('#aiPanel .ai-tab')) b.classList.toggle('on', b.dataset.tab === name);
  for (const p of document.querySelectorAll('#aiPanel .ai-pane')) p.hidden = p.dataset.pane !== name;
}

function openPanel(tab) {
  if (page.sidePanel !== 'ai') showSide('ai');
  showTab(tab);
}

for (const b of document.querySelectorAll('#aiPanel .ai-tab')) b.addEventListener('click', () => showTab(b.dataset.tab));

// kind: 'me' (the user's own text), 'answer', 'sys' or 'err'. Returns the bubble.
function bubble(log, text, kind, second) {
  const b = document.createElement('div');
  b.className = 'ai-bubble ' + kind;
  b.textContent = text;
  if (second) {
    const s = document.createElement('span');
    s.className = 'ai-second';
    s.textContent = second;
    b.appendChild(s);
  }
  log.appendChild(b);
  log.scrollTop = log.scrollHeight;
  return b;
}

// ---- assistant ---------------------------------------------------------------------------------------

async function ask(question) {
  const log = $('copilotLog');
  bubble(log, question, 'me');
  const thinking = bubble(log, t('ai.thinking'), 'sys');
  try {
    const a = await call('copilot', { text: question, image: snap(SNAP_ASK).image, history: ai.questions.slice(-6) });
    thinking.remove();
    const answer = typeof a.answer === 'string' ? a.answer : '';
    const sources = Array.isArray(a.sources) ? a.sources.filter((s) => typeof s === 'string') : [];
    bubble(log, answer, 'answer', sources.length ? t('ai.sources', sources.join(', ')) : '');
    ai.questions.push({ q: question, a: answer });
  } catch (e) {
    thinking.remove();
    bubble(log, e.message, 'err');
  }
}

$('copilotForm').addEventListener('submit', (ev) => {
  ev.preventDefault();
  const area = $('copilotText');
  const q = area.value.trim();
  area.value = '';
  if (q) ask(q);
});
$('quickExplain').addEventListener('click', () => ask(t('ai.quickExplain')));

// ---- agent ---------------------------------------------------------------------------------------------

const agentLog = () => $('agentLog');
const describe = (a) => AiCore.describe(a, t);

// The step box (approve, stop) is there whenever a task waits for the user, even for a step without
// actions, so that a task can always be stopped; while a step runs only its stop button is shown.
function drawAgentControls() {
  $('agentStep').hidden = agent.busy || agent.session === '';
  $('agentBusy').hidden = !agent.busy;
  $('agentStart').disabled = agent.session !== '' || agent.busy || agentStarting;
}

function resetAgent(line) {
  agent.session = '';
  agent.pending = [];
  agent.busy = false;
  agent.run++;
  for (const wake of [...sleepers]) wake();
  agentStarting = false;
  hideMarker();
  drawAgentControls();
  if (line) bubble(agentLog(), t(line), 'sys');
}

async function startTask() {
  const area = $('agentText');
  const goal = area.value.trim();
  if (!goal || agent.session || agentStarting || !page.connected) return;
  agentStarting = true;
  drawAgentControls();
  bubble(agentLog(), goal, 'me');
  logEvent('AI agent task: ' + goal);
  const thinking = bubble(agentLog(), t('ai.thinking'), 'sys');
  const pic = snap(SNAP_ASK);
  const run = agent.run;
  try {
    const a = await call('agent', { op: 'start', text: goal, image: pic.image, w: pic.w, h: pic.h });
    thinking.remove();
    if (run !== agent.run) return;
    if (!a || typeof a.session !== 'string' || a.session === '') throw new Error(t('ai.failed'));
    agentStarting = false;
    agent.session = a.session;
    agent.scale = pic.scale;
    agent.ptr = { x: 0, y: 0 };
    area.value = '';
    showStep(a);
  } catch (e) {
    thinking.remove();
    bubble(agentLog(), e.message, 'err');
    resetAgent();
  }
}

function showStep(answer) {
  const a = answer && typeof answer === 'object' ? answer : {};
  if (typeof a.text === 'string' && a.text !== '') bubble(agentLog(), a.text, 'answer');
  if (a.done === true) {
    logEvent('AI agent finished: ' + (typeof a.text === 'string' ? a.text : ''));
    resetAgent('agent.done');
    return;
  }
  agent.pending = Array.isArray(a.actions) ? a.actions : [];
  $('agentStepText').textContent = t('agent.step', a.steps ?? '') + ' · ' + agent.pending.map(describe).join(' → ');
  drawAgentControls();
  placeMarker(agent.pending[0]);
  if ($('agentAuto').checked) approve();
}

// The ring on the viewport where the next action will act (hidden when it has no usable coordinate).
function placeMarker(action) {
  let p;
  try {
    p = AiCore.planAction(action, screenCtx()).at;
  } catch (e) {
    p = undefined;
  }
  const m = $('agentMarker');
  if (!p) {
    m.hidden = true;
    return;
  }
  m.style.left = (canvas.offsetLeft + (p.x + 0.5) * canvas.offsetWidth / canvas.width) + 'px';
  m.style.top = (canvas.offsetTop + (p.y + 0.5) * canvas.offsetHeight / canvas.height) + 'px';
  m.hidden = false;
}

function hideMarker() {
  $('agentMarker').hidden = true;
}

const screenCtx = () => ({ scale: agent.scale, w: canvas.width, h: canvas.height });

async function approve() {
  if (agent.busy || agent.pending.length === 0) return;
  agent.busy = true;
  const actions = agent.pending;
  agent.pending = [];
  hideMarker();
  drawAgentControls();
  const run = agent.run;
  const session = agent.session;
  const results = [];
  for (const a of actions) {
    if (run !== agent.run) break;
    const desc = describe(a);
    bubble(agentLog(), '✓ ' + desc, 'sys');
    logEvent('AI agent: ' + desc);
    const id = a && (typeof a.id === 'string' || typeof a.id === 'number') ? String(a.id) : '';
    try {
      results.push({ id, ...(await runAction(a, run)) });
    } catch (e) {
      if (e instanceof Stopped) break;
      results.push({ id, error: e.message });
      bubble(agentLog(), e.message, 'err');
      break;
    }
  }
  // A task stopped meanwhile was already ended with the service; its results go nowhere.
  if (run !== agent.run) return;
  try {
    const a = await call('agent', { op: 'step', session, results });
    if (run !== agent.run) return;
    agent.busy = false;
    showStep(a);
  } catch (e) {
    if (run !== agent.run) return;
    bubble(agentLog(), e.message, 'err');
    resetAgent();
  }
}

function stopTask() {
  if (!agent.session) return;
  call('agent', { op: 'stop', session: agent.session }).catch(() => {});
  logEvent('AI agent stopped by the support agent');
  resetAgent('agent.stopped');
}

$('agentForm').addEventListener('submit', (ev) => {
  ev.preventDefault();
  startTask();
});
$('agentApprove').addEventListener('click', () => approve());
$('agentStop').addEventListener('click', stopTask);
$('agentBusyStop').addEventListener('click', stopTask);

// ---- running one action ------------------------------------------------------------------------------

class Stopped extends Error {}

function out(msg) {
  if (!send(msg)) throw new Error('the session is not connected');
}

// Waits ms, or less when the task is stopped meanwhile, and then throws Stopped.
const sleepers = new Set();
function pause(ms, run) {
  return new Promise((resolve, reject) => {
    const wake = () => {
      clearTimeout(timer);
      sleepers.delete(wake);
      if (run === agent.run) resolve();
      else reject(new Stopped('stopped'));
    };
    const timer = setTimeout(wake, ms);
    sleepers.add(wake);
  });
}

// Presses the keys in order, runs fn, and releases them in reverse order whatever fn did.
async function holding(codes, fn) {
  const down = [];
  try {
    for (const code of codes) {
      out({ t: 'k', code, down: true });
      down.push(code);
    }
    return await fn();
  } finally {
    for (const code of down.reverse()) send({ t: 'k', code, down: false });
  }
}

const move = (p) => out({ t: 'm', a: 'move', x: p.x, y: p.y });
const button = (a, b, p) => out({ t: 'm', a, b, x: p.x, y: p.y });

// Runs one action; resolves with its result ({ text } or { image }), throws on failure.
async function runAction(action, run) {
  const p = AiCore.planAction(action, screenCtx());
  const click = AiCore.CLICKS[p.name];
  if (click) {
    if (p.at) {
      move(p.at);
      agent.ptr = p.at;
      await pause(60, run);
    }
    const at = agent.ptr;
    await holding(p.mods, async () => {
      for (let i = 0; i < click[1]; i++) {
        button('down', click[0], at);
        button('up', click[0], at);
        await pause(70, run);
      }
    });
  } else {
    switch (p.name) {
      case 'mouse_move':
        move(p.at);
        agent.ptr = p.at;
        break;
      case 'left_mouse_down':
      case 'left_mouse_up':
        button(p.name === 'left_mouse_down' ? 'down' : 'up', 0, agent.ptr);
        break;
      case 'left_click_drag':
        await holding(p.mods, async () => {
          move(p.from);
          button('down', 0, p.from);
          agent.ptr = p.from;
          for (let k = 1; k <= 8; k++) {
            await pause(30, run);
            const q = { x: Math.round(p.from.x + (p.at.x - p.from.x) * k / 8), y: Math.round(p.from.y + (p.at.y - p.from.y) * k / 8) };
            move(q);
            agent.ptr = q;
          }
          button('up', 0, p.at);
        });
        agent.ptr = p.at;
        break;
      case 'scroll':
        await holding(p.mods, async () => {
          if (p.at) {
            move(p.at);
            agent.ptr = p.at;
          }
          out({ t: 'm', a: 'wheel', dy: p.dy, dx: p.dx });
        });
        break;
      case 'type':
        out({ t: 'text', text: p.text });
        await pause(Math.min(20 * [...p.text].length, 3000), run);
        break;
      case 'key':
        for (let i = 0; i < p.n; i++) {
          out({ t: 'combo', keys: p.keys });
          await pause(80, run);
        }
        break;
      case 'hold_key':
        await holding(p.keys, () => pause(p.seconds * 1000, run));
        break;
      case 'wait':
        await pause(p.seconds * 1000, run);
        break;
      case 'cursor_position': {
        const r = page.remotePtr;
        return { text: 'X=' + Math.round(r.x * agent.scale) + ', Y=' + Math.round(r.y * agent.scale) };
      }
      case 'screenshot':
        await pause(700, run);
        return { image: snap(SNAP_ASK).image };
      case 'zoom':
        await pause(300, run);
        return { image: snap(SNAP_ASK, p.region).image };
      default:
        throw new Error('unsupported action ' + p.name);
    }
  }
  await pause(450, run);
  return { text: 'OK' };
}

// ---- case report ---------------------------------------------------------------------------------------

// A report as formatted text (built as DOM nodes: nothing in it is taken as markup).
function showReport(el, markdown) {
  el.textContent = '';
  el.classList.add('md');
  el.appendChild(Markdown.render(markdown));
}

async function createReport() {
  ai.reporting = true;
  $('sumCreate').disabled = true;
  const box = $('sumBox');
  box.hidden = false;
  box.classList.remove('err', 'md');
  box.textContent = t('sum.creating');
  const pics = ai.shots.slice();
  if (page.connected && canvas.width > 10) pics.push(snap(SNAP_REPORT).image);
  try {
    const a = await call('summary', {
      code: page.remoteId,
      host: page.hostName || page.remoteId,
      minutes: Math.max(1, Math.round((Date.now() - openedAt) / 60000)),
      events: eventLog.slice(-80),
      chat: chatLines.slice(-60),
      images: pics.slice(-10),
    });
    ai.report = typeof a.markdown === 'string' ? a.markdown : '';
    showReport(box, ai.report);
    $('sumCopy').hidden = false;
    $('sumDownload').hidden = false;
    ai.reportMade = true;
  } catch (e) {
    box.classList.add('err');
    box.textContent = e.message;
  } finally {
    ai.reporting = false;
    $('sumCreate').disabled = false;
  }
}

$('sumCreate').addEventListener('click', () => createReport());
$('sumCopy').addEventListener('click', () => {
  navigator.clipboard?.writeText(ai.report).catch(() => {});
});
$('sumDownload').addEventListener('click', () => {
  const a = document.createElement('a');
  a.href = URL.createObjectURL(new Blob([ai.report], { type: 'text/markdown' }));
  a.download = AiCore.reportFileName(page.hostName || page.remoteId, new Date());
  document.body.appendChild(a);
  a.click();
  a.remove();
  setTimeout(() => URL.revokeObjectURL(a.href), 10000);
});

// Before a disconnect: offer a case report once the session has lasted a minute. Accepting starts the
// report and keeps the window open; the next press of disconnect goes ahead.
hooks.guard = async () => {
  if (!ai.on || ai.reportMade || ai.reporting || Date.now() - openedAt <= GUARD_AFTER_MS) return true;
  if (!window.confirm(t('sum.ask'))) return true;
  openPanel('summary');
  createReport();
  return false;
};

// ---- history of this computer ---------------------------------------------------------------------------

function caseDate(time) {
  const d = new Date(typeof time === 'number' ? time : String(time ?? ''));
  if (Number.isNaN(d.getTime())) return String(time ?? '');
  try {
    return d.toLocaleDateString(curLang());
  } catch (e) {
    return d.toLocaleDateString();
  }
}

async function loadHistory() {
  let cases = [];
  try {
    const a = await call('history', { code: page.remoteId });
    if (Array.isArray(a.cases)) cases = a.cases.filter((c) => c && typeof c === 'object' && !Array.isArray(c));
  } catch (e) {
    cases = [];
  }
  ai.cases = cases;
  drawHistory();
  if (cases.length) showNote(cases.length);
}

function drawHistory() {
  const list = $('histList');
  list.textContent = '';
  $('histCount').textContent = ai.cases.length ? ' (' + ai.cases.length + ')' : '';
  if (!ai.cases.length) {
    const p = document.createElement('p');
    p.className = 'ai-hint';
    p.dataset.i18n = 'hist.empty';
    p.textContent = t('hist.empty');
    list.appendChild(p);
    return;
  }
  for (const c of ai.cases) {
    const date = caseDate(c.time);
    const title = typeof c.title === 'string' ? c.title : '';
    const report = typeof c.report === 'string' ? c.report : '';
    const item = document.createElement('details');
    item.className = 'hist-case';
    const head = document.createElement('summary');
    head.textContent = date + ' · ' + title;
    const body = document.createElement('div');
    body.className = 'hist-report';
    showReport(body, report);
    const redo = document.createElement('button');
    redo.type = 'button';
    redo.className = 'sbtn';
    redo.textContent = t('hist.redo');
    redo.addEventListener('click', () => {
      openPanel('agent');
      $('agentText').value = t('hist.redoGoal', date, title) + '\n\n' + report;
      $('agentText').focus();
    });
    const askBtn = document.createElement('button');
    askBtn.type = 'button';
    askBtn.className = 'sbtn';
    askBtn.textContent = t('hist.ask');
    askBtn.addEventListener('click', () => {
      openPanel('copilot');
      $('copilotText').value = t('hist.askText', title);
      $('copilotText').focus();
    });
    const btns = document.createElement('div');
    btns.className = 'hist-btns';
    btns.append(redo, askBtn);
    item.append(head, body, btns);
    list.appendChild(item);
  }
}

let noteTimer = 0;
function showNote(n) {
  const note = $('histNote');
  note.textContent = t('hist.note', n);
  note.hidden = false;
  clearTimeout(noteTimer);
  noteTimer = setTimeout(() => { note.hidden = true; }, NOTE_MS);
}

$('histNote').addEventListener('click', () => {
  $('histNote').hidden = true;
  clearTimeout(noteTimer);
  openPanel('history');
});

// ---- availability ----------------------------------------------------------------------------------------

hooks.onInfo = () => {
  if (ai.on) loadHistory();
};

(async () => {
  try {
    const a = await call('status', {});
    if (a.enabled !== true) return;
  } catch (e) {
    return; // AI stays off for the life of the page
  }
  ai.on = true;
  page.aiAvailable = true;
  $('aiBtn').hidden = false;
  if (page.connected) loadHistory();
})();

drawHistory();
drawAgentControls();
