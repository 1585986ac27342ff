// The main page's logic: page state, start-up, the back end's events, the signed-in and
// signed-out screens, tabs, the task-list poll, the sheets, the toast, number formats and the theme.
// Talks to the back end only through window.qz. Texts from outside always go in as plain text.
// One plain script on purpose: the page loads bridge.js, contract.js and this file as classic
// scripts, with no modules and no build step, and the shell allows them by their hashes. Its
// sections follow the order a reader meets the page: the rules and state underneath, the
// screens, the transfer and tasks panes, the sheets, then the controls and start-up that tie
// them together.
'use strict';

// ---- Constants ---------------------------------------------------------------------------

const TASK_POLL_MS = 4000;
const BUSY_STATUS = new Set(['QUEUED', 'PREPARING', 'TRANSFERRING']);
const THEME_KEY = 'ui.theme';
const STATUS_LABEL = Object.freeze({
  READY: '可下载',
  PARTIAL_SUCCESS: '部分完成',
  TRANSFERRING: '转存中',
  PREPARING: '准备中',
  QUEUED: '排队中',
  FAILED: '失败',
  EXPIRED: '已过期',
  CANCELLED: '已取消',
  UNKNOWN: '状态未知',
});
const TOAST_MS = 3200;
const TOAST_ERROR_MS = 6000;
const UPDATE_CHECK_DELAY_MS = 3000;
const IDLE_FALLBACK_MS = 200;
const REFRESH_REENABLE_MS = 500;
const ANDROID_SAVE_DIR = '系统下载 / Quorvel文件下载器';
const OPEN_DIR_FAILED_BACK_END = '打开目录失败: ';

const KiB = 1024;
const MiB = 1024 * 1024;
const GiB = 1024 * 1024 * 1024;

// ---- Pure helpers (no DOM; the page tests load them in Node) --------------------------------

// A value that does not convert to a number counts as 0.
function toNumber(value) {
  const n = Number(value);
  return Number.isNaN(n) ? 0 : n;
}

// A size no count can have (Infinity) reads as 0 rather than "Infinity GiB".
function fmtBytes(value) {
  let n = toNumber(value);
  if (!Number.isFinite(n)) n = 0;
  if (n >= GiB) return (n / GiB).toFixed(2) + ' GiB';
  if (n >= MiB) return (n / MiB).toFixed(1) + ' MiB';
  if (n >= KiB) return (n / KiB).toFixed(0) + ' KiB';
  return n + ' B';
}

function fmtPct(value) {
  const n = Math.min(100, Math.max(0, toNumber(value)));
  return n.toFixed(2) + '%';
}

function fmtSpeed(value) {
  const v = toNumber(value);
  if (!(v > 0) || !Number.isFinite(v)) return '';
  if (v >= MiB) return (v / MiB).toFixed(1) + ' MB/s';
  if (v >= KiB) return (v / KiB).toFixed(0) + ' KB/s';
  return Math.round(v) + ' B/s';
}

function fmtEta(value) {
  const s = toNumber(value);
  if (!Number.isFinite(s) || s <= 0 || s > 86400) return '';
  if (s < 60) return '剩余 ' + Math.ceil(s) + ' 秒';
  let m = Math.floor(s / 60);
  let r = Math.round(s - m * 60);
  if (r >= 60) {
    m += 1;
    r = 0;
  }
  return r === 0 ? '剩余 ' + m + ' 分' : '剩余 ' + m + ' 分 ' + r + ' 秒';
}

function statusLabel(code) {
  return Object.prototype.hasOwnProperty.call(STATUS_LABEL, code) ? STATUS_LABEL[code] : String(code);
}

// What the page shows of a failed command: the rejection's message, else the rejection itself
// as text; where a fallback is named, it stands in for a missing message (a plain-text
// rejection included).
function failureText(error, fallback) {
  const message = error && typeof error === 'object' ? error.message : undefined;
  if (typeof message === 'string' && message !== '') return message;
  if (fallback !== undefined) return fallback;
  if (error === undefined || error === null) return '';
  return typeof error === 'string' ? error : String(error);
}

// ---- Page state --------------------------------------------------------------------------

const locals = new Map();
let remoteTasks = [];
let loggedIn = false;
let settings = null;
let pendingUpdate = null;
let activeTab = 'transfer';
const transferState = {
  parsed: null,
  root: [],
  expanded: new Map(),
  loading: new Set(),
  byPath: new Map(),
  byFid: new Map(),
  paths: [],  // the keys of byPath, sorted: the entries under a folder are one run of them
  depths: new Map(),  // path to its depth in the tree
  selected: new Set(),
  balance: 0,
  freeBalance: 0,
  paidBalance: 0,
  freeMax: 0,
  canWatchAd: false,
  adReward: 1,
  adRemaining: 0,
  creditsLoaded: false,
  channels: null,
  stack: null,
  pendingStack: 0,
  measure: new Map(),
  measureCache: new Map(),
};
const fileRows = new Map();
const selectedFiles = new Set();
// Bumped on every change of `locals`, so that indexes built over it know when they are stale.
let localsVersion = 0;
let IS_ANDROID = false;
let pollTimer = null;
let toastTimer = null;

// Every change of `locals` goes through these two, which keep what is derived from it current:
// the recent block's pairing is updated in place, other indexes see the version move.
let recentPairs = null;  // task key -> the record added last under it; null: build it again

function recentKey(record) {
  return textOf(record.taskId) || textOf(record.id);
}

function setLocal(id, record, before) {
  locals.set(id, record);
  localsVersion += 1;
  if (recentPairs === null) return;
  const key = recentKey(record);
  if (!before) recentPairs.set(key, record);  // a new id is the newest record of its key
  else if (recentKey(before) !== key) recentPairs = null;
  else if (recentPairs.get(key) === before) recentPairs.set(key, record);
}

function deleteLocal(id) {
  if (!locals.delete(id)) return;
  localsVersion += 1;
  recentPairs = null;
}

function lastRecordByTask() {
  if (recentPairs === null) {
    recentPairs = new Map();
    for (const record of locals.values()) recentPairs.set(recentKey(record), record);
  }
  return recentPairs;
}

// Every element the page addresses, looked up once.
const ELEMENT_IDS = [
  'accountText', 'tabs', 'tabTransfer', 'tabTasks', 'tabCredits', 'tabMine', 'themeBtn', 'iconSun',
  'iconMoon', 'refreshBtn', 'settingsBtn', 'topAvatar',
  'welcome', 'connectBtn', 'protocolHint', 'openSettingsFromHint',
  'paneTransfer', 'shareUrl', 'sharePwd', 'parseBtn', 'transferHint', 'quotaNum', 'quotaSub',
  'quotaAdBtn', 'recentBlock', 'recentAll', 'recentList', 'parseList', 'stackTip', 'transferFoot',
  'creditsText', 'adBtn', 'createBtn',
  'paneTasks', 'taskPane', 'tasksSub', 'selectBar', 'selectCount', 'selectCancel', 'selectDelete',
  'remoteList', 'emptyRemote',
  'paneCredits', 'pageCreditsNum', 'pageCreditsSub', 'pageCreditsAd', 'creditsBuy', 'creditsActivate',
  'paneMine', 'mineAvatar', 'mineName', 'mineFiles', 'mineFilesInfo', 'mineSettings', 'siteBtn',
  'mineLogout', 'mineVersion',
  'updateBar', 'updateTitle', 'updateNote', 'updateInstall', 'updateLater',
  'saveDir', 'openDir',
  'settingsMask', 'settingsClose', 'saveDirFull', 'changeDirBtn', 'downloadsInfo', 'manageFilesBtn',
  'registerBtn', 'reregisterBtn', 'unregisterBtn', 'accountField', 'accountName', 'openSiteBtn',
  'logoutBtn', 'version',
  'noticeMask', 'noticeText', 'noticeClose',
  'filesMask', 'filesClose', 'filesAll', 'filesInfo', 'filesList', 'filesDelete', 'filesClear',
  'adMask', 'adClose', 'adImage', 'adFallback', 'adFallbackTitle', 'adFallbackSub', 'adCountdown',
  'adTip', 'adCta', 'adClaim',
  'toast',
  'confirmMask', 'confirmText', 'confirmCancel', 'confirmOk',
];
const el = {};

function lookUpElements() {
  for (const id of ELEMENT_IDS) el[id] = document.getElementById(id);
}

function show(node, visible) {
  if (node) node.hidden = !visible;
}

function currentUserLabel() {
  return settings && typeof settings.userLabel === 'string' ? settings.userLabel : '';
}

function currentSaveDir() {
  return settings && typeof settings.saveDir === 'string' ? settings.saveDir : '';
}

// ---- Theme -------------------------------------------------------------------------------

function applyTheme(value) {
  const mode = value === 'light' ? 'light' : 'dark';
  document.documentElement.setAttribute('data-theme', mode);
  // SVG elements have no `hidden` property; the attribute itself must change.
  if (mode === 'light') {
    el.iconSun.setAttribute('hidden', '');
    el.iconMoon.removeAttribute('hidden');
  } else {
    el.iconMoon.setAttribute('hidden', '');
    el.iconSun.removeAttribute('hidden');
  }
  try {
    window.localStorage.setItem(THEME_KEY, mode);
  } catch (_) {
    // The mode then holds for this page only.
  }
}

function initTheme() {
  let stored = null;
  try {
    stored = window.localStorage.getItem(THEME_KEY);
  } catch (_) {
    stored = null;
  }
  applyTheme(stored === null ? 'light' : stored);
}

// ---- Toast -------------------------------------------------------------------------------

function toast(text, level) {
  const lvl = level || 'info';
  el.toast.textContent = text;
  el.toast.className = lvl === 'info' ? 'toast' : 'toast toast--' + lvl;
  el.toast.hidden = false;
  if (toastTimer !== null) clearTimeout(toastTimer);
  toastTimer = setTimeout(() => {
    toastTimer = null;
    el.toast.hidden = true;
  }, lvl === 'error' ? TOAST_ERROR_MS : TOAST_MS);
}

// ---- State and screens -------------------------------------------------------------------

function showSaveDir(dir) {
  let text = dir ? dir : '—';
  let tip = dir ? dir : '';
  if (IS_ANDROID) {
    text = ANDROID_SAVE_DIR;
    tip = ANDROID_SAVE_DIR;
  }
  for (const node of [el.saveDir, el.saveDirFull]) {
    node.textContent = text;
    node.title = tip;
  }
}

function applyState(st) {
  const state = st && typeof st === 'object' ? st : {};
  loggedIn = !!state.loggedIn;
  settings = Object.assign({}, state.settings && typeof state.settings === 'object' ? state.settings : {},
                           { userLabel: state.userLabel });
  el.version.textContent = 'v' + (state.version === undefined ? '—' : state.version);
  showSaveDir(currentSaveDir());
  show(el.protocolHint, state.protocolOk === false && !loggedIn);
  renderAuth();
  if (loggedIn) refreshCredits();
}

function renderAuth() {
  show(el.welcome, !loggedIn);
  show(el.taskPane, loggedIn);
  show(el.accountField, loggedIn);
  const label = currentUserLabel();
  const shown = label || '已连接';
  el.accountText.textContent = loggedIn ? shown : '';
  show(el.accountText, loggedIn);
  el.topAvatar.textContent = loggedIn ? Array.from(shown.trim()).slice(0, 1).join('') : '';
  show(el.topAvatar, loggedIn);
  el.accountName.textContent = label || '已连接的账号';
  if (loggedIn) show(el.emptyRemote, remoteTasks.length === 0);
  renderTab();
}

const TAB_BUTTONS = { transfer: 'tabTransfer', tasks: 'tabTasks', credits: 'tabCredits', mine: 'tabMine' };
const TAB_PANES = { transfer: 'paneTransfer', tasks: 'paneTasks', credits: 'paneCredits', mine: 'paneMine' };

function renderTab() {
  show(el.tabs, loggedIn);
  if (!loggedIn) {
    for (const pane of Object.values(TAB_PANES)) show(el[pane], false);
    return;
  }
  for (const [tab, pane] of Object.entries(TAB_PANES)) show(el[pane], tab === activeTab);
  for (const [tab, button] of Object.entries(TAB_BUTTONS)) {
    el[button].classList.toggle('is-active', tab === activeTab);
    el[button].setAttribute('aria-selected', String(tab === activeTab));
  }
  document.body.setAttribute('data-tab', activeTab);
  if (activeTab === 'credits') {
    paintQuota();
    refreshCredits();
  } else if (activeTab === 'mine') {
    Promise.resolve(refreshDownloads()).then(renderMine, renderMine);
  }
  scheduleTaskPoll();
}

function switchTab(tab) {
  activeTab = tab;
  renderTab();
}

// ---- Task-list poll ----------------------------------------------------------------------

function hasBusyTask() {
  return remoteTasks.some((task) => task && BUSY_STATUS.has(task.status));
}

function scheduleTaskPoll() {
  if (pollTimer !== null) {
    clearTimeout(pollTimer);
    pollTimer = null;
  }
  if (!loggedIn || activeTab !== 'tasks' || !hasBusyTask()) return;
  pollTimer = setTimeout(async () => {
    pollTimer = null;
    try {
      await window.qz.refreshTasks();
    } catch (_) {
      return;  // the next tab repaint or task list arms it again
    }
    scheduleTaskPoll();
  }, TASK_POLL_MS);
}

