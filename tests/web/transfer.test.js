'use strict';

const assert = require('node:assert/strict');
const { describe, it } = require('node:test');
const { sharedBrowser, waitFor, withPage } = require('./support/page');
const { credits, expanded, openBound, callsOf } = require('./support/fixtures');

const world = sharedBrowser();

const URL_TEXT = 'https://pan.example.com/s/1abc 提取码: x9k2';
const FREE = { max_selects: 20, max_expand_files: 0, max_file_bytes: 0, max_task_bytes: 0 };

// A folder with a file and a sub-folder of two files, and a file beside it; ids are numbers.
const SHARE = {
  files: [
    { fs_id: 101, path: '/A', name: 'A', is_dir: true },
    { fs_id: 102, path: '/b.txt', name: 'b.txt', size: 2048, is_dir: false },
  ],
  limits: { max_selects: 20 },
  channels: { free: FREE },
};
const EXPAND = {
  byArg: 'dir',
  map: {
    '/A': expanded('/A', [
      { fs_id: 111, path: '/A/x.txt', name: 'x.txt', size: 100, is_dir: false },
      { fs_id: 112, path: '/A/S', name: 'S', is_dir: true },
    ]),
    '/A/S': expanded('/A/S', [
      { fs_id: 121, path: '/A/S/deep.bin', name: 'deep.bin', size: 50, is_dir: false },
      { fs_id: 122, path: '/A/S/keep.bin', name: 'keep.bin', size: 60, is_dir: false },
    ]),
  },
  otherwise: { error: { code: 'X', message: '不存在', status: 404 } },
};

const open = (answers, options) => openBound(world.browser, world.server.url, answers, options);

// The tree as the user sees it: name, check, inherited, indent.
function tree(page) {
  return page.evaluate(() => Array.from(document.querySelectorAll('#parseList .parse__item'), (row) => [
    row.querySelector('.parse__name').textContent,
    row.querySelector('input').checked ? 'x' : ' ',
    row.classList.contains('is-inherited') ? 'inh' : '',
    row.style.paddingLeft,
    row.querySelector('.parse__fold').hidden ? '' : row.querySelector('.parse__fold').textContent,
  ].join('|')));
}

async function parse(t, share = SHARE) {
  await t.page.fill('#shareUrl', '  ' + URL_TEXT + '\n');
  await t.page.fill('#sharePwd', ' x9k2 ');
  const before = await t.count('credits');
  await t.page.click('#parseBtn');
  await waitFor(t.page, (n) => window.__fake.count('credits') > n && !document.getElementById('parseBtn').disabled,
    before);
  return share;
}

const rowByName = (name) => '#parseList .parse__item:has(.parse__name:text-is("' + name + '"))';

