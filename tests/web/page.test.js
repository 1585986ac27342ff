'use strict';

const assert = require('node:assert/strict');
const { describe, it } = require('node:test');
const { sharedBrowser, openPage, waitFor, withPage } = require('./support/page');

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
const STATE_UNBOUND = Object.assign({}, STATE_BOUND, { loggedIn: false, userLabel: null, protocolOk: false });
const TASKS_EMPTY = { loggedIn: true, tasks: [] };
// A bound page reads the credits as soon as it has the state.
const CREDITS = { balance: 3, free: 3, paid: 0, free_max: 3, ad: { enabled: true, remainingToday: 2, reward: 1 } };

const world = sharedBrowser();

const open = (options = {}) => openPage(world.browser, world.server.url,
  Object.assign({}, options, { answers: Object.assign({ credits: { value: CREDITS } }, options.answers) }));
const visible = (page, id) => page.isVisible('#' + id);
const text = (page, id) => page.textContent('#' + id);

describe('start-up', () => {
  it('reads the state, subscribes in order, then lists the tasks, then restores when idle', async () => {
    await withPage(open({ answers: { app_state: { hold: true }, refresh_tasks: { value: TASKS_EMPTY } } }), async (t) => {
      await waitFor(t.page, () => window.__fake.calls.length === 1);
      assert.deepEqual(await t.callNames(), ['app_state']);
      assert.deepEqual(await t.page.evaluate(() => window.__fake.listens), []);
      await t.release('app_state', { value: STATE_BOUND });
      await waitFor(t.page, () => window.__fake.count('refresh_tasks') === 1);
      assert.deepEqual(await t.page.evaluate(() => window.__fake.listens),
        ['task:update', 'tasks:remote', 'auth:changed', 'notice', 'deeplink']);
      assert.deepEqual(await t.callNames(), ['app_state', 'credits', 'take_update_failure', 'refresh_tasks']);
      assert.equal(await t.count('list_downloads'), 0);
      await t.page.clock.runFor(250);
      await waitFor(t.page, () => window.__fake.count('list_downloads') === 1);
      assert.equal(await text(t.page, 'version'), 'v2.0.20');
      assert.equal(await text(t.page, 'saveDir'), STATE_BOUND.settings.saveDir);
      assert.equal(await t.page.getAttribute('#saveDirFull', 'title'), STATE_BOUND.settings.saveDir);
      assert.deepEqual(t.pageErrors, []);
    });
  });

  it('skips the local restore when the first task list fails, and survives a failed state read', async () => {
    await withPage(open({ answers: { app_state: { error: '内部错误' },
      refresh_tasks: { error: { code: 'NETWORK_ERROR', message: '网络不通', status: 0 } } } }), async (t) => {
      await waitFor(t.page, () => window.__fake.count('refresh_tasks') === 1);
      await t.page.clock.runFor(10000);
      assert.equal(await t.count('list_downloads'), 0);
      assert.ok(await visible(t.page, 'welcome'));
      assert.equal(await text(t.page, 'saveDir'), '—');
      // Settings never arrived: the events and the folder buttons must still work.
      await t.emit('auth:changed', { loggedIn: true, userLabel: null });
      assert.ok(await visible(t.page, 'tabs'));
      assert.equal(await text(t.page, 'accountText'), '已连接');
      await t.page.click('#openDir');
      await t.page.click('#settingsBtn');
      await t.page.click('#changeDirBtn');
      await waitFor(t.page, () => window.__fake.count('choose_save_dir') === 1);
      assert.equal(await t.count('open_path'), 0);
      assert.deepEqual(t.pageErrors, []);
    });
  });

  it('shows only the "need the client" box without the shell interface', async () => {
    await withPage(open({ noShell: true }), async (t) => {
      await waitFor(t.page, () => document.body.firstElementChild.tagName === 'DIV');
      assert.deepEqual(await t.page.evaluate(() => Array.from(document.body.children, (c) => c.tagName)),
        ['DIV', 'SCRIPT']);  // app.js is parsed after the bridge stopped, and does nothing
      assert.equal(await t.page.textContent('body h1'), '需要在客户端中打开');
      assert.equal(await t.page.textContent('body p'), '这个页面是下载器界面，直接浏览器打开无法工作。');
      assert.equal(await t.page.evaluate(() => typeof window.qz), 'undefined');
      assert.equal(await t.page.evaluate(() => getComputedStyle(document.body.firstElementChild).padding), '32px');
      assert.equal(t.pageErrors.length, 1);
    });
  });
});

