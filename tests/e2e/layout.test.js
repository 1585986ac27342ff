'use strict';
// The real window (WebKitGTK under Xvfb) at its smallest size and at its default size, with the
// update bar shown: after a parse, the transfer pane's action bar is drawn inside the window and a
// pointer click where 确认转存 is drawn creates the task at the demo service. A sheet keeps the
// keyboard while open. The main area, the update bar and the footer share one column edge while
// the main area scrolls.

const assert = require('node:assert/strict');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { test } = require('node:test');
const { Road, until } = require('./support/road');

const SHARE_URL = 'https://pan.quorvel.demo/s/1DemoShare?pwd=demo';
const SIZES = [[640, 520], [760, 620]];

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

async function createTasks(road) {
  const record = await road.demoRecord();
  return record.api.filter((entry) => entry.method === 'POST' && entry.target.endsWith('/devices/me/tasks'));
}

test('the action bar is in the real window and takes the click', { timeout: 300000 }, async (t) => {
  const root = fs.mkdtempSync(path.join(os.tmpdir(), 'tolvdl-e2e-layout-'));
  const road = await Road.start(root);
  t.after(() => road.stop());
  const s = await road.launch();
  await road.confirmLink('quorveldl://open?bind=246810');
  await until('the bound page', () => s.run(() => !document.getElementById('tabs').hidden));
  await until('the update bar', () => s.run(() => !document.getElementById('updateBar').hidden), { timeout: 30000 });

  for (const [width, height] of SIZES) {
    await t.test(`${width}×${height} with the update bar`, async () => {
      await s.setWindowRect({ width, height });
      await until('the window size', () => s.run((w, h) => innerWidth === w && innerHeight === h, width, height));
      await s.click('#tabTransfer');
      await s.type('#shareUrl', SHARE_URL);
      await s.click('#parseBtn');
      await until('the parsed share', () => s.run(() => document.querySelectorAll('#parseList .parse__item').length > 0
        && !document.getElementById('parseBtn').disabled && /剩余/.test(document.getElementById('creditsText').textContent)));
      const v = await measure(s);
      await road.shot(`layout-${width}x${height}`);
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
});
