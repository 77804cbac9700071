// Translation layer shared by the pages: loads the message catalogue, looks texts up, expands
// "@key|arg|arg" messages and fills the elements marked with a catalogue key.
//
// Marks (attributes holding a catalogue key):
//   data-i18n        the element's text
//   data-i18n-title  its tooltip (title attribute)
//   data-i18n-ph     its input placeholder
//   data-i18n-empty  its empty-list text, kept in data-empty and shown by the style sheet
// After filling them, applyI18n calls window.onI18nApplied when the page defines it.
'use strict';

// The languages offered, in menu order, each with its name in its own language.
const LANGS = [
  ['th', 'ไทย'],
  ['en', 'English'],
  ['zh', '中文（简体）'],
  ['ja', '日本語'],
  ['ko', '한국어'],
  ['vi', 'Tiếng Việt'],
  ['lo', 'ພາສາລາວ'],
  ['km', 'ភាសាខ្មែរ'],
  ['my', 'မြန်မာ'],
  ['hi', 'हिन्दी'],
  ['id', 'Bahasa Indonesia'],
  ['ms', 'Bahasa Melayu'],
  ['es', 'Español'],
  ['fr', 'Français'],
  ['de', 'Deutsch'],
  ['pt', 'Português'],
  ['ru', 'Русский'],
];

const i18nState = {
  en: null,    // the English table once loaded
  table: null, // the current language's table
  lang: 'en',  // the current language code
  loads: 0,    // number of the latest loadLang call; older calls finishing late change nothing
};

function isLangCode(code) {
  return LANGS.some((l) => l[0] === code);
}

function curLang() {
  return i18nState.lang;
}

function englishReady() {
  return i18nState.en !== null;
}

async function fetchCatalogue(code) {
  const res = await fetch('i18n/' + code + '.json', { cache: 'no-store' });
  if (!res.ok) throw new Error('catalogue ' + code + ': HTTP ' + res.status);
  const table = await res.json();
  if (!table || typeof table !== 'object' || Array.isArray(table)) throw new Error('catalogue ' + code + ': not an object');
  return table;
}

// Loads English when it is not loaded yet (a failure leaves it unloaded, to be tried again next time).
async function loadEnglish() {
  if (i18nState.en === null) {
    try {
      const en = await fetchCatalogue('en');
      if (i18nState.en === null) i18nState.en = en;
    } catch (e) {
      // Texts fall back to their keys until English can be read.
    }
  }
  return i18nState.en !== null;
}

async function loadLang(code) {
  if (!isLangCode(code)) code = 'en';
  const mine = ++i18nState.loads;
  await loadEnglish();
  let table = i18nState.en;
  if (code !== 'en') {
    try {
      table = await fetchCatalogue(code);
    } catch (e) {
      table = i18nState.en;
    }
  }
  if (mine !== i18nState.loads) return i18nState.lang; // a later call owns the outcome
  i18nState.table = table;
  i18nState.lang = code;
  document.documentElement.lang = code;
  applyI18n();
  return code;
}

function lookup(table, key) {
  if (table && Object.prototype.hasOwnProperty.call(table, key) && typeof table[key] === 'string') return table[key];
  return undefined;
}

function t(key, ...args) {
  let text = lookup(i18nState.table, key);
  if (text === undefined) text = lookup(i18nState.en, key);
  if (text === undefined) text = String(key);
  return text.replace(/\{(\d)\}/g, (_, d) => {
    const v = args[Number(d)];
    return v === undefined || v === null ? '' : String(v);
  });
}

function tr(msg) {
  if (typeof msg !== 'string' || !msg.startsWith('@')) return msg;
  const parts = msg.slice(1).split('|');
  return t(parts[0], ...parts.slice(1));
}

function applyI18n(root) {
  const scope = root || document;
  for (const el of scope.querySelectorAll('[data-i18n]')) el.textContent = t(el.dataset.i18n);
  for (const el of scope.querySelectorAll('[data-i18n-title]')) el.title = t(el.dataset.i18nTitle);
  for (const el of scope.querySelectorAll('[data-i18n-ph]')) el.placeholder = t(el.dataset.i18nPh);
  for (const el of scope.querySelectorAll('[data-i18n-empty]')) el.dataset.empty = t(el.dataset.i18nEmpty);
  if (!root && typeof window.onI18nApplied === 'function') window.onI18nApplied();
}

function systemLang() {
  const tag = String(navigator.language || '').toLowerCase() || 'en';
  for (const [code] of LANGS) {
    if (tag === code || tag.startsWith(code + '-')) return code;
  }
  return 'en';
}
