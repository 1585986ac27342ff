#!/usr/bin/env node
// The page at thousands of rows: opens the real page in headless Chromium (760×620) behind the
// page tests' scripted shell, fills it with large answers and times each action from the input
// to the next painted frame (the action runs, then two animation frames pass: the second begins
// only once the frame after the action has been painted). Scrolling is timed frame by frame, and
// the parse list of about the same height is scrolled in the same run as the reference.
// Run from anywhere: `node bench/page_bench.js [--quick] [--only parse|files|tasks|burst|scroll]`;
// `scripts/bench --page` runs it alone. Exits 1 when a target is missed.
'use strict';

const path = require('node:path');
const web = path.join(__dirname, '..', 'tests', 'web', 'support');
const { launchBrowser, openPage, withPage } = require(path.join(web, 'page'));
const { startServer } = require(path.join(web, 'server'));
const { STATE_BOUND, credits } = require(path.join(web, 'fixtures'));

const QUICK = process.argv.includes('--quick');
const ONLY = process.argv.includes('--only') ? process.argv[process.argv.indexOf('--only') + 1] : '';
const runs = (part) => ONLY === '' || ONLY === part;
const REPEATS = QUICK ? 3 : 7;
const SCROLL_FRAMES = QUICK ? 60 : 180;
const SCROLL_STEP_PX = 90;

// Targets in milliseconds; a size without one only shows the growth.
const TARGETS = {
  'parse click 5000': 100, 'parse click 20000': 400, 'parse fold 5000': 100, 'parse fold 20000': 400,
  'files click 10000': 150, 'tasks list 2000': 150, 'tasks poll, unchanged 2000': 150,
  'queued burst 2000': 300, 'scroll p95 tasks 2000': 20,
};

const MiB = 1024 * 1024;
const BASE_ANSWERS = {
  app_state: { value: STATE_BOUND },
  refresh_tasks: { value: { loggedIn: true, tasks: [] } },
  list_downloads: { value: [] },
  credits: { value: credits(3) },
};

// Helpers the timed actions use inside the page.
function installTimers() {
  window.__frame = () => new Promise((resolve) => requestAnimationFrame(() => resolve()));
  window.__painted = async (t0, until) => {
    while (until && !until()) await window.__frame();
    await window.__frame();
    await window.__frame();
    return performance.now() - t0;
  };
}

async function open(browser, url, answers) {
  const t = await openPage(browser, url, { realClock: true, answers: Object.assign({}, BASE_ANSWERS, answers) });
  await t.page.waitForFunction(() => window.__fake.count('refresh_tasks') >= 1);
  await t.page.evaluate(installTimers);
  return t;
}

function median(values) {
  const sorted = values.slice().sort((a, b) => a - b);
  return sorted[Math.floor(sorted.length / 2)];
}

// ---- Fixtures ----

const FOLDERS = 10;
const CHILDREN = 40;

function shareEntries(count) {
  const entries = [];
  for (let i = 0; i < FOLDERS; i += 1) entries.push({ fs_id: 'd' + i, path: '/d' + i, name: 'd' + i, is_dir: true });
  for (let i = FOLDERS; i < count; i += 1) {
    entries.push({ fs_id: 'f' + i, path: '/f' + i + '.bin', name: '文件 ' + i + '.bin', size: 1000 + i, is_dir: false });
  }
  return entries;
}

function folderChildren(dir) {
  const files = [];
  for (let j = 0; j < CHILDREN; j += 1) {
    files.push({ fs_id: dir.slice(1) + 'c' + j, path: dir + '/c' + j, name: 'c' + j, size: 10 + j, is_dir: false });
  }
  return { value: { dir, files, file_count: files.length, dir_count: 0, total_size: 0 } };
}

function shareAnswers(count) {
  const map = {};
  for (let i = 0; i < FOLDERS; i += 1) map['/d' + i] = folderChildren('/d' + i);
  return {
    parse_share: { value: { files: shareEntries(count), limits: { max_selects: 0 },
      channels: { free: { max_selects: 0 }, paid: { max_selects: 0 } } } },
    expand_share: { byArg: 'dir', map, otherwise: { value: { dir: '', files: [] } } },
  };
}

function remoteTasks(count, stamp) {
  const tasks = [];
  for (let i = 0; i < count; i += 1) {
    const folder = '任务' + i;
    tasks.push({ taskId: 't' + i, status: 'READY', title: folder + stamp, files: [
      { fileId: 't' + i + 'a', fileName: 'a.mkv', fileBytes: 300 * MiB, localRelPath: folder + '/a.mkv' },
      { fileId: 't' + i + 'b', fileName: 'b.mkv', fileBytes: 200 * MiB, localRelPath: folder + '/b.mkv' },
    ] });
  }
  return tasks;
}

