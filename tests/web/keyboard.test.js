'use strict';
// The same controls by keyboard and for reading: focus moves into a sheet and stays there until it
// closes, then goes back; tree entries and local files are selected with the keyboard; the states
// are named for assistive technology; text to be read has contrast enough in both themes.

const assert = require('node:assert/strict');
const { describe, it } = require('node:test');
const { sharedBrowser, openPage, waitFor, withPage } = require('./support/page');
const { credits, expanded, openBound } = require('./support/fixtures');

const world = sharedBrowser();
const MiB = 1024 * 1024;

const ITEMS = [
  { id: 'p1', name: 'big.iso.part', bytes: 512, done: false, relPath: 'big.iso.part' },
  { id: 'f1', name: 'a.mkv', bytes: 2 * MiB, done: true, relPath: 'a.mkv' },
];
const AD = { session: 's1', nonce: 'n1', seconds: 15, heartbeatMs: 2000, requiredMs: 14500, reward: 1,
  ad: { title: '夏日特惠', subtitle: '全场五折' } };

async function bound(answers = {}, options = {}) {
  const t = await openBound(world.browser, world.server.url, Object.assign({ list_downloads: { value: ITEMS },
    downloads_summary: { value: { files: 2, bytes: 2 * MiB } }, ad_start: { value: AD } }, answers), options);
  await t.page.clock.runFor(250);
  await waitFor(t.page, () => window.__fake.count('list_downloads') === 1);
  return t;
}

// Where the focus is: the id of the focused element (or of its row's data), and the open sheet that
// holds it, if any.
function focusAt(page) {
  return page.evaluate(() => {
    const node = document.activeElement;
    const mask = node ? node.closest('.mask') : null;
    return { id: node && node.id ? node.id : node ? node.tagName.toLowerCase() : '', sheet: mask ? mask.id : '' };
  });
}

// Presses Tab (or Shift+Tab) `times` times and gives the sheet each focus landed in.
async function tabAround(page, times, key = 'Tab') {
  const seen = [];
  for (let i = 0; i < times; i += 1) {
    await page.keyboard.press(key);
    seen.push(await focusAt(page));
  }
  return seen;
}

