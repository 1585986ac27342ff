'use strict';

const assert = require('node:assert/strict');
const { describe, it } = require('node:test');
const { sharedBrowser, waitFor, withPage } = require('./support/page');
const { openBound, callsOf } = require('./support/fixtures');

const world = sharedBrowser();

const MiB = 1024 * 1024;
// Ids arrive as numbers from the service; the commands must get texts.
const TASK = { taskId: 7001, status: 'READY', title: '电影合集', files: [
  { fileId: 11, fileName: 'a.mkv', fileBytes: 10 * MiB, localRelPath: '电影合集/a.mkv' },
  { fileId: 12, fileName: 'b.mkv', fileBytes: 2 * MiB, localRelPath: '电影合集/b.mkv' },
  { fileId: 13, fileName: 'c.txt', fileBytes: 100, localRelPath: 'c.txt' },
] };
const QUEUED = (id, fileId, relPath, bytes) => ({ id, status: 'queued', taskId: '7001', grantId: 'g', fileId,
  fileName: relPath.split('/').pop(), bytes, received: 0, percent: 0, error: null, path: null, createdAt: 1, relPath,
  rootFolder: '' });

const open = (answers, options) => openBound(world.browser, world.server.url,
  Object.assign({ refresh_tasks: { value: { loggedIn: true, tasks: [TASK] } } }, answers), options);

// The restore of the local index (when the page is first idle) rebuilds the list: let it pass first.
async function onTasks(answers, options) {
  const t = await open(answers, options);
  await t.page.clock.runFor(250);
  await waitFor(t.page, () => window.__fake.count('list_downloads') === 1);
  await t.page.click('#tabTasks');
  await t.emit('tasks:remote', { loggedIn: true, tasks: [TASK] });
  return t;
}

const row = (name) => '.file:has(.file__name:text-is("' + name + '"))';

function rowState(page, name) {
  return page.evaluate((n) => {
    const r = Array.from(document.querySelectorAll('#remoteList .file')).find((x) =>
      x.querySelector('.file__name').textContent === n);
    const check = r.querySelector('.file__check');
    return { size: r.querySelector('.file__size').textContent, button: r.querySelector('button').textContent,
      primary: r.querySelector('button').classList.contains('btn--primary'), check: check !== null && !check.hidden,
      downloading: r.classList.contains('is-downloading'), done: r.classList.contains('is-done'),
      p: r.style.getPropertyValue('--p') };
  }, name);
}

