// Opens the real page in Chromium with a scripted stand-in for the shell's script interface.
'use strict';

const { after, before } = require('node:test');
const { chromium } = require('playwright-core');
const { startServer } = require('./server');

const CHROMIUM_ARGS = ['--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run',
  '--disable-background-networking', '--disable-component-update', '--disable-sync'];

// Headless Chromium hides scroll bars unless asked; with `scrollBars` they take their room as in
// the program's window.
function launchBrowser({ scrollBars = false } = {}) {
  return chromium.launch({ executablePath: '/usr/bin/chromium', headless: true, args: CHROMIUM_ARGS,
    ignoreDefaultArgs: scrollBars ? ['--hide-scrollbars'] : [] });
}

// Runs in the page before its scripts. Answers: cmd -> {value} | {error} | {hold: true}, or a
// list of those taken in turn (the last one repeats), or {byArg: key, map: {text: answer}, otherwise}
// choosing by one argument. Unscripted commands answer null.
function installFakeShell(config) {
  const fake = {
    calls: [],
    listens: [],
    listeners: new Map(),
    held: [],
    answers: config.answers || {},
  };
  window.__fake = fake;
  fake.emit = (event, payload) => {
    for (const cb of fake.listeners.get(event) || []) cb({ event, payload });
  };
  fake.release = (cmd, outcome) => {
    const index = fake.held.findIndex((h) => h.cmd === cmd);
    if (index < 0) return false;
    const [held] = fake.held.splice(index, 1);
    if ('error' in outcome) held.reject(outcome.error);
    else held.resolve(outcome.value);
    return true;
  };
  fake.count = (cmd) => fake.calls.filter((c) => c.cmd === cmd).length;
  if (config.noShell) return;
  const next = (cmd, args) => {
    const scripted = fake.answers[cmd];
    if (Array.isArray(scripted)) return scripted.length > 1 ? scripted.shift() : scripted[0];
    if (scripted && scripted.byArg) {
      const key = args ? String(args[scripted.byArg]) : '';
      return Object.prototype.hasOwnProperty.call(scripted.map, key) ? scripted.map[key] : scripted.otherwise;
    }
    return scripted;
  };
  const invoke = (cmd, args) => {
    fake.calls.push({ cmd, args: args === undefined ? null : JSON.parse(JSON.stringify(args)) });
    const answer = next(cmd, args);
    if (answer === undefined) return Promise.resolve(null);
    if (answer.hold) return new Promise((resolve, reject) => fake.held.push({ cmd, resolve, reject }));
    if ('error' in answer) return Promise.reject(answer.error);
    return Promise.resolve(answer.value);
  };
  const listen = (event, cb) => {
    fake.listens.push(event);
    if ((config.listenFail || []).includes(event)) return Promise.reject('listen refused');
    const list = fake.listeners.get(event) || [];
    list.push(cb);
    fake.listeners.set(event, list);
    return Promise.resolve(() => {
      fake.listeners.set(event, (fake.listeners.get(event) || []).filter((c) => c !== cb));
    });
  };
  window.__QZ_SHELL__ = Object.freeze({ invoke, listen });
}

const CLOCK_START = new Date('2025-03-01T08:00:00Z').getTime();

// Opens index.html; the page clock is paused, so timers run only when a test moves it. With
// `realClock` (the page benchmark) timers and animation frames run as in the program.
async function openPage(browser, baseUrl, options = {}) {
  const context = await browser.newContext({
    viewport: { width: options.width || 760, height: options.height || 620 },
    reducedMotion: 'reduce',
    hasTouch: !!options.hasTouch,
    userAgent: options.userAgent,
  });
  // Everything a document needs is given to the context before its page exists. The clock above
  // all: paused on a page already open, it must jump forward from wherever that page's running
  // clock has got to, which fails once more than its second has passed (a busy machine); with no
  // page yet, each document replays the steps and starts paused at the given time.
  if (options.theme !== undefined) {
    await context.addInitScript((theme) => {
      try {
        if (theme === null) localStorage.removeItem('ui.theme');
        else localStorage.setItem('ui.theme', theme);
      } catch (_) {}
    }, options.theme);
  }
  await context.addInitScript(installFakeShell, {
    answers: options.answers || {},
    noShell: !!options.noShell,
    listenFail: options.listenFail || [],
  });
  if (!options.realClock) {
    await context.clock.install({ time: CLOCK_START });
    await context.clock.pauseAt(CLOCK_START + 1000);
  }
  const page = await context.newPage();
  const consoleMessages = [];
  const pageErrors = [];
  page.on('console', (m) => consoleMessages.push({ type: m.type(), text: m.text() }));
  page.on('pageerror', (e) => pageErrors.push(String(e && e.message ? e.message : e)));
  await page.goto(baseUrl + (options.path || 'index.html'));
  return {
    page,
    context,
    consoleMessages,
    pageErrors,
    calls: () => page.evaluate(() => window.__fake.calls),
    callNames: () => page.evaluate(() => window.__fake.calls.map((c) => c.cmd)),
    count: (cmd) => page.evaluate((c) => window.__fake.count(c), cmd),
    emit: (event, payload) => page.evaluate(([e, p]) => window.__fake.emit(e, p), [event, payload]),
    release: (cmd, outcome) => page.evaluate(([c, o]) => window.__fake.release(c, o), [cmd, outcome]),
    close: () => context.close(),
  };
}

// Runs `body` on a page from `opening` (openPage or an opener built on it) and closes the page
// whether the body passes or throws, so a failed test leaves no page behind in the shared browser.
async function withPage(opening, body) {
  const t = await opening;
  try {
    return await body(t);
  } finally {
    await t.close();
  }
}

// Polls a condition inside the page until it holds; the deadline only bounds a hang, on a
// machine that may be very busy.
async function waitFor(page, fn, arg, timeout = 60000) {
  await page.waitForFunction(fn, arg, { timeout, polling: 20 });
}

// The page server and the browser that one test file shares: started before its tests, closed
// after them.
function sharedBrowser(options) {
  const shared = { server: null, browser: null };
  before(async () => {
    shared.server = await startServer();
    shared.browser = await launchBrowser(options);
  });
  after(async () => {
    if (shared.browser) await shared.browser.close();
    if (shared.server) await shared.server.close();
  });
  return shared;
}

module.exports = { launchBrowser, openPage, sharedBrowser, waitFor, withPage, CLOCK_START };