describe('sheets keep the keyboard', () => {
  it('settings → local files → confirmation: focus moves in, Tab stays in the topmost, closing returns it', async () => {
    await withPage(bound(), async (t) => {
      const { page } = t;
      await page.focus('#settingsBtn');
      await page.keyboard.press('Enter');
      assert.deepEqual(await focusAt(page), { id: 'settingsClose', sheet: 'settingsMask' });
      for (const key of ['Tab', 'Shift+Tab']) {
        const seen = await tabAround(page, 14, key);
        assert.ok(seen.every((f) => f.sheet === 'settingsMask'), key + ': ' + JSON.stringify(seen));
        assert.ok(seen.some((f) => f.id === 'logoutBtn') && seen.some((f) => f.id === 'manageFilesBtn'),
          JSON.stringify(seen));
      }

      // The local-files sheet lies above the settings sheet and takes the keyboard from it.
      await page.focus('#manageFilesBtn');
      await page.keyboard.press('Enter');
      await waitFor(page, () => document.querySelectorAll('#filesList .files__item').length === 2);
      assert.deepEqual(await focusAt(page), { id: 'filesClose', sheet: 'filesMask' });
      const inFiles = await tabAround(page, 8);
      assert.ok(inFiles.every((f) => f.sheet === 'filesMask'), JSON.stringify(inFiles));

      // A file chosen by keyboard: its box is in the Tab order and Space ticks it.
      while ((await page.evaluate(() => document.activeElement.closest('.files__item')?.dataset.id)) !== 'f1') {
        await page.keyboard.press('Tab');
      }
      await page.keyboard.press('Space');
      assert.equal(await page.textContent('#filesInfo'), '2 个 · 2.0 MiB · 已选 1');
      assert.deepEqual(await page.evaluate(() => [document.activeElement.closest('.files__item').dataset.id,
        document.activeElement.checked]), ['f1', true], 'the focus stays on the repainted box');
      await page.keyboard.press('Space');
      assert.equal(await page.textContent('#filesInfo'), '2 个 · 2.0 MiB · 已选 0');
      assert.equal(await page.evaluate(() => document.activeElement.checked), false);
      await page.keyboard.press('Space');

      // The confirmation asks with 取消 focused; Tab goes between its two buttons only.
      await page.focus('#filesDelete');
      await page.keyboard.press('Enter');
      assert.deepEqual(await focusAt(page), { id: 'confirmCancel', sheet: 'confirmMask' });
      assert.deepEqual((await tabAround(page, 3)).map((f) => f.id), ['confirmOk', 'confirmCancel', 'confirmOk']);
      assert.deepEqual((await tabAround(page, 2, 'Shift+Tab')).map((f) => f.id), ['confirmCancel', 'confirmOk']);
      await page.keyboard.press('Shift+Tab');
      await page.keyboard.press('Enter');
      assert.equal(await page.evaluate(() => document.getElementById('confirmMask').hidden), true);
      assert.equal(await t.count('delete_downloads'), 0);
      assert.deepEqual(await focusAt(page), { id: 'filesDelete', sheet: 'filesMask' });

      await page.focus('#filesClose');
      await page.keyboard.press('Enter');
      assert.deepEqual(await focusAt(page), { id: 'manageFilesBtn', sheet: 'settingsMask' });
      await page.focus('#settingsClose');
      await page.keyboard.press('Enter');
      assert.deepEqual(await focusAt(page), { id: 'settingsBtn', sheet: '' });
      // With no sheet open, Tab walks the page again.
      await page.keyboard.press('Tab');
      assert.notEqual((await focusAt(page)).id, 'settingsBtn');
    });
  });

  it('a click outside the settings sheet closes it and returns the focus too', async () => {
    await withPage(bound(), async (t) => {
      await t.page.focus('#settingsBtn');
      await t.page.keyboard.press('Enter');
      await t.page.mouse.click(5, 5);
      assert.equal(await t.page.evaluate(() => document.getElementById('settingsMask').hidden), true);
      assert.deepEqual(await focusAt(t.page), { id: 'settingsBtn', sheet: '' });
    });
  });

  it('the advertisement sheet and the update-failure dialog hold the focus while open', async () => {
    await withPage(bound({ credits: { value: credits(0) }, take_update_failure: { value: '失败原因\n第二行' } },
      { width: 400 }), async (t) => {
      const { page } = t;
      await waitFor(page, () => !document.getElementById('noticeMask').hidden);
      assert.deepEqual(await focusAt(page), { id: 'noticeClose', sheet: 'noticeMask' });
      assert.ok((await tabAround(page, 3)).every((f) => f.id === 'noticeClose'));
      await page.keyboard.press('Enter');
      assert.equal(await page.evaluate(() => document.getElementById('noticeMask').hidden), true);

      await page.click('#tabCredits');
      await waitFor(page, () => !document.getElementById('pageCreditsAd').hidden);
      await page.focus('#pageCreditsAd');
      await page.keyboard.press('Enter');
      await waitFor(page, () => !document.getElementById('adMask').hidden);
      assert.deepEqual(await focusAt(page), { id: 'adClose', sheet: 'adMask' });
      assert.ok((await tabAround(page, 3)).every((f) => f.sheet === 'adMask'));
      await page.focus('#adClose');
      await page.keyboard.press('Enter');
      assert.deepEqual(await focusAt(page), { id: 'pageCreditsAd', sheet: '' });
    });
  });
});

const SHARE = {
  files: [
    { fs_id: 101, path: '/A', name: 'A', is_dir: true },
    { fs_id: 102, path: '/b.txt', name: 'b.txt', size: 2048, is_dir: false },
  ],
  limits: { max_selects: 20 },
  channels: { free: { max_selects: 20 } },
};
const EXPAND = { byArg: 'dir', map: { '/A': expanded('/A', [
  { fs_id: 111, path: '/A/x.txt', name: 'x.txt', size: 100, is_dir: false },
  { fs_id: 112, path: '/A/y.txt', name: 'y.txt', size: 100, is_dir: false },
]) }, otherwise: { error: { code: 'X', message: '不存在', status: 404 } } };

function treeState(page) {
  return page.evaluate(() => ({
    rows: Array.from(document.querySelectorAll('#parseList .parse__item'), (row) => {
      const fold = row.querySelector('.parse__fold');
      return row.dataset.path + (row.querySelector('input').checked ? ' x' : ' -') +
        (fold.hidden ? '' : ' ' + fold.getAttribute('aria-expanded'));
    }),
    focus: document.activeElement.closest('.parse__item')?.dataset.path + ' ' +
      (document.activeElement.matches('input') ? 'box' : document.activeElement.className),
  }));
}