function startRefresh() {
  window.qz.refreshTasks().catch(() => {});
}

// ---- Events ------------------------------------------------------------------------------

function onTaskUpdate(payload) {
  if (!payload || typeof payload !== 'object' || payload.id === undefined || payload.id === null) return;
  const id = String(payload.id);
  const before = locals.get(id);
  const record = Object.assign({}, before || {}, payload);
  setLocal(id, record, before);
  syncRowsForTask(payload);
  renderRecent();
}

function onRemoteTasks(payload) {
  const data = payload && typeof payload === 'object' ? payload : {};
  loggedIn = !!data.loggedIn;
  remoteTasks = Array.isArray(data.tasks) ? data.tasks : [];
  if (typeof data.error === 'string' && data.error !== '') {
    toast('任务列表加载失败：' + data.error, 'warn');
  }
  renderAuth();
  renderRemote();
  renderRecent();
  scheduleTaskPoll();
}

function onAuthChanged(payload) {
  const data = payload && typeof payload === 'object' ? payload : {};
  loggedIn = !!data.loggedIn;
  if (Object.prototype.hasOwnProperty.call(data, 'userLabel')) {
    settings = Object.assign({}, settings || {}, { userLabel: data.userLabel });
  }
  renderAuth();
}

function onNotice(payload) {
  const data = payload && typeof payload === 'object' ? payload : {};
  if (typeof data.text !== 'string' || data.text === '') return;
  toast(data.text, typeof data.level === 'string' && data.level !== '' ? data.level : 'info');
}

function onDeepLink() {
  startRefresh();
}

function onContractViolation(event) {
  const name = event && event.detail && event.detail.name ? event.detail.name : '未知接口';
  toast('界面与后端版本不一致（' + name + '），功能可能异常', 'warn');
}

// ---- Shared small readers ----------------------------------------------------------------

// Service JSON may carry ids as numbers; the commands take texts.
function textOf(value) {
  return value === undefined || value === null ? '' : String(value);
}

function isObject(value) {
  return value !== null && typeof value === 'object' && !Array.isArray(value);
}

// A number the service sent, or 0 for anything else.
function numberOr0(value) {
  return typeof value === 'number' && Number.isFinite(value) ? value : 0;
}

function makeNode(tag, className, text) {
  const node = document.createElement(tag);
  if (className) node.className = className;
  if (text !== undefined) node.textContent = text;
  return node;
}

// Lists rebuilt from nothing keep the keyboard where it was: the focused control's row (by its
// `path` or `id` data) and which of its controls (by class, or the check box).
function focusedRowPart(list, rowSelector) {
  const focused = document.activeElement;
  if (!focused || focused === list || !list.contains(focused)) return null;
  const row = focused.closest(rowSelector);
  if (!row) return null;
  return { key: row.dataset.path !== undefined ? row.dataset.path : row.dataset.id,
    part: focused.matches('input[type="checkbox"]') ? 'input[type="checkbox"]' : '.' + focused.classList[0] };
}

function refocusRowPart(row, part) {
  const target = row ? row.querySelector(part) : null;
  if (target && !target.hidden) target.focus();
}

// ---- Transfer pane: pure rules (no DOM; the helper tests load them in Node) ---------------

const MEASURE_ON_PARSE = 10;
const STACK_LIMIT_ORDER = ['max_selects', 'max_expand_files', 'max_task_bytes', 'max_file_bytes'];
const COUNT_LIMITS = new Set(['max_selects', 'max_expand_files']);

// 0 or an absent member means unlimited.
function limitOf(set, key) {
  const n = isObject(set) ? toNumber(set[key]) : 0;
  return Number.isFinite(n) && n > 0 ? n : 0;
}

// The paths of the folders above `path`, nearest first; the share's root never counts.
function ancestorPaths(path) {
  const out = [];
  let cut = path.lastIndexOf('/');
  while (cut > 0) {
    out.push(path.slice(0, cut));
    cut = path.lastIndexOf('/', cut - 1);
  }
  return out;
}

function exceedsLimits(set, stats) {
  const selects = limitOf(set, 'max_selects');
  if (selects > 0 && stats.count > selects) return true;
  const expand = limitOf(set, 'max_expand_files');
  if (stats.expandCount !== null && expand > 0 && stats.expandCount > expand) return true;
  const fileBytes = limitOf(set, 'max_file_bytes');
  if (fileBytes > 0 && stats.maxFile > fileBytes) return true;
  const taskBytes = limitOf(set, 'max_task_bytes');
  return taskBytes > 0 && stats.bytes > taskBytes;
}

// Which channel the service will most likely charge; for display only.
function predictChannelFor(stats, channels, freeBalance, paidBalance) {
  const free = isObject(channels) && isObject(channels.free) ? channels.free : null;
  if (!free) return null;
  const paid = isObject(channels.paid) ? channels.paid : free;
  const hasFree = freeBalance >= 1;
  const hasPaid = paidBalance >= 1;
  if (!exceedsLimits(free, stats)) {
    if (hasFree) return { channel: 'free', reason: 'IN_FREE' };
    return hasPaid ? { channel: 'paid', reason: 'NO_FREE_CREDITS' } : { channel: '', reason: 'NO_FREE_CREDITS' };
  }
  if (exceedsLimits(paid, stats)) return { channel: '', reason: 'EXCEEDS_PAID' };
  return hasPaid ? { channel: 'paid', reason: 'EXCEEDS_FREE' } : { channel: '', reason: 'NO_PAID_CREDITS' };
}

// What stretching the free limits would cost for this selection, or null.
function stackQuote(stats, channels, stack) {
  if (!isObject(stack) || stack.enabled !== true) return null;
  const free = isObject(channels) && isObject(channels.free) ? channels.free : null;
  const tiers = Array.isArray(stack.tiers) ? stack.tiers.filter(isObject) : [];
  if (!free || tiers.length === 0) return null;
  const values = { max_selects: stats.count, max_expand_files: stats.expandCount, max_task_bytes: stats.bytes,
    max_file_bytes: stats.maxFile };
  let cost = 0;
  const granted = {};
  const over = [];
  for (const key of STACK_LIMIT_ORDER) {
    const base = limitOf(free, key);
    const value = values[key];
    if (base <= 0 || value === null || !(value > base)) continue;
    const cap = limitOf(stack.ceiling, key);
    if (cap > 0 && value > cap) return null;
    const tier = tiers.find((t) => toNumber(t.ratio) >= value / base);
    if (!tier) return null;
    let stretched = base * toNumber(tier.ratio);
    if (cap > 0 && stretched > cap) stretched = cap;
    granted[key] = stretched;
    over.push({ key, value, base, granted: stretched });
    cost = Math.max(cost, toNumber(tier.cost));
  }
  return cost > 1 ? { cost, granted, over } : null;
}

function channelReasonText(reason) {
  if (reason === 'EXCEEDS_PAID') return '超出付费档上限';
  if (reason === 'NO_PAID_CREDITS') return '超出免费额度，付费次数不足';
  if (reason === 'NO_FREE_CREDITS') return '次数已用完';
  return '当前无法提交';
}

// A remote file's folder inside the save folder, or '' when it sits at the top.
function folderOfRelPath(relPath) {
  const rel = textOf(relPath);
  const cut = rel.lastIndexOf('/');
  return cut <= 0 ? '' : rel.slice(0, cut);
}

// ---- Transfer pane -----------------------------------------------------------------------

let parseGeneration = 0;  // a folder opened for an earlier parse must not land in a newer tree
let creatingTask = false;

function entryId(entry) {
  return isObject(entry) ? textOf(entry.fs_id) : '';
}

function entryPath(entry) {
  return isObject(entry) ? textOf(entry.path) : '';
}

function entryIsDir(entry) {
  return isObject(entry) && (entry.is_dir === true || entry.is_dir === 1);
}

function setTransferHint(text, level) {
  const value = text ? String(text) : '';
  el.transferHint.textContent = value;
  el.transferHint.style.color = level === 'error' ? 'var(--danger)' : 'var(--warn)';
  show(el.transferHint, value !== '');
}

function shareInputs() {
  return { url: el.shareUrl.value.trim(), pwd: el.sharePwd.value.trim() };
}

function clearParseResult() {
  const ts = transferState;
  ts.parsed = null;
  ts.root = [];
  ts.byPath = new Map();
  ts.byFid = new Map();
  el.parseList.replaceChildren();
  show(el.parseList, false);
  show(el.transferFoot, false);
  show(el.stackTip, false);
  el.paneTransfer.classList.remove('has-parse');
}

async function onParseClick() {
  const { url, pwd } = shareInputs();
  if (url === '') {
    setTransferHint('请先粘贴分享链接');
    return;
  }
  el.parseBtn.disabled = true;
  el.parseBtn.textContent = '解析中…';
  setTransferHint('');
  try {
    let answer;
    try {
      answer = await window.qz.parseShare(url, pwd);
    } catch (error) {
      transferState.parsed = null;
      clearParseResult();
      renderRecent();
      setTransferHint(failureText(error, '解析失败，请检查链接'), 'error');
      return;
    }
    const parsed = isObject(answer) ? answer : {};
    transferState.parsed = parsed;
    transferState.channels = isObject(parsed.channels) ? parsed.channels : null;
    transferState.stack = isObject(parsed.stack) ? parsed.stack : null;
    renderParse(parsed);
    await refreshCredits();
    toast('解析到 ' + transferState.root.length + ' 项');
  } finally {
    el.parseBtn.disabled = false;
    el.parseBtn.textContent = '解析文件';
  }
}

function renderParse(parsed) {
  const ts = transferState;
  parseGeneration += 1;
  ts.root = Array.isArray(parsed.files) ? parsed.files.filter(isObject) : [];
  ts.expanded = new Map();
  ts.loading = new Set();
  ts.selected = new Set();
  for (const entry of ts.root) {
    const id = entryId(entry);
    if (id !== '') ts.selected.add(id);
  }
  const listed = ts.root.length > 0;
  show(el.parseList, listed);
  show(el.transferFoot, listed);
  el.paneTransfer.classList.toggle('has-parse', listed);
  paintParse();
  // One parse must not fire dozens of requests: the other folders wait until they are selected.
  ts.root.filter(entryIsDir).slice(0, MEASURE_ON_PARSE).forEach((dir) => measureDir(dir).then(paintCredits));
  renderRecent();
  let limit = limitOf(parsed.limits, 'max_selects');
  if (ts.stack && ts.stack.enabled === true) limit = Math.max(limit, limitOf(ts.stack.ceiling, 'max_selects'));
  if (limit > 0 && ts.root.length > limit) {
    setTransferHint('这条分享有 ' + ts.root.length + ' 项，超过单次上限 ' + limit + '，请少选一些', 'warn');
  } else {
    setTransferHint('');
  }
}

function selectedAncestor(path) {
  const ts = transferState;
  for (const prefix of ancestorPaths(path)) {
    const entry = ts.byPath.get(prefix);
    if (entry && entryId(entry) !== '' && ts.selected.has(entryId(entry))) return entry;
  }
  return null;
}

function paintParse() {
  const ts = transferState;
  ts.byPath = new Map();
  ts.byFid = new Map();
  const listed = [];
  const walk = (entries, depth, top) => {
    entries.forEach((entry, at) => {
      if (!isObject(entry)) return;
      const path = entryPath(entry);
      const chunk = depth === 0 ? Math.floor(at / PARSE_CHUNK) : top;
      if (path !== '') ts.byPath.set(path, entry);
      if (entryId(entry) !== '') ts.byFid.set(entryId(entry), entry);
      listed.push([entry, depth, chunk]);
      if (entryIsDir(entry) && ts.expanded.has(path)) walk(ts.expanded.get(path), depth + 1, chunk);
    });
  };
  walk(ts.root, 0, 0);
  // The paths of the selected entries in the tree: what `selectedAncestor` would find, at once
  // for every row.
  const selectedPaths = new Set();
  for (const [path, entry] of ts.byPath) {
    if (entryId(entry) !== '' && ts.selected.has(entryId(entry))) selectedPaths.add(path);
  }
  const kept = focusedRowPart(el.parseList, '.parse__item');
  const used = new Set();
  const rows = listed.map(([entry, depth]) => {
    let made = parseRows.get(entry);
    // An entry listed twice (one answer object under two folders) needs a row for each place.
    if (!made || used.has(made)) {
      made = makeParseRow(entry);
      if (!parseRows.has(entry)) parseRows.set(entry, made);
    }
    used.add(made);
    const own = entryId(entry) !== '' && ts.selected.has(entryId(entry));
    paintParseRow(made, entry, depth, own, !own && hasSelectedAbove(entryPath(entry), selectedPaths));
    return made.row;
  });
  placeParseRows(rows, listed);
  ts.paths = Array.from(ts.byPath.keys()).sort();
  ts.depths = new Map(listed.map(([entry, depth]) => [entryPath(entry), depth]));
  if (kept && !el.parseList.contains(document.activeElement)) {
    refocusRowPart(rows.find((row) => row.dataset.path === kept.key), kept.part);
  }
  paintCredits();
}