describe('transfer pane: parse, tree and selection', () => {
  it('parses, opens folders, excludes an inherited entry and creates with the ids in selection order', async () => {
    await withPage(open({ parse_share: { value: SHARE }, expand_share: EXPAND,
      create_task: { value: { taskId: 'T9', duplicate: false, channel: 'free', cost: 1 } } }), async (t) => {
      await parse(t);
      assert.deepEqual(await callsOf(t, 'parse_share'), [{ shareUrl: URL_TEXT, password: 'x9k2' }]);
      assert.equal(await t.page.textContent('#toast'), '解析到 2 项');
      assert.ok(await t.page.evaluate(() => document.getElementById('paneTransfer').classList.contains('has-parse')));
      assert.ok(await t.page.isVisible('#transferFoot'));
      assert.deepEqual(await tree(t.page), ['A|x||6px|▸', 'b.txt|x||6px|']);
      assert.equal(await t.page.textContent(rowByName('A') + ' .parse__size'), '文件夹');
      assert.equal(await t.page.textContent(rowByName('b.txt') + ' .parse__size'), '2 KiB');
      // The parse measured the folder; opening it asks again and stores the answer apart.
      await t.page.click(rowByName('A') + ' .parse__fold');
      await waitFor(t.page, () => document.querySelectorAll('#parseList .parse__item').length === 4);
      await t.page.click(rowByName('S') + ' .parse__fold');
      await waitFor(t.page, () => document.querySelectorAll('#parseList .parse__item').length === 6);
      assert.deepEqual((await callsOf(t, 'expand_share')).map((a) => a.dir), ['/A', '/A/S', '/A', '/A/S']);
      assert.deepEqual(await tree(t.page), ['A|x||6px|▾', 'x.txt|x|inh|22px|', 'S|x|inh|22px|▾',
        'deep.bin|x|inh|38px|', 'keep.bin|x|inh|38px|', 'b.txt|x||6px|']);
      assert.equal(await t.page.textContent('#creditsText'), '已选 2 项 · 剩余 3 次 · 将使用免费通道');

      // Excluding deep.bin replaces A by its other children, level by level.
      await t.page.click(rowByName('deep.bin'));
      assert.deepEqual(await tree(t.page), ['A| ||6px|▾', 'x.txt|x||22px|', 'S| ||22px|▾',
        'deep.bin| ||38px|', 'keep.bin|x||38px|', 'b.txt|x||6px|']);
      // Selecting a folder drops the entries selected inside it; selecting an entry drops its folder.
      await t.page.click(rowByName('S'));
      assert.deepEqual(await tree(t.page), ['A| ||6px|▾', 'x.txt|x||22px|', 'S|x||22px|▾',
        'deep.bin|x|inh|38px|', 'keep.bin|x|inh|38px|', 'b.txt|x||6px|']);
      await t.page.click(rowByName('S'));
      await t.page.click(rowByName('keep.bin'));
      await t.page.click(rowByName('b.txt'));
      await t.page.click(rowByName('b.txt'));
      assert.equal(await t.page.textContent('#creditsText'), '已选 3 项 · 剩余 3 次 · 将使用免费通道');

      // The link is edited after the parse: the create sends the edited text.
      await t.page.fill('#shareUrl', ' https://pan.example.com/s/2def ');
      await t.page.click('#createBtn');
      await waitFor(t.page, () => window.__fake.count('refresh_tasks') === 2 && window.__fake.count('credits') === 3);
      assert.deepEqual(await callsOf(t, 'create_task'), [{ shareUrl: 'https://pan.example.com/s/2def',
        password: 'x9k2', fids: ['111', '122', '102'], allowStack: false }]);
      assert.equal(await t.page.textContent('#toast'), '已创建，正在转存');
      assert.equal(await t.page.getAttribute('#toast', 'class'), 'toast toast--success');
      assert.equal(await t.page.inputValue('#shareUrl'), '');
      assert.equal(await t.page.inputValue('#sharePwd'), '');
      assert.ok(await t.page.isVisible('#taskPane'));
      assert.ok(!(await t.page.isVisible('#paneTransfer')));
      assert.ok(await t.page.evaluate(() => !document.getElementById('paneTransfer').classList.contains('has-parse')
        && document.getElementById('parseList').children.length === 0 && transferState.selected.size === 0));
      assert.ok(await t.page.isEnabled('#createBtn'));
      assert.deepEqual(t.pageErrors, []);
    });
  });

  it('a click or a fold keeps the rows it does not change, and a folder\'s rows go in under it', async () => {
    await withPage(open({ parse_share: { value: SHARE }, expand_share: EXPAND }), async (t) => {
      await parse(t);
      // Rows built anew lose the mark; the tree must read the same either way.
      const mark = () => t.page.evaluate(() => document.querySelectorAll('#parseList .parse__item')
        .forEach((row) => { row.__kept = true; }));
      const kept = () => t.page.evaluate(() => Array.from(document.querySelectorAll('#parseList .parse__item'),
        (row) => row.dataset.path + (row.__kept ? ' kept' : ' new')));
      await mark();
      await t.page.click(rowByName('A') + ' .parse__fold');
      await waitFor(t.page, () => document.querySelectorAll('#parseList .parse__item').length === 4);
      assert.deepEqual(await kept(), ['/A kept', '/A/x.txt new', '/A/S new', '/b.txt kept']);
      assert.deepEqual(await tree(t.page), ['A|x||6px|▾', 'x.txt|x|inh|22px|', 'S|x|inh|22px|▸', 'b.txt|x||6px|']);
      await mark();
      await t.page.click(rowByName('b.txt'));
      await t.page.click(rowByName('x.txt'));
      assert.deepEqual(await kept(), ['/A kept', '/A/x.txt kept', '/A/S kept', '/b.txt kept']);
      assert.deepEqual(await tree(t.page), ['A| ||6px|▾', 'x.txt| ||22px|', 'S|x||22px|▸', 'b.txt| ||6px|']);
      await t.page.click(rowByName('A') + ' .parse__fold');
      assert.deepEqual(await kept(), ['/A kept', '/b.txt kept']);
      assert.deepEqual(await tree(t.page), ['A| ||6px|▸', 'b.txt| ||6px|']);
    });
  });

  it('shows a failed folder opening and a failed parse as error hints', async () => {
    await withPage(open({ parse_share: [{ value: { files: [{ fs_id: 5, path: '/Z', name: 'Z', is_dir: true }],
      limits: {}, channels: { free: FREE } } }, { error: 'bad' }, { error: { code: 'E', message: '链接已失效', status: 400 } }],
    expand_share: { error: { code: 'X', message: '', status: 500 } } }), async (t) => {
      await parse(t);
      await t.page.click(rowByName('Z') + ' .parse__fold');
      await waitFor(t.page, () => document.getElementById('transferHint').textContent === '展开失败');
      assert.equal(await t.page.textContent(rowByName('Z') + ' .parse__fold'), '▸');
      assert.equal(await t.page.evaluate(() => document.getElementById('transferHint').style.color), 'var(--danger)');
      // Its measurement failed too: the folder stays unknown.
      assert.equal(await t.page.textContent('#creditsText'), '已选 1 项 · 剩余 3 次 · 将使用免费通道（文件夹体积未计入）');
      for (const expected of ['解析失败，请检查链接', '链接已失效']) {
        await t.page.click('#parseBtn');
        await waitFor(t.page, (e) => document.getElementById('transferHint').textContent === e, expected);
        assert.ok(!(await t.page.isVisible('#parseList')));
        assert.ok(!(await t.page.isVisible('#transferFoot')));
        assert.equal(await t.page.textContent('#parseBtn'), '解析文件');
        assert.ok(await t.page.isEnabled('#parseBtn'));
      }
      await t.page.fill('#shareUrl', '   ');
      await t.page.click('#parseBtn');
      assert.equal(await t.page.textContent('#transferHint'), '请先粘贴分享链接');
      assert.equal(await t.page.evaluate(() => document.getElementById('transferHint').style.color), 'var(--warn)');
      assert.equal(await t.count('parse_share'), 3);
    });
  });

  it('measures at most 10 folders after a parse and warns beyond the selection limit unless the stack covers it', async () => {
    const files = Array.from({ length: 25 }, (_, i) => ({ fs_id: 1000 + i, path: '/d' + i, name: 'd' + i, is_dir: true }));
    const cases = [
      [{ enabled: true, tiers: [{ ratio: 2, cost: 2 }], ceiling: { max_selects: 40 } }, ''],
      [{ enabled: true, tiers: [{ ratio: 2, cost: 2 }], ceiling: { max_selects: 0 } }, '这条分享有 25 项，超过单次上限 20，请少选一些'],
      [{ enabled: false, tiers: [{ ratio: 2, cost: 2 }], ceiling: { max_selects: 40 } }, '这条分享有 25 项，超过单次上限 20，请少选一些'],
    ];
    for (const [stack, hint] of cases) {
      await withPage(open({ parse_share: { value: { files, limits: { max_selects: 20 }, channels: { free: FREE }, stack } },
        expand_share: { hold: true } }), async (t) => {
        await parse(t);
        assert.equal(await t.page.textContent('#transferHint'), hint);
        assert.equal(await t.page.isVisible('#transferHint'), hint !== '');
        assert.deepEqual((await callsOf(t, 'expand_share')).map((a) => a.dir),
          ['/d0', '/d1', '/d2', '/d3', '/d4', '/d5', '/d6', '/d7', '/d8', '/d9']);
        // A folder the user selects is measured then, once; a second selection reuses it.
        await t.page.click(rowByName('d12'));
        await t.page.click(rowByName('d12'));
        await t.page.click(rowByName('d12'));
        assert.equal(await t.count('expand_share'), 11);
      });
    }
  });
});

