#!/usr/bin/env node
// The page at thousands of rows: opens the real page in headless Chromium (760×620) behind the
// page tests' scripted shell, fills it with large answers and times each action from the input
// to the next painted frame (the action runs, then two animation frames pass: the second begins
// only once the frame after the action has been painted). Scrolling is timed frame by frame, and
// plain rows of the same count and height, and the parse list of about the same height, are
// scrolled in the same run as the references. With TOLVDL_E2E_CLIENT and TOLVDL_E2E_DEMO naming
// the demo client and service (scripts/bench sets them and runs this under Xvfb), the task-list
// rows run again in the program's own window (WebKitGTK, driven through WebKitWebDriver), the
// list delivered through the page's event entry, beside the plain rows in that window.
// Run from anywhere: `node bench/page_bench.js [--quick] [--only parse|files|tasks|burst|ticks|scroll]`;
// `scripts/bench --page` runs it alone. Exits 1 when a target is missed.
'use strict';

const os = require('node:os');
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
// In the program's window, which paints on the CPU under Xvfb: the first rows of a list of 2,000
// tasks, and scrolling the list against plain rows of the same count and height there.
const WINDOW_TARGETS = { 'tasks list 2000': 300 };
const SCROLL_RATIO = 1.3;

const MiB = 1024 * 1024;
const BASE_ANSWERS = {
  app_state: { value: STATE_BOUND },
  refresh_tasks: { value: { loggedIn: true, tasks: [] } },
  list_downloads: { value: [] },
  credits: { value: credits(3) },
};

// Helpers the timed actions use inside the page. `__deliver` hands an event over as its JSON text,
// as the program's shell does.
function installTimers() {
  if (!window.__deliver) window.__deliver = (name, text) => window.__fake.emit(name, JSON.parse(text));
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
  t.tasksTab = () => t.page.click('#tabTasks');
  return t;
}

