// The local AI relay of the real program: /api/ai forwards a page's request to the configured server's
// AI endpoint with this machine's fingerprint and hands the service's status and body back unchanged;
// an unreachable service is 502 {"code":"net.offline"}; the refusals of the UI server. The server here
// is a small HTTP stand-in that records what it is asked and answers from a script (the registration
// socket is not served, so the host stays offline, which the relay does not need).
import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import http from 'node:http';
import net from 'node:net';
import { startCorvane, tempDir, waitFor } from './harness.mjs';

function startStandIn() {
  const s = { requests: [], answer: { status: 200, type: 'application/json', body: '{"answer":"ok"}' } };
  s.server = http.createServer((req, res) => {
    const chunks = [];
    req.on('data', (c) => chunks.push(c));
    req.on('end', () => {
      const body = Buffer.concat(chunks).toString('utf8');
      let json = null;
      try { json = JSON.parse(body); } catch { /* recorded as text */ }
      if (!req.url.startsWith('/api/ai/')) { // the host's registration dial: not served
        res.writeHead(404);
        res.end();
        return;
      }
      s.requests.push({ method: req.method, url: req.url, type: req.headers['content-type'], headers: req.headers, body, json });
      if (s.answer.hang) return; // never answers
      res.writeHead(s.answer.status, { 'Content-Type': s.answer.type });
      res.end(s.answer.body);
    });
  });
  return new Promise((resolve) => s.server.listen(0, '127.0.0.1', () => {
    s.addr = `127.0.0.1:${s.server.address().port}`;
    resolve(s);
  }));
}

