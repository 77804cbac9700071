// Session page: the file panel. Two panes (this computer and the remote one) list folders through
// "lls" and "ls" requests; transfers between them run as jobs whose progress the viewer reports.

import { $, canvas, formatSize, logEvent, page, send } from './session_state.js';

function makePane(rootId, remote) {
  const root = $(rootId);
  return {
    remote,
    root,
    list: root.querySelector('.pane-list'),
    field: root.querySelector('.pane-path'),
    loaded: false,      // a listing was asked for at least once
    path: null,         // null until the pane shows a folder or the top level
    parent: '',
    entries: [],
    selected: new Set(), // selected paths
  };
}

const panes = { local: makePane('paneLocal', false), remote: makePane('paneRemote', true) };
let reqCounter = 0;
const pendingReqs = new Map();
const jobs = new Map();

function loadPane(pane, path) {
  pane.loaded = true;
  const req = ++reqCounter;
  pendingReqs.set(req, pane);
  send({ t: pane.remote ? 'ls' : 'lls', path, req });
}

export function onListing(m) {
  const pane = pendingReqs.get(m.req);
  if (!pane) return;
  pendingReqs.delete(m.req);
  showListing(pane, m.listing && typeof m.listing === 'object' ? m.listing : {});
}

function showListing(pane, l) {
  if (l.err) {
    if (pane.path === null) pane.path = '';
    pane.list.textContent = '';
    const e = document.createElement('div');
    e.className = 'pane-err';
    e.textContent = String(l.err);
    pane.list.appendChild(e);
    return;
  }
  pane.path = typeof l.path === 'string' ? l.path : '';
  pane.parent = typeof l.parent === 'string' ? l.parent : '';
  pane.entries = Array.isArray(l.entries) ? l.entries.filter((e) => e && typeof e === 'object') : [];
  pane.selected.clear();
  pane.field.value = pane.path === '' ? t('f.homeView') : pane.path;
  drawEntries(pane);
}

// Folder and file icons drawn here, so that they need no emoji font on the viewer's machine.
const SVG_NS = 'http://www.w3.org/2000/svg';
const ICON_PATHS = {
  dir: 'M1.5 3.5h5l1.5 2h6.5v8h-13z',
  file: 'M3.5 1.5h6l3 3v10h-9z M9.5 1.5v3h3',
};
function entryIcon(dir) {
  const kind = dir ? 'dir' : 'file';
  const svg = document.createElementNS(SVG_NS, 'svg');
  svg.setAttribute('class', 'entry-icon ' + kind);
  svg.setAttribute('viewBox', '0 0 16 16');
  svg.setAttribute('width', '16');
  svg.setAttribute('height', '16');
  svg.setAttribute('aria-hidden', 'true');
  svg.dataset.icon = kind;
  const path = document.createElementNS(SVG_NS, 'path');
  path.setAttribute('d', ICON_PATHS[kind]);
  svg.appendChild(path);
  return svg;
}

function drawEntries(pane) {
  pane.list.textContent = '';
  for (const e of pane.entries) {
    const row = document.createElement('div');
    row.className = 'entry' + (pane.selected.has(e.path) ? ' sel' : '');
    const icon = entryIcon(e.dir === true);
    const name = document.createElement('span');
    name.className = 'entry-name';
    name.textContent = String(e.name ?? '');
    name.title = String(e.name ?? '');
    const size = document.createElement('span');
    size.className = 'entry-size';
    size.textContent = e.dir ? '' : formatSize(e.size);
    row.append(icon, name, size);
    row.addEventListener('click', (ev) => {
      if (pane.path === '') return; // top-level places cannot be transferred as a whole
      if (!ev.ctrlKey && !ev.metaKey) pane.selected.clear();
      if (pane.selected.has(e.path)) pane.selected.delete(e.path);
      else pane.selected.add(e.path);
      drawEntries(pane);
    });
    row.addEventListener('dblclick', () => {
      if (e.dir) loadPane(pane, String(e.path ?? ''));
    });
    pane.list.appendChild(row);
  }
}

for (const pane of [panes.local, panes.remote]) {
  for (const b of pane.root.querySelectorAll('[data-act]')) {
    b.addEventListener('click', () => {
      const act = b.dataset.act;
      if (act === 'up') loadPane(pane, pane.parent || '');
      else if (act === 'home') loadPane(pane, '');
      else loadPane(pane, pane.path || '');
    });
  }
  pane.field.addEventListener('keydown', (ev) => {
    if (ev.key === 'Enter') {
      ev.preventDefault();
      loadPane(pane, pane.field.value.trim());
    }
  });
}

