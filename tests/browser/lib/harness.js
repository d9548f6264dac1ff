// Browser test harness: starts the built server on a free port with a data folder
// of its own, opens pages in Debian's Chromium through playwright-core (never a
// downloaded browser), collects console errors and saves screenshots to an
// artefact folder under the build tree.
//
// Environment: MIRVADO_SERVER_BIN (the built executable, required),
// MIRVADO_ARTEFACTS (where screenshots and server logs go; default
// ./browser-artefacts), CHROMIUM (default /usr/bin/chromium).
'use strict';

const { spawn, execFileSync } = require('node:child_process');
const crypto = require('node:crypto');
const fs = require('node:fs');
const net = require('node:net');
const os = require('node:os');
const path = require('node:path');
const { chromium } = require('playwright-core');

const artefactDir = path.resolve(process.env.MIRVADO_ARTEFACTS || 'browser-artefacts');

function freePort() {
  return new Promise((resolve, reject) => {
    const srv = net.createServer();
    srv.once('error', reject);
    srv.listen(0, '127.0.0.1', () => {
      const { port } = srv.address();
      srv.close(() => resolve(port));
    });
  });
}

async function waitFor(check, limitMs, what) {
  const deadline = Date.now() + limitMs;
  for (;;) {
    try {
      if (await check()) return;
    } catch (_) {
      // not up yet
    }
    if (Date.now() > deadline) throw new Error(`timed out waiting for ${what}`);
    await new Promise((r) => setTimeout(r, 50));
  }
}

// Starts the server with a fresh data folder. Resolves to
// { base, port, dataDir, db, stop() }; stop() ends the process and copies its log
// into the artefact folder under `name`.
async function startServer(name = 'server') {
  const bin = process.env.MIRVADO_SERVER_BIN;
  if (!bin) throw new Error('MIRVADO_SERVER_BIN is not set');
  const dataDir = fs.mkdtempSync(path.join(os.tmpdir(), 'mirvado-browser-'));
  const port = await freePort();
  const proc = spawn(bin, ['-data', dataDir, '-port', String(port)], {
    stdio: ['ignore', 'ignore', 'pipe'],
  });
  let stderr = '';
  proc.stderr.on('data', (d) => { stderr += d; });
  let exited = null;
  proc.on('exit', (code, signal) => { exited = { code, signal }; });
  const base = `http://127.0.0.1:${port}`;
  await waitFor(async () => {
    if (exited) throw new Error(`server exited early (${JSON.stringify(exited)}): ${stderr}`);
    const res = await fetch(`${base}/`, { redirect: 'manual' });
    return res.status === 302;
  }, 20000, 'the server to answer').catch((e) => {
    proc.kill('SIGKILL');
    throw new Error(`${e.message}\n${stderr}`);
  });
  const db = path.join(dataDir, 'mirvado.db');
  return {
    base, port, dataDir, db,
    async stop() {
      if (!exited) {
        proc.kill('SIGTERM');
        await waitFor(() => exited !== null, 10000, 'the server to stop').catch(() => proc.kill('SIGKILL'));
      }
      fs.mkdirSync(artefactDir, { recursive: true });
      const log = path.join(dataDir, 'server.log');
      if (fs.existsSync(log)) fs.copyFileSync(log, path.join(artefactDir, `${name}.log`));
      fs.rmSync(dataDir, { recursive: true, force: true });
    },
  };
}

// Runs SQL on the server's database with the sqlite3 tool (the server keeps it in
// WAL mode, so this works while it runs). Put values in with q().
function sql(db, statement) {
  return execFileSync('sqlite3', ['-bail', '-cmd', '.timeout 8000', db, statement], { encoding: 'utf8' });
}

// A value as an SQL literal.
function q(v) {
  if (typeof v === 'number') return String(v);
  return `'${String(v).replace(/'/g, "''")}'`;
}

// The signed URL of `urlPath` (the server's own scheme: HMAC-SHA-256 over
// "<path>|<expiry>" with the key text, first 32 hex digits).
function signedURL(key, base, urlPath, ttlSeconds = 3600) {
  const expiry = Math.floor(Date.now() / 1000) + ttlSeconds;
  const sig = crypto.createHmac('sha256', key).update(`${urlPath}|${expiry}`).digest('hex').slice(0, 32);
  return `${base}${urlPath}?e=${expiry}&s=${sig}`;
}

async function launchBrowser() {
  return chromium.launch({
    executablePath: process.env.CHROMIUM || '/usr/bin/chromium',
    headless: true,
    // --no-sandbox: CI runs as root, where Chromium's sandbox refuses to start.
    args: ['--no-sandbox', '--autoplay-policy=no-user-gesture-required', '--mute-audio'],
  });
}

// A new page that records console errors and uncaught page errors in `errors`.
async function openPage(browser) {
  const context = await browser.newContext();
  const page = await context.newPage();
  const errors = [];
  page.on('console', (msg) => { if (msg.type() === 'error') errors.push(`console: ${msg.text()}`); });
  page.on('pageerror', (err) => { errors.push(`page: ${err.message}`); });
  return { page, context, errors };
}

// Serves `html` at `url` to this page only (the request never reaches the server),
// so a test page can live on the server's own origin.
async function servePage(page, url, html) {
  await page.route(url, (route) => route.fulfill({ status: 200, contentType: 'text/html; charset=utf-8', body: html }));
}

async function screenshot(page, name) {
  fs.mkdirSync(artefactDir, { recursive: true });
  const file = path.join(artefactDir, `${name}.png`);
  await page.screenshot({ path: file });
  return file;
}

module.exports = { artefactDir, startServer, sql, q, signedURL, launchBrowser, openPage, servePage, screenshot, waitFor };