// A change of the selection alone repaints the rows of the entries whose selection changed and of
// every entry under them; the tree, its maps and its rows stay as they are.
function paintSelectionOf(paths) {
  const ts = transferState;
  const done = new Set();
  const paint = (path) => {
    if (done.has(path)) return;
    done.add(path);
    const entry = ts.byPath.get(path);
    const made = entry ? parseRows.get(entry) : null;
    if (!made) return;
    const own = entryId(entry) !== '' && ts.selected.has(entryId(entry));
    paintParseRow(made, entry, ts.depths.get(path) || 0, own, !own && selectedAncestor(path) !== null);
  };
  for (const path of paths) {
    paint(path);
    for (const below of pathsUnder(path)) paint(below);
  }
  paintCredits();
}

// The paths in the tree that begin with `path` and "/", found in the sorted list of paths.
function pathsUnder(path) {
  const paths = transferState.paths;
  const inside = path + '/';
  let low = 0;
  let high = paths.length;
  while (low < high) {
    const mid = (low + high) >> 1;
    if (paths[mid] < inside) low = mid + 1;
    else high = mid;
  }
  const found = [];
  for (let i = low; i < paths.length && paths[i].startsWith(inside); i += 1) found.push(paths[i]);
  return found;
}

function hasSelectedAbove(path, selectedPaths) {
  if (selectedPaths.size === 0) return false;
  for (let cut = path.lastIndexOf('/'); cut > 0; cut = path.lastIndexOf('/', cut - 1)) {
    if (selectedPaths.has(path.slice(0, cut))) return true;
  }
  return false;
}

// The tree's rows by entry: a click or a fold repaints only the rows whose state changed, instead
// of building thousands of rows again.
let parseRows = new WeakMap();
// Rows go into chunks, each holding PARSE_CHUNK top-level entries and what is open below them, so
// that opening a folder changes one chunk, and the style sheet can leave the chunks out of sight
// unrendered as wholes.
const PARSE_CHUNK = 100;
const PARSE_ROW_PX = 41;  // a row and its rule, what a chunk not yet rendered is taken to need
const parseChunks = [];

function placeParseRows(rows, listed) {
  const byChunk = [];
  rows.forEach((row, i) => {
    const chunk = listed[i][2];
    while (byChunk.length <= chunk) byChunk.push([]);
    byChunk[chunk].push(row);
  });
  const chunks = byChunk.map((inside, i) => fillChunk(parseChunks, i, 'parse__chunk', inside,
    inside.length * PARSE_ROW_PX));
  placeChildren(el.parseList, chunks);
}

// The i-th chunk element of `pool` (made on first use), holding `nodes` in this order; until the
// style sheet first renders it, it is taken to need `px` of height.
function fillChunk(pool, i, className, nodes, px) {
  if (!pool[i]) pool[i] = makeNode('div', className);
  const chunk = pool[i];
  placeChildren(chunk, nodes);
  const size = 'auto ' + px + 'px';
  if (chunk.style.containIntrinsicSize !== size) chunk.style.containIntrinsicSize = size;
  return chunk;
}

function makeParseRow(entry) {
  const id = entryId(entry);
  const path = entryPath(entry);
  const dir = entryIsDir(entry);
  const row = makeNode('div', 'parse__item');
  row.dataset.fid = id;
  row.dataset.path = path;
  const fold = makeNode('button', 'parse__fold');
  fold.type = 'button';
  fold.dataset.fold = dir ? path : '';
  fold.hidden = !dir;
  if (dir) fold.setAttribute('aria-label', textOf(entry.name));
  const check = makeNode('input');
  check.type = 'checkbox';
  check.setAttribute('aria-label', textOf(entry.name));
  const name = makeNode('span', 'parse__name', textOf(entry.name));
  name.title = textOf(entry.name);
  const size = makeNode('span', 'parse__size', dir ? '文件夹' : fmtBytes(entry.size));
  row.append(fold, check, name, size);
  return { row, fold, check, shown: '', checked: false };
}

function paintParseRow(made, entry, depth, own, inherited) {
  const ts = transferState;
  const path = entryPath(entry);
  const open = ts.expanded.has(path);
  const glyph = ts.loading.has(path) ? '…' : open ? '▾' : '▸';
  const shown = [depth, own || inherited, inherited, glyph, open].join('|');
  if (shown === made.shown) return;
  made.shown = shown;
  made.row.classList.toggle('is-inherited', inherited);
  made.row.style.paddingLeft = 6 + 16 * depth + 'px';
  made.fold.textContent = glyph;
  if (entryIsDir(entry)) made.fold.setAttribute('aria-expanded', String(open));
  made.checked = own || inherited;
  made.check.checked = made.checked;
}

function onParseListClick(event) {
  const target = event.target instanceof Element ? event.target : null;
  if (!target) return;
  const fold = target.closest('[data-fold]');
  if (fold && el.parseList.contains(fold) && fold.dataset.fold !== '') {
    toggleDir(fold.dataset.fold);
    return;
  }
  const row = target.closest('.parse__item');
  if (!row || !el.parseList.contains(row)) return;
  const entry = transferState.byPath.get(row.dataset.path || '');
  if (entry) {
    if (!transferState.selected.has(entryId(entry)) && selectedAncestor(entryPath(entry))) {
      const above = selectedAncestor(entryPath(entry));
      if (excludeNode(entry)) paintSelectionOf([entryPath(above)]);
    } else {
      toggleSelection(entry);
    }
  }
  // A box toggled from the keyboard shows what the repaint decided, not its own flip. The row
  // stays in place, so the box is set here rather than by cancelling the click, which would put
  // the box back as it was before the click once the handlers have run.
  if (target.matches('input[type="checkbox"]')) {
    const made = entry ? parseRows.get(entry) : null;
    target.checked = made && made.check === target ? made.checked : !target.checked;
  }
}

async function toggleDir(path) {
  const ts = transferState;
  if (!path) return;
  if (ts.expanded.has(path)) {
    ts.expanded.delete(path);
    paintParse();
    return;
  }
  if (ts.loading.has(path)) return;
  const generation = parseGeneration;
  ts.loading.add(path);
  paintParse();
  const { url, pwd } = shareInputs();
  try {
    const answer = await window.qz.expandShare(url, pwd, path);
    if (generation === parseGeneration) {
      ts.expanded.set(path, isObject(answer) && Array.isArray(answer.files) ? answer.files.filter(isObject) : []);
    }
  } catch (error) {
    setTransferHint(failureText(error, '展开失败'), 'error');
  }
  ts.loading.delete(path);
  paintParse();
}

// A folder and the entries shown inside it are never selected together.
function toggleSelection(entry) {
  const ts = transferState;
  const id = entryId(entry);
  if (id === '') return;
  const path = entryPath(entry);
  if (ts.selected.has(id)) {
    ts.selected.delete(id);
    paintSelectionOf([path]);
    return;
  }
  const changed = [path];
  for (const prefix of ancestorPaths(path)) {
    const above = ts.byPath.get(prefix);
    if (above && ts.selected.delete(entryId(above))) changed.push(prefix);
  }
  if (path !== '') {
    for (const below of pathsUnder(path)) ts.selected.delete(entryId(ts.byPath.get(below)));
  }
  ts.selected.add(id);
  paintSelectionOf(changed);
  if (entryIsDir(entry)) measureDir(entry).then(paintCredits);
}

// Replaces the selected folder above `entry` by everything under it except the entry's own line.
function excludeNode(entry) {
  const ts = transferState;
  const path = entryPath(entry);
  const ancestor = selectedAncestor(path);
  if (!ancestor) return false;
  const top = entryPath(ancestor);
  const levels = path.slice(top.length + 1).split('/').filter((level) => level !== '');
  const steps = [];
  let current = top;
  for (const level of levels) {
    const children = ts.expanded.get(current);
    const next = current + '/' + level;
    if (!children || !children.some((child) => entryPath(child) === next)) return false;
    steps.push({ children, next });
    current = next;
  }
  ts.selected.delete(entryId(ancestor));
  for (const { children, next } of steps) {
    for (const child of children) {
      const id = entryId(child);
      if (id !== '' && entryPath(child) !== next) ts.selected.add(id);
    }
  }
  return true;
}

async function loadChildrenForMeasure(path) {
  const ts = transferState;
  if (ts.expanded.has(path)) return ts.expanded.get(path);
  if (ts.measureCache.has(path)) return ts.measureCache.get(path);
  const { url, pwd } = shareInputs();
  const answer = await window.qz.expandShare(url, pwd, path);
  const files = isObject(answer) && Array.isArray(answer.files) ? answer.files.filter(isObject) : [];
  ts.measureCache.set(path, files);
  return files;
}

// Each folder is measured at most once per page; concurrent callers share the one operation.
function measureDir(entry) {
  const ts = transferState;
  const path = entryPath(entry);
  const known = ts.measure.get(path);
  if (known) return known.running || Promise.resolve(known);
  const m = { bytes: 0, count: 0, maxFile: 0, done: false, running: null };
  ts.measure.set(path, m);
  m.running = (async () => {
    try {
      const children = await loadChildrenForMeasure(path);
      // One after another, so that a large share stays within the service's request limits.
      for (const child of children) {
        if (entryIsDir(child)) {
          const sub = await measureDir(child);
          m.bytes += sub.bytes;
          m.count += sub.count;
          m.maxFile = Math.max(m.maxFile, sub.maxFile);
        } else {
          const size = numberOr0(toNumber(child.size));
          m.bytes += size;
          m.count += 1;
          m.maxFile = Math.max(m.maxFile, size);
        }
      }
      m.done = true;
    } catch (_) {
      // Stays unknown for the page's life.
    }
    m.running = null;
    return m;
  })();
  return m.running;
}

function selectionStats() {
  const ts = transferState;
  const stats = { count: 0, bytes: 0, maxFile: 0, expandCount: 0, unknown: 0 };
  for (const id of ts.selected) {
    const entry = ts.byFid.get(id);
    if (!entry) continue;
    stats.count += 1;
    if (entryIsDir(entry)) {
      const m = ts.measure.get(entryPath(entry));
      if (m && m.done) {
        stats.bytes += m.bytes;
        stats.expandCount += m.count;
        stats.maxFile = Math.max(stats.maxFile, m.maxFile);
      } else {
        stats.unknown += 1;
      }
    } else {
      const size = numberOr0(toNumber(entry.size));
      stats.bytes += size;
      stats.expandCount += 1;
      stats.maxFile = Math.max(stats.maxFile, size);
    }
  }
  if (stats.unknown > 0) stats.expandCount = null;
  return stats;
}

function predictChannel(stats) {
  const ts = transferState;
  return predictChannelFor(stats, ts.channels, ts.freeBalance, ts.paidBalance);
}

function stackQuoteFor(stats) {
  return stackQuote(stats, transferState.channels, transferState.stack);
}

function adRewardShown() {
  return transferState.adReward || 1;
}

function paintCredits() {
  const ts = transferState;
  const count = ts.selected.size;
  let text = (count > 0 ? '已选 ' + count + ' 项 · ' : '') + '剩余 ' + ts.balance + ' 次';
  if (ts.balance <= 0) text += ts.canWatchAd ? ' · 看广告 +' + adRewardShown() : ' · 今日广告已领完';
  if (count > 0) {
    const stats = selectionStats();
    const quote = stackQuoteFor(stats);
    const prediction = predictChannel(stats);
    // A stacked charge must come out of one wallet.
    ts.pendingStack = quote && ts.freeMax >= quote.cost ? quote.cost : 0;
    paintStackTip(quote);
    if (ts.pendingStack > 0) {
      text += ' · 将使用免费通道（消耗 ' + ts.pendingStack + ' 次）';
    } else if (prediction) {
      if (prediction.channel === 'paid') text += ' · 将使用付费通道';
      else if (prediction.channel === 'free') text += ' · 将使用免费通道' + (stats.unknown > 0 ? '（文件夹体积未计入）' : '');
      else text += ' · ' + channelReasonText(prediction.reason);
    }
  } else {
    ts.pendingStack = 0;
    paintStackTip(null);
  }
  el.creditsText.textContent = text;
  show(el.adBtn, ts.canWatchAd);
  el.adBtn.textContent = '看广告 +' + adRewardShown();
  el.createBtn.textContent = ts.pendingStack > 0 ? '扩容并转存（消耗 ' + ts.pendingStack + ' 次）' : '确认转存';
  // Always usable: whether the credits suffice is the service's decision. Only a running create holds it.
  el.createBtn.disabled = creatingTask;
  paintQuota();
}

function paintStackTip(quote) {
  const ts = transferState;
  if (!quote || ts.pendingStack <= 0 || quote.over.length === 0) {
    el.stackTip.replaceChildren();
    show(el.stackTip, false);
    return;
  }
  const first = quote.over[0];
  const shown = (value) => (COUNT_LIMITS.has(first.key) ? value + ' 项' : fmtBytes(value));
  const bold = (value) => makeNode('b', '', value);
  el.stackTip.replaceChildren(
    first.key === 'max_file_bytes' ? '单个文件 ' : '已选 ', bold(shown(first.value)),
    '，超出免费上限（', bold(shown(first.base)), '）。用 ', bold(String(quote.cost)),
    ' 次额度可扩容到 ', bold(shown(first.granted)), '。');
  show(el.stackTip, true);
}