function oneJob(files) {
  const list = [];
  for (let i = 0; i < files; i += 1) {
    list.push({ fileId: 'j' + i, fileName: 'f' + i + '.bin', fileBytes: MiB + i, localRelPath: '大任务/f' + i + '.bin' });
  }
  return [{ taskId: 'job', status: 'READY', title: '大任务', files: list }];
}

function diskItems(count) {
  const items = [];
  for (let i = 0; i < count; i += 1) {
    items.push({ id: '/home/user/下载/Quorvel文件下载器/x/' + i + '.bin', name: i + '.bin', bytes: 4096 + i,
      done: i % 7 !== 0, relPath: 'x/' + i + '.bin' });
  }
  return items;
}

// ---- Scenarios ----

// A parse listing `count` entries.
async function showParse(t, count) {
  await t.page.fill('#shareUrl', 'https://pan.example.com/s/1bench');
  await t.page.click('#parseBtn');
  await t.page.waitForFunction((n) => document.querySelectorAll('#parseList .parse__item').length === n, count,
    { timeout: 120000 });
}

// The tasks tab with this list on it.
async function showTasks(t, tasks, sizes) {
  await t.page.click('#tabTasks');
  await t.emit('tasks:remote', { loggedIn: true, tasks });
  await t.page.waitForFunction((n) => document.querySelectorAll('#remoteList .file__size').length === n, sizes,
    { timeout: 120000 });
}

function parseRows(browser, url, count) {
  return withPage(open(browser, url, shareAnswers(count)), async (t) => {
    await showParse(t, count);
    const click = [];
    const fold = [];
    for (let i = 0; i < REPEATS; i += 1) {
      // A file row near the top, under the closed folders.
      click.push(await t.page.evaluate((index) => {
        const row = document.querySelectorAll('#parseList .parse__item')[index];
        const t0 = performance.now();
        row.click();
        return window.__painted(t0);
      }, FOLDERS + 2));
      fold.push(await t.page.evaluate(() => {
        const button = document.querySelector('#parseList [data-fold="/d0"]');
        const opening = button.textContent === '▸';
        const t0 = performance.now();
        button.click();
        return window.__painted(t0, () => document.querySelector('#parseList [data-fold="/d0"]').textContent ===
          (opening ? '▾' : '▸'));
      }));
    }
    return { click: median(click), fold: median(fold) };
  });
}

function filesClick(browser, url, count) {
  return withPage(open(browser, url, { list_downloads: { value: diskItems(count) } }), async (t) => {
    await t.page.evaluate(() => document.getElementById('manageFilesBtn').click());
    await t.page.waitForFunction((n) => document.querySelectorAll('#filesList .files__item').length === n, count,
      { timeout: 120000 });
    const times = [];
    for (let i = 0; i < REPEATS; i += 1) {
      times.push(await t.page.evaluate(() => {
        const row = document.querySelectorAll('#filesList .files__item')[3];
        const t0 = performance.now();
        row.click();
        return window.__painted(t0);
      }));
    }
    return median(times);
  });
}

// A new list (every task changed), the same list again (a poll with nothing new) and a list in
// which one task changed. A list is painted when its first task shows its new title; groups out
// of sight may be built after that, so the time until every group is there is given too.
function tasksList(browser, url, count) {
  return withPage(open(browser, url, {}), async (t) => {
    await t.page.click('#tabTasks');
    const emit = (tasks, wait) => t.page.evaluate(async ([payload, rows]) => {
      const title = () => document.querySelector('#remoteList .group__title');
      const t0 = performance.now();
      window.__fake.emit('tasks:remote', { loggedIn: true, tasks: payload });
      const painted = await window.__painted(t0, () => title() && title().textContent === payload[0].title);
      const complete = await window.__painted(t0, () => document.querySelectorAll('#remoteList .group').length === rows);
      return { painted, complete };
    }, [tasks, wait]);
    const fresh = [];
    const all = [];
    const same = [];
    const one = [];
    for (let i = 0; i < REPEATS; i += 1) {
      const tasks = remoteTasks(count, ' #' + i);
      const first = await emit(tasks, count);
      fresh.push(first.painted);
      all.push(first.complete);
      same.push((await emit(tasks, count)).painted);
      const changed = JSON.parse(JSON.stringify(tasks));
      changed[1].status = 'PARTIAL_SUCCESS';
      one.push((await emit(changed, count)).painted);
    }
    return { fresh: median(fresh), all: median(all), same: median(same), one: median(one) };
  });
}

// The back end queues a job's files one event each, all in one go.
function queuedBurst(browser, url, files) {
  return withPage(open(browser, url, {}), async (t) => {
    await showTasks(t, oneJob(files), files + 1);  // and the folder line
    const burst = (status, round) => t.page.evaluate(([n, st, r]) => {
      const t0 = performance.now();
      for (let i = 0; i < n; i += 1) {
        window.__fake.emit('task:update', { id: 'dl' + i, status: st, taskId: 'job', grantId: 'g', fileId: 'j' + i,
          fileName: 'f' + i + '.bin', bytes: 1048576 + i, received: r * 1000, percent: r, error: null, path: null,
          createdAt: 1, relPath: '大任务/f' + i + '.bin', rootFolder: '' });
      }
      return window.__painted(t0);
    }, [files, status, round]);
    const queued = await burst('queued', 0);
    const progress = [];
    for (let i = 1; i <= REPEATS; i += 1) progress.push(await burst('downloading', i));
    return { queued, progress: median(progress) };
  });
}