async function boundOnTasks(answers = {}) {
  const t = await open({ answers: Object.assign({ app_state: { value: STATE_BOUND },
    refresh_tasks: { value: TASKS_EMPTY }, list_downloads: { value: [] } }, answers) });
  await waitFor(t.page, () => window.__fake.count('refresh_tasks') === 1);
  return t;
}

describe('task-list poll', () => {
  const busy = { loggedIn: true, tasks: [{ taskId: 'a', status: 'QUEUED', title: 'x' }] };
  const ready = { loggedIn: true, tasks: [{ taskId: 'a', status: 'READY', title: 'x' }] };

  it('arms one timer only on the tasks tab with a busy task, and stops when nothing is busy', async () => {
    await withPage(boundOnTasks(), async (t) => {
      await t.emit('tasks:remote', busy);
      await t.page.clock.runFor(10000);
      assert.equal(await t.count('refresh_tasks'), 1, 'no poll outside the tasks tab');
      await t.page.click('#tabTasks');
      assert.equal(await t.count('refresh_tasks'), 2);
      await t.emit('tasks:remote', ready);
      await t.page.clock.runFor(10000);
      assert.equal(await t.count('refresh_tasks'), 2, 'only READY tasks: no poll');
      await t.emit('tasks:remote', busy);
      await t.emit('tasks:remote', busy);
      await t.emit('tasks:remote', busy);
      await t.page.clock.runFor(3999);
      assert.equal(await t.count('refresh_tasks'), 2);
      await t.page.clock.runFor(1);
      await waitFor(t.page, () => window.__fake.count('refresh_tasks') === 3);
      await t.page.clock.runFor(3000);
      assert.equal(await t.count('refresh_tasks'), 3, 'three events still leave one timer');
      await t.page.clock.runFor(1000);
      await waitFor(t.page, () => window.__fake.count('refresh_tasks') === 4);
    });
  });

  it('stops quietly when a poll fails', async () => {
    await withPage(boundOnTasks({ refresh_tasks: [{ value: TASKS_EMPTY }, { value: TASKS_EMPTY },
      { error: { code: 'HTTP_ERROR', message: '服务器错误', status: 500 } }] }), async (t) => {
      await t.page.click('#tabTasks');
      await t.emit('tasks:remote', busy);
      await t.page.clock.runFor(4000);
      await waitFor(t.page, () => window.__fake.count('refresh_tasks') === 3);
      await t.page.clock.runFor(20000);
      assert.equal(await t.count('refresh_tasks'), 3);
      assert.ok(!(await visible(t.page, 'toast')));
    });
  });

  it('refresh button re-enables after 500 ms even when the refresh fails', async () => {
    await withPage(boundOnTasks({ refresh_tasks: [{ value: TASKS_EMPTY }, { error: '失败' }] }), async (t) => {
      await t.page.click('#refreshBtn');
      await waitFor(t.page, () => window.__fake.count('refresh_tasks') === 2);
      assert.ok(await t.page.isDisabled('#refreshBtn'));
      await t.page.clock.runFor(499);
      assert.ok(await t.page.isDisabled('#refreshBtn'));
      await t.page.clock.runFor(1);
      assert.ok(await t.page.isEnabled('#refreshBtn'));
    });
  });
});

