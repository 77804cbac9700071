// Session page: how an attempt or a session ends. A failed attempt, a lost page socket or an ended
// session leaves the page in an error state: the overlay says what happened (an ended session says
// why), the title no longer claims to be connecting, Disconnect goes away, and Retry connects again
// to the same code with a fresh view key from /api/prepare.

import { $, page, showOverlay } from './session_state.js';

let reopen = () => {};

// open() opens the session socket again (page.key holds the new view key by then).
export function initEnds(open) {
  reopen = open;
  $('retryBtn').addEventListener('click', retry);
}

// The overlay text for a "closed" status: the end, then why when the bridge said.
export function endedText(m) {
  const why = typeof m.why === 'string' && m.why ? tr(m.why) : '';
  return why ? t('conn.closed') + ' ' + why : t('conn.closed');
}

// Shows text as the error state.
export function showError(text) {
  showOverlay(text, true);
  $('retryBtn').hidden = !page.remoteId;
  $('retryBtn').disabled = false;
  $('disconnectBtn').hidden = true;
  const name = $('hostName');
  if (!page.hostName) {
    name.removeAttribute('data-i18n');
    name.textContent = t('s.failed');
  }
}

async function retry() {
  const btn = $('retryBtn');
  btn.disabled = true;
  const old = page.ws;
  page.ws = null;
  if (old) {
    old.onclose = null;
    old.close();
  }
  showOverlay(t('s.connecting'), false);
  $('disconnectBtn').hidden = false;
  if (!page.hostName) {
    $('hostName').textContent = t('s.connecting');
    $('hostName').setAttribute('data-i18n', 's.connecting');
  }
  let key = '';
  let why = '';
  try {
    const res = await fetch('/api/prepare', {
      method: 'POST',
      headers: { 'Content-Type': 'application/json', 'X-HV-Token': page.token },
      body: JSON.stringify({ code: page.remoteId }),
    });
    const body = await res.text();
    if (res.ok) key = String(JSON.parse(body).k || '');
    else why = tr(body.trim());
  } catch (e) {
    why = t('s.failed');
  }
  if (!key) {
    showError(why || t('s.failed'));
    return;
  }
  page.key = key;
  reopen();
}
