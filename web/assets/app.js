// The main page's logic: page state, start-up, the back end's events, the signed-in and
// signed-out screens, tabs, the task-list poll, the toast, number formats and the theme.
// Talks to the back end only through window.qz. Texts from outside always go in as plain text.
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
let IS_ANDROID = false;
let pollTimer = null;
let toastTimer = null;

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
  const record = Object.assign({}, locals.get(id) || {}, payload);
  locals.set(id, record);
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

// ---- Hooks of the panes and sheets built on top of this core ------------------------------
// Transfer pane: credits, quota card and recent block.
function refreshCredits() {}
function paintQuota() {}
function renderRecent() {}
function attachTransferHandlers() {}
// Tasks pane: the task list, the rows of one file, and what is already on disk.
function renderRemote() {}
function syncRowsForTask() {}
function seedLocalsFromItems() {}
function attachTaskHandlers() {}
// Sheets: downloads summary, "mine" page, update offers.
function refreshDownloads() {}
function renderMine() {}
function checkLastUpdateResult() {}
function checkForUpdate() {}
function attachSheetHandlers() {}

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

function openSettings() {
  show(el.settingsMask, true);
}

function closeSettings() {
  show(el.settingsMask, false);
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
    toast('打开目录失败：' + failureText(error), 'warn');
  }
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
  module.exports = { fmtBytes, fmtPct, fmtSpeed, fmtEta, statusLabel, failureText, STATUS_LABEL, BUSY_STATUS };
} else if (window.qz) {
  startPage();
}
