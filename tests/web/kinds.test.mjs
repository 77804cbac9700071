// The session message kinds exist twice: the program's list (src/core/msg_kind.h) and the pages'
// module (web/kinds.js). A kind byte that means one thing to the host and another to the page shows
// up as pictures drawn from file data or a page that drops every frame, so the two lists must agree
// name for name and number for number.
//
// Run with: node --test tests/web/
import { describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';

import { Kind } from '../../web/kinds.js';

const HEADER = new URL('../../src/core/msg_kind.h', import.meta.url);

// The entries of `enum MsgKind` as { NAME: number }, names turned from kKindFrameBegin into
// FRAME_BEGIN. Any line inside the enum that is not an entry or a comment is an error, so a change of
// layout cannot make kinds disappear from the comparison unnoticed.
function parseCppKinds(text) {
  const m = /enum\s+MsgKind\s*:\s*uint8_t\s*\{([^}]*)\}/.exec(text);
  if (!m) throw new Error('enum MsgKind not found');
  const kinds = {};
  for (const raw of m[1].split('\n')) {
    const line = raw.replace(/\/\/.*$/, '').trim();
    if (line === '') continue;
    const e = /^kKind(\w+)\s*=\s*(\d+)\s*,?$/.exec(line);
    if (!e) throw new Error(`unreadable enum line: ${raw.trim()}`);
    const name = e[1].replace(/([a-z0-9])([A-Z])/g, '$1_$2').toUpperCase();
    if (name in kinds) throw new Error(`kind ${name} listed twice`);
    kinds[name] = Number(e[2]);
  }
  return kinds;
}

// Every disagreement between the two lists, one line each; empty when they agree.
function kindDifferences(cpp, js) {
  const out = [];
  for (const [name, n] of Object.entries(cpp)) {
    if (!(name in js)) out.push(`${name} (${n}) is missing from web/kinds.js`);
    else if (js[name] !== n) out.push(`${name} is ${n} in the program but ${js[name]} in web/kinds.js`);
  }
  for (const [name, n] of Object.entries(js)) {
    if (!(name in cpp)) out.push(`${name} (${n}) is missing from src/core/msg_kind.h`);
  }
  const seen = new Map();
  for (const [name, n] of Object.entries(cpp)) {
    if (seen.has(n)) out.push(`${seen.get(n)} and ${name} share the number ${n}`);
    seen.set(n, name);
  }
  return out;
}

describe('session message kinds', () => {
  test('the program and the pages define the same kinds with the same numbers', () => {
    const cpp = parseCppKinds(readFileSync(HEADER, 'utf8'));
    assert.ok(Object.keys(cpp).length > 0, 'no kinds read from msg_kind.h');
    assert.deepEqual(kindDifferences(cpp, Kind), []);
    for (const n of Object.values(Kind)) assert.ok(Number.isInteger(n) && n >= 0 && n <= 255, `kind ${n} is not a byte`);
  });

  test('the comparison reports each kind of disagreement', () => {
    const cpp = parseCppKinds(`
      enum MsgKind : uint8_t {
        kKindJSON = 1,        // both ways
        kKindFrameBegin = 3,  // host to viewer
        kKindH264 = 6,
      };`);
    assert.deepEqual(cpp, { JSON: 1, FRAME_BEGIN: 3, H264: 6 });
    const cases = [
      [{ JSON: 1, FRAME_BEGIN: 3, H264: 6 }, []],
      [{ JSON: 1, FRAME_BEGIN: 3 }, ['H264 (6) is missing from web/kinds.js']],
      [{ JSON: 1, FRAME_BEGIN: 3, H264: 6, TILE: 2 }, ['TILE (2) is missing from src/core/msg_kind.h']],
      [{ JSON: 1, FRAME_BEGIN: 4, H264: 6 }, ['FRAME_BEGIN is 3 in the program but 4 in web/kinds.js']],
    ];
    for (const [js, want] of cases) assert.deepEqual(kindDifferences(cpp, js), want, JSON.stringify(js));
    assert.deepEqual(kindDifferences({ A: 1, B: 1 }, { A: 1, B: 1 }), ['A and B share the number 1']);
  });

  test('a header the reader cannot follow is an error, not an empty list', () => {
    assert.throws(() => parseCppKinds('enum class Other : uint8_t { kA = 1 };'), /not found/);
    assert.throws(() => parseCppKinds('enum MsgKind : uint8_t {\n  kKindJSON = 1, kKindTile = 2,\n};'), /unreadable/);
    assert.throws(() => parseCppKinds('enum MsgKind : uint8_t {\n  kKindJSON = 1,\n  kKindJSON = 2,\n};'), /twice/);
  });
});
