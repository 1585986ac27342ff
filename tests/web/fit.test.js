'use strict';
// What stays reachable at every window size: the transfer pane's action bar over a long parse
// list, the toast's width, a download row's progress text, the desktop tabs, and one column edge
// for the main area, the update bar and the footer.

const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const { before, describe, it } = require('node:test');
const { sharedBrowser, waitFor, withPage } = require('./support/page');
const { credits, openBound } = require('./support/fixtures');

const world = sharedBrowser({ scrollBars: true });
const ARTIFACTS = path.join(__dirname, 'artifacts');
before(() => fs.mkdirSync(ARTIFACTS, { recursive: true }));

const MiB = 1024 * 1024;
const OFFER = { version: '2.1.0', currentVersion: '2.0.20', bytes: 12.5 * MiB,
  notes: '修复了断点续传；下载列表在窄窗口里也能完整显示；设置页的说明文字更容易看清；其他细节改进' };

function share(count) {
  const files = [];
  for (let i = 0; i < count; i += 1) {
    files.push(i % 4 === 0
      ? { fs_id: 1000 + i, path: '/目录' + i, name: '目录' + i, is_dir: true }
      : { fs_id: 1000 + i, path: '/文件' + i + '.bin', name: '文件' + i + '.bin', size: 1024 * i, is_dir: false });
  }
  return { files, limits: { max_selects: 500 }, channels: { free: { max_selects: 500 } } };
}

// A bound page on the transfer tab, the update bar offered or not, a share of `count` entries parsed.
async function parsed({ width, height, count, updateBar }) {
  const t = await openBound(world.browser, world.server.url, {
    parse_share: { value: share(count) }, expand_share: { value: { dir: '/', files: [] } },
    credits: { value: credits(0) }, check_update: updateBar ? { value: OFFER } : { value: null },
    create_task: { hold: true },
  }, { width, height });
  if (updateBar) {
    await t.page.clock.runFor(3000);
    await waitFor(t.page, () => !document.getElementById('updateBar').hidden);
  }
  await t.page.fill('#shareUrl', 'https://pan.example.com/s/1abc');
  await t.page.click('#parseBtn');
  await waitFor(t.page, (n) => document.querySelectorAll('#parseList .parse__item').length === n &&
    !document.getElementById('parseBtn').disabled && document.getElementById('creditsText').textContent !== '—',
  count);
  await t.page.evaluate(() => document.getElementById('toast').setAttribute('hidden', ''));
  return t;
}

// Rectangles of what the user sees, and whether the action bar's controls are the topmost element
// at their centres (nothing covers them).
function footView(page) {
  return page.evaluate(() => {
    const rect = (node) => {
      const r = node.getBoundingClientRect();
      return { top: r.top, bottom: r.bottom, left: r.left, right: r.right, height: r.height };
    };
    const layout = document.querySelector('.layout');
    const list = document.getElementById('parseList');
    const reachable = ['creditsText', 'adBtn', 'createBtn'].map((id) => {
      const node = document.getElementById(id);
      const r = node.getBoundingClientRect();
      const hit = document.elementFromPoint(r.left + r.width / 2, r.top + r.height / 2);
      return hit !== null && node.contains(hit);
    });
    // Rows wholly inside the list's box and above the action bar.
    const box = list.getBoundingClientRect();
    const bottom = Math.min(box.top + list.clientTop + list.clientHeight, document.getElementById('transferFoot')
      .getBoundingClientRect().top);
    const rows = Array.from(list.querySelectorAll('.parse__item')).filter((row) => {
      const r = row.getBoundingClientRect();
      return r.top >= box.top - 0.5 && r.bottom <= bottom + 0.5;
    }).length;
    const fine = document.querySelector('.transfer__fine');
    const title = document.querySelector('.transfer__title');
    return { foot: rect(document.getElementById('transferFoot')), main: rect(layout),
      viewport: { width: innerWidth, height: innerHeight }, reachable, rows,
      full: fine.getClientRects().length > 0 && title.querySelector('br').getClientRects().length > 0,
      list: { client: list.clientHeight, scroll: list.scrollHeight }, mainScrolls: layout.scrollHeight > layout.clientHeight };
  });
}