describe('transfer pane: credits line, prediction and stacking', () => {
  // 25 files with free max_selects 20, a stack ceiling of 40 and tiers ×2 for 2 and ×3 for 3.
  const files = Array.from({ length: 25 }, (_, i) => ({ fs_id: 'f' + i, path: '/f' + i, name: 'f' + i, size: 10 }));
  const stackShare = { files, limits: { max_selects: 20 }, channels: { free: FREE, paid: { max_selects: 100 } },
    stack: { enabled: true, tiers: [{ ratio: 2, cost: 2 }, { ratio: 3, cost: 3 }], ceiling: { max_selects: 40 } } };

  it('stacks when one wallet can pay the quote, and sends allowStack accordingly', async () => {
    for (const [freeMax, stacked] of [[2, true], [1, false]]) {
      await withPage(open({ parse_share: { value: stackShare }, credits: { value: credits(5, { free_max: freeMax, paid: 1 }) },
        create_task: { error: { code: 'X', message: '', status: 500 } } }), async (t) => {
        await parse(t);
        if (stacked) {
          assert.equal(await t.page.textContent('#createBtn'), '扩容并转存（消耗 2 次）');
          assert.equal(await t.page.textContent('#stackTip'), '已选 25 项，超出免费上限（20 项）。用 2 次额度可扩容到 40 项。');
          assert.equal(await t.page.locator('#stackTip b').count(), 4);
          assert.equal(await t.page.textContent('#creditsText'), '已选 25 项 · 剩余 5 次 · 将使用免费通道（消耗 2 次）');
        } else {
          assert.equal(await t.page.textContent('#createBtn'), '确认转存');
          assert.ok(!(await t.page.isVisible('#stackTip')));
          assert.equal(await t.page.textContent('#creditsText'), '已选 25 项 · 剩余 5 次 · 将使用付费通道');
        }
        await t.page.click('#createBtn');
        await waitFor(t.page, () => document.getElementById('transferHint').textContent === '创建失败');
        const [sent] = await callsOf(t, 'create_task');
        assert.equal(sent.allowStack, stacked);
        assert.equal(sent.fids.length, 25);
        assert.ok(sent.fids.every((f) => typeof f === 'string'));
      });
    }
  });

  it('with a balance of 0 and nothing selected offers the advertisement and keeps the button usable', async () => {
    const one = { files: [{ fs_id: 7, path: '/only.bin', name: 'only.bin', size: 5 }], limits: {}, channels: { free: FREE } };
    await withPage(open({ parse_share: { value: one }, credits: { value: credits(0) } }), async (t) => {
      await parse(t);
      assert.equal(await t.page.textContent('#creditsText'), '已选 1 项 · 剩余 0 次 · 看广告 +1 · 次数已用完');
      await t.page.click(rowByName('only.bin'));
      assert.equal(await t.page.textContent('#creditsText'), '剩余 0 次 · 看广告 +1');
      assert.ok(await t.page.isVisible('#adBtn'));
      assert.equal(await t.page.textContent('#adBtn'), '看广告 +1');
      assert.ok(await t.page.isEnabled('#createBtn'));
      await t.page.click('#createBtn');
      assert.equal(await t.page.textContent('#transferHint'), '请先勾选要转存的文件');
      assert.equal(await t.count('create_task'), 0);
    });
  });

  it('maps create failures by code, and holds the button until the credits were read again', async () => {
    const cases = [
      [{ code: 'NO_CREDITS', message: '次数不足', status: 402 }, true, '次数不足，点右侧「看广告」领 1 次', 'var(--danger)'],
      [{ code: 'NO_CREDITS', message: '次数不足', status: 402 }, false, '今日次数已领完，明天 0 点重置', 'var(--danger)'],
      [{ code: 'TOO_MANY_ACTIVE', message: '进行中的任务已达 3 个', status: 429 }, true, '进行中的任务已达 3 个', 'var(--warn)'],
      [{ code: 'TOO_MANY_ACTIVE', message: '', status: 429 }, true, '任务太多，等它们完成后再试', 'var(--warn)'],
      ['网络断开', true, '创建失败', 'var(--danger)'],
    ];
    for (const [error, canWatch, hint, color] of cases) {
      const ad = { enabled: canWatch, remainingToday: canWatch ? 1 : 0, reward: 1 };
      await withPage(open({ parse_share: { value: SHARE }, credits: { value: credits(1, { ad }) },
        create_task: { error } }), async (t) => {
        await parse(t);
        await t.page.evaluate(() => { window.__fake.answers.credits = { hold: true }; });
        await t.page.click('#createBtn');
        await waitFor(t.page, (h) => document.getElementById('transferHint').textContent === h, hint);
        assert.equal(await t.page.evaluate(() => document.getElementById('transferHint').style.color), color);
        assert.ok(await t.page.isDisabled('#createBtn'));
        await t.release('credits', { error: 'offline' });
        await waitFor(t.page, () => !document.getElementById('createBtn').disabled);
        assert.equal(await t.page.textContent('#creditsText'), '次数读取失败');
        // The tree and the selection stay for another try.
        assert.equal(await t.page.locator('#parseList .parse__item').count(), 2);
        assert.ok(await t.page.isVisible('#paneTransfer'));
      });
    }
  });

  it('a duplicate create says so and still switches to the tasks tab', async () => {
    await withPage(open({ parse_share: { value: SHARE },
      create_task: { value: { taskId: 'T1', duplicate: true, channel: 'free', cost: 1 } } }), async (t) => {
      await parse(t);
      await t.page.click('#createBtn');
      await waitFor(t.page, () => window.__fake.count('refresh_tasks') === 2);
      assert.equal(await t.page.textContent('#toast'), '这个分享已经在处理中了');
      assert.ok(await t.page.isVisible('#taskPane'));
    });
  });
});