describe('tasks pane: list and rows', () => {
  it('groups files by folder and starts a task, a folder and a file with text ids', async () => {
    await withPage(onTasks({ download_single: { error: '授权已过期' } }), async (t) => {
      const lines = await t.page.evaluate(() => Array.from(document.querySelectorAll('#remoteList .file'), (r) =>
        r.className + '|' + r.querySelector('.file__name').textContent + '|' + r.querySelector('.file__size').textContent));
      assert.deepEqual(lines, ['file file--dir|电影合集|2 个文件', 'file file--child|a.mkv|10.0 MiB',
        'file file--child|b.mkv|2.0 MiB', 'file|c.txt|100 B']);
      assert.equal(await t.page.textContent('.group__meta'), '可下载');
      assert.equal(await t.page.textContent('#tasksSub'), '正在下载 0 个 · 已完成 0 个');
      await t.page.click('.group__head button');
      await t.page.click('.file--dir button');
      assert.equal(await t.page.textContent('.group__head button'), '开始中…');
      await t.page.click(row('a.mkv') + ' button');
      await waitFor(t.page, () => window.__fake.count('download_single') === 1);
      assert.deepEqual(await callsOf(t, 'download_task'), [{ taskId: '7001' }]);
      assert.deepEqual(await callsOf(t, 'download_dir'), [{ taskId: '7001', dir: '电影合集' }]);
      assert.deepEqual(await callsOf(t, 'download_single'), [{ taskId: '7001', fileId: '11' }]);
      await waitFor(t.page, () => document.getElementById('toast').textContent === '下载失败：授权已过期');
      assert.ok(await t.page.isDisabled(row('a.mkv') + ' button'));
      await t.page.clock.runFor(1199);
      assert.ok(await t.page.isDisabled('.group__head button'));
      await t.page.clock.runFor(1);
      assert.ok(await t.page.isEnabled('.group__head button'));
      assert.equal(await t.page.textContent('.group__head button'), '全部下载');
      assert.equal(await t.page.textContent(row('a.mkv') + ' button'), '下载');
      assert.ok(await t.page.isEnabled(row('a.mkv') + ' button'));
    });
  });

  it('names empty and busy tasks and says when a task has no files', async () => {
    await withPage(onTasks(), async (t) => {
      await t.emit('tasks:remote', { loggedIn: true, tasks: [{ taskId: 'X', status: 'PREPARING', title: '' },
        { taskId: 'Y', status: 'READY', title: '', files: [] }] });
      assert.deepEqual(await t.page.$$eval('.group__title', (n) => n.map((x) => x.textContent)), ['正在读取文件…', '未命名任务']);
      assert.equal(await t.page.locator('.group__head button').count(), 0);
      assert.equal(await t.page.locator('.file__name:text-is("这个任务还没有可下载的文件")').count(), 2);
      await t.emit('tasks:remote', { loggedIn: true, tasks: [] });
      assert.ok(await t.page.isVisible('#emptyRemote'));
    });
  });

  it('updates one row element in place, with speed from the second sample and no remaining time beyond a day', async () => {
    await withPage(onTasks({ cancel_download: { value: true } }), async (t) => {
      await t.page.evaluate(() => {
        document.querySelectorAll('#remoteList .file').forEach((r) => { r.__original = true; });
        window.__rebuilt = 0;
        new MutationObserver((m) => { window.__rebuilt += m.length; })
          .observe(document.getElementById('remoteList'), { childList: true });
      });
      await t.emit('task:update', QUEUED('t_a', '11', '电影合集/a.mkv', 10 * MiB));
      assert.deepEqual(await rowState(t.page, 'a.mkv'), { size: '0 B / 10.0 MiB · 0.00%', button: '取消', primary: false,
        check: false, downloading: true, done: false, p: '0%' });
      const progress = async (received) => {
        await t.emit('task:update', { id: 't_a', status: 'downloading', received, bytes: 10 * MiB,
          percent: received / (10 * MiB) * 100 });
        return (await rowState(t.page, 'a.mkv')).size;
      };
      await t.emit('task:update', { id: 't_a', status: 'downloading' });
      assert.equal(await progress(0), '0 B / 10.0 MiB · 0.00%');
      await t.page.clock.runFor(200);
      assert.equal(await progress(1 * MiB), '1.0 MiB / 10.0 MiB · 10.00%', 'one sample: no speed yet');
      await t.page.clock.runFor(200);
      assert.equal(await progress(2 * MiB), '2.0 MiB / 10.0 MiB · 5.0 MB/s · 剩余 2 秒 · 20.00%');
      await t.page.clock.runFor(200);
      assert.equal(await progress(3 * MiB), '3.0 MiB / 10.0 MiB · 5.0 MB/s · 剩余 2 秒 · 30.00%', 'under 0.4 s: kept');
      await t.page.clock.runFor(200);
      // 0.6 × 5 MiB/s + 0.4 × (2 MiB / 0.4 s) = 5 MiB/s again; 6 MiB left.
      assert.equal(await progress(4 * MiB), '4.0 MiB / 10.0 MiB · 5.0 MB/s · 剩余 2 秒 · 40.00%');
      assert.equal((await rowState(t.page, 'a.mkv')).check, true);
      assert.equal(await t.page.textContent('#tasksSub'), '正在下载 1 个 · 已完成 0 个');

      // A huge file at a slow rate: the speed shows, the remaining time does not.
      const huge = 1024 * 1024 * MiB;
      await t.emit('task:update', QUEUED('t_b', '12', '电影合集/b.mkv', huge));
      await t.emit('task:update', { id: 't_b', status: 'downloading', received: 0, bytes: huge, percent: 0 });
      await t.page.clock.runFor(400);
      await t.emit('task:update', { id: 't_b', status: 'downloading', received: 1000, bytes: huge, percent: 0 });
      assert.equal((await rowState(t.page, 'b.mkv')).size, '1000 B / 1024.00 GiB · 2 KB/s · 0.00%');

      await t.page.click(row('a.mkv') + ' button');
      await waitFor(t.page, () => window.__fake.count('cancel_download') === 1);
      assert.deepEqual(await callsOf(t, 'cancel_download'), [{ taskId: '7001' }]);

      await t.emit('task:update', { id: 't_a', status: 'done', received: 10 * MiB, bytes: 10 * MiB, percent: 100,
        path: '/dl/电影合集/a.mkv' });
      assert.deepEqual(await rowState(t.page, 'a.mkv'), { size: '10.0 MiB · 已完成', button: '打开', primary: false,
        check: true, downloading: false, done: true, p: '100%' });
      await t.emit('task:update', { id: 't_b', status: 'cancelled', note: '已取消' });
      assert.deepEqual(await rowState(t.page, 'b.mkv'), { size: '2.0 MiB', button: '重试', primary: true,
        check: true, downloading: false, done: false, p: '0%' });
      await t.emit('task:update', Object.assign(QUEUED('t_c', '13', 'c.txt', 100), { status: 'failed', error: '网络错误' }));
      assert.deepEqual(await rowState(t.page, 'c.txt'), { size: '100 B · 失败', button: '重试', primary: true,
        check: true, downloading: false, done: false, p: '0%' });
      assert.equal(await t.page.textContent('#tasksSub'), '正在下载 0 个 · 已完成 1 个');
      await t.page.click(row('a.mkv') + ' button');
      await waitFor(t.page, () => window.__fake.count('show_item') === 1);
      assert.deepEqual(await callsOf(t, 'show_item'), [{ path: '/dl/电影合集/a.mkv' }]);
      assert.ok(await t.page.evaluate(() => window.__rebuilt === 0
        && Array.from(document.querySelectorAll('#remoteList .file')).every((r) => r.__original)));
      assert.deepEqual(t.pageErrors, []);
    });
  });

  // A resumed stream: "queued", then "downloading" without a count, then, once the address and
  // the probe are through, a first progress at the bytes already on disk.
  it('a retried file that resumes takes the bytes already on disk as the start of its speed, not as speed', async () => {
    await withPage(onTasks({ download_single: { value: null } }), async (t) => {
      await t.emit('task:update', QUEUED('t_first', '11', '电影合集/a.mkv', 25 * MiB));
      await t.emit('task:update', { id: 't_first', status: 'cancelled', received: 20 * MiB, note: '已取消' });
      await t.page.click(row('a.mkv') + ' button');
      await waitFor(t.page, () => window.__fake.count('download_single') === 1);
      await t.emit('task:update', QUEUED('t_retry', '11', '电影合集/a.mkv', 25 * MiB));
      await t.emit('task:update', { id: 't_retry', status: 'downloading' });
      const progress = async (received) => {
        await t.emit('task:update', { id: 't_retry', status: 'downloading', received, bytes: 25 * MiB,
          percent: received / (25 * MiB) * 100 });
        return (await rowState(t.page, 'a.mkv')).size;
      };
      await t.page.clock.runFor(1000);
      assert.equal(await progress(20 * MiB), '20.0 MiB / 25.0 MiB · 80.00%', 'resumed at 20 MiB: no speed yet');
      await t.page.clock.runFor(400);
      // 1 MiB in 0.4 s; 4 MiB left.
      assert.equal(await progress(21 * MiB), '21.0 MiB / 25.0 MiB · 2.5 MB/s · 剩余 2 秒 · 84.00%');
      assert.deepEqual(t.pageErrors, []);
    });
  });

  it('pairs a rebuilt row with the newest attempt of its file, so a finished retry stays finished', async () => {
    await withPage(onTasks({}), async (t) => {
      // A cancelled attempt, then a second one of the same file that finishes.
      await t.emit('task:update', QUEUED('t_first', '11', '电影合集/a.mkv', 10 * MiB));
      await t.emit('task:update', { id: 't_first', status: 'cancelled', received: 3 * MiB, note: '已取消' });
      await t.emit('task:update', QUEUED('t_second', '11', '电影合集/a.mkv', 10 * MiB));
      await t.emit('task:update', { id: 't_second', status: 'done', received: 10 * MiB, bytes: 10 * MiB, percent: 100,
        path: '/dl/电影合集/a.mkv' });
      assert.equal((await rowState(t.page, 'a.mkv')).button, '打开');
      // Every task list rebuilds the rows: the pairing must not fall back on the cancelled attempt.
      await t.emit('tasks:remote', { loggedIn: true, tasks: [TASK] });
      assert.deepEqual(await rowState(t.page, 'a.mkv'), { size: '10.0 MiB · 已完成', button: '打开', primary: false,
        check: true, downloading: false, done: true, p: '100%' });
      assert.deepEqual(t.pageErrors, []);
    });
  });

  // The same file listed by three tasks (a share taken twice or more); an old index entry
  // without a relative path; a record of a task no longer listed that has none either.
  it('pairs a row built anew with its own task\'s record first, else with the newest record of its file', async () => {
    const one = (taskId, fileId, fileName, localRelPath) => ({ taskId, status: 'READY', title: taskId,
      files: [{ fileId, fileName, fileBytes: 100, localRelPath }] });
    const tasks = [one('T1', 'f1', 'x.bin', 'shared/x.bin'), one('T2', 'f2', 'x.bin', 'shared/x.bin'),
      one('T3', 'f3', 'x.bin', 'shared/x.bin'), one('T4', 'f4', 'old.txt', 'old.txt'), one('T5', 'f5', 'y.bin', 'y.bin')];
    const oldEntry = { id: 'content://media/7', name: 'old.txt', bytes: 7, done: true, relPath: '' };
    await withPage(onTasks({ list_downloads: { value: [oldEntry] } }), async (t) => {
      const record = (id, taskId, fileId, fileName, relPath, fields) => Object.assign({ id, status: 'queued', taskId,
        fileId, fileName, bytes: 100, received: 0, percent: 0, relPath }, fields);
      await t.emit('task:update', record('r1', 'T1', 'f1', 'x.bin', 'shared/x.bin', { status: 'cancelled' }));
      await t.emit('task:update', record('r2', 'T2', 'f2', 'x.bin', 'shared/x.bin',
        { status: 'done', received: 100, percent: 100, path: '/dl/shared/x.bin' }));
      await t.emit('task:update', record('r5', 'T-gone', 'g', 'y.bin', null, { status: 'failed', error: '网络错误' }));
      await t.emit('tasks:remote', { loggedIn: true, tasks });
      const buttons = await t.page.$$eval('#remoteList .group', (groups) => groups.map((g) =>
        g.querySelector('.group__title').textContent + ' ' + g.querySelector('.file:not(.file--dir) button').textContent));
      assert.deepEqual(buttons, ['T1 重试', 'T2 打开', 'T3 打开', 'T4 打开', 'T5 下载']);
    });
  });

  it('pairs progress by file id or relative path only, never by a shared file name', async () => {
    const twins = { taskId: 'T', status: 'READY', title: 't', files: [
      { fileId: 'f1', fileName: 'cover.jpg', fileBytes: 10, localRelPath: 'x/cover.jpg' },
      { fileId: 'f2', fileName: 'cover.jpg', fileBytes: 10, localRelPath: 'y/cover.jpg' }] };
    const refused = { error: { code: 'E', message: '任务不存在', status: 0 } };
    await withPage(onTasks({ cancel_download: refused }), async (t) => {
      await t.emit('tasks:remote', { loggedIn: true, tasks: [twins] });
      await t.emit('task:update', { id: 't_1', status: 'queued', taskId: 'T', fileId: 'f2', fileName: 'cover.jpg',
        bytes: 10, received: 0, percent: 0, relPath: 'y/cover.jpg' });
      const buttons = await t.page.$$eval('#remoteList .file:not(.file--dir) button', (b) => b.map((x) => x.textContent));
      assert.deepEqual(buttons, ['下载', '取消']);
      await t.page.click('#remoteList .file:not(.file--dir) >> nth=1 >> button');
      await waitFor(t.page, () => document.getElementById('toast').textContent === '取消失败：任务不存在');
    });
  });

  it('restores finished files from the save folder after a restart, but not partial ones', async () => {
    await withPage(onTasks({ list_downloads: { value: [
      { id: '/dl/电影合集/a.mkv', name: 'a.mkv', bytes: 10 * MiB, done: true, relPath: '电影合集/a.mkv' },
      { id: '/dl/电影合集/b.mkv.part', name: 'b.mkv.part', bytes: MiB, done: false, relPath: '电影合集/b.mkv.part' },
    ] } }), async (t) => {
      await waitFor(t.page, () => document.querySelector('#remoteList .file.is-done') !== null);
      assert.deepEqual(await rowState(t.page, 'a.mkv'), { size: '10.0 MiB · 已完成', button: '打开', primary: false,
        check: true, downloading: false, done: true, p: '100%' });
      assert.equal((await rowState(t.page, 'b.mkv')).button, '下载');
      await t.page.click(row('a.mkv') + ' button');
      await waitFor(t.page, () => window.__fake.count('show_item') === 1);
      assert.deepEqual(await callsOf(t, 'show_item'), [{ path: '/dl/电影合集/a.mkv' }]);
    });
  });
});

