'use strict';

const assert = require('node:assert/strict');
const { describe, it } = require('node:test');
const { sharedBrowser, waitFor, withPage } = require('./support/page');
const { STATE_BOUND, openBound, callsOf } = require('./support/fixtures');

const world = sharedBrowser();

const MiB = 1024 * 1024;
const ANDROID_UA = 'Mozilla/5.0 (Linux; Android 14; Pixel 8) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/124 Mobile';
const SERVICE_ERROR = (message) => ({ code: 'X', message, status: 400 });
const SCHEME_OK = { ok: true, needsAction: false, hint: '' };
// ad_start, ad_ping and ad_finish answers complete enough for the contract check.
const adStart = (extra) => Object.assign({ session: 's1', nonce: 'n1', seconds: 15, heartbeatMs: 2000,
  requiredMs: 14500, reward: 1, ad: { title: '夏日特惠', subtitle: '全场五折' } }, extra);
const adPing = (reached) => ({ visibleMs: 1000, requiredMs: 14500, reached });
const ITEMS = [
  { id: 'p1', name: 'big.iso.part', bytes: 512, done: false, relPath: 'big.iso.part' },
  { id: 'f1', name: '<b>a</b>.mkv', bytes: 2 * MiB, done: true, relPath: '<b>a</b>.mkv' },
  { id: 'f2', name: 'c.txt', bytes: 1024, done: true, relPath: 'c.txt' },
];

// Bound, with the idle restore of the local index already done, so later list answers are the sheet's.
async function bound(answers = {}, options = {}) {
  const t = await openBound(world.browser, world.server.url, answers, options);
  await t.page.clock.runFor(250);
  await waitFor(t.page, () => window.__fake.count('list_downloads') === 1);
  return t;
}

// Scripts a command's answer from here on.
function answer(t, cmd, outcome) {
  return t.page.evaluate(([c, o]) => {
    window.__fake.answers[c] = o;
  }, [cmd, outcome]);
}

function waitCount(t, cmd, n) {
  return waitFor(t.page, ([c, k]) => window.__fake.count(c) === k, [cmd, n]);
}

function toastIs(t, text, level) {
  return waitFor(t.page, ([x, l]) => {
    const n = document.getElementById('toast');
    return !n.hidden && n.textContent === x && n.className === (l === 'info' ? 'toast' : 'toast toast--' + l);
  }, [text, level]);
}

const textOf = (t, id) => t.page.textContent('#' + id);
const hiddenOf = (t, id) => t.page.evaluate((i) => document.getElementById(i).hidden, id);
const displayOf = (t, id) => t.page.evaluate((i) => getComputedStyle(document.getElementById(i)).display, id);

async function openFiles(t) {
  const before = await t.count('list_downloads');
  if (await hiddenOf(t, 'settingsMask')) await t.page.click('#settingsBtn');
  await t.page.click('#manageFilesBtn');
  await waitCount(t, 'list_downloads', before + 1);
  await waitFor(t.page, () => document.getElementById('filesInfo').textContent !== '读取中…' ||
    document.querySelector('#filesList .files__empty') !== null);
}

function filesView(t) {
  return t.page.evaluate(() => ({
    info: document.getElementById('filesInfo').textContent,
    rows: Array.from(document.querySelectorAll('#filesList .files__item'), (r) => ({
      checked: r.querySelector('input').checked,
      name: r.querySelector('.files__name').textContent,
      title: r.querySelector('.files__name').title,
      tag: r.querySelector('.files__tag') ? r.querySelector('.files__tag').textContent : null,
      size: r.querySelector('.files__size').textContent,
    })),
    empty: document.querySelector('#filesList .files__empty')
      ? document.querySelector('#filesList .files__empty').textContent : null,
    markup: document.querySelectorAll('#filesList b').length,
    all: document.getElementById('filesAll').checked,
    canDelete: !document.getElementById('filesDelete').disabled,
    canClear: !document.getElementById('filesClear').disabled,
  }));
}

const fileRow = (name) => '#filesList .files__item:has(.files__name:text-is("' + name + '"))';