// The quota card and the credits page read the same numbers, so both always agree.
function paintQuota() {
  const ts = transferState;
  const number = ts.creditsLoaded ? String(ts.balance) : '—';
  const reward = '看广告 +' + adRewardShown();
  let sub = '正在读取…';
  let pageSub = '正在读取…';
  if (ts.creditsLoaded) {
    sub = ts.canWatchAd ? '今日还可领 ' + ts.adRemaining + ' 次' : '今日广告已领完';
    pageSub = ts.canWatchAd ? sub : '今日广告已领完，明天再来';
  }
  el.quotaNum.textContent = number;
  el.pageCreditsNum.textContent = number;
  el.quotaSub.textContent = sub;
  el.pageCreditsSub.textContent = pageSub;
  for (const button of [el.quotaAdBtn, el.pageCreditsAd]) {
    button.textContent = reward;
    show(button, ts.canWatchAd);
  }
}

async function refreshCredits() {
  let answer;
  try {
    answer = await window.qz.credits();
  } catch (_) {
    el.creditsText.textContent = '次数读取失败';
    return;
  }
  const ts = transferState;
  const data = isObject(answer) ? answer : {};
  const ad = isObject(data.ad) ? data.ad : {};
  ts.balance = numberOr0(data.balance);
  ts.freeBalance = numberOr0(data.free);
  ts.paidBalance = numberOr0(data.paid);
  ts.freeMax = numberOr0(data.free_max);
  ts.adRemaining = numberOr0(ad.remainingToday);
  ts.canWatchAd = ad.enabled === true && ts.adRemaining > 0;
  ts.adReward = numberOr0(ad.reward) || 1;
  ts.creditsLoaded = true;
  paintCredits();
}

async function onCreateClick() {
  const ts = transferState;
  const fids = Array.from(ts.selected, textOf);
  if (fids.length === 0) {
    setTransferHint('请先勾选要转存的文件', 'error');
    return;
  }
  creatingTask = true;
  el.createBtn.disabled = true;
  const { url, pwd } = shareInputs();
  let created = null;
  let ok = false;
  try {
    created = await window.qz.createTask(url, pwd, fids, ts.pendingStack > 0);
    ok = true;
  } catch (error) {
    const code = isObject(error) ? error.code : undefined;
    if (code === 'NO_CREDITS') {
      setTransferHint(ts.canWatchAd ? '次数不足，点右侧「看广告」领 1 次' : '今日次数已领完，明天 0 点重置', 'error');
    } else if (code === 'TOO_MANY_ACTIVE') {
      setTransferHint(failureText(error, '任务太多，等它们完成后再试'), 'warn');
    } else {
      setTransferHint(failureText(error, '创建失败'), 'error');
    }
  }
  if (ok) {
    toast(isObject(created) && created.duplicate === true ? '这个分享已经在处理中了' : '已创建，正在转存', 'success');
    el.shareUrl.value = '';
    el.sharePwd.value = '';
    clearParseResult();
    ts.selected = new Set();
    setTransferHint('');
    paintCredits();
    switchTab('tasks');
    try {
      await window.qz.refreshTasks();
    } catch (_) {
      // The list arrives with the next refresh.
    }
  }
  // The create may have spent credits.
  await refreshCredits();
  creatingTask = false;
  el.createBtn.disabled = false;
}

function renderRecent() {
  if (transferState.root.length > 0 || remoteTasks.length === 0) {
    show(el.recentBlock, false);
    return;
  }
  const lastByTask = lastRecordByTask();
  const rows = remoteTasks.filter(isObject).slice(0, 3)
    .map((task) => makeRecentRow(task, lastByTask.get(textOf(task.taskId)) || null));
  el.recentList.replaceChildren(...rows);
  show(el.recentBlock, true);
}

function makeRecentRow(task, local) {
  const failedTask = task.status === 'FAILED' || task.status === 'EXPIRED';
  const label = statusLabel(task.status === undefined || task.status === null ? 'UNKNOWN' : task.status);
  const row = makeNode('div', 'recent-item');
  const icon = makeNode('span', 'recent-item__icon', '↓');
  const main = makeNode('div', 'recent-item__main');
  const name = textOf(local && local.fileName) || textOf(task.title) || (failedTask ? '转存失败的任务' : '未命名任务');
  const meta = makeNode('div', 'recent-item__meta');
  const status = local ? local.status : '';
  main.append(makeNode('div', 'recent-item__name', name), meta);
  if (status === 'downloading') {
    meta.textContent = fmtBytes(local.received) + ' / ' + fmtBytes(local.bytes) + ' · ' + fmtPct(local.percent);
    const bar = makeNode('div', 'bar');
    const fill = makeNode('div', 'bar__fill');
    fill.style.width = Math.min(100, Math.max(0, toNumber(local.percent))) + '%';
    bar.append(fill);
    main.append(bar);
  } else if (status === 'done') {
    icon.textContent = '✓';
    icon.classList.add('recent-item__icon--ok');
    meta.textContent = fmtBytes(local.bytes) + ' · 已完成';
  } else if (status === 'failed') {
    icon.textContent = '!';
    icon.classList.add('recent-item__icon--err');
    meta.textContent = fmtBytes(local.bytes) + ' · 下载失败';
  } else if (failedTask) {
    icon.textContent = '!';
    icon.classList.add('recent-item__icon--err');
    meta.classList.add('recent-item__meta--err');
    meta.textContent = task.errorMessage ? label + ' · ' + textOf(task.errorMessage) : label;
  } else {
    const files = Array.isArray(task.files) ? task.files.length : 0;
    meta.textContent = files > 0 ? label + ' · ' + files + ' 个文件' : label;
  }
  row.append(icon, main);
  if (status === 'done' && textOf(local.path) !== '') {
    const open = makeNode('button', 'btn btn--ghost btn--sm recent-item__action', '打开');
    open.type = 'button';
    open.addEventListener('click', (event) => {
      event.stopPropagation();
      openDownloaded(local);
    });
    row.append(open);
  }
  row.addEventListener('click', () => switchTab('tasks'));
  return row;
}

function attachTransferHandlers() {
  el.parseBtn.addEventListener('click', onParseClick);
  el.createBtn.addEventListener('click', onCreateClick);
  el.parseList.addEventListener('click', onParseListClick);
}

// ---- Tasks pane --------------------------------------------------------------------------

const SWIPE_DELETE_PX = 96;
const SWIPE_START_PX = 8;
const SWIPE_SOFT_PX = 140;
const NARROW_MAX_PX = 560;
const BUTTON_RESTORE_MS = 1200;
const GROUP_CHUNK = 100;
const GROUPS_CHUNK = 20;
const GROUPS_GAP_PX = 12;  // the style sheet's gap between groups
const FILL_SLICE_MS = 8;
const SPEED_SAMPLE_S = 0.4;
const SELECTABLE = new Set(['downloading', 'done', 'cancelled', 'failed']);
let deletingSelection = false;

function isRunning(record) {
  return !!record && (record.status === 'queued' || record.status === 'downloading');
}

function fileKey(taskId, file) {
  const key = textOf(file.fileId) || textOf(file.localRelPath) || textOf(file.fileName);
  return textOf(taskId) + '|' + key;
}

// A restored record claims the row of any task that lists the same relative path. A file
// started again gets a new record after the old one: the newest says what is on disk now, so a
// finished retry never shows the cancelled attempt's "重试" after the list is rebuilt.
function findLocal(taskId, file) {
  const index = localsIndex();
  const lists = [index.byRel.get(textOf(file.localRelPath)), index.byFid.get(textOf(file.fileId)),
    index.byName.get(textOf(file.fileName))];
  let own = -1;
  let fallback = -1;
  for (const list of lists) {
    if (!list) continue;
    fallback = Math.max(fallback, list[list.length - 1]);
    if (taskId === '') continue;
    for (let i = list.length - 1; i >= 0 && list[i] > own; i -= 1) {
      if (textOf(index.records[list[i]].taskId) === taskId) {
        own = list[i];
        break;
      }
    }
  }
  const at = own >= 0 ? own : fallback;
  return at >= 0 ? index.records[at] : null;
}

// The positions of the records in `locals` by each value a row can be paired by, so that
// building thousands of rows does not walk every record once per row.
let localIndex = null;

function localsIndex() {
  if (localIndex && localIndex.version === localsVersion) return localIndex;
  const index = { version: localsVersion, records: Array.from(locals.values()), byRel: new Map(),
    byFid: new Map(), byName: new Map() };
  index.records.forEach((record, at) => {
    const rel = textOf(record.relPath);
    addToList(index.byRel, rel, at);
    addToList(index.byFid, textOf(record.fileId), at);
    if (record.restored === true && rel === '') addToList(index.byName, textOf(record.fileName), at);
  });
  localIndex = index;
  return index;
}

// Appends to the list under a non-empty key.
function addToList(map, key, value) {
  if (key === '') return;
  const list = map.get(key);
  if (list) list.push(value);
  else map.set(key, [value]);
}

// Pairing of a progress record with a row. The name is a last resort only when neither side
// has an id or a relative path, so two files of the same name never show each other's progress.
function rowMatchesRecord(entry, record) {
  const fid = textOf(entry.file.fileId);
  const rel = textOf(entry.file.localRelPath);
  const recFid = textOf(record.fileId);
  const recRel = textOf(record.relPath);
  if (fid !== '' && fid === recFid) return true;
  if (rel !== '' && rel === recRel) return true;
  if (fid !== '' || rel !== '' || recFid !== '' || recRel !== '') return false;
  const name = textOf(entry.file.fileName);
  return name !== '' && name === textOf(record.fileName);
}

// The groups on screen, each {sig, node, entries}. A task that comes back exactly as it was (a
// poll with nothing new) keeps its group: its rows are paired afresh, as a new row would be, but
// not built again.
let shownGroups = [];
// Rows by task and file id, task and relative path, or task alone for rows with neither: a
// progress event finds its rows without walking the list.
const rowIndex = new Map();
let rowIndexStale = false;  // made when progress first needs it, not with every list
const rowTally = { running: 0, done: 0 };

function renderRemote() {
  const spare = new Map();
  for (const group of shownGroups) addToList(spare, group.sig, group);
  const groups = [];
  for (const task of remoteTasks) {
    if (!isObject(task)) continue;
    const sig = JSON.stringify(task);
    const kept = spare.has(sig) ? spare.get(sig).shift() : undefined;
    groups.push(kept ? repairGroup(kept) : makeGroup(task, sig));
  }
  shownGroups = groups;
  fileRows.clear();
  for (const group of groups) {
    for (const entry of group.entries) fileRows.set(entry.key, entry);
  }
  for (const key of Array.from(selectedFiles)) {
    if (!fileRows.has(key)) selectedFiles.delete(key);
  }
  indexRows();
  placeGroups(groups);
  show(el.emptyRemote, remoteTasks.length === 0);
  updateSelectBar();
  updateTasksSub();
}

// Groups go into chunks of GROUPS_CHUNK by their place in the list, which the style sheet leaves
// unrendered out of sight as wholes: scrolling past thousands of groups then watches a hundred
// chunks, not every group, for coming into sight.
const groupChunks = [];
// Building thousands of groups at once holds the first paint of a new list for a third of a
// second, so only the chunks near the view are built with the list. The others stand empty at
// their estimated height until they come near the view, or are built a slice at a time between
// frames once the list is on screen. Their rows' data is made with the list: progress, selection,
// delete and the counts reach every row, built or not, and a row paints what it holds when built.
const pendingChunks = new Map();  // chunk -> its groups, some not built yet
let chunkWatch = null;
let fillTimer = 0;

// What the parts of a group measure in this layout, read from a rendered group once per window
// width (rows wrap into two lines in a narrow window); until then the desktop's. A chunk not yet
// rendered is taken at the sum of its groups, so that the list's length and the place of every
// chunk are right before they are drawn.
const groupSizes = { width: 0, head: 53, line: 47, dir: 47, note: 35, rule: 1, border: 2 };

function groupHeight(group) {
  const z = groupSizes;
  if (group.files === 0) return z.border + z.head + z.note;
  return z.border + z.head + group.dirs * z.dir + group.files * z.line - z.rule;
}

function chunkHeight(groups) {
  return groups.reduce((sum, group) => sum + groupHeight(group), 0) + GROUPS_GAP_PX * (groups.length - 1);
}

// Reads the sizes from a group on screen; gives whether they changed.
function measureGroupSizes(group) {
  const node = group.node;
  if (!node || !node.isConnected || node.getClientRects().length === 0) return false;
  const height = (selector) => {
    const part = node.querySelector(selector);
    return part ? part.getBoundingClientRect().height : 0;
  };
  const next = { width: window.innerWidth, head: height('.group__head'), border: node.offsetHeight - node.clientHeight };
  const line = node.querySelector('.group__files > .swipe:not(:last-child), .group__chunk > .swipe:not(:last-child)');
  if (line) {
    next.line = line.getBoundingClientRect().height;
    next.rule = parseFloat(getComputedStyle(line).borderBottomWidth) || 0;
  }
  if (node.querySelector('.file--dir')) next.dir = height('.file--dir');
  if (group.files === 0) next.note = height('.group__files > .file');
  const changed = Object.keys(next).some((key) => key !== 'width' && Math.abs(next[key] - groupSizes[key]) > 0.01);
  Object.assign(groupSizes, next);
  return changed;
}

