'use strict';
// The road a new user walks, in the real program driven through WebKitWebDriver, against the
// demo service: first start, binding, a share, a task, downloads with resume, the local files,
// logout, a deep link from a second launch, and an update whose installation fails.

const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const { test } = require('node:test');
const { Road, until } = require('./support/road');

const BIND_CODE = '246810';
const SHARE_URL = 'https://pan.quorvel.demo/s/1DemoShare?pwd=demo';
const SHARE_PASSWORD = 'demo';
const LARGE = '演示大文件-48MiB.bin';
const MiB = 1024 * 1024;
// The demo service stops the large file's first stream here until the test lets it go on: the
// cancel meets a transfer that is provably under way, however fast or slow the machine is.
const LARGE_HELD_AT = 16 * MiB;
// Where each file of the demo share lands below the save folder, and where the host serves it.
const SHARE_FILES = {
  '演示分享/欢迎使用.txt': '/files/100',
  '演示分享/小文件.bin': '/files/101',
  '演示分享/演示资料/中等文件.bin': '/files/201',
  '演示分享/演示资料/文档/使用手册.txt': '/files/211',
  '演示分享/演示资料/文档/图表.dat': '/files/212',
  '演示分享/演示资料/文档/附录/数据表.csv': '/files/221',
  '演示分享/演示资料/文档/附录/样本.bin': '/files/222',
  [`演示分享/大文件/${LARGE}`]: '/files/301',
};

// The element among `css` whose own text (or that of its `nameCss` child) is `text`.
function elementByText(session, css, text, nameCss = null) {
  return session.run((css, text, nameCss) => {
    for (const node of document.querySelectorAll(css)) {
      const named = nameCss ? node.querySelector(nameCss) : node;
      if (named && named.textContent.trim() === text) return node;
    }
    return null;
  }, css, text, nameCss);
}

async function clickByText(session, css, text, nameCss = null) {
  const element = await until(`"${text}" in ${css}`, () => elementByText(session, css, text, nameCss));
  await session.click(element);
}

// The ready task the demo lists from the start holds every file of the share too; the rows the
// road acts on are those of the tasks it created.
const READY_TASK_TITLE = 'Quorvel 演示分享（全部文件）';

// A task row's button and status line, found by the file's name, outside the demo's ready task.
function taskRow(session, name) {
  return session.run((name, readyTitle) => {
    for (const group of document.querySelectorAll('#remoteList .group')) {
      if (group.querySelector('.group__title').textContent === readyTitle) continue;
      for (const row of group.querySelectorAll('.file')) {
        const label = row.querySelector('.file__name');
        if (label && label.textContent === name) {
          const button = row.querySelector('button');
          const size = row.querySelector('.file__size');
          return { button, label: button ? button.textContent : '', size: size ? size.textContent : '' };
        }
      }
    }
    return null;
  }, name, READY_TASK_TITLE);
}

// Clicks the row's button while it reads `label`, until `took` says the page acted on it. The
// list is rebuilt whenever a task list arrives, and a click on a replaced row goes nowhere, so the
// row is looked up afresh for every try.
async function pressRowButton(session, name, label, took, what) {
  await until(what, async () => {
    const row = await taskRow(session, name);
    if (row && row.label === label) await session.click(row.button).catch(() => {});
    return took();
  }, { timeout: 120000, interval: 1000 });
}

function visible(session, id) {
  return session.run((id) => {
    const node = document.getElementById(id);
    return !!node && node.getClientRects().length > 0 && getComputedStyle(node).visibility !== 'hidden';
  }, id);
}

function filesUnder(folder) {
  const found = [];
  if (!fs.existsSync(folder)) return found;
  for (const entry of fs.readdirSync(folder, { withFileTypes: true, recursive: true })) {
    if (entry.isFile()) found.push(path.relative(folder, path.join(entry.parentPath ?? entry.path, entry.name)));
  }
  return found.sort();
}

// The answer closes the window under the click, so the click's own reply may find it gone.
async function allow(session) {
  await session.click('#allow').catch((error) => {
    if (error.code !== 'no such window') throw error;
  });
}