describe('sheets: opening and closing', () => {
  for (const width of [760, 420]) it('shows and hides every sheet through `hidden`, which beats the masks\' display rule (' + width + ' px)', async () => {
    await withPage(bound({
      take_update_failure: { value: '更新包校验失败\n新版本保存在 /tmp/tolvdl-2.1.0\n请手动安装' },
      list_downloads: { value: ITEMS },
      ad_start: { value: adStart({ requiredMs: 5000 }) },
    }, { width }), async (t) => {
      for (const id of ['settingsMask', 'filesMask', 'adMask', 'confirmMask']) {
        assert.equal(await displayOf(t, id), 'none', id + ' starts closed');
      }
      // The failure left by the last update attempt is shown at start.
      assert.equal(await displayOf(t, 'noticeMask'), 'flex');
      assert.equal(await textOf(t, 'noticeText'), '更新包校验失败\n新版本保存在 /tmp/tolvdl-2.1.0\n请手动安装');
      assert.equal(await t.page.evaluate(() => document.getElementById('noticeText').innerText.split('\n').length), 3);
      await t.page.mouse.click(5, 5);
      assert.equal(await displayOf(t, 'noticeMask'), 'flex', 'no way out but the button');
      await t.page.click('#noticeClose');
      assert.equal(await displayOf(t, 'noticeMask'), 'none');

      await t.page.click('#settingsBtn');
      assert.equal(await displayOf(t, 'settingsMask'), 'flex');
      await t.page.click('#downloadsInfo');
      assert.equal(await displayOf(t, 'settingsMask'), 'flex', 'a click inside the dialog keeps it');
      await t.page.mouse.click(5, 5);
      assert.equal(await displayOf(t, 'settingsMask'), 'none', 'a click outside closes it');
      await t.page.click('#settingsBtn');
      await t.page.click('#settingsClose');
      assert.equal(await displayOf(t, 'settingsMask'), 'none');

      await openFiles(t);
      assert.equal(await displayOf(t, 'filesMask'), 'flex');
      await t.page.mouse.click(5, 5);
      assert.equal(await displayOf(t, 'filesMask'), 'flex', 'the files sheet ignores clicks outside');
      await t.page.click('#filesClear');
      assert.equal(await displayOf(t, 'confirmMask'), 'flex');
      const above = await t.page.evaluate(() => document.elementFromPoint(innerWidth / 2, innerHeight / 2)
        .closest('.mask').id);
      assert.equal(above, 'confirmMask', 'the confirmation lies over the sheet that asked');
      await t.page.mouse.click(5, 5);
      await t.page.keyboard.press('Escape');
      assert.equal(await displayOf(t, 'confirmMask'), 'flex', 'neither a key nor a click outside answers it');
      await t.page.click('#confirmCancel');
      assert.equal(await displayOf(t, 'confirmMask'), 'none');
      await t.page.click('#filesClose');
      assert.equal(await displayOf(t, 'filesMask'), 'none');
      await t.page.click('#settingsClose');

      // The desktop layout offers the ad only after a parse; the button's handler is the same.
      if (width < 561) await t.page.click('#quotaAdBtn');
      else await t.page.evaluate(() => document.getElementById('adBtn').click());
      await waitFor(t.page, () => !document.getElementById('adMask').hidden);
      assert.equal(await displayOf(t, 'adMask'), 'flex');
      await t.page.mouse.click(5, 5);
      assert.equal(await displayOf(t, 'adMask'), 'flex');
      await t.page.click('#adClose');
      assert.equal(await displayOf(t, 'adMask'), 'none');
      assert.equal(await t.count('take_update_failure'), 1);
      assert.equal(await t.count('clear_downloads'), 0);
      assert.deepEqual(t.pageErrors, []);
    });
  });
});

describe('settings sheet', () => {
  it('shows the downloads summary, or "没有文件", or "—" after a failure', async () => {
    await withPage(bound({ downloads_summary: [{ value: { files: 3, bytes: 3 * MiB } }, { value: { files: 0, bytes: 0 } },
      { error: '读取失败' }] }), async (t) => {
      const cases = [[1, '3 个文件 · 3.0 MiB'], [2, '没有文件'], [3, '—']];
      for (const [n, expected] of cases) {
        await t.page.click('#settingsBtn');
        await waitCount(t, 'downloads_summary', n);
        await waitFor(t.page, (x) => document.getElementById('downloadsInfo').textContent === x, expected);
        await t.page.click('#settingsClose');
      }
    });
  });

  it('runs the three scheme buttons: toast, state re-read, errors with their prefix, button held meanwhile', async () => {
    await withPage(bound(), async (t) => {
      await t.page.click('#settingsBtn');
      const table = [
        ['registerBtn', 'register_protocol', '已开启网页联动', '开启失败'],
        ['reregisterBtn', 'register_protocol', '已重新注册，现在网页按钮应该能唤起本程序了', '注册失败'],
        ['unregisterBtn', 'unregister_protocol', '已关闭网页联动，网页按钮将无法唤起本程序', '关闭失败'],
      ];
      for (const [id, cmd, done, prefix] of table) {
        const states = await t.count('app_state');
        const calls = await t.count(cmd);
        await answer(t, cmd, { hold: true });
        await answer(t, 'app_state', { value: Object.assign({}, STATE_BOUND, { version: id }) });
        await t.page.click('#' + id);
        await waitCount(t, cmd, calls + 1);
        assert.equal(await t.page.isDisabled('#' + id), true, id + ' held while its command runs');
        await t.release(cmd, { value: SCHEME_OK });
        await toastIs(t, done, 'success');
        await waitCount(t, 'app_state', states + 1);
        await waitFor(t.page, (v) => document.getElementById('version').textContent === 'v' + v, id);
        assert.equal(await t.page.isDisabled('#' + id), false);

        await answer(t, cmd, { error: '写入注册表失败' });
        await t.page.click('#' + id);
        await toastIs(t, prefix + '：写入注册表失败', 'error');
        assert.equal(await t.page.isDisabled('#' + id), false);

        await answer(t, cmd, { value: SCHEME_OK });
        await answer(t, 'app_state', { error: SERVICE_ERROR('状态不可读') });
        await t.page.click('#' + id);
        await toastIs(t, prefix + '：状态不可读', 'error');
        assert.equal(await t.page.isDisabled('#' + id), false);
      }
      assert.deepEqual(t.pageErrors, []);
    });
  });

  it('changes the save folder; a cancel changes nothing', async () => {
    await withPage(bound({ choose_save_dir: [{ value: null }, { value: '/data/新目录' }] }), async (t) => {
      await t.page.click('#settingsBtn');
      await t.page.click('#changeDirBtn');
      await waitCount(t, 'choose_save_dir', 1);
      assert.equal(await textOf(t, 'saveDirFull'), STATE_BOUND.settings.saveDir);
      await t.page.click('#changeDirBtn');
      await toastIs(t, '保存位置已更新', 'info');
      for (const id of ['saveDir', 'saveDirFull']) {
        assert.equal(await textOf(t, id), '/data/新目录');
        assert.equal(await t.page.getAttribute('#' + id, 'title'), '/data/新目录');
      }
      await t.page.click('#settingsClose');
      await t.page.click('#openDir');
      assert.deepEqual(await callsOf(t, 'open_path'), [{ path: '/data/新目录' }]);
    });
  });

  it('names a failure to open the save folder once, whichever refusal the back end gives', async () => {
    const refusals = [
      ['打开目录失败: No application is registered as handling this file',
        '打开目录失败：No application is registered as handling this file'],
      ['路径不在下载目录内', '打开目录失败：路径不在下载目录内'],
    ];
    await withPage(bound({ open_path: refusals.map(([error]) => ({ error })) }), async (t) => {
      for (const [, shown] of refusals) {
        await t.page.click('#openDir');
        await toastIs(t, shown, 'warn');
      }
      assert.deepEqual(await callsOf(t, 'open_path'), Array(2).fill({ path: STATE_BOUND.settings.saveDir }));
    });
  });

  it('logs out without asking; a failure keeps the account', async () => {
    await withPage(bound({ logout: [{ error: SERVICE_ERROR('网络不通') }, { value: null }],
      refresh_tasks: { value: { loggedIn: true, tasks: [{ taskId: 'T', status: 'READY', title: '合集', files: [] }] } } }), async (t) => {
      await t.page.click('#settingsBtn');
      await t.page.click('#logoutBtn');
      await toastIs(t, '断开失败：网络不通', 'error');
      assert.equal(await hiddenOf(t, 'settingsMask'), false);
      assert.equal(await hiddenOf(t, 'tabs'), false);
      await t.page.click('#logoutBtn');
      await toastIs(t, '已退出账号，网页上的设备记录仍需在网页端移除', 'info');
      assert.equal(await hiddenOf(t, 'confirmMask'), true);
      assert.equal(await hiddenOf(t, 'settingsMask'), true);
      assert.equal(await hiddenOf(t, 'welcome'), false);
      assert.equal(await hiddenOf(t, 'tabs'), true);
      assert.equal(await t.page.locator('#remoteList .group').count(), 0);
      assert.equal(await t.count('logout'), 2);
    });
  });
});

