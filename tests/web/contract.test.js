'use strict';

const assert = require('node:assert/strict');
const { describe, it } = require('node:test');
const { loadChecker } = require('./support/contract_vm');

describe('contract loading', () => {
  it('loads the shipped contract once, uncached, and counts 5 events and 19 commands', async () => {
    const { Contract, logs, fetches } = loadChecker();
    const [a, b] = await Promise.all([Contract.load(), Contract.load()]);
    assert.equal(a, b);
    await Contract.checkEvent('notice', { level: 'info', text: 'x' });
    assert.equal(fetches.length, 1);
    assert.equal(fetches[0].url, 'contract.json');
    assert.equal(fetches[0].init.cache, 'no-store');
    assert.deepEqual(logs.info, ['[contract] 已加载：5 个事件、19 个命令']);
    assert.deepEqual(JSON.parse(JSON.stringify(Contract.status)), { loaded: true, error: null });
  });

  const failures = [
    ['a 404 answer', () => Promise.resolve({ ok: false, status: 404, text: () => Promise.resolve('') }), 'HTTP 404'],
    ['a body that is not JSON', () => Promise.resolve({ ok: true, status: 200, text: () => Promise.resolve('{oops') }), null],
    ['a failed request', () => Promise.reject(new Error('connection refused')), 'connection refused'],
  ];
  for (const [what, fetchImpl, error] of failures) {
    it('after ' + what + ' lets everything pass and never retries', async () => {
      const { Contract, logs, fetches } = loadChecker({ fetchImpl });
      assert.equal(await Contract.load(), null);
      assert.equal(await Contract.checkEvent('task:update', {}), true);
      assert.equal(await Contract.checkCommand('app_state', []), true);
      assert.equal(fetches.length, 1);
      assert.equal(Contract.status.loaded, false);
      if (error) assert.equal(Contract.status.error, error);
      assert.equal(logs.error.length, 1);
      assert.match(logs.error[0], /^\[contract\] 契约文件加载失败（contract\.json）：/);
    });
  }
});

describe('validate', () => {
  const { Contract } = loadChecker();
  const { validate } = Contract._internal;
  const task = { id: 'string', status: 'string', bytes: 'number?', note: 'string?' };
  const cases = [
    ['a conforming payload', task, { id: 't_1', status: 'queued', extra: 1 }, []],
    ['a missing required field', task, { status: 'queued' }, ['task:update.id 缺失（应为 string）']],
    ['an optional field carrying null', task, { id: 'a', status: 'b', bytes: null }, []],
    ['the empty text where a number is due', task, { id: 'a', status: 'b', bytes: '' },
      ['task:update.bytes 应为 number，实际 string（空字符串）']],
    ['fields in the entry\'s order', task, { bytes: true, note: 5 },
      ['task:update.id 缺失（应为 string）', 'task:update.status 缺失（应为 string）',
        'task:update.bytes 应为 number，实际 boolean', 'task:update.note 应为 string，实际 number']],
    ['an array where fields are due', task, [], ['task:update 应为 object，实际 array']],
    ['null where fields are due', task, null, ['task:update 应为 object，实际 null']],
    ['a whole-value spec', { $payload: 'string|null' }, 5, ['task:update 应为 string|null，实际 number']],
    ['a whole-value spec met by null', { $payload: 'string | null' }, null, []],
    ['a non-finite number', { n: 'number' }, { n: Infinity }, ['task:update.n 应为 number，实际 number']],
    ['an unknown type word', { n: 'integer' }, { n: 1 }, ['task:update.n 应为 integer，实际 number']],
    ['a "$" member that is no field', { $comment: 'x', id: 'string' }, { id: 'a' }, []],
  ];
  for (const [what, entry, value, problems] of cases) {
    it(what, () => assert.deepEqual(Array.from(validate(entry, value, 'task:update')), problems));
  }

  it('names the type of every kind of value', () => {
    const { actualType } = Contract._internal;
    assert.deepEqual([undefined, null, [], {}, 'x', 1, false].map(actualType),
      ['undefined', 'null', 'array', 'object', 'string', 'number', 'boolean']);
  });
});

