// A scripted model server for tests: speaks the OpenAI-compatible chat-completions API
// (POST /v1/chat/completions) on loopback and answers from a script the test gives, recording every
// request it gets.
//
// As a module:
//   const model = await startModelServer({ rules: [...], apiKey: 'k' });
//   model.url            -> 'http://127.0.0.1:PORT/v1' (the base URL to give corvane-rendezvous)
//   model.setRules([...]); model.requests; model.reset(); await model.close();
// As a program (for manual runs and other processes):
//   node tests/tools/model_server.mjs [--port N] [--script rules.json] [--api-key KEY]
//   prints "model server listening on http://127.0.0.1:PORT/v1" on standard output.
//
// Control endpoints (for tests in another process): PUT /_script with a JSON list of rules (or
// {"rules": [...]}), GET /_requests (the recorded requests as JSON), POST /_reset (forget requests,
// keep rules).
//
// A rule (the first that matches and still has uses left answers):
//   match      substring of the request's text (every message's text parts, joined by "\n")
//   matchRe    regular expression source tested against the same text
//   system     substring of the system message's text
//   tools      true: only requests that offer tools; false: only requests without
//   times      how many requests the rule answers (default: unlimited)
//   delayMs    wait this long before answering
//   hang       never answer (the connection stays open until the client gives up)
//   status     HTTP status to answer with (default 200); with a status other than 200 the body is
//              `body` or {"error":{"message":"scripted failure"}}
//   body       answer with exactly this JSON value (any shape)
//   garbage    answer with this text (or a fixed non-JSON text when true) as the body, status 200
//   reply      the assistant's content: a text, or any other JSON value (sent as its JSON text)
//   tool_calls list of {name, arguments (object or text), id?}
//   content    with tool_calls: the assistant's text beside them (default null)
// Requests no rule answers get 500 {"error":{"message":"no scripted answer"}}.
import { createServer } from 'node:http';
import { readFileSync } from 'node:fs';
import { pathToFileURL } from 'node:url';

// The text parts of a message's content (a text, or a list of parts).
export function messageText(msg) {
  if (!msg) return '';
  if (typeof msg.content === 'string') return msg.content;
  if (Array.isArray(msg.content)) {
    return msg.content.filter((p) => p && p.type === 'text').map((p) => p.text).join('\n');
  }
  return '';
}

// The image URLs of a message's content parts.
export function messageImages(msg) {
  if (!msg || !Array.isArray(msg.content)) return [];
  return msg.content.filter((p) => p && p.type === 'image_url').map((p) => p.image_url && p.image_url.url);
}

// Everything a request carries as text: each message's text, joined by "\n".
export function requestText(body) {
  if (!body || !Array.isArray(body.messages)) return '';
  return body.messages.map(messageText).join('\n');
}

export function requestImages(body) {
  if (!body || !Array.isArray(body.messages)) return [];
  return body.messages.flatMap(messageImages);
}

function systemText(body) {
  if (!body || !Array.isArray(body.messages)) return '';
  return body.messages.filter((m) => m && m.role === 'system').map(messageText).join('\n');
}

// Checks the request's shape the way a strict server would; returns an error text or ''.
function shapeError(body) {
  if (!body || typeof body !== 'object' || Array.isArray(body)) return 'body is not a JSON object';
  if (typeof body.model !== 'string' || body.model === '') return 'model missing';
  if (!Array.isArray(body.messages) || body.messages.length === 0) return 'messages missing';
  for (const m of body.messages) {
    if (!m || typeof m !== 'object') return 'message is not an object';
    if (!['system', 'user', 'assistant', 'tool'].includes(m.role)) return `bad role ${m.role}`;
    if (m.role === 'tool' && typeof m.tool_call_id !== 'string') return 'tool message without tool_call_id';
    if (m.content === null && m.role === 'assistant' && Array.isArray(m.tool_calls)) continue;
    if (typeof m.content === 'string') continue;
    if (!Array.isArray(m.content)) return 'content is neither text nor a list of parts';
    for (const p of m.content) {
      if (p && p.type === 'text' && typeof p.text === 'string') continue;
      if (p && p.type === 'image_url' && p.image_url && typeof p.image_url.url === 'string' &&
          /^data:image\/(jpeg|png);base64,[A-Za-z0-9+/=]*$/.test(p.image_url.url)) continue;
      return 'bad content part';
    }
  }
  if (body.tools !== undefined) {
    if (!Array.isArray(body.tools)) return 'tools is not a list';
    for (const t of body.tools) {
      if (!t || t.type !== 'function' || !t.function || typeof t.function.name !== 'string') return 'bad tool';
    }
  }
  return '';
}

function ruleMatches(rule, body) {
  if (rule.times !== undefined && rule.used >= rule.times) return false;
  if (rule.match !== undefined && !requestText(body).includes(rule.match)) return false;
  if (rule.matchRe !== undefined && !new RegExp(rule.matchRe).test(requestText(body))) return false;
  if (rule.system !== undefined && !systemText(body).includes(rule.system)) return false;
  if (rule.tools !== undefined) {
    const offered = Array.isArray(body && body.tools) && body.tools.length > 0;
    if (offered !== rule.tools) return false;
  }
  return true;
}

