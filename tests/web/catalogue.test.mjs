// Checks of the front end's message catalogue (web/i18n/<code>.json).
//
// Run with: node --test tests/web/
//
// Every failure message names the file and the key, e.g. "th.json ctl.need9: ...",
// and all problems of one kind are reported together.

import { describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { readFileSync, readdirSync } from 'node:fs';

const CATALOGUE_DIR = new URL('../../web/i18n/', import.meta.url);

// The languages the front end offers, in menu order.
const LANGUAGES = ['th', 'en', 'zh', 'ja', 'ko', 'vi', 'lo', 'km', 'my', 'hi', 'id', 'ms', 'es', 'fr', 'de', 'pt', 'ru'];

// Every catalogue key, in file order, grouped by where the text is shown.
const KEY_GROUPS = {
  app: ['app.starting', 'app.settings'],
  hostCard: ['host.title', 'host.sub', 'host.codeLabel', 'host.newCode', 'host.copy', 'host.noteAsk', 'host.noteDirect', 'host.help', 'host.desktopUnsupported', 'host.guardUnavailable'],
  controlCard: ['ctl.title', 'ctl.sub', 'ctl.codeLabel', 'ctl.connect', 'ctl.need9', 'ctl.ownCode'],
  footer: ['footer.e2e', 'footer.contact'],
  status: ['st.online', 'st.connecting', 'st.offline', 'st.stopped'],
  toasts: ['toast.copied', 'toast.saved'],
  sessionRows: ['sess.controlled', 'sess.from', 'sess.p2p', 'sess.relay', 'sess.disconnect', 'sess.warn'],
  settings: ['settings.title', 'settings.language', 'settings.ask', 'settings.askHint', 'settings.noP2P', 'settings.noP2PHint'],
  buttons: ['btn.quit', 'btn.cancel', 'btn.save'],
  request: ['req.title', 'req.info', 'req.warn', 'req.deny', 'req.allow'],
  confirmations: ['confirm.newCode', 'confirm.quit'],
  language: ['lang.title'],
  sessionPage: [
    's.connecting', 's.selectDisplay', 's.quality', 's.shortcuts', 's.fit', 's.actual', 's.scaleTitle',
    's.files', 's.filesTitle', 's.clip', 's.clipTitle', 's.clipGot', 's.fullscreen', 's.disconnect',
    's.closeWin', 's.disconnected', 's.receiving', 's.failed', 's.p2pBadge', 's.p2pTitle', 's.relayTitle',
    's.capture', 's.ai', 's.chat', 's.guardHidden', 's.guardUnavailable', 'display',
  ],
  quality: ['q.smooth', 'q.balanced', 'q.sharp', 'q.slow'],
  shortcuts: ['k.win', 'k.taskmgr', 'k.winD', 'k.winE', 'k.winR', 'k.lang'],
  filesPanel: [
    'f.local', 'f.remote', 'f.up', 'f.home', 'f.refresh', 'f.homeView', 'f.send', 'f.sendTitle', 'f.recv',
    'f.recvTitle', 'f.cancel', 'f.wait', 'f.done', 'f.more', 'f.none', 'f.selLocal', 'f.openRemote',
    'f.selRemote', 'f.openLocal',
  ],
  connection: [
    'conn.connecting', 'conn.failed', 'conn.dropped', 'conn.reconnecting', 'conn.bad', 'conn.securing',
    'conn.connected', 'conn.closed', 'conn.waitAccept', 'conn.p2p', 'conn.denied', 'conn.linkExpired',
    'conn.version', 'conn.rejected', 'conn.hostAuth', 'conn.tampered', 'conn.badCode', 'conn.notFound',
    'conn.tooManyTries', 'conn.hostUnreachable', 'conn.hostNoResponse', 'conn.desktopUnsupported', 'net.offline', 'code.must9',
  ],
  fileTransfer: ['fx.notFolder', 'fx.unknownJob', 'fx.cancelled', 'fx.connLost'],
  troubleshooter: [
    'help.title', 'help.desc', 'help.placeholder', 'help.attach', 'help.ask', 'help.thinking', 'help.solved',
    'help.fromHistory', 'help.noHistory', 'help.notAvailable',
  ],
  alerts: [
    'alert.bank.title', 'alert.bank.text', 'alert.password.title', 'alert.password.text', 'alert.privacy.title',
    'alert.privacy.text', 'alert.remotetool.title', 'alert.remotetool.text', 'alert.scamchat.title',
    'alert.scamchat.text', 'alert.disconnect', 'alert.allow', 'alert.dismiss',
  ],
  chat: ['chat.title', 'chat.placeholder', 'chat.send', 'chat.orig'],
  aiPanel: [
    'ai.tabCopilot', 'ai.tabAgent', 'ai.tabSummary', 'ai.copilotHint', 'ai.ask', 'ai.quickExplain', 'ai.sources',
    'ai.thinking', 'ai.off', 'ai.failed', 'ai.refused', 'ai.quota', 'ai.orgQuota', 'ai.busy', 'ai.bad',
  ],
  agent: [
    'agent.hint', 'agent.placeholder', 'agent.start', 'agent.stop', 'agent.approve', 'agent.autoApprove',
    'agent.done', 'agent.stopped', 'agent.step',
  ],
  agentActions: [
    'act.left_click', 'act.right_click', 'act.middle_click', 'act.double_click', 'act.triple_click',
    'act.left_click_drag', 'act.mouse_move', 'act.left_mouse_down', 'act.left_mouse_up', 'act.scroll', 'act.type',
    'act.key', 'act.hold_key', 'act.wait', 'act.screenshot', 'act.zoom', 'act.cursor_position',
  ],
  caseReport: ['sum.hint', 'sum.create', 'sum.creating', 'sum.copy', 'sum.download', 'sum.ask'],
  update: [
    'upd.title', 'upd.text', 'upd.now', 'upd.later', 'upd.downloading', 'upd.installing', 'upd.busy', 'upd.failed',
    'upd.cancelled', 'upd.badge',
  ],
  history: ['hist.tab', 'hist.hint', 'hist.empty', 'hist.redo', 'hist.redoGoal', 'hist.ask', 'hist.askText', 'hist.note'],
  securityCode: ['sc.code', 'sc.computing', 'sc.hint', 'sc.differ', 'sc.ended'],
  directLink: [
    'p2p.whyOffHere', 'p2p.whyOffThere', 'p2p.whyNoProbe', 'p2p.whyPortsThere', 'p2p.whyPortsHere', 'p2p.whyTimeout',
    's.rtt', 's.loss',
  ],
  sessionIndicator: ['ind.row', 'ind.notifyTitle', 'ind.notifyBody'],
  transfersShown: ['xfer.in', 'xfer.out', 'xfer.inDone', 'xfer.outDone', 'xfer.failed', 'f.rate', 'f.left'],
  sessionEnds: [
    'conn.hostClosed', 'conn.askTimedOut', 'end.hostClosed', 'end.hostEnded', 'end.declined', 'end.networkLost',
    's.retry', 's.clipOff', 's.clipOffTitle', 's.stalled', 'k.typeChars', 'k.super', 'k.terminal', 'k.runCmd',
  ],
};
const KEYS = Object.values(KEY_GROUPS).flat();

// Keys whose text takes arguments, with how many ("{0}" … "{n-1}"); every other key takes none.
const ARGUMENTS = {
  'sess.from': 3, 'req.info': 2, 'display': 3, 's.capture': 1, 'f.done': 1, 'f.more': 2, 'conn.version': 2,
  'alert.remotetool.text': 1, 'alert.scamchat.text': 1, 'chat.orig': 1, 'ai.sources': 1, 'agent.step': 1,
  'act.left_click': 1, 'act.right_click': 1, 'act.middle_click': 1, 'act.double_click': 1, 'act.triple_click': 1,
  'act.left_click_drag': 1, 'act.mouse_move': 1, 'act.scroll': 1, 'act.type': 1, 'act.key': 1, 'act.hold_key': 1,
  'act.wait': 1, 'upd.text': 2, 'upd.downloading': 1, 'upd.failed': 1, 'upd.badge': 1, 'hist.redoGoal': 2,
  'hist.askText': 1, 'hist.note': 1, 'sc.code': 1, 's.rtt': 1, 's.loss': 1, 'ind.row': 1, 'ind.notifyBody': 1,
  'xfer.in': 1, 'xfer.out': 1, 'xfer.inDone': 1, 'xfer.outDone': 1, 'xfer.failed': 2, 'f.rate': 1, 'f.left': 1,
};

// Where a translation may legitimately read exactly like the English text (a word the language borrowed).
const SAME_AS_ENGLISH = {
  es: ['s.chat', 'chat.title', 'f.rate'],
  de: ['s.chat', 'chat.title', 'f.rate'],
  fr: ['f.rate'],
  pt: ['f.rate'],
};

// Languages written in their own script: every text that has letters in English must use that script.
const SCRIPTS = {
  th: /\p{Script=Thai}/u,
  zh: /\p{Script=Han}/u,
  ja: /[\p{Script=Hiragana}\p{Script=Katakana}\p{Script=Han}]/u,
  ko: /\p{Script=Hangul}/u,
  lo: /\p{Script=Lao}/u,
  km: /\p{Script=Khmer}/u,
  my: /\p{Script=Myanmar}/u,
  hi: /\p{Script=Devanagari}/u,
  ru: /\p{Script=Cyrillic}/u,
};

// Latin words that may stay in texts of the languages above: names, key names and units.
const KEPT_LATIN_WORDS = new Set(['Corvane', 'Microsoft', 'fps', 'Win', 'Ctrl', 'Shift', 'Esc', 'UDP', 'GNOME', 'Wayland', 'Alt', 'Super']);

// Names that stay as they are in every language when the English text has them.
const KEPT_NAMES = ['Corvane', 'Microsoft', 'P2P', 'IP', 'fps', 'Win', 'UDP', 'X11', 'GNOME', 'Wayland'];

// Symbols that carry meaning on their own (emoji and arrows) and must come through translation unchanged.
const SYMBOL = /[\p{Extended_Pictographic}←→]/gu;

// ---- helpers -------------------------------------------------------------------------------------------

function placeholders(text) {
  return [...new Set(text.match(/\{\d\}/g) ?? [])].sort();
}

// Braces that are not a one-digit placeholder, e.g. "{a}", "{ 0}", "{10}" or a lone "{".
function strayBraces(text) {
  return /[{}]/.test(text.replace(/\{\d\}/g, ''));
}

function symbols(text) {
  return [...new Set(text.match(SYMBOL) ?? [])].sort();
}

function hasLetters(text) {
  return /\p{L}/u.test(text.replace(/\{\d\}/g, ''));
}

function foreignLatinWords(text) {
  return (text.match(/[A-Za-z]{3,}/g) ?? []).filter((w) => !KEPT_LATIN_WORDS.has(w));
}

function sameDiff(actual, expected) {
  const a = new Set(actual);
  const e = new Set(expected);
  return { missing: [...e].filter((k) => !a.has(k)), extra: [...a].filter((k) => !e.has(k)) };
}

function readCatalogue(code) {
  const file = `${code}.json`;
  const bytes = readFileSync(new URL(file, CATALOGUE_DIR));
  if (bytes[0] === 0xef && bytes[1] === 0xbb && bytes[2] === 0xbf) throw new Error(`${file}: starts with a byte-order mark`);
  try {
    const raw = new TextDecoder('utf-8', { fatal: true }).decode(bytes); // throws on bytes that are not UTF-8
    return { file, raw, table: JSON.parse(raw) };
  } catch (err) {
    throw new Error(`${file}: ${err.message}`);
  }
}

function loadAll() {
  const out = {};
  for (const code of LANGUAGES) out[code] = readCatalogue(code);
  return out;
}

// Runs check(code, key, text, englishText) over every key of every language but English and collects
// the messages it returns, each prefixed with the file and the key.
function everyTranslation(all, check) {
  const en = all.en.table;
  const problems = [];
  for (const code of LANGUAGES) {
    if (code === 'en') continue;
    const { file, table } = all[code];
    for (const key of KEYS) {
      if (typeof table[key] !== 'string' || typeof en[key] !== 'string') continue; // reported by the key tests
      const msg = check(code, key, table[key], en[key]);
      if (msg) problems.push(`${file} ${key}: ${msg}`);
    }
  }
  return problems;
}

// ---- the helpers themselves -----------------------------------------------------------------------------

describe('catalogue checker helpers', () => {
  test('placeholders are found, deduplicated and sorted', () => {
    const cases = [
      ['no arguments', []],
      ['From {0} · since {1} · {2}', ['{0}', '{1}', '{2}']],
      ['{1} before {0}, {0} again', ['{0}', '{1}']],
      ['{a} and {10} are not placeholders', []],
    ];
    for (const [text, want] of cases) assert.deepEqual(placeholders(text), want, text);
  });

  test('stray braces are told apart from placeholders', () => {
    const cases = [
      ['Step {0}', false],
      ['{0} and {1} more', false],
      ['Step {O}', true],
      ['Step { 0}', true],
      ['Step {0', true],
      ['Step 0}', true],
      ['Step {12}', true],
    ];
    for (const [text, want] of cases) assert.equal(strayBraces(text), want, text);
  });

  test('script, letter, symbol and word checks reject what they should', () => {
    assert.equal(SCRIPTS.th.test('Connect'), false);
    assert.equal(SCRIPTS.th.test('เชื่อมต่อ'), true);
    assert.equal(SCRIPTS.ru.test('Connect {0}'), false);
    assert.equal(SCRIPTS.ja.test('接続'), true);
    assert.equal(hasLetters('{0} · {1}'), false);
    assert.equal(hasLetters('⬆ {0}'), false);
    assert.equal(hasLetters('Step {0}'), true);
    assert.deepEqual(symbols('📋 cases · click →'), ['→', '📋'].sort());
    assert.deepEqual(symbols('⬆ Update {0}'), ['⬆']);
    assert.deepEqual(foreignLatinWords('Corvane ไม่ได้ทำงาน (Ctrl+Shift+Esc)'), []);
    assert.deepEqual(foreignLatinWords('ส่ง Files ไป'), ['Files']);
  });
});

// ---- the catalogue files -----------------------------------------------------------------------------------

describe('catalogue files', () => {
  test('the folder holds exactly one file per offered language', () => {
    const files = readdirSync(CATALOGUE_DIR).filter((f) => f.endsWith('.json')).sort();
    assert.deepEqual(files, LANGUAGES.map((c) => `${c}.json`).sort());
  });

  test('every file is UTF-8 JSON holding one object of texts', () => {
    const problems = [];
    for (const code of LANGUAGES) {
      let cat;
      try {
        cat = readCatalogue(code);
      } catch (err) {
        problems.push(err.message);
        continue;
      }
      const { file, table } = cat;
      if (table === null || typeof table !== 'object' || Array.isArray(table)) {
        problems.push(`${file}: top level is not an object`);
        continue;
      }
      for (const [key, value] of Object.entries(table)) {
        if (typeof value !== 'string') problems.push(`${file} ${key}: value is ${typeof value}, not text`);
      }
    }
    assert.deepEqual(problems, []);
  });

  test('every file is laid out with two-space indentation, one key per line, no duplicate keys', () => {
    // Re-serialising must give back the file byte for byte; a duplicate key (which JSON.parse silently
    // collapses) or any other layout makes the two differ.
    const all = loadAll();
    const problems = [];
    for (const code of LANGUAGES) {
      const { file, raw, table } = all[code];
      const canonical = JSON.stringify(table, null, 2) + '\n';
      if (raw !== canonical) {
        const a = raw.split('\n');
        const b = canonical.split('\n');
        const line = a.findIndex((l, i) => l !== b[i]);
        problems.push(`${file}: layout differs at line ${line + 1}: ${JSON.stringify(a[line])}`);
      }
    }
    assert.deepEqual(problems, []);
  });
});

describe('catalogue keys', () => {
  test('the key list has no repeats', () => {
    assert.equal(new Set(KEYS).size, KEYS.length);
    assert.equal(KEYS.length, 262);
  });

  test('en.json has exactly the catalogue keys, in order', () => {
    const en = readCatalogue('en').table;
    assert.deepEqual(sameDiff(Object.keys(en), KEYS), { missing: [], extra: [] }, 'en.json keys');
    assert.deepEqual(Object.keys(en), KEYS, 'en.json key order');
  });

  test('every language has the same keys as English, in the same order', () => {
    const all = loadAll();
    const enKeys = Object.keys(all.en.table);
    const problems = [];
    for (const code of LANGUAGES) {
      const { file, table } = all[code];
      const keys = Object.keys(table);
      const { missing, extra } = sameDiff(keys, enKeys);
      for (const k of missing) problems.push(`${file} ${k}: missing`);
      for (const k of extra) problems.push(`${file} ${k}: not an English key`);
      if (!missing.length && !extra.length) {
        const at = keys.findIndex((k, i) => k !== enKeys[i]);
        if (at >= 0) problems.push(`${file} ${keys[at]}: out of order (English has ${enKeys[at]} here)`);
      }
    }
    assert.deepEqual(problems, []);
  });
});

describe('placeholders', () => {
  test('English texts take exactly the arguments their callers pass', () => {
    const en = readCatalogue('en').table;
    const problems = [];
    for (const key of KEYS) {
      if (typeof en[key] !== 'string') continue;
      const want = Array.from({ length: ARGUMENTS[key] ?? 0 }, (_, i) => `{${i}}`);
      const got = placeholders(en[key]);
      if (got.join() !== want.join()) problems.push(`en.json ${key}: has ${got.join(' ') || 'none'}, expected ${want.join(' ') || 'none'}`);
    }
    assert.deepEqual(problems, []);
  });

  test('every translation uses the same placeholders as English', () => {
    const problems = everyTranslation(loadAll(), (code, key, text, english) => {
      const got = placeholders(text).join(' ');
      const want = placeholders(english).join(' ');
      return got === want ? null : `placeholders ${got || 'none'}, English has ${want || 'none'}`;
    });
    assert.deepEqual(problems, []);
  });

  test('no text has braces other than one-digit placeholders', () => {
    const all = loadAll();
    const problems = [];
    for (const code of LANGUAGES) {
      const { file, table } = all[code];
      for (const key of KEYS) {
        if (typeof table[key] === 'string' && strayBraces(table[key])) problems.push(`${file} ${key}: stray brace in ${JSON.stringify(table[key])}`);
      }
    }
    assert.deepEqual(problems, []);
  });
});

describe('texts', () => {
  test('no text is empty or only white space, and none has surrounding white space', () => {
    const all = loadAll();
    const problems = [];
    for (const code of LANGUAGES) {
      const { file, table } = all[code];
      for (const key of KEYS) {
        const text = table[key];
        if (typeof text !== 'string') continue;
        if (text.trim() === '') problems.push(`${file} ${key}: empty`);
        else if (text !== text.trim()) problems.push(`${file} ${key}: leading or trailing white space`);
      }
    }
    assert.deepEqual(problems, []);
  });

  test('translations are not copies of the English text', () => {
    const problems = everyTranslation(loadAll(), (code, key, text, english) => {
      if (!hasLetters(english) || text !== english) return null;
      return (SAME_AS_ENGLISH[code] ?? []).includes(key) ? null : `same as English: ${JSON.stringify(text)}`;
    });
    assert.deepEqual(problems, []);
  });

  test('the allowed copies of English are still copies (the exception list is not stale)', () => {
    const all = loadAll();
    const stale = [];
    for (const [code, keys] of Object.entries(SAME_AS_ENGLISH)) {
      for (const key of keys) {
        if (all[code].table[key] !== all.en.table[key]) stale.push(`${code}.json ${key}`);
      }
    }
    assert.deepEqual(stale, []);
  });

  test('languages with their own script use it in every text', () => {
    const problems = everyTranslation(loadAll(), (code, key, text, english) => {
      const script = SCRIPTS[code];
      if (!script || !hasLetters(english) || script.test(text)) return null;
      return `no ${code} script in ${JSON.stringify(text)}`;
    });
    assert.deepEqual(problems, []);
  });

  test('texts in other scripts keep no untranslated English words', () => {
    const problems = everyTranslation(loadAll(), (code, key, text) => {
      if (!SCRIPTS[code]) return null;
      const words = foreignLatinWords(text);
      return words.length ? `untranslated ${words.join(', ')}` : null;
    });
    assert.deepEqual(problems, []);
  });

  test('Chinese and Korean texts hold no Japanese kana', () => {
    const kana = /[\p{Script=Hiragana}\p{Script=Katakana}]/u;
    const problems = everyTranslation(loadAll(), (code, key, text) =>
      (code === 'zh' || code === 'ko') && kana.test(text) ? `kana in ${JSON.stringify(text)}` : null);
    assert.deepEqual(problems, []);
  });

  test('names that stay untranslated are kept', () => {
    const problems = everyTranslation(loadAll(), (code, key, text, english) => {
      const lost = KEPT_NAMES.filter((name) => english.includes(name) && !text.includes(name));
      return lost.length ? `lost ${lost.join(', ')}` : null;
    });
    assert.deepEqual(problems, []);
  });

  test('emoji and arrows of the English text come through unchanged', () => {
    const problems = everyTranslation(loadAll(), (code, key, text, english) => {
      const got = symbols(text).join(' ');
      const want = symbols(english).join(' ');
      return got === want ? null : `symbols ${got || 'none'}, English has ${want || 'none'}`;
    });
    assert.deepEqual(problems, []);
  });

  test('the button labels quoted in other texts match those buttons', () => {
    // The request warning tells the user which button to press; each language must name its own
    // label for that button, or the instruction points at nothing.
    const all = loadAll();
    const problems = [];
    for (const code of LANGUAGES) {
      const { file, table } = all[code];
      const deny = table['req.deny'];
      const allow = table['req.allow'];
      if (typeof deny === 'string' && !String(table['req.warn']).includes(deny)) problems.push(`${file} req.warn: does not name ${JSON.stringify(deny)}`);
      for (const key of ['host.noteAsk', 'settings.askHint', 'conn.waitAccept', 's.guardHidden']) {
        if (typeof allow === 'string' && !String(table[key]).includes(allow)) problems.push(`${file} ${key}: does not name ${JSON.stringify(allow)}`);
      }
    }
    assert.deepEqual(problems, []);
  });
});
