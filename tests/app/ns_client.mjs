// Run inside a network namespace by p2p_ns.test.mjs (the corvane UIs listen on loopback there):
//   node ns_client.mjs code ADDR TOKEN          prints the host code as the home page sees it
//   node ns_client.mjs view ADDR TOKEN CODE     opens the session page's socket and prints every text
//                                               message as one JSON line until stdin closes
//   node ns_client.mjs prepare ADDR TOKEN CODE  prints a view key for the session page
//   node ns_client.mjs sessions ADDR TOKEN      prints the first home-page state listing a session
import { codeFromUI } from './harness.mjs';
import { openPage } from './page_client.mjs';

const [cmd, addr, token, code] = process.argv.slice(2);
if (cmd === 'code') {
  console.log(await codeFromUI(addr, token, { timeoutMs: 30000 }));
  process.exit(0);
} else if (cmd === 'prepare') {
  const res = await fetch(`http://${addr}/api/prepare`, {
    method: 'POST', headers: { 'X-HV-Token': token, 'Content-Type': 'application/json' },
    body: JSON.stringify({ code }),
  });
  console.log((await res.json()).k);
  process.exit(0);
} else if (cmd === 'sessions') {
  const { default: WebSocket } = await import('ws');
  const ws = new WebSocket(`ws://${addr}/ws/main?t=${token}`);
  const timer = setTimeout(() => process.exit(3), 20000);
  ws.on('message', (data) => {
    let m;
    try { m = JSON.parse(String(data)); } catch { return; }
    if (m.t === 'state' && Array.isArray(m.sessions) && m.sessions.length > 0) {
      clearTimeout(timer);
      console.log(JSON.stringify(m.sessions));
      process.exit(0);
    }
  });
} else if (cmd === 'view') {
  const page = await openPage({ addr, token }, code);
  let sent = 0;
  const flush = () => {
    while (sent < page.msgs.length) console.log(JSON.stringify(page.msgs[sent++]));
  };
  page.ws.on('message', () => setImmediate(flush));
  page.ws.on('close', () => { flush(); console.log(JSON.stringify({ t: 'page-closed' })); });
  process.stdin.on('data', (d) => {
    for (const line of String(d).split('\n').filter(Boolean)) page.send(line);
  });
  process.stdin.on('end', () => { page.close(); setTimeout(() => process.exit(0), 200); });
} else {
  console.error('usage: ns_client.mjs code|view ...');
  process.exit(2);
}
