// Answers a bound page needs at start, shared by the pane tests.
'use strict';

const { openPage, waitFor } = require('./page');

const STATE_BOUND = {
  settings: { saveDir: '/home/user/下载/Quorvel文件下载器' },
  loggedIn: true,
  userLabel: 'alice@example.com',
  version: '2.0.20',
  packaged: true,
  protocolOk: true,
  platform: 'linux',
  protocolDetail: { ok: true, needsAction: false, hint: '' },
};

function credits(balance, extra = {}) {
  return Object.assign({ balance, free: balance, paid: 0, free_max: balance,
    ad: { enabled: true, remainingToday: 2, reward: 1 } }, extra);
}

// An expand_share answer in the shape the contract declares.
function expanded(dir, files) {
  return { value: { dir, files, file_count: files.filter((f) => !f.is_dir).length,
    dir_count: files.filter((f) => f.is_dir).length, total_size: 0 } };
}

// Opens the page bound, with the given answers over the defaults, and waits for the first list.
async function openBound(browser, url, answers = {}, options = {}) {
  const t = await openPage(browser, url, Object.assign({}, options, { answers: Object.assign({
    app_state: { value: STATE_BOUND }, refresh_tasks: { value: { loggedIn: true, tasks: [] } },
    list_downloads: { value: [] }, credits: { value: credits(3) } }, answers) }));
  await waitFor(t.page, () => window.__fake.count('refresh_tasks') === 1);
  return t;
}

// The calls of one command, arguments included.
async function callsOf(t, cmd) {
  return (await t.calls()).filter((c) => c.cmd === cmd).map((c) => c.args);
}

module.exports = { STATE_BOUND, credits, expanded, openBound, callsOf };
