'use strict';

const assert = require('node:assert/strict');
const { describe, it } = require('node:test');
const app = require('../../web/assets/app.js');

const KiB = 1024;
const MiB = 1024 * KiB;
const GiB = 1024 * MiB;

function table(name, fn, rows) {
  describe(name, () => {
    for (const [input, expected] of rows) {
      it(String(typeof input === 'string' ? JSON.stringify(input) : input) + ' → ' + JSON.stringify(expected),
        () => assert.equal(fn(input), expected));
    }
  });
}

table('fmtBytes', app.fmtBytes, [
  [0, '0 B'], [512, '512 B'], [1023, '1023 B'], [1024, '1 KiB'], [1535, '1 KiB'], [1536, '2 KiB'],
  [MiB - 1, '1024 KiB'], [MiB, '1.0 MiB'], [GiB - 1, '1024.0 MiB'], [GiB, '1.00 GiB'],
  [5.5 * GiB, '5.50 GiB'], ['2048', '2 KiB'], [undefined, '0 B'], [null, '0 B'], ['abc', '0 B'],
  [Infinity, '0 B'], [NaN, '0 B'],
]);

table('fmtPct', app.fmtPct, [
  [48.324, '48.32%'], [0, '0.00%'], [100, '100.00%'], [120, '100.00%'], [-3, '0.00%'],
  ['37.5', '37.50%'], ['x', '0.00%'], [undefined, '0.00%'], [Infinity, '100.00%'],
]);

table('fmtSpeed', app.fmtSpeed, [
  [0, ''], [-5, ''], [undefined, ''], ['x', ''], [Infinity, ''], [0.4, '0 B/s'], [512.6, '513 B/s'],
  [1023, '1023 B/s'], [1024, '1 KB/s'], [1536, '2 KB/s'], [MiB - 1, '1024 KB/s'], [MiB, '1.0 MB/s'],
  [GiB, '1024.0 MB/s'],
]);

table('fmtEta', app.fmtEta, [
  [0, ''], [-1, ''], [Infinity, ''], [NaN, ''], [undefined, ''], [86401, ''],
  [0.2, '剩余 1 秒'], [59, '剩余 59 秒'], [59.5, '剩余 60 秒'], [60, '剩余 1 分'], [61.4, '剩余 1 分 1 秒'],
  [119.6, '剩余 2 分'], [3599.4, '剩余 59 分 59 秒'], [86400, '剩余 1440 分'], ['90', '剩余 1 分 30 秒'],
]);

describe('STATUS_LABEL', () => {
  it('labels every remote status and shows unknown codes as they are', () => {
    assert.deepEqual(Object.assign({}, app.STATUS_LABEL), {
      READY: '可下载', PARTIAL_SUCCESS: '部分完成', TRANSFERRING: '转存中', PREPARING: '准备中',
      QUEUED: '排队中', FAILED: '失败', EXPIRED: '已过期', CANCELLED: '已取消', UNKNOWN: '状态未知',
    });
    assert.equal(app.statusLabel('QUEUED'), '排队中');
    assert.equal(app.statusLabel('ARCHIVED'), 'ARCHIVED');
    assert.equal(app.statusLabel('constructor'), 'constructor');
    assert.deepEqual(Array.from(app.BUSY_STATUS).sort(), ['PREPARING', 'QUEUED', 'TRANSFERRING']);
  });
});

describe('failureText', () => {
  const rows = [
    [{ code: 'X', message: '分享已失效', status: 400 }, undefined, '分享已失效'],
    [{ code: 'X', message: '', status: 0 }, '解析失败', '解析失败'],
    ['当前平台不支持', '打开链接失败', '打开链接失败'],
    ['当前平台不支持', undefined, '当前平台不支持'],
    [{ code: 'X', status: 0 }, undefined, '[object Object]'],
    [undefined, '展开失败', '展开失败'],
  ];
  for (const [error, fallback, expected] of rows) {
    it(JSON.stringify(error) + ' → ' + expected, () => assert.equal(app.failureText(error, fallback), expected));
  }
});