describe('reports', () => {
  it('logs every mismatch but hands each distinct problem to the handler once', async () => {
    const { Contract, logs } = loadChecker();
    const seen = [];
    Contract.setViolationHandler((v) => seen.push(v));
    assert.equal(await Contract.checkEvent('task:update', { status: 'queued' }), false);
    assert.equal(await Contract.checkEvent('task:update', { status: 'done' }), false);
    assert.equal(await Contract.checkCommand('task:update', { status: 'done' }), true);  // not a command
    assert.equal(await Contract.checkCommand('credits', { balance: '3', ad: {} }), false);
    assert.equal(seen.length, 2);
    assert.deepEqual(JSON.parse(JSON.stringify(seen[0])),
      { kind: '事件', name: 'task:update', problems: ['task:update.id 缺失（应为 string）'] });
    assert.equal(seen[1].kind, '命令');
    assert.equal(seen[1].name, 'credits');
    const heads = logs.error.filter((l) => l.startsWith('[contract] 事件「task:update」不匹配：'));
    assert.equal(heads.length, 2);
    assert.equal(heads[0], '[contract] 事件「task:update」不匹配：\n  task:update.id 缺失（应为 string）');
  });

  it('hands a different first problem of the same event or command to the handler as well', async () => {
    const { Contract } = loadChecker();
    const seen = [];
    Contract.setViolationHandler((v) => seen.push(v.kind + ' ' + v.problems[0]));
    const checks = [
      () => Contract.checkEvent('task:update', { status: 'queued' }),
      () => Contract.checkEvent('task:update', { id: 5, status: 'queued' }),
      () => Contract.checkCommand('app_state', []),
      () => Contract.checkCommand('app_state', 'x'),
    ];
    for (const check of [...checks, ...checks]) assert.equal(await check(), false);
    assert.deepEqual(seen, [
      '事件 task:update.id 缺失（应为 string）',
      '事件 task:update.id 应为 string，实际 number',
      '命令 app_state 应为 object，实际 array',
      '命令 app_state 应为 object，实际 string',
    ]);
  });

  it('passes undeclared events and commands unchecked', async () => {
    const { Contract } = loadChecker();
    const seen = [];
    Contract.setViolationHandler((v) => seen.push(v));
    assert.equal(await Contract.checkEvent('update:progress', 42), true);
    assert.equal(await Contract.checkCommand('open_web', 'anything'), true);
    assert.equal(await Contract.checkEvent('$comment', 1), true);
    assert.equal(seen.length, 0);
  });

  it('hands the handler a copy of the problems', () => {
    const { Contract } = loadChecker();
    let got = null;
    Contract.setViolationHandler((v) => { got = v; });
    const problems = ['p1'];
    Contract._internal.report('命令', 'x', problems);
    got.problems.push('changed');
    assert.deepEqual(problems, ['p1']);
  });

  it('in strict mode turns a mismatch into a failure and calls no handler', async () => {
    const { Contract, logs } = loadChecker({ strict: '1' });
    const seen = [];
    Contract.setViolationHandler((v) => seen.push(v));
    await assert.rejects(Contract.checkEvent('notice', { level: 'info' }),
      { message: '[contract] 事件「notice」不匹配： notice.text 缺失（应为 string）' });
    assert.equal(seen.length, 0);
    assert.equal(logs.error.length, 1);
  });

  for (const [what, options] of [['a strict value other than "1"', { strict: 'true' }],
    ['storage that cannot be read', { storageThrows: true }]]) {
    it('treats ' + what + ' as strict mode off', async () => {
      const { Contract } = loadChecker(options);
      const seen = [];
      Contract.setViolationHandler((v) => seen.push(v));
      assert.equal(await Contract.checkEvent('notice', { level: 'info' }), false);
      assert.equal(seen.length, 1);
    });
  }
});
