'use strict';
// The world the end-to-end road runs in: a private home with its own XDG folders, the demo
// service, stub handlers for what the desktop would open, WebKitWebDriver, and the program.

const { spawn, spawnSync } = require('node:child_process');
const fs = require('node:fs');
const net = require('node:net');
const os = require('node:os');
const path = require('node:path');
const { newSession, until } = require('./webdriver');

const CLIENT = process.env.TOLVDL_E2E_CLIENT;
const DEMO = process.env.TOLVDL_E2E_DEMO;
const ARTIFACTS = process.env.TOLVDL_E2E_ARTIFACTS;

function freePort() {
  return new Promise((resolve, reject) => {
    const server = net.createServer();
    server.once('error', reject);
    server.listen(0, '127.0.0.1', () => {
      const { port } = server.address();
      server.close(() => resolve(port));
    });
  });
}

// A handler that records every address the program hands to the desktop, one per line.
function writeStubOpener(root, env) {
  const script = path.join(root, 'record-open');
  const record = path.join(root, 'opened.txt');
  fs.writeFileSync(script, `#!/bin/sh\nprintf '%s\\n' "$@" >> '${record}'\n`, { mode: 0o755 });
  const apps = path.join(env.XDG_DATA_HOME, 'applications');
  fs.mkdirSync(apps, { recursive: true });
  const types = ['x-scheme-handler/http', 'x-scheme-handler/https', 'inode/directory'];
  fs.writeFileSync(path.join(apps, 'e2e-opener.desktop'), [
    '[Desktop Entry]', 'Type=Application', 'Name=E2E opener', `Exec=${script} %u`,
    `MimeType=${types.join(';')};`, 'NoDisplay=true', '',
  ].join('\n'));
  fs.mkdirSync(env.XDG_CONFIG_HOME, { recursive: true });
  fs.writeFileSync(path.join(env.XDG_CONFIG_HOME, 'mimeapps.list'),
    ['[Default Applications]', ...types.map((type) => `${type}=e2e-opener.desktop`), ''].join('\n'));
  return record;
}

function opened(record) {
  return fs.existsSync(record) ? fs.readFileSync(record, 'utf8').split('\n').filter(Boolean) : [];
}

// Waits for a child to end; one that has not ended within `ms` of its SIGTERM is killed.
function ended(child, ms) {
  if (child.exitCode !== null || child.signalCode !== null) return Promise.resolve();
  return new Promise((resolve) => {
    const kill = setTimeout(() => child.kill('SIGKILL'), ms);
    child.once('exit', () => {
      clearTimeout(kill);
      resolve();
    });
  });
}

class Road {
  // `name` names the road's folder under the system's temporary folder, and the folder its logs
  // are left in beside the pictures when it stops.
  static async start(name) {
    const road = new Road(name, fs.mkdtempSync(path.join(os.tmpdir(), `tolvdl-${name}-`)));
    try {
      await road.startDemo();
      await road.startDriver();
    } catch (error) {
      await road.stop();
      throw error;
    }
    return road;
  }

  constructor(name, root) {
    this.name = name;
    this.root = root;
    this.children = [];
    const home = path.join(root, 'home');
    this.env = {
      ...process.env,
      HOME: home,
      XDG_CONFIG_HOME: path.join(home, '.config'),
      XDG_DATA_HOME: path.join(home, '.local', 'share'),
      XDG_CACHE_HOME: path.join(home, '.cache'),
      XDG_STATE_HOME: path.join(home, '.local', 'state'),
      LANG: 'C.UTF-8',
      TOLVDL_ALLOW_AUTOMATION: '1',
      // One stream for the demo's large file, so that a cancelled transfer resumes at its byte
      // offset (the segments of a segmented one start again from their first byte).
      TOLV_SEGMENT_MIN_MB: '64',
    };
    delete this.env.XDG_CONFIG_DIRS;
    fs.mkdirSync(home, { recursive: true, mode: 0o700 });
    this.openedRecord = writeStubOpener(root, this.env);
    this.dataDir = path.join(this.env.XDG_DATA_HOME, 'tolv', 'quorveldl', 'data');
    this.saveDir = path.join(home, 'Quorvel文件下载器');
    this.programLog = path.join(this.dataDir, 'logs', 'tolvdl.log');
    // The program runs from a copy: the update replaces the file it was started from.
    this.program = path.join(root, 'bin', 'tolvdl');
    fs.mkdirSync(path.dirname(this.program), { recursive: true });
    fs.copyFileSync(CLIENT, this.program);
    fs.chmodSync(this.program, 0o755);
    this.shots = 0;
  }

  spawnLogged(name, command, args, env) {
    const log = fs.openSync(path.join(this.root, `${name}.log`), 'a');
    const child = spawn(command, args, { env, stdio: ['ignore', log, log] });
    fs.closeSync(log);
    this.children.push(child);
    return child;
  }

  async startDemo() {
    const ready = path.join(this.root, 'demo.ready');
    this.packageFile = path.join(this.root, 'package', 'tolvdl-next');
    fs.mkdirSync(path.dirname(this.packageFile), { recursive: true });
    fs.copyFileSync(CLIENT, this.packageFile);
    this.demo = this.spawnLogged('demo', DEMO, [
      '--ready-file', ready, '--update-package', this.packageFile, '--update-version', '2.0.21',
      '--rate', String(4 * 1024 * 1024),
    ], process.env);
    const base = await until('the demo service', () => fs.existsSync(ready) && fs.readFileSync(ready, 'utf8').trim());
    this.apiBase = base;
    this.origin = new URL(base).origin;
    fs.mkdirSync(this.dataDir, { recursive: true, mode: 0o700 });
    fs.writeFileSync(path.join(this.dataDir, 'settings.json'), JSON.stringify({ api_base: base }));
  }

