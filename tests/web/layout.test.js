'use strict';

const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const { before, describe, it } = require('node:test');
const { sharedBrowser, openPage, waitFor, withPage } = require('./support/page');

const ARTIFACTS = path.join(__dirname, 'artifacts');
const LONG_DIR = '/home/user/一个很长很长的文件夹名字/还有一层子文件夹/再来一层用来撑满页脚/Quorvel文件下载器';
const STATE = {
  settings: { saveDir: LONG_DIR }, loggedIn: true, userLabel: '张三的账号', version: '2.0.20', packaged: true,
  protocolOk: true, platform: 'linux', protocolDetail: { ok: true, needsAction: false, hint: '' },
};

before(() => {
  fs.mkdirSync(ARTIFACTS, { recursive: true });
});
const world = sharedBrowser();

async function bound(width, theme, extra = {}) {
  const t = await openPage(world.browser, world.server.url, {
    width, theme, answers: Object.assign({ app_state: { value: STATE },
      refresh_tasks: { value: { loggedIn: true, tasks: [] } }, list_downloads: { value: [] },
      credits: { value: { balance: 3, free: 3, paid: 0, free_max: 3, ad: { enabled: true, remainingToday: 2, reward: 1 } } } },
    extra) });
  await waitFor(t.page, () => window.__fake.count('refresh_tasks') === 1);
  await t.emit('tasks:remote', { loggedIn: true, tasks: [] });
  return t;
}

const box = (page, selector) => page.locator(selector).boundingBox();

