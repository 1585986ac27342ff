// Serves web/ on 127.0.0.1 the way the shell serves its embedded assets: same bytes, and for
// pages the shell's policy header with the global and inline script hashes added to script-src
// and a fresh nonce per style placeholder added to style-src.
'use strict';

const crypto = require('node:crypto');
const fs = require('node:fs');
const http = require('node:http');
const path = require('node:path');

const REPO = path.resolve(__dirname, '..', '..', '..');
const WEB = path.join(REPO, 'web');
const GLOBAL_SCRIPTS = ['assets/bridge.js', 'assets/contract.js', 'assets/app.js'];
const STYLE_NONCE_PLACEHOLDER = '__QZ_STYLE_NONCE__';
const MIME = {
  '.html': 'text/html; charset=utf-8',
  '.css': 'text/css; charset=utf-8',
  '.js': 'text/javascript; charset=utf-8',
  '.json': 'application/json',
  '.png': 'image/png',
  '.svg': 'image/svg+xml',
};

// The configured policy, read from the shell's source so that both cannot drift apart.
function configuredPolicy() {
  const header = fs.readFileSync(path.join(REPO, 'src/base/assets.hpp'), 'utf8');
  const decl = header.match(/kContentSecurityPolicy\s*=\s*((?:\s*"(?:[^"\\]|\\.)*")+)\s*;/);
  if (!decl) throw new Error('kContentSecurityPolicy not found in src/base/assets.hpp');
  return Array.from(decl[1].matchAll(/"((?:[^"\\]|\\.)*)"/g), (m) => m[1]).join('');
}

function scriptHash(bytes) {
  return "'sha256-" + crypto.createHash('sha256').update(bytes).digest('base64') + "'";
}

function pagePolicy(scriptSources, styleSources) {
  return configuredPolicy()
    .split(';')
    .map((d) => d.trim())
    .filter((d) => d !== '')
    .map((directive) => {
      const name = directive.split(' ')[0];
      if (name === 'script-src') return [directive, ...scriptSources].join(' ');
      if (name === 'style-src') return [directive, ...styleSources].join(' ');
      return directive;
    })
    .join('; ');
}

function serve(request, response) {
  const url = new URL(request.url, 'http://127.0.0.1');
  const rel = decodeURIComponent(url.pathname).replace(/^\/+/, '');
  const file = path.resolve(WEB, rel);
  if (!file.startsWith(WEB + path.sep) || !fs.existsSync(file) || !fs.statSync(file).isFile()) {
    response.writeHead(404);
    response.end();
    return;
  }
  const mime = MIME[path.extname(file)] || 'application/octet-stream';
  let body = fs.readFileSync(file);
  const headers = { 'content-type': mime, 'cache-control': 'no-store' };
  if (mime.startsWith('text/html')) {
    const styleSources = [];
    const text = body.toString('utf8').split(STYLE_NONCE_PLACEHOLDER).reduce((acc, part) => {
      const nonce = crypto.randomBytes(16).toString('base64');
      styleSources.push("'nonce-" + nonce + "'");
      return acc + nonce + part;
    });
    body = Buffer.from(text, 'utf8');
    const scripts = GLOBAL_SCRIPTS.map((s) => scriptHash(fs.readFileSync(path.join(WEB, s))));
    // A page's own inline scripts run by their hashes, as the shell allows them.
    for (const inline of text.matchAll(/<script>([\s\S]*?)<\/script>/g)) scripts.push(scriptHash(inline[1]));
    headers['content-security-policy'] = pagePolicy(scripts, styleSources);
  }
  response.writeHead(200, headers);
  response.end(body);
}

async function startServer() {
  const server = http.createServer(serve);
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  const { port } = server.address();
  return { url: 'http://127.0.0.1:' + port + '/', close: () => new Promise((r) => server.close(r)) };
}

module.exports = { startServer, configuredPolicy, pagePolicy, WEB, REPO };