describe('narrow pages: mine and credits', () => {
  it('paints the mine page and forwards its rows to the desktop controls', async () => {
    await withPage(bound({ downloads_summary: { value: { files: 2, bytes: 5 * MiB } }, open_web: { error: '没有浏览器' },
      logout: { value: null }, list_downloads: { value: [] } }, { width: 359 }), async (t) => {
      await t.page.click('#tabMine');
      await waitFor(t.page, () => document.getElementById('mineFilesInfo').textContent === '2 个文件 · 5.0 MiB');
      assert.equal(await textOf(t, 'mineName'), 'alice@example.com');
      assert.equal(await textOf(t, 'mineAvatar'), 'a');
      assert.equal(await textOf(t, 'mineVersion'), 'v2.0.20');

      await t.page.click('#mineSettings');
      assert.equal(await hiddenOf(t, 'settingsMask'), false);
      await t.page.click('#settingsClose');
      await t.page.click('#mineFiles');
      await waitFor(t.page, () => !document.getElementById('filesMask').hidden &&
        document.getElementById('filesInfo').textContent === '没有文件');
      await t.page.click('#filesClose');
      await t.page.click('#siteBtn');
      await t.page.click('#tabCredits');
      await t.page.click('#creditsBuy');
      await t.page.click('#creditsActivate');
      await waitCount(t, 'open_web', 3);
      assert.equal(await hiddenOf(t, 'toast'), true, 'a failed open_web shows nothing');

      await t.page.click('#tabMine');
      await t.page.click('#mineLogout');
      await toastIs(t, '已退出账号，网页上的设备记录仍需在网页端移除', 'info');
      assert.equal(await hiddenOf(t, 'confirmMask'), true);
      assert.equal(await hiddenOf(t, 'welcome'), false);
    });
  });

  it('falls back to "已连接" and "我" for the name and avatar', async () => {
    const cases = [[null, '已连接', '已'], ['  ', '  ', '我'], [' 王五 ', ' 王五 ', '王']];
    for (const [label, name, avatar] of cases) {
      await withPage(bound({ app_state: { value: Object.assign({}, STATE_BOUND, { userLabel: label }) },
        downloads_summary: { error: 'x' } }, { width: 359 }), async (t) => {
        await t.page.click('#tabMine');
        await waitFor(t.page, () => document.getElementById('mineFilesInfo').textContent === '—');
        assert.equal(await textOf(t, 'mineName'), name);
        assert.equal(await textOf(t, 'mineAvatar'), avatar);
      });
    }
  });
});

