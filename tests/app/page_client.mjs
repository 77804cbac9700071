// A test client in the place of the session page: prepares a view key on a viewer corvane and speaks
// its /ws/view socket, keeping every text message it receives.
import WebSocket from 'ws';
import { waitFor } from './harness.mjs';

export class PageSocket {
  constructor(url) {
    this.msgs = [];
    this.ws = new WebSocket(url);
    this.closed = new Promise((r) => this.ws.on('close', r));
    this.opened = new Promise((r, j) => { this.ws.on('open', r); this.ws.on('error', j); });
    this.ws.on('message', (data, isBinary) => {
      if (isBinary) return;
      try { this.msgs.push(JSON.parse(data.toString())); } catch { this.msgs.push({ unparsed: data.toString() }); }
    });
  }
  send(obj) { this.ws.send(typeof obj === 'string' ? obj : JSON.stringify(obj)); }
  // The first message from index `from` on that matches pred.
  async next(pred, what, timeoutMs = 15000, from = 0) {
    return waitFor(() => this.msgs.slice(from).find(pred), what, timeoutMs);
  }
  close() { this.ws.close(); }
}

// Opens the session page's socket on viewer ({ addr, token }) for the host code.
export async function openPage(viewer, code) {
  const res = await fetch(`http://${viewer.addr}/api/prepare`, {
    method: 'POST', headers: { 'X-HV-Token': viewer.token, 'Content-Type': 'application/json' },
    body: JSON.stringify({ code }),
  });
  if (res.status !== 200) throw new Error(`/api/prepare answered ${res.status}`);
  const { k } = await res.json();
  const s = new PageSocket(`ws://${viewer.addr}/ws/view?t=${viewer.token}&k=${k}`);
  await s.opened;
  return s;
}