describe('events', () => {
  it('merges task updates per id, field by field', async () => {
    await withPage(boundOnTasks(), async (t) => {
      await t.emit('task:update', { id: 't_1', status: 'queued', fileName: 'a.bin', bytes: 100, taskId: 'T' });
      await t.emit('task:update', { id: 't_1', status: 'downloading', received: 40, percent: 40 });
      await t.emit('task:update', { id: 't_2', status: 'queued' });
      const record = await t.page.evaluate(() => Object.assign({}, locals.get('t_1')));
      assert.deepEqual(record, { id: 't_1', status: 'downloading', fileName: 'a.bin', bytes: 100, taskId: 'T',
        received: 40, percent: 40 });
      assert.deepEqual(await t.page.evaluate(() => Object.assign({}, locals.get('t_2'))), { id: 't_2', status: 'queued' });
    });
  });

  it('keeps the label when "auth:changed" has no userLabel key, and replaces it when it has one', async () => {
    await withPage(boundOnTasks(), async (t) => {
      await t.emit('auth:changed', { loggedIn: false });
      assert.ok(await visible(t.page, 'welcome'));
      assert.ok(!(await visible(t.page, 'tabs')));
      await t.emit('auth:changed', { loggedIn: true });
      assert.equal(await text(t.page, 'accountName'), 'alice@example.com');
      assert.equal(await text(t.page, 'topAvatar'), 'a');
      await t.emit('auth:changed', { loggedIn: true, userLabel: null });
      assert.equal(await text(t.page, 'accountName'), '已连接的账号');
    });
  });

  it('refreshes the task list after a deep link, ignoring a failure', async () => {
    await withPage(boundOnTasks({ refresh_tasks: [{ value: TASKS_EMPTY }, { error: 'x' }] }), async (t) => {
      await t.emit('deeplink', 'quorveldl://open?task=1');
      await waitFor(t.page, () => window.__fake.count('refresh_tasks') === 2);
      assert.deepEqual(t.pageErrors, []);
    });
  });

  it('shows notices and failed lists as toasts; a second toast replaces the first for its full time', async () => {
    await withPage(boundOnTasks(), async (t) => {
      await t.emit('notice', { level: 'error', text: '下载失败' });
      assert.equal(await t.page.getAttribute('#toast', 'class'), 'toast toast--error');
      await t.page.clock.runFor(900);
      await t.emit('tasks:remote', { loggedIn: true, tasks: [], error: '超时' });
      assert.equal(await text(t.page, 'toast'), '任务列表加载失败：超时');
      assert.equal(await t.page.getAttribute('#toast', 'class'), 'toast toast--warn');
      await t.page.clock.runFor(3199);
      assert.ok(await visible(t.page, 'toast'));
      await t.page.clock.runFor(1);
      assert.ok(!(await visible(t.page, 'toast')));
      await t.emit('notice', { level: 'info', text: '' });
      assert.ok(!(await visible(t.page, 'toast')));
      await t.emit('notice', { level: 'info', text: '已开始下载' });
      assert.equal(await t.page.getAttribute('#toast', 'class'), 'toast');
    });
  });

  it('reports a contract mismatch once and shows it once, while the data still arrives', async () => {
    await withPage(boundOnTasks(), async (t) => {
      await t.page.evaluate(() => {
        window.__shown = 0;
        new MutationObserver(() => { if (!document.getElementById('toast').hidden) window.__shown += 1; })
          .observe(document.getElementById('toast'), { attributes: true, attributeFilter: ['hidden'] });
      });
      await t.emit('task:update', { status: 'queued', fileName: 'x' });
      await waitFor(t.page, () => window.__fake.count('report_contract_issue') === 1);
      const report = (await t.calls()).find((c) => c.cmd === 'report_contract_issue');
      assert.deepEqual(report.args, { kind: '事件', name: 'task:update', problems: ['task:update.id 缺失（应为 string）'] });
      assert.equal(await text(t.page, 'toast'), '界面与后端版本不一致（task:update），功能可能异常');
      await t.page.clock.runFor(3200);
      assert.ok(!(await visible(t.page, 'toast')));
      await t.emit('task:update', { status: 'done' });
      await waitFor(t.page, () => window.__fake.count('app_state') === 1);  // let the check settle
      await t.page.evaluate(() => Contract.checkEvent('task:update', { status: 'done' }));
      assert.equal(await t.count('report_contract_issue'), 1);
      assert.equal(await t.page.evaluate(() => window.__shown), 1);
      const logged = t.consoleMessages.filter((m) => m.type === 'error' && m.text.startsWith('[contract] 事件「task:update」不匹配：'));
      assert.equal(logged.length, 3);
      // The undeclared progress event and the nameless violation.
      await t.emit('update:progress', { percent: 1 });
      await t.page.evaluate(() => window.dispatchEvent(new CustomEvent('contract:violation', { detail: {} })));
      assert.equal(await text(t.page, 'toast'), '界面与后端版本不一致（未知接口），功能可能异常');
      assert.equal(await t.count('report_contract_issue'), 1);
    });
  });
});