function completion(rule, body, n) {
  const message = { role: 'assistant', content: null };
  let finish = 'stop';
  if (Array.isArray(rule.tool_calls)) {
    message.content = rule.content === undefined ? null : rule.content;
    message.tool_calls = rule.tool_calls.map((c, i) => ({
      id: c.id || `call_${n}_${i}`,
      type: 'function',
      function: {
        name: c.name,
        arguments: typeof c.arguments === 'string' ? c.arguments : JSON.stringify(c.arguments || {}),
      },
    }));
    finish = 'tool_calls';
  } else {
    message.content = typeof rule.reply === 'string' ? rule.reply : JSON.stringify(rule.reply ?? '');
  }
  return {
    id: `chatcmpl-${n}`,
    object: 'chat.completion',
    created: Math.floor(Date.now() / 1000),
    model: body.model,
    choices: [{ index: 0, message, finish_reason: finish }],
    usage: { prompt_tokens: 10, completion_tokens: 5, total_tokens: 15 },
  };
}

function readBody(req) {
  return new Promise((resolve, reject) => {
    const parts = [];
    req.on('data', (d) => parts.push(d));
    req.on('end', () => resolve(Buffer.concat(parts).toString('utf8')));
    req.on('error', reject);
  });
}

function send(res, status, value, raw) {
  const text = raw !== undefined ? raw : JSON.stringify(value);
  res.writeHead(status, { 'Content-Type': 'application/json', 'Content-Length': Buffer.byteLength(text) });
  res.end(text);
}

// Starts the server on 127.0.0.1 (port 0: any free port).
export async function startModelServer({ rules = [], apiKey = '', port = 0 } = {}) {
  let script = rules.map((r) => ({ ...r, used: 0 }));
  const requests = [];
  const hanging = new Set();
  let count = 0;

  const server = createServer(async (req, res) => {
    let text;
    try {
      text = await readBody(req);
    } catch {
      return;
    }
    const url = new URL(req.url, 'http://x');
    if (url.pathname === '/_script' && (req.method === 'PUT' || req.method === 'POST')) {
      let v;
      try { v = JSON.parse(text); } catch { return send(res, 400, { error: 'not JSON' }); }
      api.setRules(Array.isArray(v) ? v : v.rules || []);
      return send(res, 200, { ok: true });
    }
    if (url.pathname === '/_requests' && req.method === 'GET') return send(res, 200, requests);
    if (url.pathname === '/_reset' && req.method === 'POST') {
      requests.length = 0;
      return send(res, 200, { ok: true });
    }

    let body = null;
    try { body = JSON.parse(text); } catch { /* recorded as text */ }
    const record = { method: req.method, path: url.pathname, headers: req.headers, body, text, at: Date.now() };
    requests.push(record);
    if (req.method !== 'POST' || url.pathname !== '/v1/chat/completions') {
      return send(res, 404, { error: { message: 'not found' } });
    }
    if (apiKey && req.headers.authorization !== `Bearer ${apiKey}`) {
      return send(res, 401, { error: { message: 'bad api key' } });
    }
    const bad = body === null ? 'body is not JSON' : shapeError(body);
    if (bad) {
      record.shapeError = bad;
      return send(res, 400, { error: { message: bad } });
    }
    const rule = script.find((r) => ruleMatches(r, body));
    if (!rule) return send(res, 500, { error: { message: 'no scripted answer' } });
    rule.used++;
    record.rule = script.indexOf(rule);
    if (rule.hang) {
      hanging.add(res);
      res.on('close', () => hanging.delete(res));
      return;
    }
    if (rule.delayMs) await new Promise((r) => setTimeout(r, rule.delayMs));
    if (rule.garbage !== undefined) {
      return send(res, 200, null, rule.garbage === true ? '<html>this is not json' : String(rule.garbage));
    }
    const status = rule.status || 200;
    if (rule.body !== undefined) return send(res, status, rule.body);
    if (status !== 200) return send(res, status, { error: { message: 'scripted failure' } });
    count++;
    return send(res, 200, completion(rule, body, count));
  });

  await new Promise((resolve, reject) => {
    server.once('error', reject);
    server.listen(port, '127.0.0.1', resolve);
  });
  const bound = server.address().port;

  const api = {
    port: bound,
    url: `http://127.0.0.1:${bound}/v1`,
    requests,
    // The chat-completion requests only (what the model was asked).
    get completions() {
      return requests.filter((r) => r.path === '/v1/chat/completions' && r.method === 'POST');
    },
    setRules(list) {
      script = list.map((r) => ({ ...r, used: 0 }));
    },
    reset() {
      requests.length = 0;
    },
    async close() {
      for (const res of hanging) res.destroy();
      server.closeAllConnections?.();
      await new Promise((r) => server.close(r));
    },
  };
  return api;
}

// Command-line use.
if (import.meta.url === pathToFileURL(process.argv[1] || '').href) {
  const args = process.argv.slice(2);
  const opt = (name) => {
    const i = args.indexOf(name);
    return i >= 0 ? args[i + 1] : undefined;
  };
  const file = opt('--script');
  const rules = file ? JSON.parse(readFileSync(file, 'utf8')) : [];
  const model = await startModelServer({
    rules: Array.isArray(rules) ? rules : rules.rules || [],
    apiKey: opt('--api-key') || '',
    port: Number(opt('--port') || 0),
  });
  console.log(`model server listening on ${model.url}`);
  const stop = async () => { await model.close(); process.exit(0); };
  process.on('SIGTERM', stop);
  process.on('SIGINT', stop);
}