describe('local-files sheet', () => {
  it('lists the folder as plain text and selects by row and by 全选', async () => {
    await withPage(bound({ list_downloads: { value: ITEMS } }), async (t) => {
      await openFiles(t);
      let view = await filesView(t);
      assert.equal(view.info, '3 个 · 2.0 MiB · 已选 0');
      assert.deepEqual(view.rows, [
        { checked: false, name: 'big.iso.part', title: 'big.iso.part', tag: '未完成', size: '512 B' },
        { checked: false, name: '<b>a</b>.mkv', title: '<b>a</b>.mkv', tag: null, size: '2.0 MiB' },
        { checked: false, name: 'c.txt', title: 'c.txt', tag: null, size: '1 KiB' },
      ]);
      assert.equal(view.markup, 0);
      assert.deepEqual([view.all, view.canDelete, view.canClear], [false, false, true]);

      // A click on the box itself reaches the row once, not twice.
      await t.page.click(fileRow('c.txt') + ' input', { force: true });
      await t.page.click(fileRow('big.iso.part') + ' .files__size');
      view = await filesView(t);
      assert.equal(view.info, '3 个 · 2.0 MiB · 已选 2');
      assert.deepEqual(view.rows.map((r) => r.checked), [true, false, true]);
      assert.deepEqual([view.all, view.canDelete], [false, true]);

      await t.page.click('#filesAll');
      view = await filesView(t);
      assert.deepEqual(view.rows.map((r) => r.checked), [true, true, true]);
      assert.equal(view.all, true);
      await t.page.click(fileRow('c.txt'));
      assert.equal((await filesView(t)).all, false);
      await t.page.click('#filesAll');
      await t.page.click('#filesAll');
      view = await filesView(t);
      assert.deepEqual(view.rows.map((r) => r.checked), [false, false, false]);
      assert.deepEqual([view.info, view.canDelete], ['3 个 · 2.0 MiB · 已选 0', false]);
    });
  });

  it('a tick repaints its own row and the summary; the other rows stay', async () => {
    await withPage(bound({ list_downloads: { value: ITEMS } }), async (t) => {
      await openFiles(t);
      const kept = () => t.page.evaluate(() => Array.from(document.querySelectorAll('#filesList .files__item'),
        (row) => row.__kept === true));
      await t.page.evaluate(() => document.querySelectorAll('#filesList .files__item')
        .forEach((row) => { row.__kept = true; }));
      await t.page.click(fileRow('c.txt'));
      await t.page.click('#filesAll');
      await t.page.click(fileRow('big.iso.part'));
      assert.deepEqual(await kept(), [true, true, true]);
      const view = await filesView(t);
      assert.deepEqual(view.rows.map((r) => r.checked), [false, true, true]);
      assert.deepEqual([view.info, view.all, view.canDelete], ['3 个 · 2.0 MiB · 已选 2', false, true]);
    });
  });

  it('drops selected ids a re-read no longer lists; shows an empty folder and a failed read', async () => {
    await withPage(bound({ list_downloads: { value: ITEMS } }), async (t) => {
      await openFiles(t);
      await t.page.click(fileRow('<b>a</b>.mkv'));
      await t.page.click(fileRow('c.txt'));
      await answer(t, 'list_downloads', { value: [ITEMS[0], ITEMS[2]] });
      await t.page.click('#filesClose');
      await openFiles(t);
      let view = await filesView(t);
      assert.equal(view.info, '2 个 · 2 KiB · 已选 1');
      assert.deepEqual(view.rows.map((r) => [r.name, r.checked]), [['big.iso.part', false], ['c.txt', true]]);

      await answer(t, 'list_downloads', { error: SERVICE_ERROR('目录不可读') });
      await t.page.click('#filesClose');
      await openFiles(t);
      view = await filesView(t);
      assert.equal(view.empty, '读取失败：目录不可读');
      assert.equal(view.info, '读取中…');
      assert.deepEqual([view.canDelete, view.canClear], [true, true], 'the buttons stay as they were');

      await answer(t, 'list_downloads', { value: null });
      await t.page.click('#filesClose');
      await openFiles(t);
      await t.page.click('#filesAll');
      view = await filesView(t);
      assert.deepEqual([view.info, view.empty, view.all, view.canDelete, view.canClear],
        ['没有文件', '这里还没有文件', false, false, false]);
    });
  });

  it('deletes only after asking, then re-reads the list and the summary with the selection emptied', async () => {
    await withPage(bound({ list_downloads: { value: ITEMS },
      downloads_summary: { value: { files: 3, bytes: 2 * MiB } } }), async (t) => {
      await openFiles(t);
      await t.page.click(fileRow('<b>a</b>.mkv'));
      await t.page.click(fileRow('big.iso.part'));
      await t.page.click('#filesDelete');
      assert.equal(await hiddenOf(t, 'confirmMask'), false);
      assert.equal(await textOf(t, 'confirmText'), '确定删除选中的 2 个文件？\n此操作不可恢复。');
      await t.page.click('#confirmCancel');
      assert.equal(await t.count('delete_downloads'), 0);
      assert.equal((await filesView(t)).info, '3 个 · 2.0 MiB · 已选 2');

      const lists = await t.count('list_downloads');
      const summaries = await t.count('downloads_summary');
      await answer(t, 'delete_downloads', { hold: true });
      await t.page.click('#filesDelete');
      await t.page.click('#confirmOk');
      await waitCount(t, 'delete_downloads', 1);
      assert.equal(await textOf(t, 'filesDelete'), '删除中…');
      assert.equal(await t.page.isDisabled('#filesDelete'), true);
      assert.deepEqual(await callsOf(t, 'delete_downloads'), [{ ids: ['f1', 'p1'] }]);
      await answer(t, 'list_downloads', { value: [ITEMS[2]] });
      await answer(t, 'downloads_summary', { value: { files: 1, bytes: 1024 } });
      await t.release('delete_downloads', { value: { files: 2, bytes: 2 * MiB + 512 } });
      await toastIs(t, '已删除 2 个文件（2.0 MiB）', 'success');
      await waitCount(t, 'list_downloads', lists + 1);
      await waitCount(t, 'downloads_summary', summaries + 1);
      await waitFor(t.page, () => document.getElementById('downloadsInfo').textContent === '1 个文件 · 1 KiB');
      const view = await filesView(t);
      assert.equal(view.info, '1 个 · 1 KiB · 已选 0');
      assert.deepEqual([view.canDelete, await textOf(t, 'filesDelete')], [false, '删除选中']);

      // A delete the back end answers with 0 files still reads as done, and re-reads the folder.
      await answer(t, 'delete_downloads', { value: { files: 0, bytes: 0 } });
      await t.page.click(fileRow('c.txt'));
      await t.page.click('#filesDelete');
      await t.page.click('#confirmOk');
      await toastIs(t, '已删除 0 个文件（0 B）', 'success');
      await waitCount(t, 'list_downloads', lists + 2);

      await answer(t, 'delete_downloads', { error: SERVICE_ERROR('文件被占用') });
      await t.page.click(fileRow('c.txt'));
      await t.page.click('#filesDelete');
      await t.page.click('#confirmOk');
      await toastIs(t, '删除失败：文件被占用', 'error');
      assert.equal((await filesView(t)).info, '1 个 · 1 KiB · 已选 1', 'the selection stays');
      assert.deepEqual([await t.page.isDisabled('#filesDelete'), await textOf(t, 'filesDelete')], [false, '删除选中']);
      assert.equal(await t.count('list_downloads'), lists + 2);
      assert.deepEqual(t.pageErrors, []);
    });
  });

  it('clears only after asking; an emptied folder leaves the clear button disabled', async () => {
    await withPage(bound({ list_downloads: { value: ITEMS } }), async (t) => {
      await openFiles(t);
      await t.page.click('#filesClear');
      assert.equal(await textOf(t, 'confirmText'), '确定清空全部 3 个文件？\n包括未下载完成的临时文件，此操作不可恢复。');
      await t.page.click('#confirmCancel');
      assert.equal(await t.count('clear_downloads'), 0);

      await answer(t, 'clear_downloads', { error: '删除目录失败' });
      await t.page.click(fileRow('c.txt'));
      await t.page.click('#filesClear');
      await t.page.click('#confirmOk');
      await toastIs(t, '清空失败：删除目录失败', 'error');
      assert.equal(await t.page.isDisabled('#filesClear'), false);
      assert.equal((await filesView(t)).info, '3 个 · 2.0 MiB · 已选 1');

      const lists = await t.count('list_downloads');
      const summaries = await t.count('downloads_summary');
      await answer(t, 'clear_downloads', { hold: true });
      await t.page.click('#filesClear');
      await t.page.click('#confirmOk');
      await waitCount(t, 'clear_downloads', 2);
      assert.equal(await t.page.isDisabled('#filesClear'), true);
      await answer(t, 'list_downloads', { value: [] });
      await answer(t, 'downloads_summary', { value: { files: 0, bytes: 0 } });
      await t.release('clear_downloads', { value: { files: 3, bytes: 2 * MiB + 1536 } });
      await toastIs(t, '已清空 3 个文件（2.0 MiB）', 'success');
      await waitCount(t, 'list_downloads', lists + 1);
      await waitCount(t, 'downloads_summary', summaries + 1);
      await waitFor(t.page, () => document.getElementById('downloadsInfo').textContent === '没有文件');
      const view = await filesView(t);
      assert.deepEqual([view.empty, view.canClear, view.canDelete], ['这里还没有文件', false, false]);
    });
  });

  it('lets the task rows forget finished files after a delete', async () => {
    const task = { taskId: 'T1', status: 'READY', title: '合集', files: [
      { fileId: 'F1', fileName: 'a.mkv', fileBytes: 10 * MiB, localRelPath: 'a.mkv' }] };
    const onDisk = { id: '/dl/a.mkv', name: 'a.mkv', bytes: 10 * MiB, done: true, relPath: 'a.mkv' };
    await withPage(bound({ refresh_tasks: { value: { loggedIn: true, tasks: [task] } },
      list_downloads: { value: [onDisk] }, delete_downloads: { value: { files: 1, bytes: 10 * MiB } } }), async (t) => {
      await t.page.click('#tabTasks');
      await t.emit('tasks:remote', { loggedIn: true, tasks: [task] });
      await t.emit('task:update', { id: 'd1', status: 'done', taskId: 'T1', fileId: 'F1', fileName: 'a.mkv',
        relPath: 'a.mkv', bytes: 10 * MiB, received: 10 * MiB, percent: 100, path: '/dl/a.mkv' });
      const button = '#remoteList .file button';  // the one file row of the task
      await waitFor(t.page, (b) => document.querySelector(b).textContent === '打开', button);
      await openFiles(t);
      await answer(t, 'list_downloads', { value: [] });
      await t.page.click(fileRow('a.mkv'));
      await t.page.click('#filesDelete');
      await t.page.click('#confirmOk');
      await toastIs(t, '已删除 1 个文件（10.0 MiB）', 'success');
      await waitFor(t.page, (b) => document.querySelector(b).textContent === '下载', button);
    });
  });

  // a.mkv lies on disk from an earlier run; b.mkv and c.mkv were downloaded in this page's life.
  it('after a delete, task rows and the recent block read 已完成 exactly for the files still on disk', async () => {
    const task = (n) => ({ taskId: 'T' + n, status: 'READY', title: '任务' + n, files: [
      { fileId: 'F' + n, fileName: n + '.mkv', fileBytes: MiB, localRelPath: '合集' + n + '/' + n + '.mkv' }] });
    const tasks = ['a', 'b', 'c'].map(task);
    const item = (n) => ({ id: '/dl/合集' + n + '/' + n + '.mkv', name: n + '.mkv', bytes: MiB, done: true,
      relPath: '合集' + n + '/' + n + '.mkv' });
    const stray = { id: '/dl/stray.txt', name: 'stray.txt', bytes: 3, done: true, relPath: 'stray.txt' };
    const finished = (n) => ({ id: 'd_' + n, status: 'done', taskId: 'T' + n, fileId: 'F' + n, fileName: n + '.mkv',
      relPath: '合集' + n + '/' + n + '.mkv', bytes: MiB, received: MiB, percent: 100, path: item(n).id });
    const view = () => t.page.evaluate(() => ({
      rows: Array.from(document.querySelectorAll('#remoteList .file:not(.file--dir)'), (r) => r.querySelector('.file__name')
        .textContent + ' ' + r.querySelector('button').textContent),
      sub: document.getElementById('tasksSub').textContent,
      recent: Array.from(document.querySelectorAll('#recentList .recent-item__meta'), (m) => m.textContent) }));
    let t;
    const deleteOne = async (name, left) => {
      await openFiles(t);
      await answer(t, 'list_downloads', { value: left });
      const lists = await t.count('list_downloads');
      await t.page.click(fileRow(name));
      await t.page.click('#filesDelete');
      await t.page.click('#confirmOk');
      await waitCount(t, 'list_downloads', lists + 1);
      await waitFor(t.page, () => document.getElementById('filesDelete').textContent === '删除选中');
      await t.page.click('#filesClose');
      await t.page.click('#settingsClose');
    };
    await withPage(bound({ refresh_tasks: { value: { loggedIn: true, tasks } },
      list_downloads: { value: [item('a'), stray] }, delete_downloads: { value: { files: 1, bytes: 3 } } }), async (page) => {
      t = page;
      await t.page.click('#tabTasks');
      await t.emit('tasks:remote', { loggedIn: true, tasks });
      await t.emit('task:update', finished('b'));
      await t.emit('task:update', finished('c'));
      const allThere = { rows: ['a.mkv 打开', 'b.mkv 打开', 'c.mkv 打开'], sub: '正在下载 0 个 · 已完成 3 个',
        recent: ['可下载 · 1 个文件', '1.0 MiB · 已完成', '1.0 MiB · 已完成'] };
      assert.deepEqual(await view(), allThere);

      // A stray file goes: nothing the tasks know of changed, also after the next task list.
      await deleteOne('stray.txt', [item('a'), item('b'), item('c')]);
      assert.deepEqual(await view(), allThere);
      await t.emit('tasks:remote', { loggedIn: true, tasks });
      assert.deepEqual(await view(), allThere);

      // c.mkv goes: its row reads 下载 and the recent block no longer calls it finished; a partial
      // file of the same path is no finished file.
      await deleteOne('c.mkv', [{ id: item('c').id + '.part', name: 'c.mkv.part', bytes: 5, done: false,
        relPath: item('c').relPath + '.part' }, item('a'), item('b')]);
      assert.deepEqual(await view(), { rows: ['a.mkv 打开', 'b.mkv 打开', 'c.mkv 下载'], sub: '正在下载 0 个 · 已完成 2 个',
        recent: ['可下载 · 1 个文件', '1.0 MiB · 已完成', '可下载 · 1 个文件'] });
      assert.deepEqual(t.pageErrors, []);
    });
  });

  it('says "没有可清理的文件" when the back end cleared nothing', async () => {
    await withPage(bound({ list_downloads: { value: ITEMS },
      clear_downloads: { value: { files: 0, bytes: 0 } } }), async (t) => {
      await openFiles(t);
      await t.page.click('#filesClear');
      await t.page.click('#confirmOk');
      await toastIs(t, '没有可清理的文件', 'success');
    });
  });
});