// The part of the list within a screen of the view, in pixels from the list's top, read before
// the list changes (so that nothing is laid out for it); none while the list is not shown.
function nearView() {
  const view = el.remoteList.closest('.layout').getBoundingClientRect();
  if (view.height === 0 || el.remoteList.getClientRects().length === 0) return null;
  const top = el.remoteList.getBoundingClientRect().top;
  return { top: view.top - top - view.height, bottom: view.bottom - top + view.height };
}

function placeGroups(groups) {
  if (chunkWatch) chunkWatch.disconnect();
  pendingChunks.clear();
  const near = nearView();
  const chunks = [];
  const sets = [];
  let y = 0;
  for (let at = 0; at < groups.length; at += GROUPS_CHUNK) {
    const inside = groups.slice(at, at + GROUPS_CHUNK);
    const px = chunkHeight(inside);
    const ready = inside.every((group) => group.node) || (near ? y < near.bottom && y + px > near.top : at === 0);
    y += px + GROUPS_GAP_PX;
    if (!groupChunks[chunks.length]) groupChunks.push(makeNode('div', 'groups__chunk'));
    const chunk = groupChunks[chunks.length];
    placeChildren(chunk, ready ? groupNodes(inside) : []);
    for (const group of inside) group.chunk = chunk;
    if (!ready) pendingChunks.set(chunk, inside);
    chunks.push(chunk);
    sets.push(inside);
  }
  placeChildren(el.remoteList, chunks);
  const first = groups.find((group) => group.node);
  if (first && groupSizes.width !== window.innerWidth) measureGroupSizes(first);
  chunks.forEach((chunk, i) => sizeChunk(chunk, sets[i]));
  watchSizes(chunks);
  if (pendingChunks.size === 0) return;
  watchChunks();
  // The rest waits until the list is on screen.
  if (!fillTimer) fillTimer = requestAnimationFrame(() => { fillTimer = setTimeout(fillWhileIdle, 0); });
}

// Until first rendered, a chunk stands at its groups' estimated height; a chunk still empty also
// holds that height itself.
function sizeChunk(chunk, groups) {
  const px = chunkHeight(groups);
  const size = 'auto ' + px + 'px';
  if (chunk.style.containIntrinsicSize !== size) chunk.style.containIntrinsicSize = size;
  const height = pendingChunks.has(chunk) ? px + 'px' : '';
  if (chunk.style.height !== height) chunk.style.height = height;
}

function groupNodes(groups) {
  for (const group of groups) {
    if (!group.node) buildGroup(group);
  }
  return groups.map((group) => group.node);
}

function fillPending(chunk) {
  const groups = pendingChunks.get(chunk);
  if (!groups) return;
  pendingChunks.delete(chunk);
  if (chunkWatch) chunkWatch.unobserve(chunk);
  placeChildren(chunk, groupNodes(groups));
  chunk.style.height = '';
}

function watchChunks() {
  if (!chunkWatch) {
    chunkWatch = new IntersectionObserver((seen) => {
      for (const item of seen) {
        if (item.isIntersecting) fillPending(item.target);
      }
    }, { root: el.remoteList.closest('.layout'), rootMargin: '200% 0px' });
  }
  for (const chunk of pendingChunks.keys()) chunkWatch.observe(chunk);
}

// The rest in list order, a slice of work at a time so that frames are still painted between.
function fillWhileIdle() {
  fillTimer = 0;
  const t0 = performance.now();
  for (const chunk of pendingChunks.keys()) {
    if (performance.now() - t0 >= FILL_SLICE_MS) break;
    fillPending(chunk);
  }
  if (pendingChunks.size > 0) fillTimer = setTimeout(fillWhileIdle, 0);
}

// A chunk drawn at another height than it stood at (first rendered, a narrowed window) moves
// everything below it. The main area follows what is in view: by as much when the chunk stood
// wholly above the view, to the new end when the view was at the end. Both engines do it this way; the
// style sheet turns the browser's own scroll anchoring off.
const chunkHeights = new WeakMap();
let chunkSizeWatch = null;
let viewAtEnd = false;

function watchSizes(chunks) {
  const main = el.remoteList.closest('.layout');
  if (!chunkSizeWatch) {
    main.addEventListener('scroll', () => {
      viewAtEnd = main.scrollTop > 0 && main.scrollTop + main.clientHeight >= main.scrollHeight - 1;
    }, { passive: true });
    chunkSizeWatch = new ResizeObserver((seen) => {
      const viewTop = main.getBoundingClientRect().top;
      let moved = false;
      let shift = 0;
      for (const item of seen) {
        const box = item.target.getBoundingClientRect();
        const before = chunkHeights.get(item.target);
        chunkHeights.set(item.target, box.height);
        // A hidden pane has no sizes to keep.
        if (!before || !box.height || before === box.height) continue;
        moved = true;
        // Only a chunk that stood wholly above the view moves what is in it.
        if (box.top + before <= viewTop + 0.5) shift += box.height - before;
      }
      if (!moved) return;
      if (viewAtEnd) main.scrollTop = main.scrollHeight;
      else if (shift !== 0) main.scrollTop += shift;
    });
  }
  chunkSizeWatch.disconnect();
  for (const chunk of chunks) chunkSizeWatch.observe(chunk);
}

// The row of an entry, building its chunk first when it is still waiting.
function rowOf(entry) {
  if (!entry.group.node) fillPending(entry.group.chunk);
  return entry.row;
}

// A kept row reads as a new one would: paired by `findLocal`, no speed yet.
function repairGroup(group) {
  for (const entry of group.entries) {
    const local = findLocal(textOf(entry.task.taskId), entry.file);
    if (local === entry.local && entry.sample === null && !entry.speed) continue;
    entry.local = local;
    entry.sample = null;
    entry.speed = 0;
    syncFileRow(entry);
  }
  return group;
}

function rowKeys(taskId, fid, rel) {
  if (fid === '' && rel === '') return [taskId + '\n'];
  const keys = [];
  if (fid !== '') keys.push(taskId + '\nf' + fid);
  if (rel !== '') keys.push(taskId + '\nr' + rel);
  return keys;
}

function indexRows() {
  rowIndexStale = true;
  rowTally.running = 0;
  rowTally.done = 0;
  for (const entry of fileRows.values()) {
    if (entry.tally !== '') rowTally[entry.tally] += 1;
  }
}

function rowsByKey(key) {
  if (rowIndexStale) {
    rowIndexStale = false;
    rowIndex.clear();
    for (const entry of fileRows.values()) {
      for (const k of rowKeys(textOf(entry.task.taskId), textOf(entry.file.fileId), textOf(entry.file.localRelPath))) {
        addToList(rowIndex, k, entry);
      }
    }
  }
  return rowIndex.get(key) || [];
}

// Puts `nodes` in `parent` in this order, moving only what is out of place and removing the rest.
function placeChildren(parent, nodes) {
  let cursor = parent.firstChild;
  for (const node of nodes) {
    if (node === cursor) cursor = cursor.nextSibling;
    else parent.insertBefore(node, cursor);
  }
  while (cursor) {
    const next = cursor.nextSibling;
    cursor.remove();
    cursor = next;
  }
}

// "全部下载" and "下载此目录": the real state arrives by "task:update"; the button only comes back.
function startFromButton(button, start) {
  const label = button.textContent;
  button.disabled = true;
  button.textContent = '开始中…';
  Promise.resolve()
    .then(start)
    .catch((error) => toast('下载失败：' + failureText(error), 'error'))
    .then(() => setTimeout(() => {
      button.disabled = false;
      button.textContent = label;
    }, BUTTON_RESTORE_MS));
}

function makeGroup(task, sig) {
  const files = Array.isArray(task.files) ? task.files.filter(isObject) : [];
  const folders = new Map();
  for (const file of files) {
    const folder = folderOfRelPath(file.localRelPath);
    if (!folders.has(folder)) folders.set(folder, []);
    folders.get(folder).push(file);
  }
  const group = { sig, task, folders, node: null, chunk: null, entries: [], dirs: 0, files: files.length };
  for (const [folder, inside] of folders) {
    if (folder !== '') group.dirs += 1;
    for (const file of inside) group.entries.push(makeFileEntry(group, file, folder !== ''));
  }
  return group;
}

function buildGroup(group) {
  const task = group.task;
  const taskId = textOf(task.taskId);
  const title = textOf(task.title);
  const node = makeNode('div', 'group');
  const head = makeNode('div', 'group__head');
  const titleNode = makeNode('div', 'group__title',
    title || (BUSY_STATUS.has(task.status) ? '正在读取文件…' : '未命名任务'));
  titleNode.title = title;
  head.append(titleNode, makeNode('span', 'group__meta', statusLabel(task.status === undefined ? 'UNKNOWN' : task.status)));
  if (group.entries.length > 0) {
    const all = makeNode('button', 'btn btn--primary btn--sm', '全部下载');
    all.type = 'button';
    all.addEventListener('click', () => startFromButton(all, () => window.qz.downloadTask(taskId)));
    head.append(all);
  }
  const list = makeNode('div', 'group__files');
  if (group.entries.length === 0) {
    const line = makeNode('div', 'file');
    const note = makeNode('span', 'file__name', '这个任务还没有可下载的文件');
    note.style.color = 'var(--text-faint)';
    line.append(note);
    list.append(line);
  }
  const lines = [];
  let at = 0;
  for (const [folder, inside] of group.folders) {
    if (folder !== '') {
      const line = makeNode('div', 'file file--dir');
      const name = makeNode('span', 'file__name', folder);
      name.title = folder;
      const button = makeNode('button', 'btn btn--ghost btn--sm', '下载此目录');
      button.type = 'button';
      button.addEventListener('click', () => startFromButton(button, () => window.qz.downloadDir(taskId, folder)));
      line.append(name, makeNode('span', 'file__size', inside.length + ' 个文件'), button);
      lines.push(line);
    }
    for (let i = 0; i < inside.length; i += 1) lines.push(makeFileRow(group.entries[at++]));
  }
  list.append(...chunkedLines(lines));
  node.append(head, list);
  group.node = node;
}

// A task of many files has its lines in chunks that the style sheet leaves unrendered out of
// sight, so that a job of thousands of files, all changing at once, costs what is on screen.
function chunkedLines(lines) {
  if (lines.length <= GROUP_CHUNK) return lines;
  const chunks = [];
  for (let at = 0; at < lines.length; at += GROUP_CHUNK) {
    const inside = lines.slice(at, at + GROUP_CHUNK);
    fillChunk(chunks, chunks.length, 'group__chunk', inside, inside.length * groupSizes.line);
  }
  return chunks;
}

// A row's data, made with the list; its elements come with its group (`makeFileRow`).
function makeFileEntry(group, file, indent) {
  const taskId = textOf(group.task.taskId);
  const entry = { key: fileKey(taskId, file), task: group.task, file, indent, group, local: findLocal(taskId, file),
    wrap: null, row: null, size: null, button: null, check: null, sample: null, speed: 0, tally: '' };
  syncFileRow(entry);
  return entry;
}

// A row's check box and its delete underlay are made when first needed (`rowCheck`, `attachSwipe`):
// most rows are never selectable nor swiped, and a new list removes and builds thousands of rows,
// each node of which costs.
function makeFileRow(entry) {
  const { file } = entry;
  const wrap = makeNode('div', 'swipe');
  const row = makeNode('div', 'file' + (entry.indent ? ' file--child' : ''));
  const name = makeNode('span', 'file__name', textOf(file.fileName));
  name.title = textOf(file.localRelPath) || textOf(file.fileName);
  const size = makeNode('span', 'file__size');
  const button = makeNode('button');
  button.type = 'button';
  row.append(name, size, button);
  wrap.append(row);
  Object.assign(entry, { wrap, row, size, button, check: null });
  button.addEventListener('click', (event) => {
    event.stopPropagation();
    onFileAction(entry);
  });
  // The narrow layout draws no check box even when it is not hidden: a tap there selects nothing.
  row.addEventListener('click', () => {
    const check = entry.check;
    if (check && !check.hidden && check.getClientRects().length > 0) check.click();
  });
  attachSwipe(wrap, row, () => deleteFileLocal(entry));
  syncFileRow(entry);
  return wrap;
}

// The check box of a built row, made the first time the row can be selected; kept after that.
function rowCheck(entry) {
  if (entry.check) return entry.check;
  const check = makeNode('input', 'file__check');
  check.type = 'checkbox';
  check.setAttribute('aria-label', textOf(entry.file.fileName));
  check.addEventListener('click', (event) => event.stopPropagation());
  check.addEventListener('change', () => {
    if (check.checked) selectedFiles.add(entry.key);
    else selectedFiles.delete(entry.key);
    updateSelectBar();
  });
  entry.row.prepend(check);
  entry.check = check;
  return check;
}