async function demoBytes(road, file) {
  const response = await fetch(road.origin + file);
  assert.equal(response.status, 200, file);
  return Buffer.from(await response.arrayBuffer());
}

test('a new user walks the whole road', { timeout: 840000 }, async (t) => {
  const road = await Road.start('e2e-road');
  t.after(async () => {
    await road.stop();
    assert.ok(!fs.existsSync(road.root), `the road removes its folder ${road.root}`);
  });
  const s = await road.launch();
  // Each stage leaves a picture of the window when it fails, beside the pictures of the road.
  const stage = (name, body) => t.test(name, async () => {
    try {
      await body();
    } catch (error) {
      await road.shot('failed').catch(() => {});
      throw error;
    }
  });

  await stage('the first start shows the unbound state', async () => {
    await until('the welcome block', () => visible(s, 'welcome'));
    assert.match(await s.text('#welcome'), /还没有连接账号/);
    // The update offer comes a few seconds after the start and makes the parse card compact; a
    // click aimed before it appears can land where the rows no longer are, so every click of the
    // road comes after it.
    await until('the update offer', () => visible(s, 'updateBar'));
    await road.shot('unbound');
  });

  await stage('"去网页连接" hands the service page to the desktop', async () => {
    await s.click('#connectBtn');
    const opened = await until('the opener to be called', () => road.opened().find((uri) => uri.startsWith(road.origin)));
    assert.ok(opened.startsWith(road.origin), opened);
  });

  await stage('a bind link from a second launch is confirmed in its own window and binds', async () => {
    const before = await s.windows();
    assert.equal(road.secondLaunch(`quorveldl://open?bind=${BIND_CODE}`), 0);
    const handles = await until('the confirmation window', async () => {
      const now = await s.windows();
      return now.length > before.length && now;
    });
    const confirm = handles.find((handle) => !before.includes(handle));
    await s.switchTo(confirm);
    await until('the lead text', async () => (await s.text('#lead')) === '一个网页请求连接本客户端。');
    await road.shot('confirm-bind');
    await allow(s);
    await s.switchTo(road.mainWindow);
    await until('the bound page', async () => !(await visible(s, 'welcome')) && (await s.run(() => document.getElementById('accountText').textContent)).includes('演示用户'));
    await until('the confirmation window to close', async () => (await s.windows()).length === before.length);
    const settings = JSON.parse(fs.readFileSync(path.join(road.dataDir, 'settings.json'), 'utf8'));
    assert.ok(settings.device_token.startsWith('dG9sdmRw'), 'the device token is stored sealed');
    assert.doesNotMatch(road.programLogText(), new RegExp(BIND_CODE), 'no log line holds the bind code');
    await road.shot('bound');
  });

  await stage('a share is parsed, its folders opened, files chosen and a task created', async () => {
    await s.type('#shareUrl', SHARE_URL);
    await s.type('#sharePwd', SHARE_PASSWORD);
    await s.click('#parseBtn');
    const parseRow = (name) => `#parseList .parse__item[data-path="${name}"]`;
    await until('the share root', () => s.findAll(parseRow('/演示资料')).then((found) => found.length === 1));
    // Two levels down, each opened by its fold button, each listing asked of the service.
    await s.click(parseRow('/演示资料') + ' .parse__fold');
    await until('the first level', () => s.findAll(parseRow('/演示资料/文档')).then((found) => found.length === 1));
    await s.click(parseRow('/演示资料/文档') + ' .parse__fold');
    await until('the second level', () => s.findAll(parseRow('/演示资料/文档/附录')).then((found) => found.length === 1));
    // A parsed share starts all selected; the large folder waits for a task of its own.
    await s.click(parseRow('/大文件'));
    const checked = await s.run(() => Array.from(document.querySelectorAll('#parseList .parse__item'))
      .filter((row) => row.querySelector('input').checked).map((row) => row.dataset.path));
    for (const inside of ['/演示资料/中等文件.bin', '/演示资料/文档/附录']) {
      assert.ok(checked.includes(inside), `a folder selects what is inside it: ${checked}`);
    }
    assert.ok(!checked.includes('/大文件'));
    await road.shot('share-selected');
    // The demo keeps the task on its way until the page has shown it so, however long that takes.
    await road.demoControl('hold-tasks', {});
    await s.click('#createBtn');
    // The page moves to the tasks pane and follows the task until it can be downloaded.
    const onItsWay = () => s.run(() => Array.from(document.querySelectorAll('#remoteList .group__meta'), (n) => n.textContent)
      .filter((text) => text === '排队中' || text === '转存中'));
    const seen = await until('the task on its way', async () => {
      const found = await onItsWay();
      return found.length > 0 && found;
    });
    assert.equal((await taskRow(s, '中等文件.bin')), null, `no file of the task is offered yet: ${seen}`);
    await road.demoControl('release-tasks', {});
    await until('the task to become ready', async () => (await taskRow(s, '中等文件.bin')) !== null);
    await road.shot('task-ready');
  });

  await stage('the task downloads into the save folder, byte for byte', async () => {
    // "全部下载" of the new task, looked up afresh for every try (see pressRowButton).
    await until('the task to start', async () => {
      const start = await s.run((readyTitle) => {
        for (const group of document.querySelectorAll('#remoteList .group')) {
          if (group.querySelector('.group__title').textContent === readyTitle) continue;
          const names = Array.from(group.querySelectorAll('.file__name'), (n) => n.textContent);
          const button = group.querySelector('.group__head button');
          if (names.includes('中等文件.bin') && button.textContent === '全部下载') return button;
        }
        return null;
      }, READY_TASK_TITLE);
      if (start) await s.click(start).catch(() => {});
      return (await taskRow(s, '欢迎使用.txt'))?.label !== '下载';
    }, { timeout: 120000, interval: 1000 });
    for (const name of ['欢迎使用.txt', '小文件.bin', '中等文件.bin', '使用手册.txt', '图表.dat', '数据表.csv', '样本.bin']) {
      await until(`${name} to finish`, async () => {
        const row = await taskRow(s, name);
        return row && row.size.endsWith('已完成');
      }, { timeout: 120000 });
    }
    await road.shot('task-done');
    // The folders of the share, nothing else, and every file equal to what the host serves.
    const expected = Object.keys(SHARE_FILES).filter((file) => !file.endsWith(LARGE)).sort();
    assert.deepEqual(filesUnder(road.saveDir), expected);
    for (const file of expected) {
      const disk = fs.readFileSync(path.join(road.saveDir, file));
      assert.ok(disk.equals(await demoBytes(road, SHARE_FILES[file])), `${file} is byte-identical`);
    }
  });

  await stage('an advertisement with its picture is watched to the end and pays a credit', async () => {
    await s.click('#tabTransfer');
    await s.type('#shareUrl', SHARE_URL);
    await s.type('#sharePwd', SHARE_PASSWORD);
    await s.click('#parseBtn');
    const balance = async () => {
      const found = /剩余 (\d+) 次/.exec(await s.run(() => document.getElementById('creditsText').textContent));
      return found && Number(found[1]);
    };
    // A loaded machine may take long over any step of the viewing; the deadlines only bound a hang.
    const slow = { timeout: 300000, interval: 250 };
    const before = await until('the credits', balance, slow);
    await until('the advertisement button', () => visible(s, 'adBtn'), slow);
    await s.click('#adBtn');
    try {
      await until('the picture to load', () => s.run(() => {
        const image = document.getElementById('adImage');
        return !image.hidden && image.complete && image.naturalWidth > 0;
      }), slow);
      // How far the countdown has gone by now depends on the machine's pace; the page tests hold
      // the first paint. Here the button must match what the countdown says, whatever it says.
      const claim = await s.run(() => {
        const button = document.getElementById('adClaim');
        return { disabled: button.disabled, text: button.textContent };
      });
      assert.equal(claim.disabled, /^还差 [1-9]\d* 秒$/.test(claim.text), JSON.stringify(claim));
      await road.shot('advertisement');
      const finishes = async () => (await road.demoRecord()).api
        .filter((entry) => entry.target.endsWith('/devices/me/ads/finish'));
      await until('the claim to open',
        async () => !(await s.run(() => document.getElementById('adClaim').disabled)), slow);
      await s.click('#adClaim');
      // The claim the page offered is the one the service pays: one finish, taken at once.
      const asked = await until('the claim at the service', async () => {
        const found = await finishes();
        return found.length > 0 && found;
      }, slow);
      assert.deepEqual(asked.map((entry) => entry.status), [200]);
      await until('the sheet to close', () => s.run(() => document.getElementById('adMask').hidden), slow);
      assert.equal(await visible(s, 'adMask'), false);
      assert.equal((await finishes()).length, 1, 'a closed sheet claims nothing more');
      await until('the paid credit', async () => (await balance()) === before + 1, slow);
    } catch (error) {
      // A viewing left open would take every later click: the failure ends it.
      await road.shot('failed').catch(() => {});
      await s.click('#adClose').catch(() => {});
      throw error;
    }
  });

  await stage('a large file: progress and speed, cancel, and a resume from where it stopped', async () => {
    await s.click('#tabTransfer');
    await s.type('#shareUrl', SHARE_URL);
    await s.type('#sharePwd', SHARE_PASSWORD);
    await s.click('#parseBtn');
    const folder = '#parseList .parse__item[data-path="/大文件"]';
    await until('the share root', () => s.findAll(folder).then((found) => found.length === 1));
    for (const entry of ['/演示资料', '/欢迎使用.txt', '/小文件.bin']) {
      await s.click(`#parseList .parse__item[data-path="${entry}"]`);
    }
    const checked = await s.run(() => Array.from(document.querySelectorAll('#parseList .parse__item input:checked'),
      (box) => box.closest('.parse__item').dataset.path));
    assert.deepEqual(checked, ['/大文件']);
    await s.click('#createBtn');
    await until('the large file row', () => taskRow(s, LARGE));
    const largePath = SHARE_FILES[`演示分享/大文件/${LARGE}`];
    await road.demoControl('hold', { path: largePath, at: LARGE_HELD_AT });
    await pressRowButton(s, LARGE, '下载', async () => (await taskRow(s, LARGE))?.label === '取消',
      'the large file to start');
    await until('the stream held mid-way', async () => (await road.demoRecord()).holds
      .some((hold) => hold.path === largePath && hold.reached === 1), { timeout: 120000 });
    // Progress with a speed: "x MB / 48.0 MB · y MB/s · … · z%". The row may lag behind the held
    // byte: progress is told at intervals, and a held stream brings no new ones.
    const running = await until('progress with a speed', async () => {
      const row = await taskRow(s, LARGE);
      const percent = row && /(\d+(?:\.\d+)?)%$/.exec(row.size);
      return row && row.label === '取消' && /\/s/.test(row.size) && percent && Number(percent[1]) >= 15 && row;
    });
    await road.shot('large-running');
    assert.ok(running);
    await pressRowButton(s, LARGE, '取消', async () => (await taskRow(s, LARGE))?.label === '重试',
      'the cancel to settle');
    await road.shot('large-cancelled');
    await road.demoControl('release', { path: largePath });
    // What arrived stays on disk, and the next start asks the host for the rest only.
    const partial = path.join(road.saveDir, '演示分享', '大文件', LARGE + '.part');
    const kept = fs.statSync(partial).size;
    assert.equal(kept, LARGE_HELD_AT, 'every byte before the hold is kept, none after it');
    const before = (await road.demoRecord()).files.length;
    await pressRowButton(s, LARGE, '重试', async () => (await road.demoRecord()).files.length > before,
      'the second start');
    await until('the large file to finish', async () => {
      const row = await taskRow(s, LARGE);
      return row && row.size.endsWith('已完成');
    }, { timeout: 120000 });
    // A rebuilt list pairs the row with the finished attempt, not the cancelled one.
    await s.click('#refreshBtn');
    await until('the rebuilt row', async () => (await taskRow(s, LARGE))?.label === '打开');
    await road.shot('large-done');
    const asked = (await road.demoRecord()).files.slice(before)
      .filter((file) => file.path === largePath).map((file) => file.range);
    assert.deepEqual(asked, [`bytes=${kept}-`]);
    const file = `演示分享/大文件/${LARGE}`;
    const disk = fs.readFileSync(path.join(road.saveDir, file));
    assert.equal(disk.length, 48 * MiB);
    assert.ok(disk.equals(await demoBytes(road, SHARE_FILES[file])), 'the resumed file is byte-identical');
    assert.deepEqual(filesUnder(road.saveDir).filter((name) => name.includes('.part')), []);
  });

  await stage('a finished file is revealed and the save folder opened on the desktop', async () => {
    const before = road.opened().length;
    await pressRowButton(s, LARGE, '打开', () => road.opened().length > before, 'the reveal');
    await s.click('#openDir');
    const folders = await until('two opener calls', () => {
      const now = road.opened().slice(before);
      return now.length >= 2 && now;
    });
    // The desktop gets local folders (as paths or file: addresses): the file's, then the save folder.
    const local = folders.map((uri) => (uri.startsWith('file://') ? decodeURI(uri.slice(7)) : uri).replace(/\/$/, ''));
    assert.deepEqual(local, [path.join(road.saveDir, '演示分享', '大文件'), road.saveDir]);
  });

  await stage('the local-files sheet deletes a chosen file, then clears the rest', async () => {
    await s.click('#settingsBtn');
    await s.click('#manageFilesBtn');
    await until('the files list', async () => (await visible(s, 'filesMask'))
      && (await s.findAll('#filesList .files__item')).length > 0);
    await road.shot('files-sheet');
    await clickByText(s, '#filesList .files__item', '小文件.bin', '.files__name');
    await s.click('#filesDelete');
    await until('the confirmation', () => visible(s, 'confirmMask'));
    await s.click('#confirmOk');
    await until('小文件.bin to go', () => !filesUnder(road.saveDir).some((file) => file.endsWith('小文件.bin')));
    assert.ok(filesUnder(road.saveDir).some((file) => file.endsWith('中等文件.bin')), 'the other files stay');
    await until('the delete to settle', async () => !(await s.run(() => document.getElementById('filesClear').disabled)));
    await s.click('#filesClear');
    await until('the confirmation', () => visible(s, 'confirmMask'));
    await s.click('#confirmOk');
    await until('the folder to be empty', () => filesUnder(road.saveDir).length === 0);
    await until('the list to say so', async () => (await s.text('#filesInfo')) === '没有文件');
    await road.shot('files-cleared');
    await s.click('#filesClose');
    await s.click('#settingsClose');
  });

  await stage('"启用联动" makes the program the desktop handler of its links and keeps the other handlers', async () => {
    const entry = path.join(road.env.XDG_DATA_HOME, 'applications', 'net.tolv.quorveldl.desktop');
    assert.ok(!fs.existsSync(entry), 'nothing is registered before the user asks');
    await s.click('#settingsBtn');
    await s.click('#registerBtn');
    await until('the desktop entry', () => fs.existsSync(entry));
    const text = fs.readFileSync(entry, 'utf8');
    assert.match(text, /^MimeType=x-scheme-handler\/quorveldl;$/m);
    assert.ok(text.split('\n').some((line) => line.startsWith('Exec=') && line.includes(road.program)),
      `the entry starts this program: ${text}`);
    const mimeapps = fs.readFileSync(path.join(road.env.XDG_CONFIG_HOME, 'mimeapps.list'), 'utf8');
    assert.match(mimeapps, /^x-scheme-handler\/quorveldl=net\.tolv\.quorveldl\.desktop;?$/m);
    assert.match(mimeapps, /^inode\/directory=e2e-opener\.desktop$/m, 'the other defaults stay');
    await road.shot('scheme-registered');
    await s.click('#settingsClose');
  });

  await stage('logging out returns to the unbound state and forgets the token', async () => {
    await s.click('#settingsBtn');
    await s.click('#logoutBtn');
    if (await visible(s, 'confirmMask')) await s.click('#confirmOk');
    await until('the welcome block', () => visible(s, 'welcome'));
    const settings = JSON.parse(fs.readFileSync(path.join(road.dataDir, 'settings.json'), 'utf8'));
    assert.equal(settings.device_token ?? null, null);
    await road.shot('logged-out');
  });

  await stage('a bind link with a task, from a second launch, binds and downloads once allowed', async () => {
    const before = await s.windows();
    assert.equal(road.secondLaunch(`quorveldl://open?bind=${BIND_CODE}&task=demo-ready`), 0);
    const handles = await until('the confirmation window', async () => {
      const now = await s.windows();
      return now.length > before.length && now;
    });
    await s.switchTo(handles.find((handle) => !before.includes(handle)));
    await until('the lead text', async () => (await s.text('#lead')) === '一个网页请求连接账号，并立即下载其中的文件。');
    await road.shot('confirm-bind-task');
    // By keyboard this time: the focus starts on "取消"; Tab moves it to "继续", Enter answers.
    assert.equal(await s.run(() => document.activeElement.id), 'cancel');
    await s.keys('\uE004');
    assert.equal(await s.run(() => document.activeElement.id), 'allow');
    await s.keys('\uE007').catch((error) => {
      if (error.code !== 'no such window') throw error;
    });
    await s.switchTo(road.mainWindow);
    await until('the bound page', async () => !(await visible(s, 'welcome')));
    // The small files come first; the large one may still run when the next stage updates.
    for (const file of ['演示分享/欢迎使用.txt', '演示分享/小文件.bin']) {
      await until(`${file} from the granted task`, () => fs.existsSync(path.join(road.saveDir, file)), { timeout: 120000 });
      const disk = fs.readFileSync(path.join(road.saveDir, file));
      assert.ok(disk.equals(await demoBytes(road, SHARE_FILES[file])), `${file} is byte-identical`);
    }
    await road.shot('deeplink-download');
  });

  await stage('an update is found, downloaded, verified; its failed install is told at the next start', async () => {
    await until('the update bar', () => visible(s, 'updateBar'));
    assert.equal(await s.text('#updateTitle'), '新版本 2.0.21 可用');
    await road.shot('update-offered');
    // A directory where the script stages the new program: the replacement cannot succeed.
    const staged = road.program + '.update-new';
    fs.mkdirSync(path.join(staged, 'blocker'), { recursive: true });
    const original = fs.readFileSync(road.program);
    await s.click('#updateInstall');
    // Until the program exits for its script, its bar may tell a failed download or check.
    const outcome = await until('the next start to report the failure', async () => {
      const text = road.programLogText();
      if (/上次更新未完成：更新未完成：新版本无法写入程序位置。/.test(text)) return { log: text };
      // Once the program has gone, the driver may take long to say so: the page is only polled.
      const note = await Promise.race([s.text('#updateNote').catch(() => ''),
        new Promise((resolve) => setTimeout(() => resolve(''), 5000))]);
      return note.startsWith('更新失败') && { note };
    }, { timeout: 180000 });
    assert.equal(outcome.note, undefined, 'the package was downloaded and verified');
    const { log } = outcome;
    assert.match(log, /签名已校验/);
    assert.ok(fs.readFileSync(road.program).equals(original), 'the program file is untouched');
    const kept = path.join(road.env.XDG_CACHE_HOME, 'net.tolv.quorveldl', 'updates');
    assert.ok(fs.readdirSync(kept).some((name) => name.startsWith('tolvdl-2.0.21')), 'the package is kept');
    // The restarted program is not under the driver: the screen shows its dialog. The pause only
    // lets the dialog paint for the picture; nothing is decided by it.
    await new Promise((resolve) => setTimeout(resolve, 1500));
    road.screenShot('update-failed-next-start');
    road.stopStrays();
  });
});
