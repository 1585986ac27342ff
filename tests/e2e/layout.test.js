'use strict';
// The real window (WebKitGTK under Xvfb) at its smallest size and at its default size, with the
// update bar shown: after a parse, the tree shows whole rows above the transfer pane's action bar,
// its last row scrolls into view above the bar, and a pointer click where 确认转存 is drawn creates
// the task at the demo service. A sheet keeps the keyboard while open, and a Tab shows the focus
// ring even when the mouse opened the sheet. The main area, the update bar and the footer share one
// column edge while the main area scrolls. Ticking a task row in a scrolled list moves nothing
// under the pointer and the selection bar stays in view, also far down a list of 2,000 tasks;
// dark check boxes are dark.

const assert = require('node:assert/strict');
const fs = require('node:fs');
const { test } = require('node:test');
const { decodePng } = require('./support/png');
const { Road, until } = require('./support/road');

const SHARE_URL = 'https://pan.quorvel.demo/s/1DemoShare?pwd=demo';
const SIZES = [[640, 520], [760, 620]];
// Whole tree rows a user sees above the action bar right after the parse, by window size.
const MIN_PARSE_ROWS = { 640: 2, 760: 4 };
// Folders opened so that the tree is longer than its box at both sizes.
const OPENED_FOLDERS = ['/演示资料', '/演示资料/文档'];
const READY_TASK_TITLE = 'Quorvel 演示分享（全部文件）';
const TAB = '\uE004';

// Rectangles as the page lays them out, and whether each control of the action bar is the topmost
// element at its centre.
function measure(session) {
  return session.run(() => {
    const rect = (node) => {
      const r = node.getBoundingClientRect();
      return { top: r.top, bottom: r.bottom, left: r.left, right: r.right };
    };
    const layout = document.querySelector('.layout');
    const reachable = ['creditsText', 'createBtn'].map((id) => {
      const node = document.getElementById(id);
      const r = node.getBoundingClientRect();
      const hit = document.elementFromPoint(r.left + r.width / 2, r.top + r.height / 2);
      return hit !== null && node.contains(hit);
    });
    const create = rect(document.getElementById('createBtn'));
    return { viewport: { width: innerWidth, height: innerHeight }, main: rect(layout),
      foot: rect(document.getElementById('transferFoot')), create, reachable,
      centre: { x: (create.left + create.right) / 2, y: (create.top + create.bottom) / 2 } };
  });
}

// Where the tasks pane stands: the main area's box, the page head, each check box that can be
// ticked with its row (by the row's place among the rows), the selection bar and whether its
// delete control takes the pointer, and how many tasks the service is still filling (their rows
// come when it is done, and move every row below them).
function taskView(session) {
  return session.run(() => {
    const box = (node) => node.getBoundingClientRect().toJSON();
    const main = document.querySelector('.layout');
    const rows = Array.from(document.querySelectorAll('#remoteList .file'));
    const checks = rows.map((row, at) => ({ at, row, box: row.querySelector('.file__check') }))
      .filter((item) => item.box !== null && !item.box.hidden)
      .map((item) => ({ at: item.at, row: box(item.row), check: box(item.box), checked: item.box.checked }));
    const bar = document.getElementById('selectBar');
    const del = document.getElementById('selectDelete').getBoundingClientRect();
    const hit = document.elementFromPoint(del.left + del.width / 2, del.top + del.height / 2);
    const busy = Array.from(document.querySelectorAll('#remoteList .group__meta'))
      .filter((meta) => ['排队中', '准备中', '转存中'].includes(meta.textContent)).length;
    return { main: box(main), head: box(document.querySelector('#taskPane .page-head')),
      checks, bar: bar.hidden ? null : box(bar), deleteTakes: !bar.hidden && hit !== null && hit.closest('#selectDelete') !== null,
      busy };
  });
}

function rowAt(session, at) {
  return session.run((at) => document.querySelectorAll('#remoteList .file')[at], at);
}