describe('bridge', () => {
  it('sends the argument objects the back end expects', async () => {
    const task = { taskId: 'T', duplicate: false, channel: 'free', cost: 1 };
    await withPage(boundOnTasks({ create_task: { value: task }, cancel_download: { value: true } }), async (t) => {
      await t.page.evaluate(async () => {
        await qz.createTask('u', 'p', ['1']);
        await qz.createTask('u', 'p', ['1'], 'yes');
        await qz.installAndroidUpdate({ version: '2.1.0', url: 'https://x/y.apk' });
        await qz.downloadFile('T', 'F');
        await qz.cancel('t_1');
        await qz.openWeb();
      });
      const calls = (await t.calls()).filter((c) => !['app_state', 'credits', 'take_update_failure', 'refresh_tasks', 'list_downloads'].includes(c.cmd));
      assert.deepEqual(calls, [
        { cmd: 'create_task', args: { shareUrl: 'u', password: 'p', fids: ['1'], allowStack: false } },
        { cmd: 'create_task', args: { shareUrl: 'u', password: 'p', fids: ['1'], allowStack: true } },
        { cmd: 'install_android_update', args: { version: '2.1.0', url: 'https://x/y.apk', bytes: 0, sha256: '' } },
        { cmd: 'download_single', args: { taskId: 'T', fileId: 'F' } },
        { cmd: 'cancel_download', args: { taskId: 't_1' } },
        { cmd: 'open_web', args: null },
      ]);
    });
  });

  it('passes rejections through unchanged and unlistens a subscription cancelled before it was set up', async () => {
    const rejection = { code: 'X', message: 'm', status: 400 };
    await withPage(boundOnTasks({ parse_share: { error: rejection } }), async (t) => {
      const got = await t.page.evaluate(() => qz.parseShare('u', '').catch((e) => e));
      assert.deepEqual(got, rejection);
      const calls = await t.page.evaluate(async () => {
        let calls = 0;
        const stop = qz.onUpdateProgress(() => { calls += 1; });
        stop();
        await new Promise((r) => queueMicrotask(r));
        await Promise.resolve();
        await Promise.resolve();
        window.__fake.emit('update:progress', 5);
        return { calls, left: (window.__fake.listeners.get('update:progress') || []).length };
      });
      assert.deepEqual(calls, { calls: 0, left: 0 });
    });
  });

  it('logs a subscription whose listen request fails', async () => {
    await withPage(open({ answers: { app_state: { value: STATE_BOUND } }, listenFail: ['notice'] }), async (t) => {
      await waitFor(t.page, () => window.__fake.count('refresh_tasks') === 1);
      assert.ok(t.consoleMessages.some((m) => m.type === 'error' && m.text.startsWith('订阅 notice 失败')));
    });
  });
});

describe('outside texts', () => {
  it('shows markup characters literally everywhere', async () => {
    const evil = '<img src=x onerror="window.__pwned=1"><b>粗</b>';
    const state = Object.assign({}, STATE_BOUND, { userLabel: evil, version: evil, settings: { saveDir: '/tmp/' + evil } });
    await withPage(boundOnTasks({ app_state: { value: state } }), async (t) => {
      await t.emit('notice', { level: 'warn', text: evil });
      const ids = ['accountText', 'accountName', 'saveDir', 'saveDirFull', 'toast', 'topAvatar'];
      const shown = await t.page.evaluate((list) => list.map((id) => {
        const node = document.getElementById(id);
        return { id, text: node.textContent, elements: node.children.length };
      }), ids);
      for (const s of shown) assert.equal(s.elements, 0, s.id + ' holds elements');
      const byId = Object.fromEntries(shown.map((s) => [s.id, s.text]));
      assert.equal(byId.accountText, evil);
      assert.equal(byId.accountName, evil);
      assert.equal(byId.saveDir, '/tmp/' + evil);
      assert.equal(byId.toast, evil);
      assert.equal(byId.topAvatar, '<');
      assert.equal(await text(t.page, 'version'), 'v' + evil);
      await t.emit('tasks:remote', { loggedIn: true, tasks: [], error: evil });
      assert.equal(await text(t.page, 'toast'), '任务列表加载失败：' + evil);
      assert.equal(await t.page.evaluate(() => window.__pwned), undefined);
      assert.equal(await t.page.locator('img').count(), 1);  // only the advertisement's own image
    });
  });
});

describe('theme', () => {
  const cases = [[null, 'light'], ['light', 'light'], ['dark', 'dark'], ['sepia', 'dark']];
  for (const [stored, mode] of cases) {
    it('stored ' + JSON.stringify(stored) + ' gives ' + mode, async () => {
      await withPage(open({ theme: stored, answers: { app_state: { value: STATE_UNBOUND } } }), async (t) => {
        assert.equal(await t.page.getAttribute('html', 'data-theme'), mode);
        assert.equal(await visible(t.page, 'iconMoon'), mode === 'light');
        assert.equal(await visible(t.page, 'iconSun'), mode === 'dark');
        await t.page.click('#themeBtn');
        const other = mode === 'light' ? 'dark' : 'light';
        assert.equal(await t.page.getAttribute('html', 'data-theme'), other);
        assert.equal(await t.page.evaluate(() => localStorage.getItem('ui.theme')), other);
        const bg = await t.page.evaluate(() => getComputedStyle(document.body).backgroundColor);
        assert.equal(bg, other === 'dark' ? 'rgb(15, 17, 21)' : 'rgb(245, 246, 248)');
      });
    });
  }
});
