// Rules of the session page's AI panel that need no page: key names, the checks every agent action
// passes before anything reaches the remote computer, action descriptions, picture sizes, the kept
// screenshots and the report's file name. Imported by session_ai.js and by the unit tests in
// tests/web.
export const AiCore = (() => {
  // Key names the agent may use (lower case) and the browser key codes they stand for.
  const NAMED_KEYS = new Map(Object.entries({
    ctrl: 'ControlLeft', control: 'ControlLeft', shift: 'ShiftLeft', alt: 'AltLeft',
    super: 'MetaLeft', win: 'MetaLeft', meta: 'MetaLeft', cmd: 'MetaLeft',
    return: 'Enter', enter: 'Enter', tab: 'Tab', escape: 'Escape', esc: 'Escape', backspace: 'Backspace',
    delete: 'Delete', del: 'Delete', space: 'Space', home: 'Home', end: 'End',
    page_up: 'PageUp', pageup: 'PageUp', prior: 'PageUp', page_down: 'PageDown', pagedown: 'PageDown', next: 'PageDown',
    up: 'ArrowUp', down: 'ArrowDown', left: 'ArrowLeft', right: 'ArrowRight', insert: 'Insert', menu: 'ContextMenu',
    print: 'PrintScreen', minus: 'Minus', '-': 'Minus', equal: 'Equal', '=': 'Equal', comma: 'Comma', ',': 'Comma',
    period: 'Period', '.': 'Period', slash: 'Slash', '/': 'Slash', backslash: 'Backslash', '\\': 'Backslash',
    semicolon: 'Semicolon', ';': 'Semicolon', apostrophe: 'Quote', "'": 'Quote', grave: 'Backquote', '`': 'Backquote',
    bracketleft: 'BracketLeft', '[': 'BracketLeft', bracketright: 'BracketRight', ']': 'BracketRight',
  }));

  // Limits on what one action may ask for. Longer texts and combinations are refused, not cut.
  const MAX_TYPE_CHARS = 2000;
  const MAX_KEY_TEXT = 100;
  const MAX_COMBO_KEYS = 8;

  const CLICKS = { left_click: [0, 1], right_click: [2, 1], middle_click: [1, 1], double_click: [0, 2], triple_click: [0, 3] };
  const ACTIONS = new Set([
    ...Object.keys(CLICKS), 'mouse_move', 'left_mouse_down', 'left_mouse_up', 'left_click_drag', 'scroll', 'type',
    'key', 'hold_key', 'wait', 'cursor_position', 'screenshot', 'zoom',
  ]);
  const SCROLL = new Set(['up', 'down', 'left', 'right']);

  class Refused extends Error {}
  const refuse = (msg) => { throw new Refused(msg); };

  // The key code of one part of a key combination.
  function keyCode(part) {
    const lower = part.toLowerCase();
    if (NAMED_KEYS.has(lower)) return NAMED_KEYS.get(lower);
    const f = /^f([1-9]|1[0-9]|2[0-4])$/.exec(lower);
    if (f) return 'F' + f[1];
    if (/^[a-z]$/.test(lower)) return 'Key' + lower.toUpperCase();
    if (/^[0-9]$/.test(part)) return 'Digit' + part;
    // Anything else is taken as a key code written out ("Numpad7", "ShiftRight"); only names of that shape.
    if (/^[A-Za-z][A-Za-z0-9]{1,23}$/.test(part)) return part;
    return refuse('unknown key name ' + JSON.stringify(part.slice(0, 40)));
  }

  // Key codes of a combination such as "ctrl+shift+esc": split at "+", parts trimmed, empty ones dropped.
  function keyCodes(text) {
    if (typeof text !== 'string') refuse('keys must be text');
    if (text.length > MAX_KEY_TEXT) refuse('key text longer than ' + MAX_KEY_TEXT + ' characters');
    const parts = text.split('+').map((p) => p.trim()).filter((p) => p !== '');
    if (parts.length > MAX_COMBO_KEYS) refuse('more than ' + MAX_COMBO_KEYS + ' keys at once');
    return parts.map(keyCode);
  }

  const isNum = (v) => typeof v === 'number' && Number.isFinite(v);

  // ctx: { scale, w, h } with the remote screen's size w x h and the task's picture scale.
  function remotePoint(v, what, ctx) {
    if (!Array.isArray(v) || v.length !== 2 || !isNum(v[0]) || !isNum(v[1])) refuse(what + ' must be [x, y]');
    const x = Math.round(v[0] / ctx.scale);
    const y = Math.round(v[1] / ctx.scale);
    if (x < 0 || y < 0 || x >= ctx.w || y >= ctx.h) {
      refuse(`${what} (${v[0]}, ${v[1]}) is outside the screen (${Math.round(ctx.w * ctx.scale)} x ${Math.round(ctx.h * ctx.scale)})`);
    }
    return { x, y };
  }

  function count(v, what, dflt, max, min) {
    if (v === undefined || v === null) return dflt;
    if (!isNum(v) || v < min) refuse(what + ' must be a number of at least ' + min);
    return Math.min(v, max);
  }

  // Checks one action of the service and turns it into a plan in remote pixels. Returns the plan, or
  // throws an Error whose message tells the service what was wrong; a refused action sends nothing.
  // Plan: { id, name, at?, from?, mods: [codes], keys: [codes], text, n, seconds, dx, dy, region? }.
  function planAction(action, ctx) {
    if (!action || typeof action !== 'object' || Array.isArray(action)) refuse('an action must be an object');
    const id = typeof action.id === 'string' || typeof action.id === 'number' ? String(action.id) : '';
    const name = action.name;
    if (typeof name !== 'string' || !ACTIONS.has(name)) {
      refuse('unsupported action ' + (typeof name === 'string' ? name.slice(0, 60) : JSON.stringify(name ?? null)));
    }
    const inp = action.input ?? {};
    if (typeof inp !== 'object' || Array.isArray(inp)) refuse('input of ' + name + ' must be an object');
    if (!(isNum(ctx.scale) && ctx.scale > 0) || !(ctx.w > 1 && ctx.h > 1)) refuse('no remote screen to act on');
    const plan = { id, name, mods: [], keys: [], text: '', n: 1, seconds: 0, dx: 0, dy: 0 };
    const point = (key, required) => {
      if (inp[key] === undefined || inp[key] === null) {
        if (required) refuse(name + ' needs ' + key);
        return undefined;
      }
      return remotePoint(inp[key], key, ctx);
    };
    const modifiers = () => (inp.text === undefined || inp.text === null || inp.text === '' ? [] : keyCodes(inp.text));

    if (CLICKS[name]) {
      plan.at = point('coordinate', false);
      plan.mods = modifiers();
    } else if (name === 'mouse_move') {
      plan.at = point('coordinate', true);
    } else if (name === 'left_click_drag') {
      plan.from = point('start_coordinate', true);
      plan.at = point('coordinate', true);
      plan.mods = modifiers();
    } else if (name === 'scroll') {
      plan.at = point('coordinate', false);
      plan.mods = modifiers();
      const dir = inp.scroll_direction;
      if (!SCROLL.has(dir)) refuse('scroll_direction must be up, down, left or right');
      const n = Math.round(count(inp.scroll_amount, 'scroll_amount', 3, 30, 0));
      plan.dy = dir === 'up' ? 120 * n : dir === 'down' ? -120 * n : 0;
      plan.dx = dir === 'right' ? 120 * n : dir === 'left' ? -120 * n : 0;
    } else if (name === 'type') {
      const text = inp.text ?? '';
      if (typeof text !== 'string') refuse('text must be text');
      if (text.length > MAX_TYPE_CHARS) refuse('text longer than ' + MAX_TYPE_CHARS + ' characters');
      plan.text = text;
    } else if (name === 'key' || name === 'hold_key') {
      plan.keys = keyCodes(inp.text ?? '');
      if (plan.keys.length === 0) refuse(name + ' needs the keys in text');
      if (name === 'key') plan.n = Math.floor(count(inp.repeat, 'repeat', 1, 100, 1));
      else plan.seconds = count(inp.duration, 'duration', 1, 10, 0);
    } else if (name === 'wait') {
      plan.seconds = count(inp.duration, 'duration', 1, 30, 0);
    } else if (name === 'zoom') {
      const r = inp.region ?? [0, 0, 100, 100];
      if (!Array.isArray(r) || r.length !== 4 || !r.every(isNum)) refuse('region must be [left, top, right, bottom]');
      const [l, t, rt, b] = r.map((v) => Math.round(v / ctx.scale));
      if (l < 0 || t < 0 || rt > ctx.w || b > ctx.h || rt <= l || b <= t) refuse('region is outside the screen or empty');
      plan.region = [l, t, rt, b];
    }
    return plan;
  }

  // The text shown for an action (t is the catalogue lookup): "act." + name with one argument.
  function describe(action, t) {
    const a = action && typeof action === 'object' ? action : {};
    const name = typeof a.name === 'string' ? a.name : String(a.name ?? '');
    const inp = a.input && typeof a.input === 'object' ? a.input : {};
    let arg;
    if (name === 'type' || name === 'hold_key') {
      arg = inp.text ?? '';
    } else if (name === 'key') {
      arg = String(inp.text ?? '') + (isNum(inp.repeat) && inp.repeat > 1 ? ' ×' + inp.repeat : '');
    } else if (name === 'wait') {
      arg = inp.duration ?? '';
    } else if (name === 'scroll') {
      arg = [inp.scroll_direction, inp.scroll_amount].filter((v) => v !== undefined && v !== null).join(' ');
    } else {
      const c = inp.coordinate;
      arg = Array.isArray(c) && c.length === 2 ? '(' + c[0] + ', ' + c[1] + ')' : '';
    }
    const key = 'act.' + name;
    const text = t(key, String(arg));
    return text === key ? (name + ' ' + String(arg)).trim() : text;
  }

  // Picture size for a source of sw x sh pixels whose longer side may be at most `longest`.
  function snapSize(sw, sh, longest) {
    const scale = Math.min(1, longest / Math.max(sw, sh, 1));
    return { w: Math.max(1, Math.round(sw * scale)), h: Math.max(1, Math.round(sh * scale)), scale };
  }

  // Adds a screenshot and keeps the first of the session and the 9 latest.
  function keepShot(list, pic) {
    list.push(pic);
    while (list.length > 10) list.splice(1, 1);
    return list;
  }

  // "case-<name>-<yyyy-mm-dd>.md": every run of characters other than letters, digits, "_" and "-"
  // in the name becomes one "_"; the date is today's in UTC.
  function reportFileName(name, date) {
    const clean = String(name).replace(/[^\p{L}\p{Nd}_-]+/gu, '_');
    return 'case-' + clean + '-' + date.toISOString().slice(0, 10) + '.md';
  }

  return { keyCodes, planAction, describe, snapSize, keepShot, reportFileName, Refused, CLICKS };
})();