describe('tasks pane: a list that comes again, and thousands of rows', () => {
  const OTHER = { taskId: 7002, status: 'QUEUED', title: '', files: [
    { fileId: 21, fileName: 'd.iso', fileBytes: 4 * MiB, localRelPath: 'd.iso' }] };
  const names = (page) => page.evaluate(() => Array.from(document.querySelectorAll('#remoteList .file:not(.file--dir)'),
    (r) => r.querySelector('.file__name').textContent + (r.closest('.swipe').__kept ? ' kept' : ' new')));
  const mark = (page) => page.evaluate(() => document.querySelectorAll('#remoteList .swipe')
    .forEach((wrap) => { wrap.__kept = true; }));

  it('a poll that brings a task unchanged keeps its rows, paired and painted as new rows would be', async () => {
    await withPage(onTasks(), async (t) => {
      await t.emit('tasks:remote', { loggedIn: true, tasks: [TASK, OTHER] });
      await t.emit('task:update', QUEUED('t_a', '11', '电影合集/a.mkv', 10 * MiB));
      await t.emit('task:update', { id: 't_a', status: 'downloading', received: 0, bytes: 10 * MiB, percent: 0 });
      await t.page.clock.runFor(400);
      await t.emit('task:update', { id: 't_a', status: 'downloading', received: 2 * MiB, bytes: 10 * MiB, percent: 20 });
      assert.equal((await rowState(t.page, 'a.mkv')).size, '2.0 MiB / 10.0 MiB · 5.0 MB/s · 剩余 2 秒 · 20.00%');
      await mark(t.page);
      await t.emit('tasks:remote', { loggedIn: true, tasks: [TASK, OTHER] });
      assert.deepEqual(await names(t.page), ['a.mkv kept', 'b.mkv kept', 'c.txt kept', 'd.iso kept']);
      // As on a row built anew, the speed starts again from the next two samples.
      assert.equal((await rowState(t.page, 'a.mkv')).size, '2.0 MiB / 10.0 MiB · 20.00%');
      assert.equal(await t.page.textContent('#tasksSub'), '正在下载 1 个 · 已完成 0 个');

      // A changed task alone is built again, in its place; progress still finds the kept rows.
      const renamed = Object.assign({}, OTHER, { status: 'READY', title: '光盘' });
      await t.emit('tasks:remote', { loggedIn: true, tasks: [TASK, renamed] });
      assert.deepEqual(await names(t.page), ['a.mkv kept', 'b.mkv kept', 'c.txt kept', 'd.iso new']);
      assert.deepEqual(await t.page.$$eval('.group__title', (n) => n.map((x) => x.textContent)), ['电影合集', '光盘']);
      await t.emit('task:update', { id: 't_a', status: 'done', received: 10 * MiB, bytes: 10 * MiB, percent: 100,
        path: '/dl/电影合集/a.mkv' });
      assert.equal((await rowState(t.page, 'a.mkv')).button, '打开');
      assert.equal(await t.page.textContent('#tasksSub'), '正在下载 0 个 · 已完成 1 个');

      // The list's order is the service's; a task no longer listed leaves with its rows.
      await t.emit('tasks:remote', { loggedIn: true, tasks: [renamed, TASK] });
      assert.deepEqual(await names(t.page), ['d.iso new', 'a.mkv kept', 'b.mkv kept', 'c.txt kept']);
      await t.emit('tasks:remote', { loggedIn: true, tasks: [renamed] });
      assert.deepEqual(await names(t.page), ['d.iso new']);
      assert.equal(await t.page.textContent('#tasksSub'), '正在下载 0 个 · 已完成 0 个');
      assert.deepEqual(t.pageErrors, []);
    });
  });

  // A positioned row is a paint layer of its own; thousands of them made every scrolled frame
  // of the list walk them all.
  it('rows are no paint layers of their own, a row in place covers its delete underlay, a job of many files lists every line', async () => {
    await withPage(onTasks(), async (t) => {
      // The underlay comes with the first press on the row in a window narrow enough to swipe.
      const underlays = () => t.page.locator('#remoteList .swipe__action').count();
      await t.page.click(row('a.mkv') + ' .file__name');
      assert.equal(await underlays(), 0, 'no underlay for a press in a wide window');
      await t.page.setViewportSize({ width: 560, height: 620 });
      await t.page.click(row('a.mkv') + ' .file__name');
      assert.equal(await underlays(), 1);
      assert.equal(await t.page.textContent('#remoteList .swipe__action'), '删除');
      // A row out of sight is not rendered until the page has found it in sight: wait for that.
      await waitFor(t.page, () => {
        const wrap = document.querySelector('#remoteList .swipe');
        const under = wrap.querySelector('.swipe__action').getBoundingClientRect();
        const hit = document.elementFromPoint(under.left + 10, under.top + under.height / 2);
        return under.height > 0 && hit !== wrap && wrap.contains(hit);
      });
      const seen = await t.page.evaluate(() => {
        const wrap = document.querySelector('#remoteList .swipe');
        const row = wrap.querySelector('.file');
        const under = wrap.querySelector('.swipe__action').getBoundingClientRect();
        const hit = () => document.elementFromPoint(under.left + 10, under.top + under.height / 2);
        const covered = row.contains(hit());
        row.style.transform = 'translateX(100px)';
        const uncovered = hit().closest('.swipe__action') !== null;
        return { wrap: getComputedStyle(wrap).position, row: getComputedStyle(row).position, covered, uncovered,
          height: Math.round(under.height) === Math.round(row.getBoundingClientRect().height) };
      });
      assert.deepEqual(seen, { wrap: 'static', row: 'static', covered: true, uncovered: true, height: true });

      // A job of many files: every line listed in order, the rule between lines kept throughout,
      // and a burst of "queued" updates reaching rows out of sight too.
      const files = Array.from({ length: 150 }, (_, i) => ({ fileId: 'j' + i, fileName: 'f' + i + '.bin',
        fileBytes: 1024, localRelPath: 'Job/f' + i + '.bin' }));
      await t.emit('tasks:remote', { loggedIn: true, tasks: [{ taskId: 'J', status: 'READY', title: 'Job', files }] });
      await t.page.evaluate((n) => {
        for (let i = 0; i < n; i += 1) {
          window.__fake.emit('task:update', { id: 'q' + i, status: 'queued', taskId: 'J', fileId: 'j' + i,
            fileName: 'f' + i + '.bin', bytes: 1024, received: 0, percent: 0, relPath: 'Job/f' + i + '.bin' });
        }
      }, files.length);
      const job = await t.page.evaluate(() => {
        const wraps = Array.from(document.querySelectorAll('#remoteList .swipe'));
        return { names: wraps.map((w) => w.querySelector('.file__name').textContent),
          rules: wraps.map((w) => getComputedStyle(w).borderBottomWidth),
          buttons: Array.from(new Set(wraps.map((w) => w.querySelector('button').textContent))) };
      });
      assert.deepEqual(job.names, files.map((f) => f.fileName));
      assert.deepEqual(job.rules, files.map((_, i) => (i === files.length - 1 ? '0px' : '1px')));
      assert.deepEqual(job.buttons, ['取消']);
      assert.equal(await t.page.textContent('#tasksSub'), '正在下载 150 个 · 已完成 0 个');
    });
  });
});