// The program's own window, started by WebKitWebDriver with a private home beside the demo
// service; the page is told it is bound through its event entry and stays unbound at the service,
// so that no answer of the service replaces the lists given here. One window serves every row.
async function openWindow() {
  const { Road, until } = require(path.join(__dirname, '..', 'tests', 'e2e', 'support', 'road'));
  const road = await Road.start('page-bench');
  const s = await road.launch();
  await s.setWindowRect({ width: 760, height: 620 });
  await until('the window size', () => s.run(() => innerWidth === 760 && innerHeight === 620));
  // The first task list (unbound) has been shown, then the update offer: put it away.
  await until('the page', () => s.run(() => typeof window.__QZ_SHELL_DELIVER__ === 'function'
    && !document.getElementById('welcome').hidden));
  await until('the update offer', () => s.run(() => !document.getElementById('updateBar').hidden), { timeout: 30000 });
  await s.run(() => document.getElementById('updateLater').click());
  await s.run(() => { window.__deliver = window.__QZ_SHELL_DELIVER__; });
  await s.run(installTimers);
  await s.run(() => window.__deliver('auth:changed', JSON.stringify({ loggedIn: true, userLabel: 'bench' })));
  const page = {
    evaluate: (fn, arg) => s.run(fn, arg),
    waitForFunction: (fn, arg, options) => until('the page', () => s.run(fn, arg),
      { timeout: (options && options.timeout) || 20000, interval: 50 }),
  };
  return { page, road, tasksTab: () => s.run(() => switchTab('tasks')), close: async () => {} };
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

function deliver(t, name, payload) {
  return t.page.evaluate(([n, text]) => window.__deliver(n, text), [name, JSON.stringify(payload)]);
}

// The tasks tab with this list on it, every row built.
async function showTasks(t, tasks, sizes) {
  await t.tasksTab();
  await deliver(t, 'tasks:remote', { loggedIn: true, tasks });
  await t.page.waitForFunction((n) => document.querySelectorAll('#remoteList .file__size').length === n, sizes,
    { timeout: 120000 });
}

function parseRows(browser, url, count) {
  return withPage(open(browser, url, shareAnswers(count)), async (t) => {
    await showParse(t, count);
    const click = [];
    const script = [];
    const fold = [];
    for (let i = 0; i < REPEATS; i += 1) {
      // A file row near the top, under the closed folders.
      const timed = await t.page.evaluate(async (index) => {
        const row = document.querySelectorAll('#parseList .parse__item')[index];
        const t0 = performance.now();
        row.click();
        const script = performance.now() - t0;
        return { script, painted: await window.__painted(t0) };
      }, FOLDERS + 2);
      click.push(timed.painted);
      script.push(timed.script);
      fold.push(await t.page.evaluate(() => {
        const button = document.querySelector('#parseList [data-fold="/d0"]');
        const opening = button.textContent === '▸';
        const t0 = performance.now();
        button.click();
        return window.__painted(t0, () => document.querySelector('#parseList [data-fold="/d0"]').textContent ===
          (opening ? '▾' : '▸'));
      }));
    }
    return { click: median(click), script: median(script), fold: median(fold) };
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
function tasksList(opening, count) {
  return withPage(opening, async (t) => {
    await t.tasksTab();
    const emit = (tasks, wait) => t.page.evaluate(async ([text, first, rows]) => {
      const title = () => document.querySelector('#remoteList .group__title');
      const t0 = performance.now();
      window.__deliver('tasks:remote', text);
      const painted = await window.__painted(t0, () => title() && title().textContent === first);
      const complete = await window.__painted(t0, () => document.querySelectorAll('#remoteList .group').length === rows);
      return { painted, complete };
    }, [JSON.stringify({ loggedIn: true, tasks }), tasks[0].title, wait]);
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
function queuedBurst(opening, files) {
  return withPage(opening, async (t) => {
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

// The task list, then plain rows as many as its heads and lines, as high in all, in a box of the
// main area's place and size.
function scrolling(opening, count) {
  return withPage(opening, async (t) => {
    await showTasks(t, remoteTasks(count, ''), count * 3);  // a folder line and two files each
    const tasks = await scrollP95(t.page, '.layout');
    await t.page.evaluate(() => {
      const main = document.querySelector('.layout');
      const box = main.getBoundingClientRect();
      const count = document.querySelectorAll('#remoteList .group__head, #remoteList .file').length;
      const plain = document.createElement('div');
      plain.id = 'plainRows';
      Object.assign(plain.style, { position: 'fixed', left: box.left + 'px', top: box.top + 'px', width: box.width + 'px',
        height: box.height + 'px', overflowY: 'scroll', background: 'var(--bg)', zIndex: 5 });
      const px = main.scrollHeight / count + 'px';
      for (let i = 0; i < count; i += 1) {
        const row = document.createElement('div');
        row.style.height = px;
        row.textContent = '第 ' + i + ' 行 · a.mkv · 300.0 MiB';
        plain.append(row);
      }
      document.body.append(plain);
    });
    const plain = await scrollP95(t.page, '#plainRows');
    await t.page.evaluate(() => document.getElementById('plainRows').remove());
    return { tasks, plain };
  });
}

// Ticks every row of a job of finished files, one after another, as the user would: the time of
// all the ticks together, which grows as the ticks do when a tick costs the same at every count.
function ticking(opening, files) {
  return withPage(opening, async (t) => {
    await showTasks(t, oneJob(files), files + 1);
    await t.page.evaluate((n) => {
      for (let i = 0; i < n; i += 1) {
        window.__deliver('task:update', JSON.stringify({ id: 'dl' + i, status: 'done', taskId: 'job', grantId: 'g',
          fileId: 'j' + i, fileName: 'f' + i + '.bin', bytes: 1048576 + i, received: 1048576 + i, percent: 100,
          error: null, path: '/dl/大任务/f' + i + '.bin', createdAt: 1, relPath: '大任务/f' + i + '.bin', rootFolder: '' }));
      }
    }, files);
    return t.page.evaluate(async () => {
      const boxes = Array.from(document.querySelectorAll('#remoteList .file__check'));
      await window.__painted(performance.now());  // the finished rows drawn first
      const t0 = performance.now();
      for (const box of boxes) box.click();
      const ms = await window.__painted(t0);
      return boxes.filter((box) => box.checked).length === boxes.length ? ms : NaN;
    });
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

// The rows that also run in the program's window: a list of tasks, scrolling it against plain rows.
async function taskRows(add, opening, sizes, window_) {
  for (const n of !runs('tasks') ? [] : sizes) {
    const r = await tasksList(opening(), n);
    add('tasks list', n, r.fresh, 'first rows on screen');
    add('tasks list, every group built', n, r.all);
    add('tasks poll, unchanged', n, r.same);
    add('tasks poll, one changed', n, r.one);
  }
  if (!runs('scroll')) return;
  const r = await scrolling(opening(), 2000);
  // Chromium holds a target of its own; the window's is the plain rows' figure there.
  const limit = window_ ? r.plain.p95 * SCROLL_RATIO : undefined;
  add('scroll p95 tasks', 2000, r.tasks.p95, 'height ' + r.tasks.height + ' px', limit);
  add('scroll p95 plain rows (reference)', 2000, r.plain.p95, 'height ' + r.plain.height + ' px');
}

async function main() {
  const server = await startServer();
  const browser = await launchBrowser();
  const rows = [];
  let engine = 'Chromium';
  // `limit`: a target relative to a reference measured in the same run. Each row carries the
  // machine's load average over the last minute as it was measured: the figures move with it.
  const add = (name, size, ms, note, limit) => {
    const target = limit !== undefined ? limit : (engine === 'Chromium' ? TARGETS : WINDOW_TARGETS)[name + ' ' + size];
    const verdict = target === undefined ? '' : ms <= target ? 'pass' : 'MISS';
    const shown = target === undefined ? '—' : '≤ ' + fmt(target) + (limit !== undefined ? ' (' + SCROLL_RATIO + '× plain)' : '');
    const load = os.loadavg()[0].toFixed(1);
    rows.push([engine, name, String(size), fmt(ms), shown, verdict, load, note || '']);
    process.stderr.write(engine + ': ' + name + ' ' + size + ': ' + fmt(ms) + ' ms (load ' + load + ')\n');
  };
  const sizes = QUICK ? [2000] : [500, 2000, 5000];
  try {
    for (const n of !runs('parse') ? [] : QUICK ? [5000] : [5000, 20000, 100000]) {
      const r = await parseRows(browser, server.url, n);
      add('parse click', n, r.click, (r.script * 1000 / n).toFixed(2) + ' µs per entry in the handler');
      add('parse fold', n, r.fold);
    }
    for (const n of !runs('files') ? [] : QUICK ? [10000] : [1000, 5000, 10000]) {
      add('files click', n, await filesClick(browser, server.url, n));
    }
    for (const n of !runs('burst') ? [] : QUICK ? [2000] : [500, 1000, 2000]) {
      const r = await queuedBurst(open(browser, server.url, {}), n);
      add('queued burst', n, r.queued);
      add('progress burst', n, r.progress, 'one event per file');
    }
    for (const n of !runs('ticks') ? [] : QUICK ? [2000] : [2000, 4000, 8000]) {
      const ms = await ticking(open(browser, server.url, {}), n);
      add('ticks, each row of a job', n, ms, (ms * 1000 / n).toFixed(0) + ' µs per tick');
    }
    await taskRows(add, () => open(browser, server.url, {}), sizes);
    if (runs('scroll')) {
      const height = Number(rows.find((r) => r[1] === 'scroll p95 tasks')[7].split(' ')[1]);
      const reference = await parseScrolling(browser, server.url, height);
      add('scroll p95 parse (reference)', '—', reference.p95, 'height ' + reference.height + ' px');
    }
  } finally {
    await browser.close();
    await server.close();
  }
  if (process.env.TOLVDL_E2E_CLIENT && process.env.TOLVDL_E2E_DEMO && (runs('tasks') || runs('scroll'))) {
    engine = 'WebKitGTK';
    const window = await openWindow();
    try {
      await taskRows(add, () => Promise.resolve(window), sizes, true);
    } finally {
      await window.road.stop();
    }
  }
  process.stderr.write('\n');
  const head = ['engine', 'action', 'size', 'ms', 'target', '', 'load', 'note'];
  const widths = head.map((h, i) => Math.max(h.length, ...rows.map((r) => r[i].length)));
  const line = (cells) => cells.map((c, i) => c.padEnd(widths[i])).join('  ').trimEnd();
  console.log('page at scale (760×620: headless Chromium, and the program\'s window under Xvfb when given;'
    + ' input to the next painted frame, median of ' + REPEATS + '; load: the 1-minute load average at the row, on '
    + os.cpus().length + ' cores)');
  console.log(line(head));
  for (const r of rows) console.log(line(r));
  return rows.some((r) => r[5] === 'MISS') ? 1 : 0;
}

main().then((code) => process.exit(code), (error) => {
  console.error(error);
  process.exit(2);
});