describe('the transfer pane keeps its action bar in view', () => {
  const sizes = [[359, 620], [560, 620], [640, 520], [760, 540], [760, 620]];
  for (const [width, height] of sizes) {
    for (const updateBar of [false, true]) {
      it(width + '×' + height + (updateBar ? ', update bar shown' : ''), async () => {
        for (const count of [5, 40]) {
          await withPage(parsed({ width, height, count, updateBar }), async (t) => {
            const v = await footView(t.page);
            const at = JSON.stringify({ width, height, count, updateBar, v });
            await t.page.screenshot({ path: path.join(ARTIFACTS, ['fit', width, height, count,
              updateBar ? 'bar' : 'nobar'].join('-') + '.png') });
            // Inside the main area's visible box, which lies inside the viewport.
            assert.ok(v.foot.top >= v.main.top && v.foot.bottom <= v.main.bottom + 0.5, at);
            assert.ok(v.main.bottom <= v.viewport.height && v.foot.right <= v.viewport.width, at);
            assert.deepEqual(v.reachable, [true, true, true], at);
            if (count === 40) {
              assert.ok(v.list.scroll > v.list.client, 'the list scrolls inside itself: ' + at);
              assert.ok(v.list.client >= 80, 'two rows at least stay visible: ' + at);
            }
            // Where the window has room for the pane, nothing but the list scrolls.
            if (width >= 561 && height >= 620 && !updateBar) assert.equal(v.mainScrolls, false, at);
            // The two-line title and the small print stay where four whole rows still fit under
            // them; lower main areas take the compact form and still show whole rows.
            if (width >= 561) {
              assert.equal(v.full, height >= 620 && !updateBar, at);
              if (count === 40) assert.ok(v.rows >= (height >= 620 ? 4 : 2), at);
            }
            // A real pointer click where the button is drawn, without any scrolling first.
            const button = await t.page.evaluate(() => {
              const r = document.getElementById('createBtn').getBoundingClientRect();
              return { x: r.left + r.width / 2, y: r.top + r.height / 2 };
            });
            await t.page.mouse.click(button.x, button.y);
            await waitFor(t.page, () => window.__fake.count('create_task') === 1);
          });
        }
      });
    }
  }

  it('the list scrolls by itself, the bar does not move', async () => {
    await withPage(parsed({ width: 760, height: 620, count: 40, updateBar: false }), async (t) => {
      const before = await footView(t.page);
      await t.page.mouse.move(380, before.foot.top - 40);
      await t.page.mouse.wheel(0, 600);
      await waitFor(t.page, () => document.getElementById('parseList').scrollTop > 0);
      const after = await footView(t.page);
      assert.equal(after.foot.top, before.foot.top);
      assert.equal(await t.page.evaluate(() => document.querySelector('.layout').scrollTop), 0);
    });
  });
});