function setFilesOpen(open) {
  page.filesOpen = open;
  $('filePanel').hidden = !open;
  $('filesBtn').classList.toggle('on', open);
  if (open) {
    for (const pane of [panes.local, panes.remote]) if (!pane.loaded) loadPane(pane, '');
  } else {
    canvas.focus();
  }
}

$('filesBtn').addEventListener('click', () => setFilesOpen(!page.filesOpen));

function selectionNames(paths) {
  const first = paths[0].split(/[/\\]/).pop();
  return paths.length > 1 ? t('f.more', first, paths.length - 1) : first;
}

function jobId() {
  const digits = '0123456789abcdefghijklmnopqrstuvwxyz';
  const r = new Uint8Array(8);
  crypto.getRandomValues(r);
  return Array.from(r, (v) => digits[v % 36]).join('');
}

function addTransferRow(job, label, dir) {
  const row = document.createElement('div');
  row.className = 'xfer';
  const name = document.createElement('span');
  name.className = 'xfer-name';
  name.textContent = label;
  const cancel = document.createElement('button');
  cancel.type = 'button';
  cancel.className = 'pbtn xfer-cancel';
  cancel.textContent = '✕';
  cancel.title = t('f.cancel');
  cancel.addEventListener('click', () => send({ t: 'cancel', job }));
  const bar = document.createElement('div');
  bar.className = 'progress';
  const fill = document.createElement('div');
  fill.className = 'bar';
  bar.appendChild(fill);
  const status = document.createElement('span');
  status.className = 'xfer-status';
  status.textContent = t('f.wait');
  row.append(name, cancel, bar, status);
  $('transfers').prepend(row);
  jobs.set(job, { dir, row, cancel, fill, status });
}

function startTransfer(upload) {
  const from = upload ? panes.local : panes.remote;
  const to = upload ? panes.remote : panes.local;
  if (from.selected.size === 0) {
    alert(t(upload ? 'f.selLocal' : 'f.selRemote'));
    return;
  }
  if (!to.path) {
    alert(t(upload ? 'f.openRemote' : 'f.openLocal'));
    return;
  }
  const paths = [...from.selected];
  const names = selectionNames(paths);
  const job = jobId();
  addTransferRow(job, (upload ? '⬆ ' : '⬇ ') + names, upload ? 'up' : 'down');
  logEvent((upload ? 'Sent files to the remote computer: ' : 'Received files from the remote computer: ') + names);
  send({ t: upload ? 'upload' : 'download', job, paths, dest: to.path });
}

$('sendBtn').addEventListener('click', () => startTransfer(true));
$('recvBtn').addEventListener('click', () => startTransfer(false));

// Speed over the last few seconds of a transfer and the time left at that speed, as texts ([] until
// there is enough to tell).
const PACE_WINDOW_MS = 5000;
function pace(j, bytes, total) {
  const now = performance.now();
  j.samples = (j.samples || []).filter((s) => now - s.at <= PACE_WINDOW_MS);
  j.samples.push({ at: now, bytes });
  const first = j.samples[0];
  const ms = now - first.at;
  if (ms < 500 || bytes <= first.bytes) return [];
  const rate = (bytes - first.bytes) * 1000 / ms;
  const out = [t('f.rate', formatSize(rate))];
  if (total > bytes) out.push(t('f.left', formatDuration((total - bytes) / rate)));
  return out;
}

// 0:05, 12:34, 1:02:03.
function formatDuration(seconds) {
  const s = Math.max(0, Math.ceil(seconds));
  const h = Math.floor(s / 3600);
  const m = Math.floor((s % 3600) / 60);
  const ss = String(s % 60).padStart(2, '0');
  return h > 0 ? h + ':' + String(m).padStart(2, '0') + ':' + ss : m + ':' + ss;
}

export function onProgress(p) {
  const j = jobs.get(p.job);
  if (!j) return;
  const bytes = Number(p.bytes) || 0;
  const total = Number(p.total) || 0;
  const pct = total > 0 ? Math.min(100, bytes * 100 / total) : (p.done ? 100 : 0);
  j.fill.style.width = pct + '%';
  if (!p.done) {
    j.status.textContent = [Math.floor(pct) + '% · ' + formatSize(bytes), ...pace(j, bytes, total)].join(' · ');
    return;
  }
  j.cancel.remove();
  if (p.err) {
    j.row.classList.add('failed');
    j.status.textContent = tr(p.err);
    j.status.title = tr(p.err);
  } else {
    j.row.classList.add('done');
    j.status.textContent = t('f.done', formatSize(total));
  }
  jobs.delete(p.job);
  const dest = j.dir === 'up' ? panes.remote : panes.local;
  setTimeout(() => loadPane(dest, dest.path || ''), 300);
}