// Rows far down a long list may be built only when they come near the view: until then every
// event and action must still reach them. The page clock stands still, so nothing out of sight
// is built unless these steps ask for it.
describe('tasks pane: a long list, far down', () => {
  const longList = (stamp) => Array.from({ length: 300 }, (_, i) => ({ taskId: 'L' + i, status: 'READY',
    title: '任务' + i + stamp, files: [{ fileId: 'v' + i, fileName: 'v' + i + '.mkv', fileBytes: MiB,
      localRelPath: '任务' + i + '/v' + i + '.mkv' }] }));
  const update = (i, fields) => Object.assign({ id: 'd' + i, status: 'queued', taskId: 'L' + i, fileId: 'v' + i,
    fileName: 'v' + i + '.mkv', bytes: MiB, received: 0, percent: 0, relPath: '任务' + i + '/v' + i + '.mkv' }, fields);
  const done = (i) => update(i, { status: 'done', received: MiB, percent: 100, path: '/dl/任务' + i + '/v' + i + '.mkv' });
  const allBuilt = async (page) => {
    await page.clock.runFor(100);
    await waitFor(page, () => document.querySelectorAll('#remoteList .group').length === 300);
  };

  it('progress and the counts reach rows not built yet, and the rows show it once built', async () => {
    await withPage(onTasks(), async (t) => {
      await t.emit('tasks:remote', { loggedIn: true, tasks: longList('') });
      await t.emit('task:update', update(290));
      await t.emit('task:update', { id: 'd290', status: 'downloading', received: MiB / 2, percent: 50 });
      await t.emit('task:update', done(250));
      await t.emit('task:update', update(3));
      assert.equal(await t.page.textContent('#tasksSub'), '正在下载 2 个 · 已完成 1 个');
      await allBuilt(t.page);
      assert.deepEqual(await rowState(t.page, 'v290.mkv'), { size: '512 KiB / 1.0 MiB · 50.00%', button: '取消',
        primary: false, check: true, downloading: true, done: false, p: '50%' });
      assert.deepEqual(await rowState(t.page, 'v250.mkv'), { size: '1.0 MiB · 已完成', button: '打开', primary: false,
        check: true, downloading: false, done: true, p: '100%' });
      assert.equal((await rowState(t.page, 'v3.mkv')).button, '取消');
      assert.equal((await rowState(t.page, 'v289.mkv')).button, '下载');
      // The names in list order, each once: nothing built twice or left out.
      assert.deepEqual(await t.page.$$eval('#remoteList .file:not(.file--dir) .file__name', (n) => n.map((x) => x.textContent)),
        longList('').map((task) => task.files[0].fileName));
      assert.deepEqual(t.pageErrors, []);
    });
  });

  // Groups of a folder line and two files, as most tasks are.
  const pairs = (count) => Array.from({ length: count }, (_, i) => ({ taskId: 'P' + i, status: 'READY', title: '合集' + i,
    files: ['a', 'b'].map((x) => ({ fileId: x + i, fileName: x + i + '.mkv', fileBytes: MiB,
      localRelPath: '合集' + i + '/' + x + i + '.mkv' })) }));
  // The width the list comes at, and the width it is scrolled at; a window narrowed after the list
  // came draws its rows taller than they stood.
  for (const [width, narrowed] of [[760, 0], [560, 0], [760, 560]]) {
    it(`scrolled to the end while the list fills, the view ends at the last task (${width}${narrowed ? ' → ' + narrowed : ''} px)`, async () => {
      await withPage(onTasks({}, { width }), async (t) => {
        await t.emit('tasks:remote', { loggedIn: true, tasks: pairs(500) });
        if (narrowed) {
          await t.page.clock.runFor(100);
          await waitFor(t.page, () => document.querySelectorAll('#remoteList .group').length === 500);
          await t.page.setViewportSize({ width: narrowed, height: 620 });
        }
        // The length the list stands at before it is drawn.
        const estimated = await t.page.evaluate(() => {
          const main = document.querySelector('.layout');
          main.scrollTop = main.scrollHeight;
          return main.scrollHeight;
        });
        await t.page.clock.runFor(100);
        await waitFor(t.page, () => document.querySelectorAll('#remoteList .group').length === 500);
        await t.page.clock.runFor(100);
        // Where the last row stands; with `settled`, nothing until it stands in view at the end.
        const view = (settled) => {
          const main = document.querySelector('.layout');
          const box = main.getBoundingClientRect();
          const rows = document.querySelectorAll('#remoteList .file__name');
          const last = rows[rows.length - 1].closest('.file').getBoundingClientRect();
          const seen = { name: rows[rows.length - 1].textContent, top: last.top - box.top, bottom: box.bottom - last.bottom,
            short: main.scrollHeight - main.clientHeight - main.scrollTop };
          return !settled || (seen.top >= 0 && seen.bottom >= 0 && seen.short <= 1) ? seen : null;
        };
        // The chunks at the end are drawn, and the view set right, in the frames that follow.
        await waitFor(t.page, view, true).catch(() => {});
        const seen = await t.page.evaluate(view, false);
        const at = JSON.stringify(seen);
        assert.equal(seen.name, 'b499.mkv', at);
        assert.ok(seen.top >= 0 && seen.bottom >= 0 && seen.short <= 1, at);
        if (narrowed) return;
        // Every chunk drawn, the list is as long as it stood.
        const drawn = await t.page.evaluate(() => {
          document.querySelectorAll('#remoteList .groups__chunk').forEach((chunk) => { chunk.style.contentVisibility = 'visible'; });
          return document.querySelector('.layout').scrollHeight;
        });
        assert.ok(Math.abs(drawn - estimated) <= 2, JSON.stringify({ estimated, drawn }));
      });
    });
  }

  it('a new list that comes while the view is far down shows rows there at once', async () => {
    await withPage(onTasks(), async (t) => {
      await t.emit('tasks:remote', { loggedIn: true, tasks: longList('') });
      await allBuilt(t.page);
      await t.page.$eval(row('v150.mkv'), (r) => r.scrollIntoView({ block: 'center' }));
      const seen = await t.page.evaluate((tasks) => {
        window.__fake.emit('tasks:remote', { loggedIn: true, tasks });
        const view = document.querySelector('.layout').getBoundingClientRect();
        const hit = document.elementFromPoint(view.left + view.width / 2, view.top + view.height / 2);
        return hit && hit.closest('.group') && hit.closest('.group').querySelector('.group__title').textContent;
      }, longList(' #2'));
      assert.match(seen || '', /^任务1[45]\d #2$/);
    });
  });

  it('a selection far down outlives a new list, and its delete reaches rows not built again yet', async () => {
    await withPage(onTasks({ delete_downloads: { value: { files: 2, bytes: 2 * MiB } } }), async (t) => {
      await t.emit('tasks:remote', { loggedIn: true, tasks: longList('') });
      await allBuilt(t.page);
      await t.emit('task:update', done(5));
      await t.emit('task:update', done(280));
      await t.page.check(row('v5.mkv') + ' .file__check');
      await t.page.check(row('v280.mkv') + ' .file__check');
      await t.page.evaluate(() => { document.querySelector('.layout').scrollTop = 0; });
      // Every task changed: every group is made again, those far down not at once.
      await t.emit('tasks:remote', { loggedIn: true, tasks: longList(' #2') });
      assert.equal(await t.page.textContent('#selectCount'), '已选 2 项');
      assert.equal(await t.page.textContent('#tasksSub'), '正在下载 0 个 · 已完成 2 个');
      await t.page.evaluate(() => { window.__fake.answers.list_downloads = { hold: true }; });
      await t.page.click('#selectDelete');
      assert.equal(await t.page.locator('#remoteList .file.is-deleting').count(), 2);
      await t.release('list_downloads', { value: [] });
      await waitFor(t.page, () => document.getElementById('toast').textContent === '已删除 2 个本地文件');
      assert.deepEqual(await callsOf(t, 'delete_downloads'), [{ ids: ['/dl/任务5/v5.mkv', '/dl/任务280/v280.mkv'] }]);
      await allBuilt(t.page);
      assert.deepEqual(await rowState(t.page, 'v280.mkv'), { size: '1.0 MiB', button: '下载', primary: true,
        check: false, downloading: false, done: false, p: '0%' });
      assert.equal(await t.page.locator('#remoteList .file.is-deleting').count(), 0);
      assert.equal(await t.page.textContent('#tasksSub'), '正在下载 0 个 · 已完成 0 个');
      assert.ok(!(await t.page.isVisible('#selectBar')));
      assert.deepEqual(t.pageErrors, []);
    });
  });
});

describe('tasks pane: deleting local files', () => {
  const restored = { id: '/dl/电影合集/a.mkv', name: 'a.mkv', bytes: 10 * MiB, done: true, relPath: '电影合集/a.mkv' };

  async function withDoneAndCancelled(answers, options) {
    const t = await onTasks(Object.assign({ list_downloads: { value: [restored] } }, answers), options);
    await waitFor(t.page, () => document.querySelector('#remoteList .file.is-done') !== null);
    await t.emit('task:update', QUEUED('t_b', '12', '电影合集/b.mkv', 2 * MiB));
    await t.emit('task:update', { id: 't_b', status: 'cancelled', note: '已取消' });
    return t;
  }

  it('desktop: the selection bar deletes the files of the selected rows in one call', async () => {
    await withPage(withDoneAndCancelled({ delete_downloads: { value: { files: 1, bytes: 10 * MiB } } }), async (t) => {
      assert.ok(!(await t.page.isVisible('#selectBar')));
      await t.page.click(row('a.mkv') + ' .file__name');
      await t.page.check(row('b.mkv') + ' .file__check');
      assert.ok(await t.page.isVisible('#selectBar'));
      assert.equal(await t.page.textContent('#selectCount'), '已选 2 项');
      await t.page.evaluate(() => { window.__fake.answers.list_downloads = { hold: true }; });
      await t.page.click('#selectDelete');
      assert.equal(await t.page.textContent('#selectDelete'), '删除中…');
      assert.equal(await t.page.locator('#remoteList .file.is-deleting').count(), 2);
      await t.release('list_downloads', { value: [restored,
        { id: '/dl/电影合集/b.mkv.part', name: 'b.mkv.part', bytes: 5, done: false, relPath: '电影合集/b.mkv.part' }] });
      await waitFor(t.page, () => document.getElementById('toast').textContent === '已删除 1 个本地文件');
      assert.deepEqual(await callsOf(t, 'delete_downloads'), [{ ids: ['/dl/电影合集/a.mkv', '/dl/电影合集/b.mkv.part'] }]);
      assert.equal((await rowState(t.page, 'a.mkv')).button, '下载');
      assert.equal((await rowState(t.page, 'b.mkv')).button, '下载');
      assert.ok(!(await t.page.isVisible('#selectBar')));
      assert.equal(await t.page.textContent('#selectDelete'), '删除选中');
      assert.equal(await t.page.locator('#remoteList .file.is-deleting').count(), 0);
      assert.equal(await t.page.evaluate(() => locals.size), 0);
    });
  });

  // A row's box is made only once the row can be selected, and stays (hidden) after that.
  it('desktop: names keep one column whether a row\'s box shows, is hidden or was never made; Tab goes box, then button', async () => {
    await withPage(withDoneAndCancelled(), async (t) => {
      await t.emit('task:update', QUEUED('t_b2', '12', '电影合集/b.mkv', 2 * MiB));
      const rows = await t.page.evaluate(() => Array.from(document.querySelectorAll('#remoteList .swipe > .file'), (r) => {
        const box = r.querySelector('.file__check');
        const name = r.querySelector('.file__name').getBoundingClientRect().left;
        return [r.querySelector('.file__name').textContent, box === null ? 'none' : box.hidden ? 'hidden' : 'shown',
          Math.round(name - r.getBoundingClientRect().left - parseFloat(getComputedStyle(r).paddingLeft))];
      }));
      assert.deepEqual(rows, [['a.mkv', 'shown', 26], ['b.mkv', 'hidden', 26], ['c.txt', 'none', 26]]);
      await t.page.focus(row('a.mkv') + ' .file__check');
      const order = [];
      for (let i = 0; i < 3; i += 1) {
        await t.page.keyboard.press('Tab');
        order.push(await t.page.evaluate(() => document.activeElement.closest('.file').querySelector('.file__name')
          .textContent + ' ' + document.activeElement.tagName));
      }
      assert.deepEqual(order, ['a.mkv BUTTON', 'b.mkv BUTTON', 'c.txt BUTTON']);
      assert.equal(await t.page.getAttribute(row('a.mkv') + ' .file__check', 'aria-label'), 'a.mkv');
      // A tap on a row selects only through a box that shows.
      for (const name of ['c.txt', 'b.mkv', 'a.mkv']) await t.page.click(row(name) + ' .file__name');
      assert.equal(await t.page.textContent('#selectCount'), '已选 1 项');
      assert.deepEqual(t.pageErrors, []);
    });
  });

  it('desktop: a cancelled row whose partial file is gone is cleared as a stale record; cancel empties the bar', async () => {
    await withPage(withDoneAndCancelled({ list_downloads: [{ value: [restored] }, { value: [] }] }), async (t) => {
      await t.page.click(row('a.mkv') + ' .file__name');
      await t.page.click('#selectCancel');
      assert.ok(!(await t.page.isVisible('#selectBar')));
      assert.equal(await t.page.isChecked(row('a.mkv') + ' .file__check'), false);
      await t.page.click(row('b.mkv') + ' .file__name');
      await t.page.click('#selectDelete');
      await waitFor(t.page, () => document.getElementById('toast').textContent === '已清除 1 个未完成记录');
      assert.equal(await t.count('delete_downloads'), 0);
      assert.equal((await rowState(t.page, 'b.mkv')).button, '下载');
      assert.equal((await rowState(t.page, 'a.mkv')).button, '打开');
    });
  });

  async function drag(page, selector, dx, dy, steps) {
    const box = await page.locator(selector).boundingBox();
    const x = box.x + 20;
    const y = box.y + box.height / 2;
    await page.mouse.move(x, y);
    await page.mouse.down();
    for (let i = 1; i <= steps; i += 1) await page.mouse.move(x + (dx * i) / steps, y + (dy * i) / steps);
    const during = await page.$eval(selector, (r) => r.style.transform);
    await page.mouse.up();
    return during;
  }

  it('narrow: a 100 px swipe deletes, 95 px snaps back, a mostly vertical move does nothing', async () => {
    await withPage(withDoneAndCancelled({ delete_downloads: { value: { files: 1, bytes: 1 } },
      list_downloads: { value: [restored] } }, { width: 560 }), async (t) => {
      assert.equal(await t.page.$eval(row('a.mkv'), (r) => getComputedStyle(r).touchAction), 'pan-y');
      assert.ok(!(await t.page.isVisible(row('a.mkv') + ' .file__check')));
      assert.equal(await drag(t.page, row('a.mkv'), 95, 0, 5), 'translateX(95px)');
      assert.equal(await t.page.$eval(row('a.mkv'), (r) => r.style.transform), '');
      assert.equal(await drag(t.page, row('a.mkv'), 10, 5, 1), 'translateX(10px)');
      await waitFor(t.page, () => document.querySelector('#remoteList .file.is-done').style.transform === '');
      await drag(t.page, row('a.mkv'), 5, 10, 1);
      assert.equal(await drag(t.page, row('a.mkv'), 5, 40, 4), '', 'vertical first: the gesture ended');
      assert.equal(await t.count('delete_downloads'), 0);
      assert.equal(await drag(t.page, row('a.mkv'), 260, 0, 10), 'translateX(140px)');
      await waitFor(t.page, () => document.getElementById('toast').textContent === '已删除 1 个本地文件');
      assert.deepEqual(await callsOf(t, 'delete_downloads'), [{ ids: ['/dl/电影合集/a.mkv'] }]);
      assert.equal((await rowState(t.page, 'a.mkv')).button, '下载');
      assert.equal(await t.page.$eval(row('a.mkv'), (r) => r.style.transform), '');
      // 100 px on the cancelled row: its partial file is gone, so there is nothing to delete.
      assert.equal(await drag(t.page, row('b.mkv'), 100, 0, 5), 'translateX(97.4px)');
      await waitFor(t.page, () => document.getElementById('toast').textContent === '找不到本地文件，可能已经删过了');
      // A row never downloaded.
      await drag(t.page, row('c.txt'), 100, 0, 5);
      await waitFor(t.page, () => document.getElementById('toast').textContent === '还没有下载过这个文件');
      assert.equal(await t.count('delete_downloads'), 1);
    });
  });

  it('rows made in a wide window swipe once it is narrowed, and stop when it is widened again', async () => {
    await withPage(withDoneAndCancelled({ delete_downloads: { value: { files: 1, bytes: 1 } },
      list_downloads: { value: [restored] } }), async (t) => {
      await t.page.setViewportSize({ width: 560, height: 620 });
      assert.equal(await drag(t.page, row('a.mkv'), 120, 0, 6), 'translateX(104.4px)');
      await waitFor(t.page, () => document.getElementById('toast').textContent === '已删除 1 个本地文件');
      assert.deepEqual(await callsOf(t, 'delete_downloads'), [{ ids: ['/dl/电影合集/a.mkv'] }]);
      // The same list again keeps its rows, made for whichever width.
      await t.emit('tasks:remote', { loggedIn: true, tasks: [TASK] });
      await t.page.setViewportSize({ width: 760, height: 620 });
      assert.equal(await drag(t.page, row('b.mkv'), 120, 0, 6), '');
      await t.page.setViewportSize({ width: 560, height: 620 });
      assert.equal(await drag(t.page, row('b.mkv'), 120, 0, 6), 'translateX(104.4px)');
      await waitFor(t.page, () => document.getElementById('toast').textContent === '找不到本地文件，可能已经删过了');
      assert.equal(await t.count('delete_downloads'), 1);
    });
  });
});
