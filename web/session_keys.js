// Session page: what the keyboard sends. Keys go as physical keys (their codes) by default, which
// shortcuts and games need; a character that its physical key would not give on a US layout (é on a
// French keyboard, ก on a Thai one) goes as text, which the host types exactly, and so does whatever an
// input method composed. "Type characters" in the shortcuts menu sends every character as text for
// the rest of the session; the keyboard then sits in a hidden text field, so that input methods work.
//
// Also here: the keyboard lock in full screen (so that Ctrl+W, Alt+Tab and Super reach the host), the
// question before the window closes while connected, and the menu's combinations for the host's system.

import { $, canvas, page, send } from './session_state.js';

const sink = $('imeSink');
let typeChars = false;

// What each physical key gives on a US layout: [plain, with Shift].
const US = {
  Backquote: '`~', Minus: '-_', Equal: '=+', BracketLeft: '[{', BracketRight: ']}', Backslash: '\\|',
  Semicolon: ';:', Quote: '\'"', Comma: ',<', Period: '.>', Slash: '/?', Space: '  ',
  Digit1: '1!', Digit2: '2@', Digit3: '3#', Digit4: '4$', Digit5: '5%', Digit6: '6^', Digit7: '7&', Digit8: '8*',
  Digit9: '9(', Digit0: '0)', NumpadDecimal: '..', NumpadAdd: '++', NumpadSubtract: '--', NumpadMultiply: '**',
  NumpadDivide: '//',
};
for (let i = 0; i < 10; i++) US['Numpad' + i] = String(i) + String(i);
for (let c = 65; c <= 90; c++) {
  const l = String.fromCharCode(c);
  US['Key' + l] = l.toLowerCase() + l;
}

function usChar(ev) {
  const pair = US[ev.code];
  if (!pair) return null;
  let shifted = ev.shiftKey;
  if (ev.code.startsWith('Key') && ev.getModifierState('CapsLock')) shifted = !shifted;
  return pair[shifted ? 1 : 0];
}

// Codes whose press went as text (or was swallowed): their release sends nothing either.
const notSent = new Set();

// The element that holds the session's keyboard: the canvas, or the hidden field in text mode.
export function ownsKeyboard(el) {
  return el === canvas || el === sink;
}

// How a key event travels: 'key' (its physical code), 'text' (ev.key as text, on the press),
// 'ime' (an input method is composing: leave the event to it) or 'skip' (nothing to send).
export function keyAction(ev, down) {
  if (ev.isComposing || ev.keyCode === 229) return 'ime';
  if (!down) {
    if (notSent.delete(ev.code)) return 'skip';
    return 'key';
  }
  // A dead key only prepares the next character, which comes as a character of its own.
  if (ev.key === 'Dead') {
    notSent.add(ev.code);
    return 'skip';
  }
  const printable = [...ev.key].length === 1 && ev.key >= ' ';
  const altGr = ev.getModifierState('AltGraph');
  if (!printable || ev.metaKey || ((ev.ctrlKey || ev.altKey) && !altGr)) return 'key';
  if (typeChars || usChar(ev) !== ev.key) {
    notSent.add(ev.code);
    return 'text';
  }
  return 'key';
}

// Text an input method (or the system's character picker) produced.
function sendText(text) {
  if (!text || !page.connected) return;
  send({ t: 'text', text });
}

document.addEventListener('compositionend', (ev) => {
  if (!ownsKeyboard(ev.target)) return;
  sendText(ev.data);
  sink.value = '';
});
document.addEventListener('beforeinput', (ev) => {
  if (!ownsKeyboard(ev.target) || ev.isComposing) return;
  if (ev.inputType === 'insertText' || ev.inputType === 'insertReplacementText') {
    ev.preventDefault();
    sendText(ev.data);
  }
});
// Nothing is kept in the field outside a composition.
let sinkComposing = false;
sink.addEventListener('compositionstart', () => { sinkComposing = true; });
sink.addEventListener('compositionend', () => { sinkComposing = false; });
sink.addEventListener('input', () => {
  if (!sinkComposing) sink.value = '';
});

// In text mode the canvas hands its focus to the field (clicks and menus focus the canvas).
canvas.addEventListener('focus', () => {
  if (typeChars) sink.focus({ preventScroll: true });
});

const typeBtn = $('typeCharsBtn');
typeBtn.addEventListener('click', () => {
  typeChars = !typeChars;
  typeBtn.setAttribute('aria-checked', String(typeChars));
  $('shortcutsMenu').hidden = true;
  canvas.focus();
});

// ---- the host's system ------------------------------------------------------------------------------

// Shows the menu entries for the host's system ("linux"; anything else gets the Windows ones).
export function showHostKeys(os) {
  const linux = os === 'linux';
  for (const b of document.querySelectorAll('#shortcutsMenu [data-os]')) b.hidden = (b.dataset.os === 'linux') !== linux;
}

// ---- full screen and closing ------------------------------------------------------------------------

document.addEventListener('fullscreenchange', () => {
  const kb = navigator.keyboard;
  if (!kb || typeof kb.lock !== 'function') return;
  if (document.fullscreenElement) kb.lock().catch(() => {});
  else kb.unlock();
});

window.addEventListener('beforeunload', (ev) => {
  if (!page.connected) return;
  ev.preventDefault();
  ev.returnValue = '';
});
