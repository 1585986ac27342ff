// Page-side check of event payloads and command answers against contract.json. It only
// reports: the data always goes on unchanged and on time, whatever the check finds.
(function () {
  'use strict';

  const CONTRACT_FILE = 'contract.json';
  const STRICT_KEY = 'tolvdl.contract.strict';

  let contract = null;
  let loading = null;
  let loadError = null;
  const reported = new Set();
  let violationHandler = null;

  function isObject(value) {
    return value !== null && typeof value === 'object' && !Array.isArray(value);
  }

  function actualType(value) {
    if (value === undefined) return 'undefined';
    if (value === null) return 'null';
    if (Array.isArray(value)) return 'array';
    return typeof value;
  }

  function satisfies(word, value) {
    switch (word) {
      case 'string': return typeof value === 'string';
      case 'number': return typeof value === 'number' && Number.isFinite(value);
      case 'boolean': return typeof value === 'boolean';
      case 'object': return isObject(value);
      case 'array': return Array.isArray(value);
      case 'null': return value === null;
      default: return false;
    }
  }

  function matches(spec, value) {
    return String(spec).split('|').some((word) => satisfies(word.trim(), value));
  }

  function validate(entry, value, label) {
    if (Object.prototype.hasOwnProperty.call(entry, '$payload')) {
      const spec = entry.$payload;
      return matches(spec, value) ? [] : [label + ' 应为 ' + spec + '，实际 ' + actualType(value)];
    }
    if (!isObject(value)) return [label + ' 应为 object，实际 ' + actualType(value)];
    const problems = [];
    for (const field of Object.keys(entry)) {
      if (field.startsWith('$')) continue;
      const spec = String(entry[field]);
      const optional = spec.endsWith('?');
      const base = optional ? spec.slice(0, -1) : spec;
      if (!Object.prototype.hasOwnProperty.call(value, field) || value[field] === undefined) {
        if (!optional) problems.push(label + '.' + field + ' 缺失（应为 ' + base + '）');
        continue;
      }
      const got = value[field];
      if (optional && got === null) continue;
      if (!matches(base, got)) {
        let text = label + '.' + field + ' 应为 ' + base + '，实际 ' + actualType(got);
        if (got === '') text += '（空字符串）';
        problems.push(text);
      }
    }
    return problems;
  }

  function strictMode() {
    try {
      return window.localStorage.getItem(STRICT_KEY) === '1';
    } catch (_) {
      return false;
    }
  }

  function report(kind, name, problems) {
    if (problems.length === 0) return true;
    const head = '[contract] ' + kind + '「' + name + '」不匹配：';
    console.error(head + problems.map((p) => '\n  ' + p).join(''));
    if (strictMode()) throw new Error(head + ' ' + problems.join('；'));
    const key = kind + ':' + name + ':' + problems[0];
    if (!reported.has(key)) {
      reported.add(key);
      if (violationHandler) violationHandler({ kind, name, problems: problems.slice() });
    }
    return false;
  }

  function countNames(section) {
    return isObject(section) ? Object.keys(section).filter((k) => !k.startsWith('$')).length : 0;
  }

  async function fetchContract() {
    try {
      const response = await fetch(CONTRACT_FILE, { cache: 'no-store' });
      if (!response.ok) throw new Error('HTTP ' + response.status);
      const parsed = JSON.parse(await response.text());
      contract = parsed;
      console.info('[contract] 已加载：' + countNames(parsed && parsed.events) + ' 个事件、' +
                   countNames(parsed && parsed.commands) + ' 个命令');
      return contract;
    } catch (error) {
      loadError = error && error.message ? error.message : String(error);
      console.error('[contract] 契约文件加载失败（' + CONTRACT_FILE + '）：' + loadError);
      return null;
    }
  }

  function load() {
    if (!loading) loading = fetchContract();
    return loading;
  }

  async function check(section, kind, name, value) {
    await load();
    const entries = contract && isObject(contract[section]) ? contract[section] : null;
    if (!entries || name.startsWith('$') || !Object.prototype.hasOwnProperty.call(entries, name)) {
      return true;
    }
    const entry = entries[name];
    if (!isObject(entry)) return true;
    return report(kind, name, validate(entry, value, name));
  }

  window.Contract = Object.freeze({
    load,
    checkEvent: (name, payload) => check('events', '事件', String(name), payload),
    checkCommand: (name, result) => check('commands', '命令', String(name), result),
    setViolationHandler(handler) {
      violationHandler = typeof handler === 'function' ? handler : null;
    },
    get status() {
      return { loaded: contract !== null, error: loadError };
    },
    _internal: { validate, matches, actualType, report },
  });
})();