  async startDriver() {
    this.driverPort = await freePort();
    this.driver = this.spawnLogged('driver', 'WebKitWebDriver', [`--port=${this.driverPort}`], this.env);
    this.driverBase = `http://127.0.0.1:${this.driverPort}`;
    await until('WebKitWebDriver', async () => (await fetch(this.driverBase + '/status')).ok);
  }

  // Starts the program under the driver; its main window is the session's window.
  async launch() {
    this.session = await newSession(this.driverBase, {
      'webkitgtk:browserOptions': { binary: this.program, args: ['--automation'] },
    });
    this.mainWindow = await this.session.currentWindow();
    return this.session;
  }

  // A link from a second launch, allowed in its confirmation window; back on the main window after.
  async confirmLink(link) {
    const s = this.session;
    const before = await s.windows();
    if (this.secondLaunch(link) !== 0) throw new Error('the second launch failed');
    const handles = await until('the confirmation window', async () => {
      const now = await s.windows();
      return now.length > before.length && now;
    });
    await s.switchTo(handles.find((handle) => !before.includes(handle)));
    await until('the confirmation page', () => s.run(() => document.getElementById('lead').textContent !== ''));
    // The answer closes the window under the click, so the click's own reply may find it gone.
    await s.click('#allow').catch((error) => {
      if (error.code !== 'no such window') throw error;
    });
    await s.switchTo(this.mainWindow);
  }

  // A later start with arguments, as the desktop makes it for a link: it hands them over and ends.
  secondLaunch(...args) {
    // The deadline only bounds a hang: a loaded machine may take long to start a program.
    const result = spawnSync(this.program, args, { env: this.env, timeout: 120000, encoding: 'utf8' });
    return result.status;
  }

  async demoRecord() {
    const response = await fetch(this.origin + '/demo/requests');
    return response.json();
  }

  // The demo service's test controls: "hold" stops the next stream of `path` from its first byte
  // at byte `at` until "release" (with the same path) lets it go on.
  async demoControl(what, query) {
    const response = await fetch(`${this.origin}/demo/${what}?${new URLSearchParams(query)}`, { method: 'POST' });
    if (!response.ok) throw new Error(`demo ${what}: ${response.status} ${await response.text()}`);
    return response.json();
  }

  opened() {
    return opened(this.openedRecord);
  }

  programLogText() {
    return fs.existsSync(this.programLog) ? fs.readFileSync(this.programLog, 'utf8') : '';
  }

  async shot(name) {
    this.shots += 1;
    const file = path.join(ARTIFACTS, `${String(this.shots).padStart(2, '0')}-${name}.png`);
    fs.mkdirSync(ARTIFACTS, { recursive: true });
    fs.writeFileSync(file, await this.session.screenshot());
    return file;
  }

  // The whole X screen, for what no session can see (a window of a program started by another).
  screenShot(name) {
    this.shots += 1;
    const file = path.join(ARTIFACTS, `${String(this.shots).padStart(2, '0')}-${name}.png`);
    spawnSync('import', ['-window', 'root', file], { env: this.env, timeout: 20000 });
    return file;
  }

  // Programs started from our copy outside the driver (the update script restarts it).
  stopStrays(signal = '-TERM') {
    spawnSync('pkill', [signal, '-f', this.strayPattern()]);
  }

  strays() {
    const found = spawnSync('pgrep', ['-f', this.strayPattern()], { encoding: 'utf8' });
    return found.stdout.split('\n').filter(Boolean).length;
  }

  strayPattern() {
    return '^' + this.program.replace(/[.*+?^${}()|[\]\\]/g, '\\$&') + '( |$)';
  }

  // Ends every process of the road, keeps its logs beside the pictures, and removes its folder:
  // each road holds copies of the program, the update package and the files it downloaded, a few
  // hundred megabytes that filled the disk of a machine running the suite again and again.
  async stop() {
    if (this.session) await this.session.close().catch(() => {});
    this.stopStrays();
    const children = this.children.reverse();
    for (const child of children) {
      if (child.exitCode === null && child.signalCode === null) child.kill('SIGTERM');
    }
    await Promise.all(children.map((child) => ended(child, 10000)));
    await until('the road\'s programs to end', () => this.strays() === 0, { timeout: 30000 })
      .catch(() => this.stopStrays('-KILL'));
    if (ARTIFACTS) {
      const logs = path.join(ARTIFACTS, `${this.name}-logs`);
      fs.rmSync(logs, { recursive: true, force: true });
      fs.mkdirSync(logs, { recursive: true });
      for (const file of fs.readdirSync(this.root).filter((entry) => entry.endsWith('.log'))) {
        fs.copyFileSync(path.join(this.root, file), path.join(logs, file));
      }
      const programLogs = path.dirname(this.programLog);
      if (fs.existsSync(programLogs)) fs.cpSync(programLogs, path.join(logs, 'program'), { recursive: true });
    }
    fs.rmSync(this.root, { recursive: true, force: true });
  }
}

module.exports = { Road, until };