const AD = adStart({});

function adView(t) {
  return t.page.evaluate(() => ({
    open: !document.getElementById('adMask').hidden,
    countdown: document.getElementById('adCountdown').textContent,
    claim: document.getElementById('adClaim').textContent,
    canClaim: !document.getElementById('adClaim').disabled,
  }));
}

// The quota card's ad button lives in the narrow layout.
const adPage = (answers) => bound(answers, { width: 420 });

async function openAdSheet(t, button = '#quotaAdBtn') {
  const starts = await t.count('ad_start');
  await t.page.click(button);
  await waitCount(t, 'ad_start', starts + 1);
}

describe('advertisement sheet', () => {
  it('counts down from requiredMs and beats every heartbeatMs until closed; reached enables the claim early', async () => {
    await withPage(adPage({ ad_start: { value: AD },
      ad_ping: [{ value: adPing(false) }, { value: adPing(true) }] }), async (t) => {
      await openAdSheet(t);
      await waitFor(t.page, () => !document.getElementById('adMask').hidden);
      assert.deepEqual(await adView(t), { open: true, countdown: '15s', claim: '还差 15 秒', canClaim: false });
      assert.deepEqual([await textOf(t, 'adFallbackTitle'), await textOf(t, 'adFallbackSub')], ['夏日特惠', '全场五折']);
      assert.deepEqual([await hiddenOf(t, 'adImage'), await hiddenOf(t, 'adCta')], [true, true]);

      await t.page.clock.runFor(1000);
      assert.deepEqual(await adView(t), { open: true, countdown: '14s', claim: '还差 14 秒', canClaim: false });
      assert.equal(await t.count('ad_ping'), 0);
      await t.page.clock.runFor(1000);
      await waitCount(t, 'ad_ping', 1);
      assert.deepEqual(await callsOf(t, 'ad_ping'), [{ session: 's1', nonce: 'n1' }]);
      assert.equal((await adView(t)).canClaim, false);
      await t.page.clock.runFor(1999);
      assert.equal(await t.count('ad_ping'), 1);
      await t.page.clock.runFor(1);
      await waitCount(t, 'ad_ping', 2);
      await waitFor(t.page, () => !document.getElementById('adClaim').disabled);
      assert.deepEqual(await adView(t), { open: true, countdown: '11s', claim: '领取次数', canClaim: true });

      await t.page.click('#adClose');
      await t.page.clock.runFor(20000);
      assert.equal(await t.count('ad_ping'), 2, 'no heartbeat after closing');
      assert.deepEqual(await adView(t), { open: false, countdown: '11s', claim: '领取次数', canClaim: true });
      assert.equal(await t.count('ad_finish'), 0, 'closing tells the service nothing');
    });
  });

  it('beats every 3000 ms without heartbeatMs and is claimable at once with requiredMs 0', async () => {
    await withPage(adPage({ ad_start: { value: adStart({ heartbeatMs: 0, requiredMs: 0, ad: {} }) },
      ad_ping: { error: SERVICE_ERROR('会话已失效') } }), async (t) => {
      await t.page.click('#tabCredits');
      await openAdSheet(t, '#pageCreditsAd');
      await waitFor(t.page, () => !document.getElementById('adMask').hidden);
      assert.deepEqual(await adView(t), { open: true, countdown: '可领取', claim: '领取次数', canClaim: true });
      assert.deepEqual([await textOf(t, 'adFallbackTitle'), await textOf(t, 'adFallbackSub')], ['广告', '']);
      await t.page.clock.runFor(2999);
      assert.equal(await t.count('ad_ping'), 0);
      await t.page.clock.runFor(1);
      await waitCount(t, 'ad_ping', 1);
      await t.page.clock.runFor(3000);
      await waitCount(t, 'ad_ping', 2);
      assert.equal(await hiddenOf(t, 'toast'), true, 'a failed heartbeat shows nothing');
      assert.deepEqual(await adView(t), { open: true, countdown: '可领取', claim: '领取次数', canClaim: true });
    });
  });

  it('sends no heartbeat and claims nothing while the session is empty', async () => {
    await withPage(adPage({ ad_start: { value: adStart({ session: '', requiredMs: 2000 }) } }), async (t) => {
      await openAdSheet(t);
      await t.page.clock.runFor(9000);
      assert.equal(await t.count('ad_ping'), 0);
      assert.deepEqual(await adView(t), { open: true, countdown: '可领取', claim: '领取次数', canClaim: true });
      await t.page.click('#adClaim');
      assert.equal(await t.count('ad_finish'), 0);
    });
  });

  it('keeps the sheet after a refused claim and closes it with the reward on success', async () => {
    await withPage(adPage({ ad_start: { value: Object.assign({}, AD, { requiredMs: 5000 }) }, ad_ping: { value: adPing(false) },
      ad_finish: [{ error: SERVICE_ERROR('观看时间不足') }, { error: 'too early' }, { value: { reward: 2 } }] }), async (t) => {
      await openAdSheet(t);
      await t.page.clock.runFor(5000);
      assert.deepEqual(await adView(t), { open: true, countdown: '可领取', claim: '领取次数', canClaim: true });
      await t.page.click('#adClaim');
      await toastIs(t, '观看时间不足', 'warn');
      assert.deepEqual(await adView(t), { open: true, countdown: '可领取', claim: '再等几秒', canClaim: true });
      await t.page.clock.runFor(1000);
      assert.equal((await adView(t)).claim, '领取次数', 'the next second writes the text again');
      await t.page.click('#adClaim');
      await toastIs(t, '还不能领取', 'warn');
      const credits = await t.count('credits');
      const pings = await t.count('ad_ping');
      await t.page.click('#adClaim');
      await toastIs(t, '已领取 2 次', 'success');
      assert.equal((await adView(t)).open, false);
      assert.deepEqual(await callsOf(t, 'ad_finish'), Array(3).fill({ session: 's1', nonce: 'n1' }));
      await waitCount(t, 'credits', credits + 1);
      await t.page.clock.runFor(10000);
      assert.equal(await t.count('ad_ping'), pings, 'a claim ends the viewing');
    });
  });

  it('shows a refused start as a warning and opens no sheet', async () => {
    await withPage(adPage({ ad_start: [{ error: SERVICE_ERROR('今日次数已用完') }, { error: 'boom' },
      { error: SERVICE_ERROR('') }] }), async (t) => {
      for (const expected of ['今日次数已用完', '暂时不能看广告', '暂时不能看广告']) {
        await openAdSheet(t);
        await toastIs(t, expected, 'warn');
        assert.equal(await hiddenOf(t, 'adMask'), true);
      }
      await t.page.clock.runFor(10000);
      assert.equal(await t.count('ad_ping'), 0);
    });
  });

  it('opens the call to action through open_url and keeps counting; an image that fails falls back to text', async () => {
    const ad = { image: world.server.url + 'assets/missing-ad.png', link: '  https://example.com/offer  ', title: '' };
    await withPage(adPage({ ad_start: { value: Object.assign({}, AD, { ad }) }, ad_ping: { value: adPing(false) },
      open_url: [{ value: null }, { error: '不允许的地址' }, { error: SERVICE_ERROR('浏览器打不开') }] }), async (t) => {
      await openAdSheet(t);
      await waitFor(t.page, () => !document.getElementById('adFallback').hidden);
      assert.equal(await hiddenOf(t, 'adImage'), true);
      assert.deepEqual([await textOf(t, 'adFallbackTitle'), await textOf(t, 'adFallbackSub')],
        ['广告', '广告图片加载失败，但不影响领取']);
      assert.deepEqual([await hiddenOf(t, 'adCta'), await textOf(t, 'adCta')], [false, '了解详情']);
      await t.page.click('#adCta');
      await waitCount(t, 'open_url', 1);
      await t.page.click('#adCta');
      await toastIs(t, '打开链接失败', 'warn');
      await t.page.click('#adCta');
      await toastIs(t, '浏览器打不开', 'warn');
      assert.deepEqual(await callsOf(t, 'open_url'), Array(3).fill({ url: 'https://example.com/offer' }));
      await t.page.clock.runFor(2000);
      await waitCount(t, 'ad_ping', 1);
      assert.deepEqual(await adView(t), { open: true, countdown: '13s', claim: '还差 13 秒', canClaim: false });
    });
  });

  it('shows an image that loads, and drops the call to action of the ad before', async () => {
    const pixel = 'data:image/png;base64,iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mNk+M9QDwADhgGAWjR9awAAAABJRU5ErkJggg==';
    await withPage(adPage({ ad_start: [{ value: Object.assign({}, AD, { ad: { link: 'https://example.com/a', cta: '去看看' } }) },
      { value: Object.assign({}, AD, { ad: { image: pixel } }) }] }), async (t) => {
      await openAdSheet(t);
      await waitFor(t.page, () => !document.getElementById('adMask').hidden);
      assert.deepEqual([await hiddenOf(t, 'adCta'), await textOf(t, 'adCta')], [false, '去看看']);
      await t.page.click('#adClose');
      await openAdSheet(t);
      await waitFor(t.page, () => document.getElementById('adImage').complete &&
        document.getElementById('adImage').naturalWidth === 1);
      assert.deepEqual([await hiddenOf(t, 'adImage'), await hiddenOf(t, 'adFallback'), await hiddenOf(t, 'adCta')],
        [false, true, true]);
      await t.page.click('#adImage');
      assert.equal(await t.count('open_url'), 0, 'no link, nothing to open');
    });
  });
});

