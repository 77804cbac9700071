// Run inside a network namespace by p2p_ns.test.mjs (the corvane UIs listen on loopback there):
//   node ns_client.mjs code ADDR TOKEN          prints the host code as the home page sees it
//   node ns_client.mjs view ADDR TOKEN CODE     opens the session page's socket and prints every text
//                                               message as one JSON line until stdin closes
import { codeFromUI } from './harness.mjs';
import { openPage } from './page_client.mjs';

const [cmd, addr, token, code] = process.argv.slice(2);
if (cmd === 'code') {
  console.log(await codeFromUI(addr, token, { timeoutMs: 30000 }));
  process.exit(0);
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