// The mean colour a picture shows inside a box, 4 px in from its edges.
function meanColour(image, box) {
  const sum = [0, 0, 0];
  let count = 0;
  for (let y = Math.round(box.top) + 4; y < Math.round(box.bottom) - 4; y += 1) {
    for (let x = Math.round(box.left) + 4; x < Math.round(box.right) - 4; x += 1) {
      image.pixel(x, y).forEach((value, i) => { sum[i] += value; });
      count += 1;
    }
  }
  return sum.map((value) => Math.round(value / count));
}

// The left and right edges of the content column, the update bar and the footer.
function columnEdges(session) {
  return session.run(() => {
    const layout = document.querySelector('.layout');
    const edges = (node) => {
      const r = node.getBoundingClientRect();
      return [Math.round(r.left), Math.round(r.right)];
    };
    return { scrolls: layout.scrollHeight > layout.clientHeight, column: edges(document.getElementById('taskPane')),
      update: edges(document.getElementById('updateBar')), foot: edges(document.querySelector('.foot')) };
  });
}

// The tree rows that are whole inside the list's box, above the action bar and inside the main
// area, and that take the pointer at their centre: what the user can see and click.
function parseRows(session) {
  return session.run(() => {
    const list = document.getElementById('parseList');
    const main = document.querySelector('.layout').getBoundingClientRect();
    const bar = document.getElementById('transferFoot').getBoundingClientRect();
    const box = list.getBoundingClientRect();
    const top = Math.max(main.top, box.top + list.clientTop);
    const bottom = Math.min(main.bottom, bar.top, box.top + list.clientTop + list.clientHeight);
    const shown = (row) => {
      const r = row.getBoundingClientRect();
      const hit = document.elementFromPoint(r.left + r.width / 2, r.top + r.height / 2);
      return r.top >= top - 0.5 && r.bottom <= bottom + 0.5 && hit !== null && row.contains(hit);
    };
    const rows = Array.from(list.querySelectorAll('.parse__item'));
    return { rows: rows.length, shown: rows.filter(shown).length, lastShown: rows.length > 0 && shown(rows[rows.length - 1]),
      listScrolls: list.scrollHeight > list.clientHeight, box: [box.top, box.bottom], bar: [bar.top, bar.bottom],
      main: [main.top, main.bottom] };
  });
}

// A picture of the window a moment after a change: the driver's picture can hold the frame
// before it. The pause only lets the window paint for the picture; nothing is decided by it.
async function paintedShot(road, name) {
  await new Promise((resolve) => setTimeout(resolve, 400));
  return road.shot(name);
}

async function createTasks(road) {
  const record = await road.demoRecord();
  return record.api.filter((entry) => entry.method === 'POST' && entry.target.endsWith('/devices/me/tasks'));
}

