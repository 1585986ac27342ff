'use strict';
// A small W3C WebDriver client over fetch, enough to drive the program through WebKitWebDriver:
// sessions, windows, elements, scripts and screenshots.

const ELEMENT = 'element-6066-11e4-a52e-4f735466cecf';

class WebDriverError extends Error {
  constructor(method, path, status, value) {
    super(`${method} ${path}: ${status} ${value && value.error ? value.error + ': ' + value.message : JSON.stringify(value)}`);
    this.status = status;
    this.code = value && value.error;
  }
}

async function call(base, method, path, body) {
  const response = await fetch(base + path, {
    method,
    headers: body === undefined ? {} : { 'content-type': 'application/json; charset=utf-8' },
    body: body === undefined ? undefined : JSON.stringify(body),
  });
  const text = await response.text();
  let parsed = null;
  try {
    parsed = JSON.parse(text);
  } catch {
    throw new WebDriverError(method, path, response.status, { error: 'bad answer', message: text.slice(0, 200) });
  }
  if (!response.ok) throw new WebDriverError(method, path, response.status, parsed.value);
  return parsed.value;
}

class Session {
  constructor(base, id) {
    this.base = base;
    this.id = id;
  }

  cmd(method, path, body) {
    return call(this.base, method, `/session/${this.id}${path}`, body);
  }

  // Runs `fn` (a function, sent as its source) in the page with `args`; DOM nodes come back as
  // element references.
  run(fn, ...args) {
    return this.cmd('POST', '/execute/sync', { script: `return (${fn}).apply(null, arguments);`, args });
  }

  async find(css) {
    const found = await this.cmd('POST', '/element', { using: 'css selector', value: css });
    return found[ELEMENT];
  }

  async findAll(css) {
    const found = await this.cmd('POST', '/elements', { using: 'css selector', value: css });
    return found.map((item) => item[ELEMENT]);
  }

  // A real click through the engine's input events, on the element's centre: of the element a
  // selector finds, or of an element a script returned.
  async click(target) {
    if (typeof target !== 'string') {
      await this.scrollToMiddle(target);
      await this.cmd('POST', `/element/${target[ELEMENT]}/click`, {});
      return;
    }
    // A page that repaints a list replaces the node between the look-up and the click: look again.
    for (let attempt = 1; ; attempt += 1) {
      try {
        const id = await this.find(target);
        await this.scrollToMiddle({ [ELEMENT]: id });
        await this.cmd('POST', `/element/${id}/click`, {});
        return;
      } catch (error) {
        const replaced = error.code === 'stale element reference' || error.code === 'element not interactable';
        if (!replaced || attempt === 5) throw error;
        await new Promise((resolve) => setTimeout(resolve, 200));
      }
    }
  }

  // The driver's own scrolling leaves a row of a scrolled list inside a scrolled page at an edge
  // where it does not take the click; the middle of every scrolling box does.
  scrollToMiddle(element) {
    return this.run((node) => node.scrollIntoView({ block: 'center', inline: 'center' }), element);
  }

  async type(css, text) {
    const id = await this.find(css);
    await this.cmd('POST', `/element/${id}/clear`, {});
    await this.cmd('POST', `/element/${id}/value`, { text });
  }

  async text(css) {
    const id = await this.find(css);
    return this.cmd('GET', `/element/${id}/text`);
  }

  // Presses and releases each key in turn through the engine's keyboard ("\uE004" is Tab,
  // "\uE007" Enter), to the focused element of the current window.
  async keys(...keys) {
    const actions = keys.flatMap((value) => [{ type: 'keyDown', value }, { type: 'keyUp', value }]);
    await this.cmd('POST', '/actions', { actions: [{ type: 'key', id: 'keyboard', actions }] });
    await this.cmd('DELETE', '/actions');
  }

  // A click of the pointer at a point of the window's viewport, without scrolling anything into
  // view first: what is drawn there takes it.
  async clickAt(x, y) {
    const actions = [{ type: 'pointerMove', origin: 'viewport', x: Math.round(x), y: Math.round(y) },
      { type: 'pointerDown', button: 0 }, { type: 'pointerUp', button: 0 }];
    await this.cmd('POST', '/actions', { actions: [{ type: 'pointer', id: 'mouse',
      parameters: { pointerType: 'mouse' }, actions }] });
    await this.cmd('DELETE', '/actions');
  }

  setWindowRect(rect) {
    return this.cmd('POST', '/window/rect', rect);
  }

  windows() {
    return this.cmd('GET', '/window/handles');
  }

  currentWindow() {
    return this.cmd('GET', '/window');
  }

  switchTo(handle) {
    return this.cmd('POST', '/window', { handle });
  }

  async screenshot() {
    return Buffer.from(await this.cmd('GET', '/screenshot'), 'base64');
  }

  close() {
    return call(this.base, 'DELETE', `/session/${this.id}`).catch(() => {});
  }
}

async function newSession(base, capabilities) {
  const value = await call(base, 'POST', '/session', { capabilities: { alwaysMatch: capabilities } });
  return new Session(base, value.sessionId);
}

// Polls `probe` until it returns something truthy; the last error or value goes into the
// failure so that a timeout says what was seen. The deadline only bounds a hang: it is generous,
// since a shared machine under load may be slow at every step.
async function until(what, probe, { timeout = 60000, interval = 100 } = {}) {
  const deadline = Date.now() + timeout;
  let last;
  for (;;) {
    try {
      const value = await probe();
      if (value) return value;
      last = value;
    } catch (error) {
      last = error;
    }
    if (Date.now() > deadline) {
      throw new Error(`timed out waiting for ${what}; last: ${last instanceof Error ? last.message : JSON.stringify(last)}`);
    }
    await new Promise((resolve) => setTimeout(resolve, interval));
  }
}

module.exports = { newSession, until };