function syncFileRow(entry) {
  const record = entry.local;
  const status = record ? record.status : '';
  const running = isRunning(record);
  const tally = running ? 'running' : status === 'done' ? 'done' : '';
  // The counts cover the rows of the list; a row made for a list not yet shown is counted then.
  if (tally !== entry.tally && fileRows.get(entry.key) === entry) {
    if (entry.tally !== '') rowTally[entry.tally] -= 1;
    if (tally !== '') rowTally[tally] += 1;
  }
  entry.tally = tally;
  const selectable = SELECTABLE.has(status);
  if (!selectable) selectedFiles.delete(entry.key);
  // A row not built yet paints all this when it is.
  if (!entry.row) return;
  const percent = record ? Math.min(100, Math.max(0, toNumber(record.percent))) : 0;
  entry.row.classList.toggle('is-downloading', running);
  entry.row.classList.toggle('is-done', status === 'done');
  entry.row.style.setProperty('--p', percent + '%');
  if (running) {
    const parts = [fmtBytes(record.received) + ' / ' + fmtBytes(record.bytes)];
    const speed = fmtSpeed(entry.speed);
    if (speed !== '') {
      parts.push(speed);
      const eta = fmtEta((toNumber(record.bytes) - toNumber(record.received)) / entry.speed);
      if (eta !== '') parts.push(eta);
    }
    parts.push(fmtPct(percent));
    entry.size.textContent = parts.join(' · ');
  } else if (status === 'done') {
    entry.size.textContent = fmtBytes(record.bytes) + ' · 已完成';
  } else if (status === 'failed') {
    entry.size.textContent = fmtBytes(record.bytes) + ' · 失败';
  } else {
    entry.size.textContent = fmtBytes(entry.file.fileBytes);
  }
  if (running) {
    entry.button.textContent = '取消';
    entry.button.className = 'btn btn--ghost btn--sm';
  } else if (status === 'done') {
    entry.button.textContent = '打开';
    entry.button.className = 'btn btn--ghost btn--sm';
  } else {
    entry.button.textContent = record ? '重试' : '下载';
    entry.button.className = 'btn btn--primary btn--sm';
  }
  if (!selectable && !entry.check) return;
  const check = rowCheck(entry);
  check.hidden = !selectable;
  check.checked = selectable && selectedFiles.has(entry.key);
}

async function onFileAction(entry) {
  const record = entry.local;
  const button = entry.button;
  if (isRunning(record)) {
    button.disabled = true;
    try {
      // With the task id the back end stops the whole job of that task.
      await window.qz.cancel(textOf(record.taskId) || textOf(record.id));
    } catch (error) {
      toast('取消失败：' + failureText(error), 'error');
    }
    button.disabled = false;
    return;
  }
  if (record && record.status === 'done') {
    openDownloaded(record);
    return;
  }
  button.disabled = true;
  button.textContent = '开始中…';
  try {
    await window.qz.downloadFile(textOf(entry.task.taskId), textOf(entry.file.fileId));
  } catch (error) {
    toast('下载失败：' + failureText(error), 'error');
  }
  setTimeout(() => {
    button.disabled = false;
    syncFileRow(entry);
  }, BUTTON_RESTORE_MS);
}

function openDownloaded(record) {
  if (IS_ANDROID) {
    // The files live in the system's downloads collection, whose addresses the path check refuses.
    window.qz.openDownloads().catch(() => {});
    return;
  }
  const path = textOf(record && record.path);
  if (path !== '') window.qz.showItem(path).catch(() => {});
}

// Progress touches only the rows of its own file, never the list.
function syncRowsForTask(payload) {
  const record = isObject(payload) ? locals.get(textOf(payload.id)) : null;
  if (!record) return;
  const taskId = textOf(record.taskId);
  const now = Date.now();
  // Only progress carries a count. The "downloading" sent before the transfer has none; the
  // record's count then is the one before a resume, and the first progress would take the bytes
  // already on disk for speed.
  const counted = payload.received !== undefined && payload.received !== null;
  const rows = new Set();
  const keys = taskId === '' ? [] : rowKeys(taskId, textOf(record.fileId), textOf(record.relPath));
  for (const key of keys) {
    for (const entry of rowsByKey(key)) rows.add(entry);
  }
  for (const entry of rows) {
    if (!rowMatchesRecord(entry, record)) continue;
    if (record.status === 'downloading') {
      if (counted) sampleSpeed(entry, toNumber(payload.received), now);
    } else {
      entry.sample = null;
      entry.speed = 0;
    }
    entry.local = record;
    syncFileRow(entry);
  }
  updateSelectBar();
  updateTasksSub();
}

// The first sample of a transfer is its baseline; later ones at least 0.4 s apart give the speed,
// smoothed.
function sampleSpeed(entry, received, now) {
  if (!entry.sample) {
    entry.sample = { received, at: now };
    return;
  }
  const dt = (now - entry.sample.at) / 1000;
  if (dt < SPEED_SAMPLE_S) return;
  const instant = (received - entry.sample.received) / dt;
  if (instant > 0) entry.speed = entry.speed > 0 ? 0.6 * entry.speed + 0.4 * instant : instant;
  entry.sample = { received, at: now };
}

function updateTasksSub() {
  el.tasksSub.textContent = '正在下载 ' + rowTally.running + ' 个 · 已完成 ' + rowTally.done + ' 个';
}

// Keys without a row leave when the rows change (`renderRemote`), so that a tick costs the same
// however many rows are ticked.
function updateSelectBar() {
  showSelectBar(selectedFiles.size > 0);
  el.selectCount.textContent = '已选 ' + selectedFiles.size + ' 项';
  el.selectDelete.disabled = deletingSelection || selectedFiles.size === 0;
}

// The bar takes room above the list when it comes and gives it back when it goes; the main area
// scrolls by as much, so that the row under the pointer stays where it is (WebKitGTK does no
// scroll anchoring).
function showSelectBar(on) {
  if (on !== el.selectBar.hidden) return;
  const before = el.remoteList.getBoundingClientRect().top;
  show(el.selectBar, on);
  el.remoteList.closest('.layout').scrollTop += el.remoteList.getBoundingClientRect().top - before;
}

function cancelSelection() {
  selectedFiles.clear();
  for (const entry of fileRows.values()) syncFileRow(entry);
  updateSelectBar();
}

// The ids to hand to delete_downloads for these records; one listing serves them all.
async function resolveDeleteIdsBatch(records) {
  const ids = [];
  const add = (value) => {
    const id = textOf(value);
    if (id !== '' && !ids.includes(id)) ids.push(id);
  };
  for (const record of records) add(record.path);
  if (records.length === 0) return ids;
  let items;
  try {
    items = await window.qz.listDownloads();
  } catch (_) {
    return ids;
  }
  const recordsOf = listedRecordsMatcher(records);
  for (const item of Array.isArray(items) ? items : []) {
    if (isObject(item) && recordsOf(item).size > 0) add(item.id);
  }
  return ids;
}

// Gives, for a listed item, the records whose file (or partial file) it is: its id is a record's
// path, its relative path is a record's with or without ".part", or, where either lacks a
// relative path, so is its name. Old index entries without a relative path go by name, or they
// would mark a row done again. Indexed, so that a folder of thousands of files is matched at once.
function listedRecordsMatcher(records) {
  const byPath = new Map();
  const byRel = new Map();
  const byName = new Map();
  const byBareName = new Map();  // records without a relative path
  for (const record of records) {
    const rel = textOf(record.relPath);
    addToList(byPath, textOf(record.path), record);
    addToList(byRel, rel, record);
    addToList(byName, textOf(record.fileName), record);
    if (rel === '') addToList(byBareName, textOf(record.fileName), record);
  }
  const withoutPart = (text) => (text.endsWith('.part') ? [text, text.slice(0, -'.part'.length)] : [text]);
  return (item) => {
    const found = new Set(byPath.get(textOf(item.id)));
    const rel = textOf(item.relPath);
    const lookups = [[rel === '' ? [] : withoutPart(rel), byRel],
      [withoutPart(textOf(item.name)), rel === '' ? byName : byBareName]];
    for (const [texts, map] of lookups) {
      for (const text of texts) for (const record of map.get(text) || []) found.add(record);
    }
    return found;
  };
}

function resolveDeleteIds(record) {
  return resolveDeleteIdsBatch([record]);
}

// Clears every copy, so that a later rebuild does not pair the row with a leftover record.
function forgetLocals(records, ids) {
  const sent = new Set(ids);
  for (const [id, candidate] of Array.from(locals)) {
    const rel = textOf(candidate.relPath);
    const name = textOf(candidate.fileName);
    const same = records.some((record) => {
      const recRel = textOf(record.relPath);
      const recName = textOf(record.fileName);
      return (recRel !== '' && rel === recRel) || (recName !== '' && name === recName && (rel === '' || recRel === ''));
    });
    if (same || (textOf(candidate.path) !== '' && sent.has(textOf(candidate.path)))) deleteLocal(id);
  }
}

function unpair(entries) {
  for (const entry of entries) {
    entry.local = null;
    entry.sample = null;
    entry.speed = 0;
    syncFileRow(entry);
  }
}

async function deleteSelectedFiles() {
  const entries = Array.from(selectedFiles, (key) => fileRows.get(key)).filter(Boolean);
  if (entries.length === 0) return;
  deletingSelection = true;
  el.selectDelete.disabled = true;
  el.selectDelete.textContent = '删除中…';
  for (const entry of entries) rowOf(entry).classList.add('is-deleting');
  try {
    const records = entries.map((entry) => entry.local).filter(Boolean);
    const ids = await resolveDeleteIdsBatch(records);
    let deleted = 0;
    if (ids.length > 0) deleted = toNumber((await window.qz.deleteDownloads(ids) || {}).files);
    if (deleted === 0) {
      // Cancelled or failed rows whose partial file is already gone are stale records.
      const stale = entries.filter((entry) => entry.local && ['cancelled', 'failed'].includes(entry.local.status));
      if (stale.length === 0) {
        toast('没有找到可删除的本地文件', 'warn');
      } else {
        for (const entry of stale) deleteLocal(textOf(entry.local.id));
        unpair(stale);
        selectedFiles.clear();
        updateSelectBar();
        updateTasksSub();
        renderRecent();
        toast('已清除 ' + stale.length + ' 个未完成记录');
      }
    } else {
      forgetLocals(records, ids);
      unpair(entries);
      selectedFiles.clear();
      updateSelectBar();
      updateTasksSub();
      renderRecent();
      toast('已删除 ' + deleted + ' 个本地文件');
    }
  } catch (error) {
    toast('删除失败：' + failureText(error), 'error');
  } finally {
    for (const entry of entries) entry.row.classList.remove('is-deleting');
    deletingSelection = false;
    el.selectDelete.textContent = '删除选中';
    updateSelectBar();
  }
}

async function deleteFileLocal(entry) {
  const record = entry.local;
  if (!record) {
    toast('还没有下载过这个文件', 'warn');
    return;
  }
  try {
    if (isRunning(record)) await window.qz.cancel(textOf(record.taskId) || textOf(record.id));
    const ids = await resolveDeleteIds(record);
    if (ids.length === 0) {
      toast('找不到本地文件，可能已经删过了', 'warn');
      return;
    }
    const answer = await window.qz.deleteDownloads(ids);
    const files = toNumber(isObject(answer) ? answer.files : 0);
    // The back end deletes nothing without failing: never report that as a success.
    if (files === 0) {
      toast('没有找到可删除的本地文件', 'warn');
      return;
    }
    forgetLocals([record], ids);
    unpair([entry]);
    updateSelectBar();
    updateTasksSub();
    renderRecent();
    toast('已删除 ' + files + ' 个本地文件');
  } catch (error) {
    toast('删除失败：' + failureText(error), 'error');
  }
}

// Narrow layout only, as wide as the window is when the press comes (rows are kept across lists
// and built long after the list came): a drag with the mouse on the desktop would delete too easily.
function attachSwipe(wrap, row, action) {
  let gesture = null;
  const place = (px, transition) => {
    row.style.transition = transition;
    row.style.transform = px === 0 ? '' : 'translateX(' + px + 'px)';
  };
  const slideBack = () => place(0, 'transform 220ms var(--ease-out)');
  row.addEventListener('pointerdown', (event) => {
    if (event.button !== 0 || !event.isPrimary || window.innerWidth > NARROW_MAX_PX) return;
    if (event.target instanceof Element && event.target.closest('button')) return;
    // The underlay, under the row until it moves aside; made with the first press that may swipe.
    if (row.previousElementSibling === null) wrap.prepend(makeNode('div', 'swipe__action', '删除'));
    gesture = { id: event.pointerId, x: event.clientX, y: event.clientY, distance: 0, swiping: false };
  });
  row.addEventListener('pointermove', (event) => {
    if (!gesture || event.pointerId !== gesture.id) return;
    const dx = event.clientX - gesture.x;
    const dy = event.clientY - gesture.y;
    if (!gesture.swiping) {
      if (Math.abs(dx) < SWIPE_START_PX && Math.abs(dy) < SWIPE_START_PX) return;
      if (Math.abs(dy) > Math.abs(dx)) {
        gesture = null;  // the page scrolls
        return;
      }
      gesture.swiping = true;
      try {
        row.setPointerCapture(event.pointerId);
      } catch (_) {
        // The pointer is already gone; the release or cancel still ends the gesture.
      }
    }
    event.preventDefault();
    gesture.distance = Math.max(0, dx);
    const d = gesture.distance;
    const shift = d <= SWIPE_DELETE_PX ? d : Math.min(SWIPE_SOFT_PX, SWIPE_DELETE_PX + (d - SWIPE_DELETE_PX) * 0.35);
    place(shift, 'none');
  });
  const finish = async (event, cancelled) => {
    if (!gesture || event.pointerId !== gesture.id) return;
    const ended = gesture;
    gesture = null;
    if (!ended.swiping) return;
    if (cancelled || ended.distance < SWIPE_DELETE_PX) {
      slideBack();
      return;
    }
    // The row stays: the remote task still exists, only the local file goes.
    place(row.offsetWidth, 'transform 200ms var(--ease-out)');
    try {
      await action();
    } finally {
      slideBack();
    }
  };
  row.addEventListener('pointerup', (event) => finish(event, false));
  row.addEventListener('pointercancel', (event) => finish(event, true));
}