describe('layouts', () => {
  for (const width of [359, 560, 561, 760]) {
    for (const theme of ['light', 'dark']) {
      it(width + ' px, ' + theme, async () => {
        await withPage(bound(width, theme), async (t) => {
          const narrow = width <= 560;
          const { page } = t;
          assert.equal(await page.getAttribute('html', 'data-theme'), theme);
          const tabs = await box(page, '#tabs');
          const viewport = page.viewportSize();
          assert.equal(await page.isVisible('#tabCredits'), narrow);
          assert.equal(await page.isVisible('#tabMine'), narrow);
          assert.equal(await page.isVisible('#topAvatar'), narrow);
          assert.equal(await page.isVisible('#accountText'), !narrow);
          assert.equal(await page.isVisible('.quota'), narrow);
          if (narrow) {
            // Bottom navigation: four equal columns along the bottom edge, 58 px high.
            assert.equal(Math.round(tabs.y + tabs.height), viewport.height);
            assert.equal(Math.round(tabs.height), 58);
            const widths = await Promise.all(['#tabTransfer', '#tabTasks', '#tabCredits', '#tabMine']
              .map(async (id) => Math.round((await box(page, id)).width)));
            assert.ok(widths.every((w) => Math.abs(w - viewport.width / 4) <= 1), String(widths));
            assert.equal(await page.textContent('#tabTransfer .tab__text--narrow'), '首页');
            assert.ok(await page.isVisible('#tabTransfer .tab__text--narrow'));
          } else {
            assert.ok(tabs.y < 54, 'tabs sit in the top bar');
            assert.ok(await page.isVisible('#tabTransfer .tab__text--wide'));
            assert.ok(!(await page.isVisible('.tab__icon')));
            const column = await box(page, '#paneTransfer');
            assert.ok(column.width <= 620);
          }
          // The footer path keeps its end visible and its leading "/" in front.
          const foot = await page.evaluate(() => {
            const wrap = document.querySelector('.foot__path');
            const bdi = document.getElementById('saveDir');
            const r = bdi.getBoundingClientRect();
            const w = wrap.getBoundingClientRect();
            return { overflow: bdi.scrollWidth > wrap.clientWidth, rightGap: Math.round(w.right - r.right),
              leftCut: r.left < w.left, textOverflow: getComputedStyle(wrap).textOverflow };
          });
          assert.equal(foot.textOverflow, 'ellipsis');
          if (foot.overflow) {
            assert.ok(foot.leftCut, 'the start of the path is what gets cut');
            assert.ok(foot.rightGap <= 1, 'the end of the path stays visible');
          }
          await page.screenshot({ path: path.join(ARTIFACTS, 'transfer-' + width + '-' + theme + '.png') });
          await page.click('#tabTasks');
          await page.screenshot({ path: path.join(ARTIFACTS, 'tasks-' + width + '-' + theme + '.png') });
          await page.click('#settingsBtn');
          await waitFor(page, () => document.getAnimations().every((a) => a.playState === 'finished'));
          const sheet = await box(page, '#settingsMask .sheet');
          if (narrow) {
            assert.equal(Math.round(sheet.width), viewport.width);
            assert.equal(Math.round(sheet.y + sheet.height), viewport.height);
          } else {
            assert.equal(Math.round(sheet.width), Math.min(460, viewport.width - 48));
          }
          await page.screenshot({ path: path.join(ARTIFACTS, 'settings-' + width + '-' + theme + '.png') });
          await page.click('#settingsClose');
          assert.ok(!(await page.isVisible('#settingsMask')));
        });
      });
    }
  }

  it('not bound: the welcome screen, and no empty strip at the bottom of the narrow layout', async () => {
    for (const width of [560, 760]) {
      await withPage(openPage(world.browser, world.server.url, { width, theme: 'light', answers: {
        app_state: { value: Object.assign({}, STATE, { loggedIn: false, protocolOk: false }) } } }), async (t) => {
        await waitFor(t.page, () => !document.getElementById('welcome').hidden);
        assert.ok(await t.page.isVisible('#protocolHint'));
        assert.ok(!(await t.page.isVisible('#tabs')));
        const foot = await box(t.page, '.foot');
        const viewport = t.page.viewportSize();
        if (width === 560) assert.equal(Math.round(foot.y + foot.height), viewport.height);
        await t.page.screenshot({ path: path.join(ARTIFACTS, 'welcome-' + width + '-light.png') });
        await t.page.click('#openSettingsFromHint');
        assert.ok(await t.page.isVisible('#settingsMask'));
        assert.equal(await t.count('downloads_summary'), 0);
        await t.page.mouse.click(5, 5);  // outside the dialog
        assert.ok(!(await t.page.isVisible('#settingsMask')));
      });
    }
  });

  it('hidden beats the display rules of sheets, panes and the welcome screen', async () => {
    await withPage(bound(760, 'light'), async (t) => {
      const displays = await t.page.evaluate(() => ['settingsMask', 'filesMask', 'welcome', 'paneCredits', 'taskPane']
        .map((id) => { const n = document.getElementById(id); n.hidden = true; return getComputedStyle(n).display; }));
      assert.deepEqual(displays, ['none', 'none', 'none', 'none', 'none']);
    });
  });

  it('draws download progress without changing the row height, and finished rows cover the red underlay', async () => {
    await withPage(bound(760, 'light'), async (t) => {
      await t.page.click('#tabTasks');
      const result = await t.page.evaluate(() => {
        const list = document.getElementById('remoteList');
        // --p is set before the row is attached, so no transition runs while the test reads it.
        const make = (cls, p) => {
          const swipe = document.createElement('div');
          swipe.className = 'swipe';
          const row = document.createElement('div');
          row.className = 'file ' + cls;
          for (const part of ['file__name', 'file__size']) {
            const s = document.createElement('span');
            s.className = part;
            s.textContent = part === 'file__name' ? 'movie.mkv' : '1.0 GiB';
            row.append(s);
          }
          if (p) row.style.setProperty('--p', p);
          swipe.append(row);
          list.append(swipe);
          return row;
        };
        const h0 = make('is-downloading', '0%').getBoundingClientRect().height;
        const dl = make('is-downloading', '37.5%');
        const style = getComputedStyle(dl);
        const line = getComputedStyle(dl, '::after');
        const width = dl.getBoundingClientRect().width;
        const h1 = make('is-downloading', '100%').getBoundingClientRect().height;
        const done = getComputedStyle(make('is-done'));
        const deleting = make('is-deleting');
        return { h0, h1, size: style.backgroundSize, lineWidth: parseFloat(line.width), width,
          doneBg: done.backgroundColor, deletingBg: getComputedStyle(deleting).backgroundColor,
          deletingOpacity: getComputedStyle(deleting).opacity,
          childOpacity: getComputedStyle(deleting.firstChild).opacity };
      });
      assert.equal(result.h0, result.h1);
      assert.equal(result.size, '37.5% 100%');
      assert.ok(Math.abs(result.lineWidth - result.width * 0.375) < 1, JSON.stringify(result));
      assert.equal(result.doneBg, 'rgb(255, 255, 255)');
      assert.equal(result.deletingBg, 'rgb(255, 255, 255)');
      assert.equal(result.deletingOpacity, '1');
      assert.equal(result.childOpacity, '0.35');
    });
  });
});