test('the real window at its smallest and its default size', { timeout: 570000 }, async (t) => {
  const road = await Road.start('e2e-layout');
  t.after(async () => {
    await road.stop();
    assert.ok(!fs.existsSync(road.root), `the road removes its folder ${road.root}`);
  });
  const s = await road.launch();
  await road.confirmLink('quorveldl://open?bind=246810');
  await until('the bound page', () => s.run(() => !document.getElementById('tabs').hidden));
  await until('the update bar', () => s.run(() => !document.getElementById('updateBar').hidden));

  for (const [width, height] of SIZES) {
    await t.test(`${width}×${height} with the update bar`, async () => {
      await s.setWindowRect({ width, height });
      await until('the window size', () => s.run((w, h) => innerWidth === w && innerHeight === h, width, height));
      await s.click('#tabTransfer');
      await s.type('#shareUrl', SHARE_URL);
      await s.click('#parseBtn');
      await until('the parsed share', () => s.run(() => document.querySelectorAll('#parseList .parse__item').length > 0
        && !document.getElementById('parseBtn').disabled && /剩余/.test(document.getElementById('creditsText').textContent)
        && document.getElementById('parseList').getAnimations().length === 0));
      const first = await parseRows(s);
      await road.shot(`layout-${width}x${height}`);
      assert.ok(first.shown >= Math.min(MIN_PARSE_ROWS[width], first.rows), JSON.stringify(first));
      // A tree longer than its box scrolls inside it, and its last row comes out above the bar.
      for (const folder of OPENED_FOLDERS) {
        await s.click(`#parseList .parse__item[data-path="${folder}"] .parse__fold`);
        await until(`${folder} opened`, () => s.run((folder) => document.querySelector(
          `#parseList .parse__item[data-path="${folder}"] .parse__fold`).textContent === '▾', folder));
      }
      await s.run(() => {
        const rows = document.querySelectorAll('#parseList .parse__item');
        rows[rows.length - 1].scrollIntoView({ block: 'nearest' });
      });
      const last = await parseRows(s);
      await paintedShot(road, `layout-${width}x${height}-tree-end`);
      assert.ok(last.listScrolls && last.lastShown && last.shown >= MIN_PARSE_ROWS[width], JSON.stringify(last));
      const v = await measure(s);
      const at = JSON.stringify(v);
      assert.ok(v.foot.top >= v.main.top && v.foot.bottom <= v.main.bottom + 0.5, at);
      assert.ok(v.main.bottom <= v.viewport.height && v.foot.right <= v.viewport.width, at);
      assert.deepEqual(v.reachable, [true, true], at);
      const before = (await createTasks(road)).length;
      await s.clickAt(v.centre.x, v.centre.y);
      await until('the create-task request', async () => (await createTasks(road)).length === before + 1);
      await until('the tasks pane', () => s.run(() => !document.getElementById('paneTasks').hidden));
    });
  }

  await t.test('the settings sheet holds the keyboard in WebKitGTK and gives it back', async () => {
    const focus = () => s.run(() => {
      const node = document.activeElement;
      return [node.id, node.closest('.mask') ? node.closest('.mask').id : ''];
    });
    await s.run(() => document.getElementById('settingsBtn').focus());
    await s.keys('\uE007');
    await until('the sheet', async () => (await focus())[1] === 'settingsMask');
    assert.deepEqual(await focus(), ['settingsClose', 'settingsMask']);
    for (let i = 0; i < 12; i += 1) {
      await s.keys('\uE004');
      assert.equal((await focus())[1], 'settingsMask', `Tab ${i + 1}`);
    }
    await s.run(() => document.getElementById('settingsClose').focus());
    await s.keys('\uE007');
    await until('the focus back on the settings button', async () => (await focus())[0] === 'settingsBtn');
  });

  await t.test('a Tab shows the focus ring in a sheet the mouse opened', async () => {
    await s.click('#settingsBtn');
    await until('the sheet', () => s.run(() => document.activeElement.id === 'settingsClose'
      && document.getElementById('settingsMask').getAnimations({ subtree: true }).length === 0));
    try {
      // Round the whole sheet and past its end, where the focus wraps to the first control.
      for (let i = 1; i <= 12; i += 1) {
        await s.keys(TAB);
        const ring = await s.run(() => {
          const node = document.activeElement;
          const style = getComputedStyle(node);
          return { id: node.id, visible: node.matches(':focus-visible'), outline: style.outlineStyle,
            width: parseFloat(style.outlineWidth) };
        });
        if (i === 2) await paintedShot(road, 'focus-ring-settings');
        assert.ok(ring.visible && ring.outline !== 'none' && ring.width >= 2, `Tab ${i}: ${JSON.stringify(ring)}`);
      }
    } finally {
      await s.click('#settingsClose');
      await until('the sheet to close', () => s.run(() => document.getElementById('settingsMask').hidden));
    }
  });

  await t.test('one column edge for the scrolled main area, the update bar and the footer', async () => {
    await s.click('#tabTasks');
    for (const [width, height] of SIZES) {
      await s.setWindowRect({ width, height });
      await until('the window size', () => s.run((w, h) => innerWidth === w && innerHeight === h, width, height));
      const edges = await until('a task list that scrolls', async () => {
        const found = await columnEdges(s);
        return found.scrolls && found;
      });
      await road.shot(`column-${width}x${height}`);
      assert.deepEqual(edges.column, edges.update, JSON.stringify(edges));
      assert.deepEqual(edges.column, edges.foot, JSON.stringify(edges));
    }
  });

  await t.test('ticking a row of a scrolled task list moves nothing; the selection bar stays in view', async () => {
    await s.setWindowRect({ width: 760, height: 620 });
    await until('the window size', () => s.run(() => innerWidth === 760 && innerHeight === 620));
    await s.click('#tabTasks');
    // Downloaded files give the rows of every task that holds them a check box; the demo's ready
    // task holds every file of the share. The list is rebuilt whenever a task list arrives, so the
    // button is looked up afresh for every try. It is pressed inside the page: this is only the
    // setting, and a pointer click aimed as a new list moved the groups started one file's download
    // instead of the task's.
    await until('the small files on disk', () => s.run((readyTitle) => {
      const done = Array.from(document.querySelectorAll('#remoteList .file__size'))
        .filter((size) => size.textContent.endsWith('已完成')).length;
      for (const group of document.querySelectorAll('#remoteList .group')) {
        const button = group.querySelector('.group__head button');
        if (done === 0 && group.querySelector('.group__title').textContent === readyTitle && button.textContent === '全部下载') {
          button.click();
        }
      }
      return done >= 3;
    }, READY_TASK_TITLE), { timeout: 120000, interval: 1000 });
    await s.click('#refreshBtn');
    // The task that 确认转存 made above may still be filling: its rows would come in above
    // the row about to be ticked.
    const ready = await until('check boxes on the downloaded rows of settled tasks', async () => {
      const view = await taskView(s);
      return view.busy === 0 && view.checks.length >= 8 && view;
    });
    // The lowest row that can be ticked, in the middle of the main area: the list is scrolled
    // past the selection bar's place.
    const target = ready.checks[ready.checks.length - 1].at;
    await s.scrollToMiddle(await rowAt(s, target));
    const before = await taskView(s);
    const row = before.checks.find((item) => item.at === target);
    assert.ok(before.head.bottom < before.main.top && !row.checked, JSON.stringify(before));
    await s.clickAt((row.check.left + row.check.right) / 2, (row.check.top + row.check.bottom) / 2);
    const after = await until('the selection bar', async () => {
      const view = await taskView(s);
      return view.bar && view;
    });
    await paintedShot(road, 'select-scrolled');
    const moved = after.checks.find((item) => item.at === target);
    const at = JSON.stringify({ before: row, after: moved, bar: after.bar, main: after.main });
    assert.ok(moved.checked && Math.abs(moved.row.top - row.row.top) < 1, at);
    assert.ok(after.bar.top >= after.main.top - 0.5 && after.bar.bottom <= after.main.bottom + 0.5 && after.deleteTakes, at);
    // The bar stays in view wherever the list is scrolled to.
    for (const where of [0, 0.5, 1]) {
      await s.run((where) => {
        const main = document.querySelector('.layout');
        main.scrollTop = where * (main.scrollHeight - main.clientHeight);
      }, where);
      const view = await taskView(s);
      assert.ok(view.bar.top >= view.main.top - 0.5 && view.bar.bottom <= view.main.bottom + 0.5 && view.deleteTakes,
        `scrolled to ${where}: ${JSON.stringify(view)}`);
    }
  });

  await t.test('check boxes follow the dark theme', async () => {
    await s.click('#themeBtn');
    await until('the dark theme', () => s.run(() => document.documentElement.dataset.theme === 'dark'));
    await s.run(() => document.querySelector('#remoteList .file__check:checked').scrollIntoView({ block: 'center' }));
    // A ticked and an unticked box, both inside the main area.
    const boxes = await s.run(() => {
      const main = document.querySelector('.layout').getBoundingClientRect();
      const shown = Array.from(document.querySelectorAll('#remoteList .file__check')).filter((box) => {
        const r = box.getBoundingClientRect();
        return !box.hidden && r.top > main.top && r.bottom < main.bottom;
      });
      return [shown.find((box) => !box.checked), shown.find((box) => box.checked)]
        .map((box) => box && box.getBoundingClientRect().toJSON());
    });
    assert.ok(boxes[0] && boxes[1], `a ticked and an unticked box: ${JSON.stringify(boxes)}`);
    // The theme's colours ease in, and a picture may hold the frame before the scroll: read the
    // boxes once the transitions are over (a running download's progress moves on its own) and two
    // pictures in a row agree on them.
    await until('the transitions to end', () => s.run(() => document.getAnimations()
      .filter((animation) => !animation.effect.target.closest('.is-downloading')).length === 0));
    const colours = async () => {
      const image = decodePng(await s.screenshot());
      return JSON.stringify(boxes.map((box) => meanColour(image, box)));
    };
    const [unticked, ticked] = JSON.parse(await until('a settled picture', async () => {
      const [one, two] = [await colours(), await colours()];
      return one === two && one;
    }));
    await road.shot('dark-check-boxes');
    // Unticked: the dark card shows through, not a white square. Ticked: the accent fill.
    assert.ok(Math.max(...unticked) < 96, `unticked ${unticked}`);
    assert.ok(ticked[2] - ticked[0] > 60, `ticked ${ticked}`);
    await s.click('#selectCancel');
    await s.click('#themeBtn');
  });
  await t.test('far down a list of 2,000 tasks, ticking a row moves nothing', async () => {
    // The list and a finished file of a task far down come through the page's event entry, as the
    // shell delivers them; the tasks are ready, so no poll replaces the list.
    const tasks = Array.from({ length: 2000 }, (_, i) => ({ taskId: 'far' + i, status: 'READY', title: '合集' + i,
      files: ['a', 'b'].map((x) => ({ fileId: x + i, fileName: x + i + '.mkv', fileBytes: 1048576,
        localRelPath: '合集' + i + '/' + x + i + '.mkv' })) }));
    await s.run((text, done) => {
      window.__QZ_SHELL_DELIVER__('tasks:remote', text);
      window.__QZ_SHELL_DELIVER__('task:update', done);
    }, JSON.stringify({ loggedIn: true, tasks }), JSON.stringify({ id: 'far-done', status: 'done', taskId: 'far1500',
      grantId: 'g', fileId: 'a1500', fileName: 'a1500.mkv', bytes: 1048576, received: 1048576, percent: 100, error: null,
      path: '/tmp/a1500.mkv', createdAt: 1, relPath: '合集1500/a1500.mkv', rootFolder: '' }));
    assert.ok(await s.run(() => !document.getElementById('paneTasks').hidden && document.getElementById('selectBar').hidden));
    const check = () => s.run(() => {
      const name = Array.from(document.querySelectorAll('#remoteList .file__name')).find((n) => n.textContent === 'a1500.mkv');
      return name ? name.closest('.file').querySelector('.file__check') : null;
    });
    await s.scrollToMiddle(await until('the row far down', check, { timeout: 60000 }));
    const place = (box) => s.run((box) => {
      const row = box.closest('.file').getBoundingClientRect();
      const r = box.getBoundingClientRect();
      return { row: row.top, x: (r.left + r.right) / 2, y: (r.top + r.bottom) / 2, checked: box.checked,
        scrolled: document.querySelector('.layout').scrollTop };
    }, box);
    // The chunks around it are drawn in the frames after the scroll; they stand at their height.
    const before = await until('the row drawn in place', async () => {
      const one = await place(await check());
      const two = await place(await check());
      return one.row === two.row && one.row > 100 && one.row < 500 && one;
    });
    await s.clickAt(before.x, before.y);
    await until('the selection bar', () => s.run(() => !document.getElementById('selectBar').hidden));
    const after = await place(await check());
    await paintedShot(road, 'select-far-down');
    const at = JSON.stringify({ before, after });
    assert.ok(after.checked && Math.abs(after.row - before.row) < 1, at);
    await s.click('#selectCancel');
  });
});