describe('local AI relay', () => {
  let standIn;
  let app;
  let addr;
  let token;

  const ai = (query, body, { method = 'POST', tok = token, raw } = {}) => fetch(`http://${addr}/api/ai?${query}`, {
    method,
    headers: { 'Content-Type': 'application/json', 'X-HV-Token': tok },
    body: method === 'GET' ? undefined : (raw !== undefined ? raw : JSON.stringify(body)),
    signal: AbortSignal.timeout(20000),
  });

  // A POST on a socket of its own that announces a body of `length` bytes and sends only the first
  // KiB of it: an over-long body is refused on its declared length, and the answer can be read before
  // the server closes (a full upload would meet a reset). Resolves with { status, text() }.
  const rawPost = (target, length) => new Promise((resolve, reject) => {
    const sock = net.connect({ host: addr.split(':')[0], port: Number(addr.split(':')[1]) });
    let got = '';
    const timer = setTimeout(() => sock.destroy(), 10000);
    sock.on('data', (d) => { got += d; });
    sock.on('error', () => {});
    sock.on('close', () => {
      clearTimeout(timer);
      const m = got.match(/^HTTP\/1\.1 (\d+)[^]*?\r\n\r\n([^]*)$/);
      if (!m) return reject(new Error('no answer: ' + got.slice(0, 200)));
      resolve({ status: Number(m[1]), text: async () => m[2] });
    });
    sock.write(`POST ${target} HTTP/1.1\r\nHost: ${addr}\r\nContent-Type: application/json\r\n` +
      `Content-Length: ${length}\r\n\r\n{"image":"${'A'.repeat(1024)}`);
  });

  before(async () => {
    standIn = await startStandIn();
    const dir = tempDir();
    app = startCorvane(dir, ['-no-window', '-port', '0'], {
      HV_SERVER: `ws://${standIn.addr}`, HV_MACHINE_ID: 'relay-test-machine', HV_NO_H264: '1',
    });
    const m = await app.waitErr(/Corvane UI: http:\/\/(127\.0\.0\.1:\d+)\/\?t=([0-9a-f]{32})/, 'the UI address', 15000);
    [, addr, token] = m;
  });

  after(async () => {
    await app?.stop();
    standIn?.server.closeAllConnections();
    standIn?.server.close();
  });

  test('forwards kind, op and body with the fingerprint in place of the page\'s "fp"', async () => {
    standIn.answer = { status: 200, type: 'application/json', body: '{"answer":"Click Start","sources":["a"]}' };
    const n = standIn.requests.length;
    const res = await ai('kind=copilot&op=ask%20now', { lang: 'de', text: 'where?', fp: { g: 'forged' } });
    assert.equal(res.status, 200);
    assert.equal(res.headers.get('content-type'), 'application/json');
    assert.equal(await res.text(), '{"answer":"Click Start","sources":["a"]}');
    const got = standIn.requests.slice(n);
    assert.equal(got.length, 1);
    assert.equal(got[0].method, 'POST');
    assert.equal(got[0].url, '/api/ai/copilot?op=ask+now');
    assert.equal(got[0].type, 'application/json');
    assert.equal(got[0].json.text, 'where?');
    assert.equal(got[0].json.lang, 'de');
    // Never registered here: no code and token to show (the real server refuses such a call).
    assert.equal(got[0].headers['x-hv-code'], undefined);
    assert.equal(got[0].headers['x-hv-host-token'], undefined);
    const fp = got[0].json.fp;
    assert.deepEqual(Object.keys(fp).sort(), ['g', 'h', 'm', 'v']);
    assert.notEqual(fp.g, 'forged');

    // The same machine sends the same fingerprint every time; no op means no query.
    const again = await ai('kind=status', { lang: 'en' });
    assert.equal(again.status, 200);
    assert.equal(standIn.requests.at(-1).url, '/api/ai/status');
    assert.deepEqual(standIn.requests.at(-1).json.fp, fp);
  });

  test('the service\'s refusals and garbage reach the page unchanged', async () => {
    const cases = [
      { status: 429, type: 'application/json', body: '{"code":"ai.quota"}' },
      { status: 503, type: 'application/json', body: '{"code":"ai.off"}' },
      { status: 200, type: 'text/html', body: '<html>not json</html>' },
      { status: 502, type: 'application/json', body: '{"code":"ai.failed"}' },
    ];
    for (const c of cases) {
      standIn.answer = c;
      const res = await ai('kind=translate', { lang: 'en', texts: ['hola'], to: 'en' });
      assert.equal(res.status, c.status, c.body);
      assert.equal(res.headers.get('content-type'), 'application/json', c.body);
      assert.equal(await res.text(), c.body);
    }
  });

  test('the UI server refuses what the relay must not forward', async () => {
    const n = standIn.requests.length;
    const cases = [
      ['GET', () => ai('kind=copilot', null, { method: 'GET' }), 403, 'forbidden\n'],
      ['bad token', () => ai('kind=copilot', {}, { tok: 'f'.repeat(32) }), 403, 'forbidden\n'],
      ['scam from a page', () => ai('kind=scam', { texts: ['x'] }), 400, 'unknown\n'],
      ['unknown kind', () => ai('kind=shell', {}), 400, 'unknown\n'],
      ['no kind', () => ai('', {}), 400, 'unknown\n'],
      ['array body', () => ai('kind=copilot', [1, 2]), 400, 'bad request\n'],
      ['not JSON', () => ai('kind=copilot', null, { raw: 'hello' }), 400, 'bad request\n'],
      ['nested too deep', () => ai('kind=copilot', null, { raw: '{"a":' + '['.repeat(5000) + ']'.repeat(5000) + '}' }), 400, 'bad request\n'],
      ['over 24 MiB', () => rawPost(`/api/ai?kind=copilot&t=${token}`, 24 * 1024 * 1024 + 1), 400, 'bad request\n'],
    ];
    for (const [name, call, status, text] of cases) {
      let res;
      try {
        res = await call();
      } catch (e) {
        assert.fail(`${name}: ${e}`);
      }
      assert.equal(res.status, status, name);
      assert.equal(await res.text(), text, name);
    }
    assert.equal(standIn.requests.length, n, 'nothing reached the service');
  });

  test('an unreachable service is 502 net.offline', async () => {
    standIn.server.closeAllConnections();
    await new Promise((r) => standIn.server.close(r));
    const res = await ai('kind=selfhelp', { lang: 'en', op: 'check' });
    assert.equal(res.status, 502);
    assert.equal(res.headers.get('content-type'), 'application/json');
    assert.deepEqual(await res.json(), { code: 'net.offline' });
    // The program keeps serving.
    await waitFor(async () => (await fetch(`http://${addr}/?t=${token}`)).status === 200, 'the home page');
  });
});