describe('transfer pane: quota card and recent block', () => {
  const tasks = [
    { taskId: 'T1', status: 'READY', title: '电影合集', files: [{ fileId: 'a' }, { fileId: 'b' }] },
    { taskId: 'T2', status: 'FAILED', title: '', errorMessage: '分享已取消' },
    { taskId: 'T3', status: 'QUEUED', title: '' },
    { taskId: 'T4', status: 'READY', title: '第四个' },
  ];

  it('shows at most three tasks with their local state, and hides while a parse lists entries', async () => {
    await withPage(open({ parse_share: { value: SHARE } }, { width: 430 }), async (t) => {
      assert.equal(await t.page.textContent('#quotaNum'), '3');
      assert.equal(await t.page.textContent('#quotaSub'), '今日还可领 2 次');
      assert.equal(await t.page.textContent('#pageCreditsSub'), '今日还可领 2 次');
      assert.ok(await t.page.isVisible('#quotaAdBtn'));
      await t.emit('tasks:remote', { loggedIn: true, tasks });
      const rows = () => t.page.evaluate(() => Array.from(document.querySelectorAll('#recentList .recent-item'), (r) => [
        r.querySelector('.recent-item__icon').textContent, r.querySelector('.recent-item__name').textContent,
        r.querySelector('.recent-item__meta').textContent]));
      assert.deepEqual(await rows(), [['↓', '电影合集', '可下载 · 2 个文件'], ['!', '转存失败的任务', '失败 · 分享已取消'],
        ['↓', '未命名任务', '排队中']]);
      await t.emit('task:update', { id: 't_1', status: 'queued', taskId: 'T1', fileId: 'a', fileName: 'a.mkv', bytes: 2048,
        received: 0, percent: 0, relPath: '电影合集/a.mkv', rootFolder: '' });
      await t.emit('task:update', { id: 't_1', status: 'downloading', received: 1024, percent: 50, bytes: 2048 });
      assert.deepEqual((await rows())[0], ['↓', 'a.mkv', '1 KiB / 2 KiB · 50.00%']);
      assert.equal(await t.page.evaluate(() => document.querySelector('#recentList .bar__fill').style.width), '50%');
      await t.emit('task:update', { id: 't_1', status: 'done', received: 2048, percent: 100, bytes: 2048, path: '/dl/a.mkv' });
      assert.deepEqual((await rows())[0], ['✓', 'a.mkv', '2 KiB · 已完成']);
      await t.page.click('#recentList .recent-item__action');
      assert.deepEqual(await callsOf(t, 'show_item'), [{ path: '/dl/a.mkv' }]);
      assert.ok(await t.page.isVisible('#paneTransfer'), 'the open button does not switch tabs');
      await parse(t);
      assert.ok(!(await t.page.isVisible('#recentBlock')));
      assert.ok(!(await t.page.isVisible('.quota')));
    });
  });

  it('a click on a recent task switches to the tasks tab; the quota reads "—" until the credits arrive', async () => {
    await withPage(open({ credits: { hold: true } }, { width: 430 }), async (t) => {
      assert.equal(await t.page.textContent('#quotaNum'), '—');
      await t.emit('tasks:remote', { loggedIn: true, tasks });
      await t.page.click('#recentList .recent-item >> nth=1');
      assert.ok(await t.page.isVisible('#taskPane'));
      assert.ok(await t.page.evaluate(() => document.getElementById('tabTasks').classList.contains('is-active')));
      await t.release('credits', { value: credits(0, { ad: { enabled: true, remainingToday: 0, reward: 2 } }) });
      await t.page.click('#tabCredits');
      await waitFor(t.page, () => document.getElementById('pageCreditsNum').textContent === '0');
      assert.equal(await t.page.textContent('#pageCreditsSub'), '今日广告已领完，明天再来');
      assert.ok(!(await t.page.isVisible('#pageCreditsAd')));
    });
  });
});