describe('the parse tree by keyboard', () => {
  it('boxes and fold buttons are in the Tab order, Space selects, Enter opens, the focus stays put', async () => {
    await withPage(bound({ parse_share: { value: SHARE }, expand_share: EXPAND }), async (t) => {
      const { page } = t;
      await page.fill('#shareUrl', 'https://pan.example.com/s/1abc');
      await page.click('#parseBtn');
      await waitFor(page, () => document.querySelectorAll('#parseList .parse__item').length === 2 &&
        !document.getElementById('parseBtn').disabled);
      await page.focus('#parseBtn');
      const order = [];
      for (let i = 0; i < 3; i += 1) {
        await page.keyboard.press('Tab');
        order.push((await treeState(page)).focus);
      }
      assert.deepEqual(order, ['/A parse__fold', '/A box', '/b.txt box']);
      assert.deepEqual(await page.evaluate(() => Array.from(document.querySelectorAll('#parseList input'),
        (box) => box.getAttribute('aria-label'))), ['A', 'b.txt']);

      await page.keyboard.press('Space');
      assert.deepEqual(await treeState(page), { rows: ['/A x false', '/b.txt -'], focus: '/b.txt box' });
      assert.match(await page.textContent('#creditsText'), /^已选 1 项/);

      await page.keyboard.press('Shift+Tab');
      await page.keyboard.press('Shift+Tab');
      await page.keyboard.press('Enter');
      await waitFor(page, () => document.querySelectorAll('#parseList .parse__item').length === 4);
      assert.deepEqual(await treeState(page), { rows: ['/A x true', '/A/x.txt x', '/A/y.txt x', '/b.txt -'],
        focus: '/A parse__fold' });
      // An entry checked through its folder: Space excludes it alone.
      await page.keyboard.press('Tab');
      await page.keyboard.press('Tab');
      await page.keyboard.press('Space');
      assert.deepEqual(await treeState(page), { rows: ['/A - true', '/A/x.txt -', '/A/y.txt x', '/b.txt -'],
        focus: '/A/x.txt box' });
      await page.keyboard.press('Shift+Tab');
      await page.keyboard.press('Shift+Tab');
      await page.keyboard.press('Enter');
      assert.deepEqual(await treeState(page), { rows: ['/A - false', '/b.txt -'], focus: '/A parse__fold' });
    });
  });
});

describe('states that assistive technology reads', () => {
  it('tabs carry aria-selected and task-row boxes a name', async () => {
    const task = { taskId: 'T1', status: 'READY', title: '合集', files: [
      { fileId: 'f1', fileName: '电影.mkv', fileBytes: 10, localRelPath: '合集/电影.mkv' }] };
    await withPage(bound({ refresh_tasks: { value: { loggedIn: true, tasks: [task] } } }), async (t) => {
      const { page } = t;
      const selected = () => page.evaluate(() => ['tabTransfer', 'tabTasks', 'tabCredits', 'tabMine']
        .map((id) => document.getElementById(id).getAttribute('aria-selected')));
      assert.deepEqual(await selected(), ['true', 'false', 'false', 'false']);
      await page.click('#tabTasks');
      assert.deepEqual(await selected(), ['false', 'true', 'false', 'false']);
      assert.equal((await page.getByRole('tab', { selected: true }).textContent()).trim(), '任务');
      await t.emit('tasks:remote', { loggedIn: true, tasks: [task] });
      await t.emit('task:update', { id: 'x1', status: 'done', taskId: 'T1', grantId: 'g', fileId: 'f1',
        fileName: '电影.mkv', bytes: 10, received: 10, percent: 100, error: null, path: '/dl/合集/电影.mkv', createdAt: 1,
        relPath: '合集/电影.mkv', rootFolder: '合集' });
      const box = page.getByRole('checkbox', { name: '电影.mkv' });
      assert.equal(await box.count(), 1);
      await box.focus();
      await page.keyboard.press('Space');
      assert.equal(await page.textContent('#selectCount'), '已选 1 项');
    });
  });
});

// Contrast of two colours as WCAG defines it.
function contrast(a, b) {
  const lum = ([r, g, bl]) => {
    const c = [r, g, bl].map((v) => {
      const s = v / 255;
      return s <= 0.03928 ? s / 12.92 : ((s + 0.055) / 1.055) ** 2.4;
    });
    return 0.2126 * c[0] + 0.7152 * c[1] + 0.0722 * c[2];
  };
  const [hi, lo] = [lum(a), lum(b)].sort((x, y) => y - x);
  return (hi + 0.05) / (lo + 0.05);
}

