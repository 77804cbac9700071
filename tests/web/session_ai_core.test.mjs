// The AI panel's page-free rules (web/session_ai_core.js): key names, the checks an agent action passes
// before anything is sent to the remote computer, descriptions, picture sizes, kept screenshots and the
// report's file name.

import { describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import { AiCore } from '../../web/session_ai_core.js';

const en = JSON.parse(readFileSync(new URL('../../web/i18n/en.json', import.meta.url), 'utf8'));
const t = (key, ...args) => (typeof en[key] === 'string' ? en[key] : key).replace(/\{(\d)\}/g, (_, d) => String(args[d] ?? ''));

// A 2732 x 1536 screen seen through a 1366 x 768 picture.
const SCREEN = { scale: 0.5, w: 2732, h: 1536 };
const plan = (name, input, ctx = SCREEN) => JSON.parse(JSON.stringify(AiCore.planAction({ id: 'a1', name, input }, ctx)));
const refusal = (name, input, ctx = SCREEN) => {
  try {
    AiCore.planAction({ id: 'a1', name, input }, ctx);
  } catch (e) {
    return e.message;
  }
  return null;
};

describe('key names', () => {
  test('names, symbols, function keys, letters and digits map to key codes', () => {
    const cases = [
      ['ctrl', 'ControlLeft'], ['Control', 'ControlLeft'], ['SHIFT', 'ShiftLeft'], ['alt', 'AltLeft'],
      ['super', 'MetaLeft'], ['win', 'MetaLeft'], ['meta', 'MetaLeft'], ['cmd', 'MetaLeft'],
      ['return', 'Enter'], ['enter', 'Enter'], ['tab', 'Tab'], ['escape', 'Escape'], ['esc', 'Escape'],
      ['backspace', 'Backspace'], ['delete', 'Delete'], ['del', 'Delete'], ['space', 'Space'], ['home', 'Home'],
      ['end', 'End'], ['page_up', 'PageUp'], ['pageup', 'PageUp'], ['prior', 'PageUp'], ['page_down', 'PageDown'],
      ['pagedown', 'PageDown'], ['next', 'PageDown'], ['up', 'ArrowUp'], ['down', 'ArrowDown'], ['left', 'ArrowLeft'],
      ['right', 'ArrowRight'], ['insert', 'Insert'], ['menu', 'ContextMenu'], ['print', 'PrintScreen'],
      ['minus', 'Minus'], ['-', 'Minus'], ['equal', 'Equal'], ['=', 'Equal'], ['comma', 'Comma'], [',', 'Comma'],
      ['period', 'Period'], ['.', 'Period'], ['slash', 'Slash'], ['/', 'Slash'], ['backslash', 'Backslash'],
      ['\\', 'Backslash'], ['semicolon', 'Semicolon'], [';', 'Semicolon'], ['apostrophe', 'Quote'], ["'", 'Quote'],
      ['grave', 'Backquote'], ['`', 'Backquote'], ['bracketleft', 'BracketLeft'], ['[', 'BracketLeft'],
      ['bracketright', 'BracketRight'], [']', 'BracketRight'], ['f1', 'F1'], ['F12', 'F12'], ['f24', 'F24'],
      ['a', 'KeyA'], ['Z', 'KeyZ'], ['7', 'Digit7'], ['Numpad7', 'Numpad7'], ['ShiftRight', 'ShiftRight'],
      // "f25" is no function key; it passes as written like any other key code name.
      ['f25', 'f25'],
    ];
    for (const [name, code] of cases) assert.deepEqual([...AiCore.keyCodes(name)], [code], name);
  });

  test('a combination is split at "+", trimmed, empty parts dropped', () => {
    assert.deepEqual([...AiCore.keyCodes('ctrl+shift+esc')], ['ControlLeft', 'ShiftLeft', 'Escape']);
    assert.deepEqual([...AiCore.keyCodes(' Alt + F4 ')], ['AltLeft', 'F4']);
    assert.deepEqual([...AiCore.keyCodes('ctrl++c+')], ['ControlLeft', 'KeyC']);
    assert.deepEqual([...AiCore.keyCodes('')], []);
  });

  test('names that are not key names are refused', () => {
    const cases = [
      ['ctrl+<script>', /unknown key name "<script>"/],
      ['ctrl+alt delete', /unknown key name "alt delete"/],
      ['constructor', null], // a key code shaped name, passed as written, not a lookup into an object
      ['x'.repeat(101), /longer than 100/],
      ['a+b+c+d+e+f+g+h+i', /more than 8 keys/],
    ];
    for (const [text, re] of cases) {
      if (re) assert.throws(() => AiCore.keyCodes(text), re, text);
      else assert.deepEqual([...AiCore.keyCodes(text)], ['constructor']);
    }
    assert.throws(() => AiCore.keyCodes(42), /keys must be text/);
  });
});

describe('agent actions are checked and turned into remote pixels', () => {
  test('clicks, moves and drags convert picture points by the task scale', () => {
    assert.deepEqual(plan('left_click', { coordinate: [683, 384] }).at, { x: 1366, y: 768 });
    assert.deepEqual(plan('mouse_move', { coordinate: [0.4, 767.6] }).at, { x: 1, y: 1535 });
    const drag = plan('left_click_drag', { start_coordinate: [10, 20], coordinate: [100, 200], text: 'shift' });
    assert.deepEqual([drag.from, drag.at, drag.mods], [{ x: 20, y: 40 }, { x: 200, y: 400 }, ['ShiftLeft']]);
    assert.equal(plan('double_click', {}).at, undefined, 'a click without coordinate acts at the pointer');
    assert.deepEqual(plan('right_click', { coordinate: [1, 1], text: 'ctrl+alt' }).mods, ['ControlLeft', 'AltLeft']);
  });

  test('scroll amounts: default 3, at most 30, direction gives the sign and axis', () => {
    const cases = [
      [{ scroll_direction: 'down', scroll_amount: 50 }, 0, -3600],
      [{ scroll_direction: 'up' }, 0, 360],
      [{ scroll_direction: 'left', scroll_amount: 2 }, -240, 0],
      [{ scroll_direction: 'right', scroll_amount: 1 }, 120, 0],
    ];
    for (const [input, dx, dy] of cases) {
      const p = plan('scroll', input);
      assert.deepEqual([p.dx, p.dy], [dx, dy], JSON.stringify(input));
    }
  });

  test('counts and durations take their defaults and caps', () => {
    assert.equal(plan('key', { text: 'tab' }).n, 1);
    assert.equal(plan('key', { text: 'tab', repeat: 500 }).n, 100);
    assert.equal(plan('hold_key', { text: 'shift' }).seconds, 1);
    assert.equal(plan('hold_key', { text: 'shift', duration: 60 }).seconds, 10);
    assert.equal(plan('wait', {}).seconds, 1);
    assert.equal(plan('wait', { duration: 99 }).seconds, 30);
    assert.equal(plan('type', {}).text, '');
    assert.deepEqual(plan('zoom', {}).region, [0, 0, 200, 200]);
    assert.deepEqual(plan('zoom', { region: [100, 50, 300, 150] }).region, [200, 100, 600, 300]);
  });

  test('malformed actions are refused with a message naming the fault', () => {
    const cases = [
      ['format_disk', {}, /^unsupported action format_disk$/],
      [42, {}, /^unsupported action 42$/],
      ['toString', {}, /^unsupported action toString$/],
      ['left_click', { coordinate: [1366, 10] }, /coordinate \(1366, 10\) is outside the screen \(1366 x 768\)/],
      ['left_click', { coordinate: [-1, 10] }, /outside the screen/],
      ['mouse_move', { coordinate: [10, 768] }, /outside the screen/],
      ['mouse_move', {}, /mouse_move needs coordinate/],
      ['left_click', { coordinate: '10,10' }, /coordinate must be \[x, y\]/],
      ['left_click', { coordinate: [10] }, /coordinate must be \[x, y\]/],
      ['left_click', { coordinate: [10, NaN] }, /coordinate must be \[x, y\]/],
      ['left_click', { coordinate: ['10', '10'] }, /coordinate must be \[x, y\]/],
      ['left_click_drag', { coordinate: [10, 10] }, /needs start_coordinate/],
      ['left_click_drag', { start_coordinate: [10, 10], coordinate: [2000, 10] }, /outside the screen/],
      ['type', { text: 'x'.repeat(2001) }, /longer than 2000 characters/],
      ['type', { text: 12 }, /text must be text/],
      ['key', {}, /key needs the keys in text/],
      ['key', { text: 'ctrl', repeat: '3' }, /repeat must be a number/],
      ['key', { text: 'ctrl', repeat: 0 }, /repeat must be a number of at least 1/],
      ['hold_key', { text: ['shift'] }, /keys must be text/],
      ['wait', { duration: -1 }, /duration must be a number/],
      ['wait', { duration: Infinity }, /duration must be a number/],
      ['scroll', { scroll_direction: 'sideways' }, /scroll_direction must be/],
      ['scroll', {}, /scroll_direction must be/],
      ['scroll', { scroll_direction: 'up', scroll_amount: 'lots' }, /scroll_amount must be a number/],
      ['zoom', { region: [0, 0, 100] }, /region must be/],
      ['zoom', { region: [100, 0, 50, 50] }, /region is outside the screen or empty/],
      ['zoom', { region: [0, 0, 1400, 50] }, /region is outside the screen or empty/],
      ['left_click', [1, 2], /input of left_click must be an object/],
      ['left_click', { coordinate: [1, 1], text: 'ctrl+<b>' }, /unknown key name/],
    ];
    for (const [name, input, re] of cases) {
      const msg = refusal(name, input);
      assert.ok(msg && re.test(msg), `${JSON.stringify([name, input]).slice(0, 80)}: got ${msg}`);
    }
    for (const bad of [null, 'left_click', [1]]) assert.throws(() => AiCore.planAction(bad, SCREEN), /an action must be an object/);
  });

  test('nothing is planned without a remote screen', () => {
    assert.match(refusal('left_click', { coordinate: [0, 0] }, { scale: 1, w: 1, h: 1 }), /no remote screen/);
    assert.match(refusal('wait', {}, { scale: 0, w: 100, h: 100 }), /no remote screen/);
  });
});

describe('action descriptions', () => {
  test('each action is described with its catalogue text and one argument', () => {
    const cases = [
      [{ name: 'left_click', input: { coordinate: [683, 384] } }, 'Click at (683, 384)'],
      [{ name: 'double_click', input: {} }, 'Double-click at '],
      [{ name: 'type', input: { text: 'hello' } }, 'Type: hello'],
      [{ name: 'key', input: { text: 'ctrl+s' } }, 'Press ctrl+s'],
      [{ name: 'key', input: { text: 'tab', repeat: 3 } }, 'Press tab ×3'],
      [{ name: 'key', input: { text: 'tab', repeat: 1 } }, 'Press tab'],
      [{ name: 'hold_key', input: { text: 'shift' } }, 'Hold shift'],
      [{ name: 'wait', input: { duration: 2 } }, 'Wait 2 s'],
      [{ name: 'scroll', input: { scroll_direction: 'down', scroll_amount: 5 } }, 'Scroll down 5'],
      [{ name: 'screenshot' }, 'Take a screenshot'],
      [{ name: 'format_disk', input: {} }, 'format_disk'],
      [null, ''],
    ];
    for (const [action, want] of cases) assert.equal(AiCore.describe(action, t), want, JSON.stringify(action));
  });
});

describe('pictures, screenshots and file names', () => {
  test('snapshot sizes keep the aspect and never enlarge', () => {
    const cases = [
      [[2732, 1536, 1366], { w: 1366, h: 768, scale: 0.5 }],
      [[1920, 1080, 1366], { w: 1366, h: 768, scale: 1366 / 1920 }],
      [[1080, 1920, 1024], { w: 576, h: 1024, scale: 1024 / 1920 }],
      [[800, 600, 1366], { w: 800, h: 600, scale: 1 }],
      [[3000, 1, 1366], { w: 1366, h: 1, scale: 1366 / 3000 }],
    ];
    for (const [[w, h, longest], want] of cases) assert.deepEqual({ ...AiCore.snapSize(w, h, longest) }, want, `${w}x${h}`);
  });

  test('after 12 screenshots the first and the latest 9 remain', () => {
    const list = [];
    for (let i = 1; i <= 12; i++) AiCore.keepShot(list, 'p' + i);
    assert.deepEqual(list, ['p1', 'p4', 'p5', 'p6', 'p7', 'p8', 'p9', 'p10', 'p11', 'p12']);
  });

  test('report file names replace each run of other characters by one "_"', () => {
    const day = new Date(Date.UTC(2026, 11, 15, 23, 59));
    const cases = [
      ['Front desk PC #2 (Anna\'s)', 'case-Front_desk_PC_2_Anna_s_-2026-12-15.md'],
      ['srv-01_main', 'case-srv-01_main-2026-12-15.md'],
      ['Büro Café', 'case-Büro_Café-2026-12-15.md'],
      ['123456789', 'case-123456789-2026-12-15.md'],
      ['../../etc/passwd', 'case-_etc_passwd-2026-12-15.md'],
    ];
    for (const [name, want] of cases) assert.equal(AiCore.reportFileName(name, day), want, name);
  });
});