describe('predictChannelFor', () => {
  // Free: at most 2 entries; paid: at most 4. Stats of 1 entry fit free, 3 only paid, 5 neither.
  const channels = { free: { max_selects: 2 }, paid: { max_selects: 4 } };
  const stats = (count) => ({ count, bytes: 0, maxFile: 0, expandCount: count, unknown: 0 });
  const rows = [
    [1, 1, 0, 'free', 'IN_FREE'],
    [1, 1, 1, 'free', 'IN_FREE'],
    [1, 0, 1, 'paid', 'NO_FREE_CREDITS'],
    [1, 0, 0, '', 'NO_FREE_CREDITS'],
    [5, 1, 1, '', 'EXCEEDS_PAID'],
    [3, 1, 0, '', 'NO_PAID_CREDITS'],
    [3, 0, 1, 'paid', 'EXCEEDS_FREE'],
  ];
  for (const [count, free, paid, channel, reason] of rows) {
    it(count + ' entries, free ' + free + ', paid ' + paid + ' → ' + (channel || '—') + ' ' + reason, () => {
      assert.deepEqual(app.predictChannelFor(stats(count), channels, free, paid), { channel, reason });
    });
  }

  it('checks every limit of a set, the expand count only when known, and uses the free set without a paid one', () => {
    const set = { max_selects: 0, max_expand_files: 10, max_file_bytes: 100, max_task_bytes: 1000 };
    const base = { count: 1, bytes: 50, maxFile: 50, expandCount: 5, unknown: 0 };
    const only = { free: set };
    const predict = (over) => app.predictChannelFor(Object.assign({}, base, over), only, 1, 1);
    assert.deepEqual(predict({}), { channel: 'free', reason: 'IN_FREE' });
    assert.deepEqual(predict({ expandCount: 11 }), { channel: '', reason: 'EXCEEDS_PAID' });
    assert.deepEqual(predict({ expandCount: null, unknown: 1 }), { channel: 'free', reason: 'IN_FREE' });
    assert.deepEqual(predict({ maxFile: 101 }), { channel: '', reason: 'EXCEEDS_PAID' });
    assert.deepEqual(predict({ bytes: 1001 }), { channel: '', reason: 'EXCEEDS_PAID' });
    assert.equal(app.predictChannelFor(base, { paid: set }, 1, 1), null);
    assert.equal(app.predictChannelFor(base, null, 1, 1), null);
  });
});

describe('stackQuote', () => {
  const free = { max_selects: 20, max_expand_files: 0, max_file_bytes: 0, max_task_bytes: 0 };
  const stack = { enabled: true, tiers: [{ ratio: 2, cost: 2 }, { ratio: 3, cost: 3 }], ceiling: { max_selects: 40 } };
  const stats = (count, extra = {}) => Object.assign({ count, bytes: 0, maxFile: 0, expandCount: count, unknown: 0 }, extra);

  it('takes the first tier that reaches the selection', () => {
    assert.deepEqual(app.stackQuote(stats(25), { free }, stack),
      { cost: 2, granted: { max_selects: 40 }, over: [{ key: 'max_selects', value: 25, base: 20, granted: 40 }] });
    // 45 > ceiling 40: not even stacking takes it.
    assert.equal(app.stackQuote(stats(45), { free }, stack), null);
    // Within the free limits there is nothing to stretch.
    assert.equal(app.stackQuote(stats(20), { free }, stack), null);
  });

  it('lowers the stretched limit to the ceiling and charges the dearest tier over all limits', () => {
    const limits = { max_selects: 10, max_expand_files: 0, max_file_bytes: 100, max_task_bytes: 0 };
    const s = { enabled: true, tiers: [{ ratio: 2, cost: 2 }, { ratio: 4, cost: 4 }], ceiling: { max_file_bytes: 300 } };
    const quote = app.stackQuote(stats(15, { maxFile: 250 }), { free: limits }, s);
    assert.deepEqual(quote, { cost: 4, granted: { max_selects: 20, max_file_bytes: 300 }, over: [
      { key: 'max_selects', value: 15, base: 10, granted: 20 },
      { key: 'max_file_bytes', value: 250, base: 100, granted: 300 }] });
  });

  it('gives no quote for a cost of 1, an unknown expand count, a disabled stack, no tiers or no reachable tier', () => {
    const expandOnly = { max_selects: 0, max_expand_files: 10, max_file_bytes: 0, max_task_bytes: 0 };
    const cheap = { enabled: true, tiers: [{ ratio: 5, cost: 1 }], ceiling: {} };
    assert.equal(app.stackQuote(stats(25), { free }, cheap), null);
    assert.equal(app.stackQuote(stats(1, { expandCount: null, unknown: 1 }), { free: expandOnly }, stack), null);
    assert.equal(app.stackQuote(stats(25), { free }, Object.assign({}, stack, { enabled: false })), null);
    assert.equal(app.stackQuote(stats(25), { free }, Object.assign({}, stack, { tiers: [] })), null);
    assert.equal(app.stackQuote(stats(39, { count: 70 }), { free }, Object.assign({}, stack, { ceiling: {} })), null);
    assert.equal(app.stackQuote(stats(25), {}, stack), null);
  });
});

describe('channelReasonText and folderOfRelPath', () => {
  it('words each reason', () => {
    assert.deepEqual(['EXCEEDS_PAID', 'NO_PAID_CREDITS', 'NO_FREE_CREDITS', 'IN_FREE'].map(app.channelReasonText),
      ['超出付费档上限', '超出免费额度，付费次数不足', '次数已用完', '当前无法提交']);
  });
  it('cuts a relative path at its last "/", leaving top-level and root-only paths without a folder', () => {
    assert.deepEqual(['电影/a.mkv', '电影/第一季/b.mkv', 'c.txt', '/d.txt', '', undefined].map(app.folderOfRelPath),
      ['电影', '电影/第一季', '', '', '', '']);
  });
});
