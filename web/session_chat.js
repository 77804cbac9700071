// Session page: the side panels (chat; the AI panel joins them), the chat with the remote user with
// its translations, and the call to the local AI endpoint that both use.

import { $, chatLines, page, send } from './session_state.js';

// ---- side panels -----------------------------------------------------------------------------------

let chatUnread = false;

export function drawChatButton() {
  const b = $('chatBtn');
  b.textContent = t('s.chat') + (chatUnread ? ' •' : '');
  b.classList.toggle('on', page.sidePanel === 'chat' || chatUnread);
}

export function showSide(which) {
  page.sidePanel = page.sidePanel === which ? '' : which;
  $('chatPanel').hidden = page.sidePanel !== 'chat';
  $('aiPanel').hidden = page.sidePanel !== 'ai';
  $('aiBtn').classList.toggle('on', page.sidePanel === 'ai');
  if (page.sidePanel === 'chat') {
    chatUnread = false;
    $('chatText').focus();
  }
  drawChatButton();
}

$('chatBtn').addEventListener('click', () => showSide('chat'));
$('aiBtn').addEventListener('click', () => showSide('ai'));

// ---- AI endpoint -----------------------------------------------------------------------------------

export async function aiCall(kind, body) {
  const res = await fetch('/api/ai?kind=' + encodeURIComponent(kind), {
    method: 'POST',
    headers: { 'Content-Type': 'application/json', 'X-HV-Token': page.token },
    body: JSON.stringify({ lang: curLang(), ...body }),
  });
  let answer = {};
  try {
    answer = await res.json();
  } catch (e) {
    answer = {};
  }
  if (!res.ok) throw new Error(answer && answer.code ? tr('@' + answer.code) : t('ai.failed'));
  return answer;
}

// Resolves with the translation, or '' when there is none.
async function translate(text, from, to) {
  if (!page.aiAvailable || !from || !to || from === to) return '';
  try {
    const a = await aiCall('translate', { texts: [text], to });
    const out = a && Array.isArray(a.texts) ? a.texts[0] : '';
    return typeof out === 'string' ? out : '';
  } catch (e) {
    return '';
  }
}

// ---- chat ------------------------------------------------------------------------------------------

function addBubble(text, mine) {
  const b = document.createElement('div');
  b.className = 'bubble' + (mine ? ' me' : '');
  b.textContent = text;
  const log = $('chatLog');
  log.appendChild(b);
  log.scrollTop = log.scrollHeight;
  return b;
}

function addSecondLine(bubble, text) {
  const s = document.createElement('span');
  s.className = 'orig';
  s.textContent = text;
  bubble.appendChild(s);
}

// Own lines go out in the order they were written, however long each translation takes.
let chatOut = Promise.resolve();

function submitChat() {
  const area = $('chatText');
  const text = area.value.trim();
  if (!text || !page.connected) return;
  area.value = '';
  const bubble = addBubble(text, true);
  chatLines.push({ from: 'admin', text });
  const translated = translate(text, curLang(), page.hostLang);
  chatOut = chatOut.then(async () => {
    const trText = await translated;
    if (trText) addSecondLine(bubble, trText);
    send({ t: 'chat', text, tr: trText });
  });
}

$('chatForm').addEventListener('submit', (ev) => {
  ev.preventDefault();
  submitChat();
});
$('chatText').addEventListener('keydown', (ev) => {
  if (ev.key === 'Enter' && !ev.shiftKey && !ev.isComposing) {
    ev.preventDefault();
    submitChat();
  }
});

export async function onChat(m) {
  const text = typeof m.text === 'string' ? m.text : '';
  chatLines.push({ from: 'user', text });
  if (page.sidePanel !== 'chat') {
    chatUnread = true;
    drawChatButton();
  }
  // The bubble takes its place at once, so that lines keep their order whatever each translation
  // takes; it shows once its text is known.
  const bubble = addBubble('', false);
  bubble.hidden = true;
  const trText = await translate(text, typeof m.lang === 'string' ? m.lang : '', curLang());
  bubble.textContent = trText || text;
  if (trText) addSecondLine(bubble, t('chat.orig', text));
  bubble.hidden = false;
  const log = $('chatLog');
  log.scrollTop = log.scrollHeight;
}