// In the page: the text colour of each selector's first element (or of its placeholder), faded by
// the opacity of its boxes, and the opaque backgrounds behind it, every translucent layer composed
// over the ones below; a gradient gives one background per colour stop.
function colours(page, selectors) {
  return page.evaluate((list) => {
    const parse = (text) => {
      const m = text.match(/rgba?\(([^)]+)\)/);
      const p = m[1].split(/[ ,/]+/).filter(Boolean).map(Number);
      return [p[0], p[1], p[2], p.length > 3 ? p[3] : 1];
    };
    const over = (top, bottom) => [0, 1, 2].map((i) => top[i] * top[3] + bottom[i] * (1 - top[3]));
    const backdrops = (node) => {
      const layers = [];
      let stops = null;
      for (let n = node; n && !stops; n = n.parentElement) {
        const style = getComputedStyle(n);
        if (style.backgroundImage.includes('gradient')) {
          stops = Array.from(style.backgroundImage.matchAll(/rgba?\([^)]+\)/g), (m) => parse(m[0]));
        }
        const c = parse(style.backgroundColor);
        if (c[3] > 0) layers.push(c);
        if (c[3] === 1) break;
      }
      return (stops || [null]).map((stop) => {
        let base = [255, 255, 255];
        for (const layer of (stop ? [stop] : []).concat(layers.slice().reverse())) base = over(layer, base);
        return base;
      });
    };
    // Entrance animations only fade from 0 to the box's resting opacity; the paused page clock
    // would read them at their first frame.
    const opacity = (node) => {
      let o = 1;
      for (let n = node; n; n = n.parentElement) {
        const style = getComputedStyle(n);
        if (style.animationName === 'none') o *= Number(style.opacity);
      }
      return o;
    };
    return list.map(([selector, pseudo]) => {
      const node = document.querySelector(selector);
      if (!node) return { selector, missing: true };
      const text = parse(getComputedStyle(node, pseudo || null).color);
      text[3] *= opacity(node);
      return { selector, pairs: backdrops(node).map((back) => ({ text: over(text, back), back })) };
    });
  }, selectors);
}

// Texts the page colours itself that a user has to read; rows the lists build are made here.
const READ = [['.field__desc'], ['.transfer__fine'], ['#shareUrl', '::placeholder'], ['.foot__label'],
  ['.sheet__version'], ['.files__info'], ['.files__size'], ['.page-head__sub'], ['.empty__sub'], ['.parse__size'],
  ['.file__size'], ['.recent-item__meta'], ['.list__hint'], ['.page-note'], ['.profile__sub'], ['#selectCount'],
  ['#selectDelete'], ['.credits-card__cap'], ['#pageCreditsSub'], ['#pageCreditsAd']];

describe('contrast of text to be read', () => {
  for (const theme of ['light', 'dark']) {
    it(theme + ': at least 4.5:1', async () => {
      await withPage(bound({}, { theme }), async (t) => {
        await t.page.evaluate(() => {
          const put = (parentId, rowClass, cellClass) => {
            const row = document.createElement('div');
            row.className = rowClass;
            const cell = document.createElement('span');
            cell.className = cellClass;
            cell.textContent = '1.0 MiB';
            row.append(cell);
            document.getElementById(parentId).append(row);
          };
          put('parseList', 'parse__item', 'parse__size');
          put('remoteList', 'file', 'file__size');
          put('filesList', 'files__item', 'files__size');
          put('recentList', 'recent-item', 'recent-item__meta');
          // A disabled button is faded on purpose; its enabled look is the one to read.
          document.getElementById('selectDelete').disabled = false;
        });
        const found = await colours(t.page, READ);
        const worst = (c) => Math.min(...c.pairs.map((p) => contrast(p.text, p.back)));
        const low = found.filter((c) => c.missing || worst(c) < 4.5)
          .map((c) => c.selector + ' ' + (c.missing ? 'missing' : worst(c).toFixed(2)));
        assert.deepEqual(low, []);
      });
    });
  }

  it('the confirmation page: a neutral ring on 取消 that stands out 3:1 from the footer', async () => {
    await withPage(openPage(world.browser, world.server.url, { path: 'confirm.html?text=x' }), async (t) => {
      const { page } = t;
      // From the keyboard: Tab to 继续 and back to 取消.
      assert.equal(await page.textContent('#lead'), 'x');
      await page.keyboard.press('Tab');
      await waitFor(page, () => document.activeElement.id === 'allow');
      await page.keyboard.press('Shift+Tab');
      const ring = await page.evaluate(() => {
        const cancel = document.getElementById('cancel');
        const style = getComputedStyle(cancel);
        return { focused: document.activeElement === cancel, width: style.outlineWidth, style: style.outlineStyle,
          color: style.outlineColor, back: getComputedStyle(document.querySelector('footer')).backgroundColor };
      });
      const rgb = (text) => text.match(/\d+(\.\d+)?/g).slice(0, 3).map(Number);
      assert.deepEqual([ring.focused, ring.width, ring.style], [true, '2px', 'solid'], JSON.stringify(ring));
      const c = rgb(ring.color);
      assert.ok(Math.max(...c) - Math.min(...c) <= 32, 'neutral: ' + ring.color);
      assert.ok(contrast(c, rgb(ring.back)) >= 3, JSON.stringify(ring) + ' ' + contrast(c, rgb(ring.back)));
      assert.equal(await t.count('deeplink_decision'), 0);
    });
  });
});
