// Loads web/assets/contract.js into a fresh script context with a stubbed fetch, storage and
// console, the way the page would see them.
'use strict';

const fs = require('node:fs');
const path = require('node:path');
const vm = require('node:vm');
const { WEB } = require('./server');

const SOURCE = fs.readFileSync(path.join(WEB, 'assets/contract.js'), 'utf8');
const REAL_CONTRACT = fs.readFileSync(path.join(WEB, 'contract.json'), 'utf8');

function loadChecker({ fetchImpl, strict = null, storageThrows = false } = {}) {
  const logs = { error: [], info: [] };
  const fetches = [];
  const context = {
    console: {
      error: (...a) => logs.error.push(a.join(' ')),
      info: (...a) => logs.info.push(a.join(' ')),
      log: () => {},
      warn: () => {},
    },
    localStorage: {
      getItem(key) {
        if (storageThrows) throw new Error('storage disabled');
        return key === 'tolvdl.contract.strict' ? strict : null;
      },
    },
    fetch: (url, init) => {
      fetches.push({ url, init });
      return fetchImpl ? fetchImpl(url, init)
        : Promise.resolve({ ok: true, status: 200, text: () => Promise.resolve(REAL_CONTRACT) });
    },
  };
  context.window = context;
  vm.createContext(context);
  vm.runInContext(SOURCE, context, { filename: 'contract.js' });
  return { Contract: context.Contract, logs, fetches };
}

module.exports = { loadChecker, REAL_CONTRACT };