function seedLocalsFromItems(items) {
  for (const [id, record] of Array.from(locals)) {
    if (record.restored === true) deleteLocal(id);
  }
  for (const item of Array.isArray(items) ? items : []) {
    if (!isObject(item) || item.done !== true) continue;
    const id = 'idx_' + textOf(item.id);
    setLocal(id, { id, taskId: '', fileId: '', rootFolder: '', fileName: textOf(item.name),
      relPath: textOf(item.relPath), status: 'done', percent: 100, received: toNumber(item.bytes),
      bytes: toNumber(item.bytes), path: textOf(item.id), createdAt: 0, restored: true }, locals.get(id));
  }
  renderRemote();
  renderRecent();
}

// Files a finished download left on disk, so that their rows read as done after a restart.
async function restoreLocalIndex() {
  let items;
  try {
    items = await window.qz.listDownloads();
  } catch (_) {
    return;
  }
  seedLocalsFromItems(Array.isArray(items) ? items : []);
}

// Called after the local-files sheet deleted or cleared files, with the folder as listed after
// that (none when the listing failed): a record stays while its download runs or while its file
// is still listed, a finished one only with its finished file. So finished rows read "下载" for
// the files that went and "已完成" for the others.
function pruneLocals(items) {
  const recordsOf = listedRecordsMatcher(Array.from(locals.values()));
  const kept = new Set();
  for (const item of Array.isArray(items) ? items : []) {
    if (!isObject(item)) continue;
    for (const record of recordsOf(item)) {
      if (record.status !== 'done' || item.done === true) kept.add(record);
    }
  }
  for (const [id, record] of Array.from(locals)) {
    if (!isRunning(record) && !kept.has(record)) deleteLocal(id);
  }
  renderRemote();
  renderRecent();
}

function attachTaskHandlers() {
  el.selectCancel.addEventListener('click', cancelSelection);
  el.selectDelete.addEventListener('click', deleteSelectedFiles);
}

// ---- Sheets: confirmation, settings, local files, "mine", advertisement, update -----------

const AD_TICK_MS = 1000;
const AD_HEARTBEAT_MS = 3000;
const filesState = { items: [], selected: new Set() };
const adState = { session: '', nonce: '', tick: null, ping: null, left: 0, reached: false };
let adLink = '';
let adImageHandlers = null;
let adClaiming = false;
let filesDeleting = false;
let filesClearing = false;
let confirmFinish = null;

// Every sheet is a modal dialog: opening one moves the focus into it, Tab and Shift+Tab go round
// the controls of the topmost one, and closing it gives the focus back to where it was.
const FOCUSABLE = 'button, input, textarea, select, a[href], [tabindex]';
const openSheets = [];  // {mask, returnTo}, the topmost last

function focusablesIn(root) {
  return Array.from(root.querySelectorAll(FOCUSABLE))
    .filter((node) => node.tabIndex >= 0 && !node.disabled && node.getClientRects().length > 0);
}

function openSheet(mask) {
  if (!openSheets.some((sheet) => sheet.mask === mask)) {
    openSheets.push({ mask, returnTo: document.activeElement });
  }
  show(mask, true);
  const first = focusablesIn(mask)[0];
  if (first) first.focus();
}

function closeSheet(mask) {
  show(mask, false);
  const at = openSheets.findIndex((sheet) => sheet.mask === mask);
  if (at < 0) return;
  const [closed] = openSheets.splice(at, 1);
  // A sheet opened from inside this one now returns to where this one would have.
  for (const later of openSheets.slice(at)) {
    if (mask.contains(later.returnTo)) later.returnTo = closed.returnTo;
  }
  if (at < openSheets.length) return;
  const top = openSheets[openSheets.length - 1];
  const back = closed.returnTo;
  if (back && back.isConnected && (!top || top.mask.contains(back))) back.focus();
  if (top && !top.mask.contains(document.activeElement)) {
    const first = focusablesIn(top.mask)[0];
    if (first) first.focus();
  }
}

function keepTabInSheet(event) {
  if (event.key !== 'Tab' || openSheets.length === 0) return;
  event.preventDefault();
  const controls = focusablesIn(openSheets[openSheets.length - 1].mask);
  if (controls.length === 0) return;
  const at = controls.indexOf(document.activeElement);
  const step = event.shiftKey ? -1 : 1;
  const next = at < 0 ? (event.shiftKey ? controls.length - 1 : 0) : (at + step + controls.length) % controls.length;
  // A focus moved by script shows no ring in WebKitGTK when a click gave the focus before, and
  // this Tab never reaches the engine: say that the keyboard moved it.
  controls[next].focus({ focusVisible: true });
}

// The web view's own confirm() cannot be used: an Android web view answers it with false at once.
function askConfirm(text) {
  if (confirmFinish) confirmFinish(false);
  el.confirmText.textContent = text;
  openSheet(el.confirmMask);
  return new Promise((resolve) => {
    const onOk = () => finish(true);
    const onCancel = () => finish(false);
    const finish = (answer) => {
      el.confirmOk.removeEventListener('click', onOk);
      el.confirmCancel.removeEventListener('click', onCancel);
      confirmFinish = null;
      closeSheet(el.confirmMask);
      resolve(answer);
    };
    el.confirmOk.addEventListener('click', onOk);
    el.confirmCancel.addEventListener('click', onCancel);
    confirmFinish = finish;
  });
}

function openWebQuietly() {
  window.qz.openWeb().catch(() => {});
}

function openSettings() {
  openSheet(el.settingsMask);
}

function closeSettings() {
  closeSheet(el.settingsMask);
}

async function changeSaveDir() {
  let dir;
  try {
    dir = await window.qz.chooseSaveDir();
  } catch (_) {
    return;
  }
  if (typeof dir !== 'string' || dir === '') return;
  settings = Object.assign({}, settings || {}, { saveDir: dir });
  showSaveDir(dir);
  toast('保存位置已更新');
}

async function openSaveDir() {
  if (IS_ANDROID) {
    try {
      await window.qz.openDownloads();
    } catch (error) {
      toast('打开失败：' + failureText(error), 'warn');
    }
    return;
  }
  const dir = currentSaveDir();
  if (!dir) return;
  try {
    await window.qz.openPath(dir);
  } catch (error) {
    // The opener's failure comes as "打开目录失败: {reason}": the page's own prefix stands in for
    // the back end's, so that the words are shown once.
    const text = failureText(error);
    const reason = text.startsWith(OPEN_DIR_FAILED_BACK_END) ? text.slice(OPEN_DIR_FAILED_BACK_END.length) : text;
    toast('打开目录失败：' + reason, 'warn');
  }
}

async function refreshDownloads() {
  let answer;
  try {
    answer = await window.qz.downloadsSummary();
  } catch (_) {
    el.downloadsInfo.textContent = '—';
    return;
  }
  const data = isObject(answer) ? answer : {};
  const files = toNumber(data.files);
  el.downloadsInfo.textContent = files > 0 ? files + ' 个文件 · ' + fmtBytes(data.bytes) : '没有文件';
}

const SCHEME_BUTTONS = [
  ['registerBtn', 'registerProtocol', '已开启网页联动', '开启失败'],
  ['reregisterBtn', 'registerProtocol', '已重新注册，现在网页按钮应该能唤起本程序了', '注册失败'],
  ['unregisterBtn', 'unregisterProtocol', '已关闭网页联动，网页按钮将无法唤起本程序', '关闭失败'],
];

async function runSchemeButton(button, method, doneText, failPrefix) {
  button.disabled = true;
  try {
    await window.qz[method]();
    toast(doneText, 'success');
    applyState(await window.qz.state());
  } catch (error) {
    toast(failPrefix + '：' + failureText(error), 'error');
  } finally {
    button.disabled = false;
  }
}

// The page does not wait for "auth:changed": the welcome screen is back at once.
async function logoutAccount() {
  try {
    await window.qz.logout();
  } catch (error) {
    toast('断开失败：' + failureText(error), 'error');
    return;
  }
  loggedIn = false;
  settings = Object.assign({}, settings || {}, { userLabel: null });
  remoteTasks = [];
  closeSettings();
  renderAuth();
  renderRemote();
  toast('已退出账号，网页上的设备记录仍需在网页端移除');
}

function openFiles() {
  openSheet(el.filesMask);
  reloadFiles();
}

async function reloadFiles() {
  el.filesInfo.textContent = '读取中…';
  let answer;
  try {
    answer = await window.qz.listDownloads();
  } catch (error) {
    filesState.items = [];
    el.filesList.replaceChildren(makeNode('div', 'files__empty', '读取失败：' + failureText(error)));
    return null;
  }
  const items = Array.isArray(answer) ? answer.filter(isObject) : [];
  filesState.items = items;
  seedLocalsFromItems(items);
  const listed = new Set(items.map((item) => textOf(item.id)));
  for (const id of Array.from(filesState.selected)) {
    if (!listed.has(id)) filesState.selected.delete(id);
  }
  renderFiles();
  return items;
}

function makeFilesRow(item) {
  const id = textOf(item.id);
  const name = textOf(item.name);
  const row = makeNode('div', 'files__item');
  row.dataset.id = id;
  const box = document.createElement('input');
  box.type = 'checkbox';
  box.checked = filesState.selected.has(id);
  box.setAttribute('aria-label', name);
  const label = makeNode('span', 'files__name', name);
  label.title = name;
  row.append(box, label);
  if (item.done !== true) row.append(makeNode('span', 'files__tag', '未完成'));
  row.append(makeNode('span', 'files__size', fmtBytes(item.bytes)));
  addToList(filesBoxes, id, box);
  // A box toggled from the keyboard takes the state set here: the click reaches the row and is
  // not cancelled, which would put the box back as it was once the handlers have run.
  row.addEventListener('click', () => {
    if (filesState.selected.has(id)) filesState.selected.delete(id);
    else filesState.selected.add(id);
    for (const same of filesBoxes.get(id) || []) same.checked = filesState.selected.has(id);
    paintFilesSummary();
  });
  return row;
}

// The check boxes of the listed rows by item id: a tick repaints its own rows and the summary,
// not the whole list.
const filesBoxes = new Map();

function renderFiles() {
  const items = filesState.items;
  filesBoxes.clear();
  if (items.length > 0) {
    const kept = focusedRowPart(el.filesList, '.files__item');
    const rows = items.map(makeFilesRow);
    el.filesList.replaceChildren(...rows);
    if (kept) refocusRowPart(rows.find((row) => row.dataset.id === kept.key), kept.part);
  } else {
    el.filesList.replaceChildren(makeNode('div', 'files__empty', '这里还没有文件'));
  }
  paintFilesSummary();
}

function paintFilesSummary() {
  const items = filesState.items;
  const selected = filesState.selected;
  if (items.length > 0) {
    const total = items.reduce((sum, item) => sum + toNumber(item.bytes), 0);
    el.filesInfo.textContent = items.length + ' 个 · ' + fmtBytes(total) + ' · 已选 ' + selected.size;
  } else {
    el.filesInfo.textContent = '没有文件';
  }
  el.filesAll.checked = items.length > 0 && items.every((item) => selected.has(textOf(item.id)));
  el.filesDelete.disabled = filesDeleting || selected.size === 0;
  el.filesClear.disabled = filesClearing || items.length === 0;
}

function onFilesAllChange() {
  if (el.filesAll.checked) {
    for (const item of filesState.items) filesState.selected.add(textOf(item.id));
  } else {
    filesState.selected.clear();
  }
  for (const [id, boxes] of filesBoxes) {
    for (const box of boxes) box.checked = filesState.selected.has(id);
  }
  paintFilesSummary();
}

// After a delete or clear the folder, the summary and the task rows all read afresh.
async function afterFilesChanged() {
  filesState.selected.clear();
  const listed = await reloadFiles();
  await refreshDownloads();
  pruneLocals(listed);
}

async function deleteChosenFiles() {
  const ids = Array.from(filesState.selected);
  if (ids.length === 0) return;
  if (!(await askConfirm('确定删除选中的 ' + ids.length + ' 个文件？\n此操作不可恢复。'))) return;
  filesDeleting = true;
  el.filesDelete.disabled = true;
  el.filesDelete.textContent = '删除中…';
  try {
    let answer;
    try {
      answer = await window.qz.deleteDownloads(ids);
    } catch (error) {
      toast('删除失败：' + failureText(error), 'error');
      return;
    }
    const data = isObject(answer) ? answer : {};
    toast('已删除 ' + toNumber(data.files) + ' 个文件（' + fmtBytes(data.bytes) + '）', 'success');
    await afterFilesChanged();
  } finally {
    filesDeleting = false;
    el.filesDelete.textContent = '删除选中';
    el.filesDelete.disabled = filesState.selected.size === 0;
  }
}

