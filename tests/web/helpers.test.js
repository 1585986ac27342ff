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
