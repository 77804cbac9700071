// Helpers for the AI service tests: a real corvane-rendezvous pointed at the scripted model server.
import assert from 'node:assert/strict';
import { rmSync } from 'node:fs';
import { startModelServer, requestText } from '../tools/model_server.mjs';
import { startServer, fingerprint, connectViewer, registerHost, Peer } from './harness.mjs';

// System-prompt words that tell the kinds apart in the model's requests (from server/ai/prompts).
export const PROMPT = {
  copilot: 'assist a support person',
  agent: 'operate a remote computer',
  summary: 'case report',
  translate: 'Translate each text',
  selfhelp: 'help the user of this computer',
  scam: 'Rate how likely',
};

export const JPEG = Buffer.from([0xff, 0xd8, 0xff, 0xe0, 0, 16, 0x4a, 0x46, 0x49, 0x46, 0, 1, 0xff, 0xd9]).toString('base64');

// Starts the model (with rules) and a server using it (unless backend is false). args go to the
// server. Resolves with {server, model, call, stop}.
export async function startAi({ rules = [], args = [], apiKey = '', backend = true, data, modelArgs = [] } = {}) {
  const model = await startModelServer({ rules, apiKey });
  const serverArgs = backend ? ['--ai-url', model.url, '--ai-model', 'test-model', ...modelArgs, ...args] : args;
  const server = await startServer({ args: serverArgs, data });
  const issued = new Map(); // fingerprint JSON -> {code, token} of its registration
  const env = {
    server,
    model,
    // The code and token the server issues to the machine of fp at registration (registered once,
    // then the socket is closed: the token stays valid).
    async hostOf(fp) {
      const key = JSON.stringify(fp);
      if (!issued.has(key)) {
        const h = await registerHost(server, { fp });
        h.peer.close();
        issued.set(key, { code: h.reg.id, token: h.reg.token });
      }
      return issued.get(key);
    },
    // POSTs to /api/ai/<kind>; body members as given, with `fp` of the named machine unless fp is
    // given (null: none), and the code and token issued to that machine (host: those of another
    // registration; null: none). Resolves with {status, body (parsed JSON or null), text}.
    async call(kind, body = {}, { op, fp = fingerprint('pc1'), host, raw, method = 'POST', headers = {} } = {}) {
      const url = `${server.http}/api/ai/${kind}${op ? `?op=${encodeURIComponent(op)}` : ''}`;
      const payload = raw !== undefined ? raw : JSON.stringify(fp === null ? body : { ...body, fp });
      let creds = host;
      if (creds === undefined) creds = fp === null ? null : await env.hostOf(fp);
      const credHeaders = creds ? { 'X-HV-Code': creds.code, 'X-HV-Host-Token': creds.token } : {};
      const res = await fetch(url, {
        method,
        headers: { 'Content-Type': 'application/json', ...credHeaders, ...headers },
        body: method === 'GET' ? undefined : payload,
      });
      const text = await res.text();
      let parsed = null;
      try { parsed = JSON.parse(text); } catch { /* left null */ }
      return { status: res.status, body: parsed, text, type: res.headers.get('content-type') };
    },
    async stop({ keepData = false } = {}) {
      await server.stop();
      await model.close();
      if (!keepData) rmSync(server.data, { recursive: true, force: true });
    },
  };
  return env;
}

// The model requests whose system prompt is of kind.
export function asked(model, kind) {
  return model.completions.filter((r) => r.body && r.body.messages && r.body.messages[0] &&
    typeof r.body.messages[0].content === 'string' && r.body.messages[0].content.includes(PROMPT[kind]));
}

export { requestText, fingerprint };

// A session between a viewer (by its fingerprint) and a registered host whose handshake the host
// accepts, as far as the server sees it: the host's first two messages pass, the second no refusal.
// Only such a viewer may read or add to that computer's case history. With refuse, the host turns
// the code down instead.
export async function pairViewer(server, host, fp, { refuse = false } = {}) {
  const viewer = await connectViewer(server, host.reg.id, { fp });
  const incoming = await host.peer.nextJson();
  const hostSession = await Peer.open(`${server.url}/session?sid=${encodeURIComponent(incoming.sid)}`);
  assert.equal((await viewer.nextJson()).t, 'ready');
  await hostSession.sendJson({ t: 'hs1' });
  await hostSession.sendJson(refuse ? { t: 'hs3', err: '@conn.badCode' } : { t: 'hs3', ok: true });
  await viewer.nextJson();
  await viewer.nextJson();
  viewer.close();
  hostSession.close();
  await viewer.closedWithin();
}