describe('toast, progress text and tabs by measured rectangles', () => {
  it('a long toast is as wide as min(560 px, window − 40 px), centred', async () => {
    for (const [width, expected] of [[640, 560], [561, 521], [760, 560], [1200, 560]]) {
      await withPage(openBound(world.browser, world.server.url, {}, { width }), async (t) => {
        const r = await t.page.evaluate(() => {
          toast('任务列表加载失败：'.repeat(12), 'warn');
          const box = document.getElementById('toast').getBoundingClientRect();
          return { width: box.width, left: box.left, right: innerWidth - box.right };
        });
        assert.equal(Math.round(r.width), expected, JSON.stringify({ width, r }));
        assert.ok(Math.abs(r.left - r.right) <= 1, JSON.stringify({ width, r }));
      });
    }
  });

  it('a short toast keeps its own width; the narrow toast spans the width less 12 px each side', async () => {
    for (const [width, text, check] of [[760, '已保存', (r) => r.width < 120],
      [400, '已保存', (r) => Math.round(r.left) === 12 && Math.round(r.right) === 12]]) {
      await withPage(openBound(world.browser, world.server.url, {}, { width }), async (t) => {
        const r = await t.page.evaluate((x) => {
          toast(x);
          const box = document.getElementById('toast').getBoundingClientRect();
          return { width: box.width, left: box.left, right: innerWidth - box.right };
        }, text);
        assert.ok(check(r), JSON.stringify({ width, r }));
      });
    }
  });

  it('in a download row the name gives way and the size text keeps its percentage up to its 62 % cap', async () => {
    const name = '一个非常非常长的文件名字用来挤占整行的宽度'.repeat(3) + '.mkv';
    const task = { taskId: 'T1', status: 'READY', title: '合集', files: [
      { fileId: 'f1', fileName: name, fileBytes: 3 * 1024 * MiB, localRelPath: name }] };
    for (const width of [561, 640, 760]) {
      await withPage(openBound(world.browser, world.server.url,
        { refresh_tasks: { value: { loggedIn: true, tasks: [task] } } }, { width }), async (t) => {
        await t.page.clock.runFor(250);
        await waitFor(t.page, () => window.__fake.count('list_downloads') === 1);
        await t.page.click('#tabTasks');
        await t.emit('tasks:remote', { loggedIn: true, tasks: [task] });
        const bytes = 3 * 1024 * MiB;
        await t.emit('task:update', { id: 'x1', status: 'queued', taskId: 'T1', grantId: 'g', fileId: 'f1',
          fileName: name, bytes, received: 0, percent: 0, error: null, path: null, createdAt: 1, relPath: name,
          rootFolder: '' });
        for (const received of [0, 100 * MiB, 250 * MiB]) {
          await t.emit('task:update', { id: 'x1', status: 'downloading', received, bytes,
            percent: received / bytes * 100 });
          await t.page.clock.runFor(1000);
        }
        const r = await t.page.evaluate(() => {
          const row = document.querySelector('#remoteList .file:not(.file--dir)');
          const size = row.querySelector('.file__size');
          const label = row.querySelector('.file__name');
          const range = document.createRange();
          range.selectNodeContents(size);
          return { text: size.textContent,
            sizeCut: range.getBoundingClientRect().width > size.getBoundingClientRect().width + 0.5,
            nameCut: label.scrollWidth > label.clientWidth, sizeWidth: size.getBoundingClientRect().width,
            cap: 0.62 * (row.clientWidth - parseFloat(getComputedStyle(row).paddingLeft) -
              parseFloat(getComputedStyle(row).paddingRight)) };
        });
        const at = JSON.stringify({ width, r });
        assert.match(r.text, /剩余 .* · 8\.14%$/, at);
        assert.ok(r.nameCut, at);
        assert.ok(r.sizeWidth <= r.cap + 0.5, at);
        if (r.sizeCut) assert.ok(r.sizeWidth >= r.cap - 0.5, 'cut only at its cap: ' + at);
        if (width >= 760) assert.equal(r.sizeCut, false, at);
      });
    }
  });

  it('desktop tabs keep one line and sit between brand and actions from 561 to 640 px', async () => {
    for (let width = 561; width <= 640; width += 13) {
      await withPage(openBound(world.browser, world.server.url, {}, { width }), async (t) => {
        await t.page.evaluate(() => applyState({ loggedIn: true, userLabel: '一个很长的账号名称用来测试顶栏的宽度',
          settings: { saveDir: '/tmp' }, version: '2.0.20' }));
        const r = await t.page.evaluate(() => {
          const box = (node) => node.getBoundingClientRect();
          const tabs = ['tabTransfer', 'tabTasks'].map((id) => {
            const tab = document.getElementById(id);
            const text = tab.querySelector('.tab__text');
            const range = document.createRange();
            range.selectNodeContents(text);
            return { height: box(tab).height, lines: new Set(Array.from(range.getClientRects(), (x) => x.top)).size };
          });
          return { tabs, brandRight: box(document.querySelector('.brand')).right,
            nameRight: box(document.querySelector('.brand__name')).right,
            tabsLeft: box(document.getElementById('tabs')).left, tabsRight: box(document.getElementById('tabs')).right,
            actionsLeft: box(document.querySelector('.topbar__actions')).left,
            actionsRight: box(document.querySelector('.topbar__actions')).right, width: innerWidth };
        });
        const at = JSON.stringify({ width, r });
        for (const tab of r.tabs) assert.deepEqual(tab, { height: 32, lines: 1 }, at);
        assert.ok(r.nameRight <= r.tabsLeft && r.brandRight <= r.tabsLeft, at);
        assert.ok(r.tabsRight <= r.actionsLeft && r.actionsRight <= r.width, at);
      });
    }
  });
});

describe('one column edge', () => {
  it('the main area, the update bar and the footer line up, whether the main area scrolls or not', async () => {
    const many = { taskId: 'T', status: 'READY', title: '很多文件', files: Array.from({ length: 30 }, (_, i) => (
      { fileId: 'f' + i, fileName: 'file' + i + '.bin', fileBytes: 1024, localRelPath: 'file' + i + '.bin' })) };
    for (const width of [640, 660, 760]) {
      await withPage(openBound(world.browser, world.server.url, { check_update: { value: OFFER },
        refresh_tasks: { value: { loggedIn: true, tasks: [many] } } }, { width, height: 620 }), async (t) => {
        await t.page.clock.runFor(3000);
        await waitFor(t.page, () => !document.getElementById('updateBar').hidden);
        const edges = () => t.page.evaluate(() => {
          const layout = document.querySelector('.layout');
          const pane = document.querySelector('.layout > :not([hidden])');
          const e = (node) => {
            const r = node.getBoundingClientRect();
            return [r.left, r.right];
          };
          return { scrolls: layout.scrollHeight > layout.clientHeight, column: e(pane),
            update: e(document.getElementById('updateBar')), foot: e(document.querySelector('.foot')) };
        });
        const still = await edges();
        await t.page.click('#tabTasks');
        await t.emit('tasks:remote', { loggedIn: true, tasks: [many] });
        const scrolled = await edges();
        const at = JSON.stringify({ width, still, scrolled });
        assert.equal(still.scrolls, false, at);
        assert.equal(scrolled.scrolls, true, at);
        for (const v of [still, scrolled]) {
          assert.deepEqual(v.update, v.column, at);
          assert.deepEqual(v.foot, v.column, at);
        }
      });
    }
  });
});