// Scrolls `selector` by a fixed step in every frame and gives the 95th percentile of the frame
// times (the time between two animation frames).
async function scrollP95(page, selector) {
  return page.evaluate(async ([sel, frames, step]) => {
    const box = document.querySelector(sel);
    box.scrollTop = 0;
    await window.__frame();
    await window.__frame();
    const times = [];
    let last = performance.now();
    let direction = 1;
    for (let i = 0; i < frames; i += 1) {
      if (box.scrollTop + box.clientHeight + step >= box.scrollHeight) direction = -1;
      else if (box.scrollTop - step <= 0) direction = 1;
      box.scrollTop += direction * step;
      await window.__frame();
      const now = performance.now();
      times.push(now - last);
      last = now;
    }
    times.sort((a, b) => a - b);
    return { p95: times[Math.floor(times.length * 0.95)], height: box.scrollHeight };
  }, [selector, SCROLL_FRAMES, SCROLL_STEP_PX]);
}

function scrolling(browser, url, count) {
  return withPage(open(browser, url, {}), async (t) => {
    await showTasks(t, remoteTasks(count, ''), count * 3);  // a folder line and two files each
    return scrollP95(t.page, '.layout');
  });
}

// The reference: the parse list with about as many pixels to scroll as the tasks list.
function parseScrolling(browser, url, height) {
  const rows = Math.max(100, Math.round(height / 41));
  return withPage(open(browser, url, shareAnswers(rows)), async (t) => {
    await showParse(t, rows);
    return scrollP95(t.page, '#parseList');
  });
}

// ---- Report ----

function fmt(ms) {
  return ms >= 100 ? ms.toFixed(0) : ms.toFixed(1);
}

async function main() {
  const server = await startServer();
  const browser = await launchBrowser();
  const rows = [];
  const add = (name, size, ms, note) => {
    const target = TARGETS[name + ' ' + size];
    const verdict = target === undefined ? '' : ms <= target ? 'pass' : 'MISS';
    rows.push([name, String(size), fmt(ms), target === undefined ? '—' : '≤ ' + target, verdict, note || '']);
    process.stderr.write(name + ' ' + size + ': ' + fmt(ms) + ' ms\n');
  };
  try {
    for (const n of !runs('parse') ? [] : QUICK ? [5000] : [1000, 5000, 20000]) {
      const r = await parseRows(browser, server.url, n);
      add('parse click', n, r.click);
      add('parse fold', n, r.fold);
    }
    for (const n of !runs('files') ? [] : QUICK ? [10000] : [1000, 5000, 10000]) {
      add('files click', n, await filesClick(browser, server.url, n));
    }
    for (const n of !runs('tasks') ? [] : QUICK ? [2000] : [500, 1000, 2000]) {
      const r = await tasksList(browser, server.url, n);
      add('tasks list', n, r.fresh);
      add('tasks list, every group built', n, r.all);
      add('tasks poll, unchanged', n, r.same);
      add('tasks poll, one changed', n, r.one);
    }
    for (const n of !runs('burst') ? [] : QUICK ? [2000] : [500, 1000, 2000]) {
      const r = await queuedBurst(browser, server.url, n);
      add('queued burst', n, r.queued);
      add('progress burst', n, r.progress, 'one event per file');
    }
    if (runs('scroll')) {
      const tasks = await scrolling(browser, server.url, 2000);
      add('scroll p95 tasks', 2000, tasks.p95, 'height ' + tasks.height + ' px');
      const reference = await parseScrolling(browser, server.url, tasks.height);
      add('scroll p95 parse (reference)', '—', reference.p95, 'height ' + reference.height + ' px');
    }
  } finally {
    await browser.close();
    await server.close();
  }
  process.stderr.write('\n');
  const head = ['action', 'size', 'ms', 'target', '', 'note'];
  const widths = head.map((h, i) => Math.max(h.length, ...rows.map((r) => r[i].length)));
  const line = (cells) => cells.map((c, i) => c.padEnd(widths[i])).join('  ').trimEnd();
  console.log('page at scale (headless Chromium 760×620, input to the next painted frame, median of ' + REPEATS + ')');
  console.log(line(head));
  for (const r of rows) console.log(line(r));
  return rows.some((r) => r[4] === 'MISS') ? 1 : 0;
}

main().then((code) => process.exit(code), (error) => {
  console.error(error);
  process.exit(2);
});