const OFFER = { version: '2.1.0', currentVersion: '2.0.20', bytes: 12.5 * MiB, notes: '' };

function barView(t) {
  return t.page.evaluate(() => ({
    shown: !document.getElementById('updateBar').hidden,
    title: document.getElementById('updateTitle').textContent,
    note: document.getElementById('updateNote').textContent,
    button: document.getElementById('updateInstall').textContent,
    enabled: !document.getElementById('updateInstall').disabled,
  }));
}

describe('update bar and the last failed update', () => {
  it('shows the last failure once, and nothing for none or a failed read', async () => {
    for (const [outcome, shown] of [[{ value: '失败原因\n第二行' }, true], [{ value: null }, false],
      [{ value: '' }, false], [{ error: '读取失败' }, false]]) {
      await withPage(bound({ take_update_failure: outcome }), async (t) => {
        await t.page.clock.runFor(5000);
        assert.equal(await hiddenOf(t, 'noticeMask'), !shown, JSON.stringify(outcome));
        assert.equal(await t.count('take_update_failure'), 1);
        assert.equal(await hiddenOf(t, 'toast'), true);
      });
    }
  });

  it('offers a newer version three seconds after start, installs without following progress and retries after a failure', async () => {
    await withPage(bound({ check_update: { value: OFFER }, install_update: { hold: true } }), async (t) => {
      await t.page.clock.runFor(2749);  // 250 ms already ran
      assert.equal(await t.count('check_update'), 0);
      await t.page.clock.runFor(1);
      await waitCount(t, 'check_update', 1);
      await waitFor(t.page, () => !document.getElementById('updateBar').hidden);
      assert.deepEqual(await barView(t), { shown: true, title: '新版本 2.1.0 可用',
        note: '当前 2.0.20，更新包约 12.5 MB', button: '立即更新', enabled: true });
      assert.equal(await displayOf(t, 'updateBar'), 'flex');

      await t.page.click('#updateInstall');
      await waitCount(t, 'install_update', 1);
      assert.deepEqual(await barView(t), { shown: true, title: '新版本 2.1.0 可用',
        note: '当前 2.0.20，更新包约 12.5 MB', button: '下载中…', enabled: false });
      await t.page.evaluate(() => document.getElementById('updateInstall').click());
      assert.equal(await t.count('install_update'), 1, 'a second click while downloading does nothing');

      // The back end still sends its progress events; no page listens to them.
      await t.emit('update:progress', { phase: 'downloading', received: 5 * MiB, total: 12.5 * MiB });
      assert.deepEqual(await barView(t), { shown: true, title: '新版本 2.1.0 可用',
        note: '当前 2.0.20，更新包约 12.5 MB', button: '下载中…', enabled: false });
      assert.ok(!(await t.page.evaluate(() => window.__fake.listens)).includes('update:progress'));

      await t.release('install_update', { error: '下载中断: timeout' });
      await toastIs(t, '更新失败：下载中断: timeout', 'error');
      assert.deepEqual(await barView(t), { shown: true, title: '新版本 2.1.0 可用',
        note: '更新失败：下载中断: timeout', button: '重试', enabled: true });
      await t.emit('update:progress', { phase: 'downloading', received: 6 * MiB, total: 12.5 * MiB });
      assert.equal((await barView(t)).note, '更新失败：下载中断: timeout', 'the failure stays in the bar');

      await t.page.click('#updateInstall');
      await waitCount(t, 'install_update', 2);
      assert.equal((await barView(t)).button, '下载中…');
      await t.page.click('#updateLater');
      assert.equal(await displayOf(t, 'updateBar'), 'none');
      assert.deepEqual(t.pageErrors, []);
    });
  });

  it('shows the notes when there are some, and nothing when up to date or when the check fails', async () => {
    const cases = [[{ value: Object.assign({}, OFFER, { notes: '修复了断点续传' }) }, '修复了断点续传'],
      [{ value: null }, null], [{ error: SERVICE_ERROR('网络不通') }, null]];
    for (const [outcome, note] of cases) {
      await withPage(bound({ check_update: outcome }), async (t) => {
        await t.page.clock.runFor(3000);
        await waitCount(t, 'check_update', 1);
        if (note === null) {
          await t.page.clock.runFor(10);
          assert.equal(await hiddenOf(t, 'updateBar'), true);
          assert.equal(await hiddenOf(t, 'toast'), true);
        } else {
          await waitFor(t.page, (n) => document.getElementById('updateNote').textContent === n, note);
        }
        assert.equal(await t.count('check_android_update'), 0);
      });
    }
  });

  it('on Android checks and installs the package, and a second click reopens it', async () => {
    const offer = Object.assign({}, OFFER, { url: 'https://dl.example.com/q.apk', sha256: 'ab'.repeat(32) });
    await withPage(bound({ check_android_update: { value: offer },
      install_android_update: [{ value: null }, { error: SERVICE_ERROR('校验失败') }] }, { userAgent: ANDROID_UA }), async (t) => {
      await t.page.clock.runFor(3000);
      await waitFor(t.page, () => !document.getElementById('updateBar').hidden);
      assert.equal(await t.count('check_update'), 0);
      await t.page.click('#updateInstall');
      await toastIs(t, '安装包已就绪，请在系统界面完成安装', 'success');
      assert.deepEqual(await barView(t), { shown: true, title: '新版本 2.1.0 可用',
        note: '当前 2.0.20，更新包约 12.5 MB', button: '重新安装', enabled: true });
      await t.page.click('#updateInstall');
      await toastIs(t, '更新失败：校验失败', 'error');
      assert.equal((await barView(t)).button, '重试');
      assert.deepEqual(await callsOf(t, 'install_android_update'), Array(2).fill({ version: '2.1.0',
        url: 'https://dl.example.com/q.apk', bytes: 12.5 * MiB, sha256: 'ab'.repeat(32) }));
    });
  });
});