async function clearAllFiles() {
  const count = filesState.items.length;
  if (count === 0) {
    toast('没有可清理的文件');
    return;
  }
  if (!(await askConfirm('确定清空全部 ' + count + ' 个文件？\n包括未下载完成的临时文件，此操作不可恢复。'))) return;
  filesClearing = true;
  el.filesClear.disabled = true;
  try {
    let answer;
    try {
      answer = await window.qz.clearDownloads();
    } catch (error) {
      toast('清空失败：' + failureText(error), 'error');
      return;
    }
    const data = isObject(answer) ? answer : {};
    const files = toNumber(data.files);
    toast(files > 0 ? '已清空 ' + files + ' 个文件（' + fmtBytes(data.bytes) + '）' : '没有可清理的文件', 'success');
    await afterFilesChanged();
  } finally {
    filesClearing = false;
    el.filesClear.disabled = filesState.items.length === 0;
  }
}

function renderMine() {
  const label = currentUserLabel() || '已连接';
  el.mineName.textContent = label;
  el.mineAvatar.textContent = Array.from(label.trim())[0] || '我';
  el.mineFilesInfo.textContent = el.downloadsInfo.textContent || '—';
  el.mineVersion.textContent = el.version.textContent || 'v—';
}

// The service decides from the heartbeats' arrival whether the ad was watched; the countdown
// only tells the user when to try.
function stopAdTimers() {
  if (adState.tick !== null) clearInterval(adState.tick);
  if (adState.ping !== null) clearInterval(adState.ping);
  adState.tick = null;
  adState.ping = null;
}

function showAdFallback(title, sub) {
  show(el.adImage, false);
  show(el.adFallback, true);
  el.adFallbackTitle.textContent = title;
  el.adFallbackSub.textContent = sub;
}

function showAdImage(ad) {
  if (adImageHandlers) {
    el.adImage.removeEventListener('error', adImageHandlers.error);
    el.adImage.removeEventListener('load', adImageHandlers.load);
    adImageHandlers = null;
  }
  const title = textOf(ad.title) || '广告';
  const image = textOf(ad.image);
  if (image === '') {
    el.adImage.removeAttribute('src');
    showAdFallback(title, textOf(ad.subtitle));
    return;
  }
  adImageHandlers = {
    error: () => showAdFallback(title, textOf(ad.subtitle) || '广告图片加载失败，但不影响领取'),
    load: () => {
      show(el.adImage, true);
      show(el.adFallback, false);
    },
  };
  el.adImage.addEventListener('error', adImageHandlers.error);
  el.adImage.addEventListener('load', adImageHandlers.load);
  show(el.adImage, true);
  show(el.adFallback, false);
  el.adImage.src = image;
}

async function openAd() {
  let answer;
  try {
    answer = await window.qz.adStart();
  } catch (error) {
    toast(failureText(error, '暂时不能看广告'), 'warn');
    return;
  }
  stopAdTimers();  // a second start must not leave the first viewing's timers running
  const d = isObject(answer) ? answer : {};
  adState.session = textOf(d.session);
  adState.nonce = textOf(d.nonce);
  adState.left = Math.ceil(toNumber(d.requiredMs) / 1000);
  adState.reached = false;
  const ad = isObject(d.ad) ? d.ad : {};
  showAdImage(ad);
  openSheet(el.adMask);
  paintAd();
  adLink = textOf(ad.link).trim();
  if (adLink !== '') el.adCta.textContent = textOf(ad.cta) || '了解详情';
  show(el.adCta, adLink !== '');
  adState.tick = setInterval(() => {
    adState.left -= 1;
    paintAd();
  }, AD_TICK_MS);
  const every = toNumber(d.heartbeatMs) > 0 ? toNumber(d.heartbeatMs) : AD_HEARTBEAT_MS;
  adState.ping = setInterval(sendAdPing, every);
}

async function sendAdPing() {
  const session = adState.session;
  if (session === '') return;
  let answer;
  try {
    answer = await window.qz.adPing(session, adState.nonce);
  } catch (_) {
    return;  // the service counts the heartbeats that did arrive
  }
  if (adState.session === session && isObject(answer) && answer.reached === true) {
    adState.reached = true;
    paintAd();
  }
}

function paintAd() {
  const s = Math.max(0, adState.left);
  el.adCountdown.textContent = s > 0 ? s + 's' : '可领取';
  const ready = adState.reached || s === 0;
  el.adClaim.disabled = adClaiming || !ready;
  el.adClaim.textContent = ready ? '领取次数' : '还差 ' + s + ' 秒';
}

async function claimAd() {
  if (adState.session === '' || adClaiming) return;
  adClaiming = true;
  el.adClaim.disabled = true;
  let answer;
  try {
    answer = await window.qz.adFinish(adState.session, adState.nonce);
  } catch (error) {
    adClaiming = false;
    el.adClaim.disabled = false;
    el.adClaim.textContent = '再等几秒';
    toast(failureText(error, '还不能领取'), 'warn');
    return;
  }
  adClaiming = false;
  closeAd();
  const reward = toNumber(isObject(answer) ? answer.reward : 0) || 1;
  toast('已领取 ' + reward + ' 次', 'success');
  refreshCredits();
}

// The sheet stays open so that the user can come back and claim.
async function openAdLink() {
  if (adLink === '') return;
  try {
    await window.qz.openUrl(adLink);
  } catch (error) {
    toast(failureText(error, '打开链接失败'), 'warn');
  }
}

// Closing tells the service nothing; the viewing simply ends unclaimed.
function closeAd() {
  stopAdTimers();
  adState.session = '';
  adState.nonce = '';
  closeSheet(el.adMask);
}

// A dialog rather than a toast: the text runs to several lines and must be read to the end.
function showUpdateFailure(text) {
  el.noticeText.textContent = text;
  openSheet(el.noticeMask);
  const onClose = () => {
    el.noticeClose.removeEventListener('click', onClose);
    closeSheet(el.noticeMask);
  };
  el.noticeClose.addEventListener('click', onClose);
}

async function checkLastUpdateResult() {
  let text;
  try {
    text = await window.qz.takeUpdateFailure();
  } catch (_) {
    return;
  }
  if (typeof text === 'string' && text !== '') showUpdateFailure(text);
}

// The user did not ask for this check, so nothing of it is shown unless a newer version exists.
async function checkForUpdate() {
  let answer;
  try {
    answer = await (IS_ANDROID ? window.qz.checkAndroidUpdate() : window.qz.checkUpdate());
  } catch (_) {
    return;
  }
  if (!isObject(answer)) return;
  pendingUpdate = answer;
  el.updateTitle.textContent = '新版本 ' + textOf(answer.version) + ' 可用';
  const notes = textOf(answer.notes);
  el.updateNote.textContent = notes !== '' ? notes
    : '当前 ' + textOf(answer.currentVersion) + '，更新包约 ' + (toNumber(answer.bytes) / MiB).toFixed(1) + ' MB';
  show(el.updateBar, true);
}

async function startUpdateInstall() {
  if (el.updateInstall.disabled || !pendingUpdate) return;
  el.updateInstall.disabled = true;
  // The button's "下载中…" is all the install shows until it ends: the page follows no progress.
  el.updateInstall.textContent = '下载中…';
  try {
    if (IS_ANDROID) {
      await window.qz.installAndroidUpdate(pendingUpdate);
      // The package stays cached: a second click reopens the system installer at once.
      el.updateInstall.textContent = '重新安装';
      el.updateInstall.disabled = false;
      toast('安装包已就绪，请在系统界面完成安装', 'success');
    } else {
      // On success the program exits for its update script; an answer that still comes changes nothing.
      await window.qz.installUpdate();
    }
  } catch (error) {
    const text = '更新失败：' + failureText(error);
    el.updateInstall.disabled = false;
    el.updateInstall.textContent = '重试';
    el.updateNote.textContent = text;
    toast(text, 'error');
  }
}

function attachSheetHandlers() {
  for (const [id, method, doneText, failPrefix] of SCHEME_BUTTONS) {
    el[id].addEventListener('click', () => runSchemeButton(el[id], method, doneText, failPrefix));
  }
  el.openSiteBtn.addEventListener('click', openWebQuietly);
  el.logoutBtn.addEventListener('click', logoutAccount);

  el.manageFilesBtn.addEventListener('click', openFiles);
  el.filesClose.addEventListener('click', () => closeSheet(el.filesMask));
  el.filesAll.addEventListener('change', onFilesAllChange);
  el.filesDelete.addEventListener('click', deleteChosenFiles);
  el.filesClear.addEventListener('click', clearAllFiles);

  // The "mine" rows forward to the desktop controls, so both ways behave alike.
  el.mineSettings.addEventListener('click', () => el.settingsBtn.click());
  el.mineFiles.addEventListener('click', () => el.manageFilesBtn.click());
  el.mineLogout.addEventListener('click', () => el.logoutBtn.click());
  el.siteBtn.addEventListener('click', openWebQuietly);
  el.creditsBuy.addEventListener('click', openWebQuietly);
  el.creditsActivate.addEventListener('click', openWebQuietly);

  for (const button of [el.adBtn, el.quotaAdBtn, el.pageCreditsAd]) button.addEventListener('click', openAd);
  el.adClose.addEventListener('click', closeAd);
  el.adClaim.addEventListener('click', claimAd);
  el.adCta.addEventListener('click', openAdLink);
  el.adImage.addEventListener('click', openAdLink);

  el.updateLater.addEventListener('click', () => show(el.updateBar, false));
  el.updateInstall.addEventListener('click', startUpdateInstall);
  document.addEventListener('keydown', keepTabInSheet);
}

// ---- Controls ----------------------------------------------------------------------------

function attachCoreHandlers() {
  el.themeBtn.addEventListener('click', () => {
    applyTheme(document.documentElement.getAttribute('data-theme') === 'light' ? 'dark' : 'light');
  });
  el.tabTransfer.addEventListener('click', () => {
    switchTab('transfer');
    refreshCredits();
  });
  el.tabTasks.addEventListener('click', () => {
    switchTab('tasks');
    startRefresh();
  });
  el.tabCredits.addEventListener('click', () => switchTab('credits'));
  el.tabMine.addEventListener('click', () => switchTab('mine'));
  el.recentAll.addEventListener('click', () => {
    switchTab('tasks');
    startRefresh();
  });
  el.connectBtn.addEventListener('click', () => {
    window.qz.openWeb().catch(() => {});
  });
  el.openSettingsFromHint.addEventListener('click', openSettings);
  el.refreshBtn.addEventListener('click', async () => {
    el.refreshBtn.disabled = true;
    try {
      await window.qz.refreshTasks();
      scheduleTaskPoll();
    } catch (_) {
      // The failure arrives as the "tasks:remote" warning.
    } finally {
      setTimeout(() => {
        el.refreshBtn.disabled = false;
      }, REFRESH_REENABLE_MS);
    }
  });
  el.settingsBtn.addEventListener('click', () => {
    openSettings();
    refreshDownloads();
  });
  el.settingsClose.addEventListener('click', closeSettings);
  el.settingsMask.addEventListener('click', (event) => {
    if (event.target === el.settingsMask) closeSettings();
  });
  el.changeDirBtn.addEventListener('click', changeSaveDir);
  if (IS_ANDROID) el.openDir.textContent = '打开下载目录';
  el.openDir.addEventListener('click', openSaveDir);
}

// ---- Start-up ----------------------------------------------------------------------------

function whenIdle(work) {
  if (typeof window.requestIdleCallback === 'function') {
    window.requestIdleCallback(() => work());
  } else {
    setTimeout(work, IDLE_FALLBACK_MS);
  }
}

async function boot() {
  attachCoreHandlers();
  attachTransferHandlers();
  attachTaskHandlers();
  attachSheetHandlers();

  let st = null;
  try {
    st = await window.qz.state();
  } catch (_) {
    st = null;
  }
  // Without a state the page paints its initial one (not bound) until the first task list.
  if (st) applyState(st);
  else renderAuth();

  window.qz.onTask(onTaskUpdate);
  window.qz.onRemoteTasks(onRemoteTasks);
  window.qz.onAuthChanged(onAuthChanged);
  window.qz.onNotice(onNotice);
  window.qz.onDeepLink(onDeepLink);

  checkLastUpdateResult();
  setTimeout(() => checkForUpdate(), UPDATE_CHECK_DELAY_MS);
  window.addEventListener('contract:violation', onContractViolation);

  try {
    await window.qz.refreshTasks();
  } catch (_) {
    return;  // no local restore for this page's life
  }
  whenIdle(restoreLocalIndex);
}

function startPage() {
  const root = document.documentElement;
  if (/android/i.test(navigator.userAgent || '')) root.classList.add('is-android');
  IS_ANDROID = root.classList.contains('is-android');
  lookUpElements();
  initTheme();
  boot().catch((error) => console.error('页面启动失败', error));
}

if (typeof module === 'object' && module && module.exports) {
  module.exports = { fmtBytes, fmtPct, fmtSpeed, fmtEta, statusLabel, failureText, STATUS_LABEL, BUSY_STATUS,
    ancestorPaths, predictChannelFor, stackQuote, channelReasonText, folderOfRelPath };
} else if (window.qz) {
  startPage();
}
