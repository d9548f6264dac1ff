// The admin app in Chromium against the real server: first run in three steps with
// a folder added through the picker, a scan whose progress shows and whose posters
// appear, users, devices, settings, signing out and in, and a non-administrator.
'use strict';

const { test, before, after } = require('node:test');
const assert = require('node:assert/strict');
const { execFileSync } = require('node:child_process');
const fs = require('node:fs');
const path = require('node:path');
const h = require('./lib/harness');

let server;
let browser;
let page;
let context;
let errors;
let moviesDir;
const MOVIES = 40;

async function api(name, body, token) {
  const headers = { 'Content-Type': 'application/json' };
  if (token) headers.Authorization = `Bearer ${token}`;
  const res = await fetch(`${server.base}/API_v2/${name}`, { method: 'POST', headers, body: JSON.stringify(body || {}) });
  return res.json();
}

before(async () => {
  server = await h.startServer('admin-server');
  // A movie library of small videos without pictures: every one gets a frame grab
  // and a composed poster, so the scan runs long enough to watch.
  moviesDir = path.join(server.dataDir, 'media', 'Movies');
  fs.mkdirSync(moviesDir, { recursive: true });
  const clip = path.join(server.dataDir, 'clip.mkv');
  execFileSync('ffmpeg', ['-nostdin', '-y', '-v', 'error', '-f', 'lavfi', '-i', 'testsrc=size=320x240:rate=25:duration=3',
    '-c:v', 'libx264', '-preset', 'ultrafast', clip]);
  for (let i = 1; i <= MOVIES; i++) {
    const name = `Film ${i} (${1980 + i})`;
    fs.mkdirSync(path.join(moviesDir, name));
    fs.copyFileSync(clip, path.join(moviesDir, name, `${name}.mkv`));
  }
  browser = await h.launchBrowser();
  ({ page, context, errors } = await h.openPage(browser));
});

after(async () => {
  if (browser) await browser.close();
  if (server) await server.stop();
});

async function message(selector = '.msg.ok, .msg.err') {
  const el = await page.waitForSelector(selector);
  return el.textContent();
}

test('first run, a folder through the picker, a scan with progress and posters', async () => {
  await page.goto(`${server.base}/`);
  await page.waitForSelector('text=Welcome to MIRVADO Server');
  assert.equal(await page.inputValue('input[name=server_name]'), 'My MIRVADO');
  assert.equal(await page.locator('.steps i.on').count(), 1);
  await h.screenshot(page, 'admin-setup-1');
  await page.fill('input[name=server_name]', 'Den Server');
  await page.fill('input[name=name]', 'Ann Admin');
  await page.fill('input[name=username]', 'ann');
  await page.fill('input[name=password]', 'secret-pw');
  await page.click('button:has-text("Continue")');

  await page.waitForSelector('text=Add your media');
  assert.equal(await page.locator('.steps i.on').count(), 2);
  await page.waitForSelector('text=No folders yet.');
  await page.click('button:has-text("+ Movies")');
  await page.waitForSelector('.modal >> text=Choose the Movies folder');
  await page.waitForSelector('.modal .where:has-text("This computer")');
  // Walk down from the top level, one folder button at a time.
  const parts = moviesDir.split('/').filter(Boolean);
  await page.click('.modal .dirs button[data-path="/"]');
  let at = '';
  for (const part of parts) {
    at += `/${part}`;
    await page.click(`.modal .dirs button[data-path="${at}"]`);
    await page.waitForSelector(`.modal .where:text-is("${at}")`);
  }
  assert.equal(await page.inputValue('.modal input.path'), moviesDir);
  await h.screenshot(page, 'admin-picker');
  await page.click('.modal button:has-text("Add this folder")');
  await page.waitForSelector('.modal', { state: 'detached' });
  await page.waitForSelector(`.libs .muted:text-is("${moviesDir}")`);
  await h.screenshot(page, 'admin-setup-2');
  await page.click('button:has-text("Continue")');

  await page.waitForSelector('text=Your server is ready');
  assert.equal(await page.locator('.steps i.on').count(), 3);
  assert.ok(await page.locator('.addr').count() >= 1);
  await h.screenshot(page, 'admin-setup-3');
  await page.click('button:has-text("Open dashboard")');

  // The scan that the new folder started: its bar fills while the Overview polls,
  // then the pictures still to come are counted down until the queue is empty.
  await page.waitForSelector('h1:text-is("Overview")');
  const widths = new Set();
  const waiting = new Set();
  let shot = false;
  await h.waitFor(async () => {
    const seen = await page.evaluate(() => {
      const bar = document.querySelector('.bar i');
      const q = document.querySelector('.queued');
      return { w: bar ? bar.style.width : null, q: q ? q.textContent : '' };
    });
    if (seen.w) widths.add(seen.w);
    if (seen.q) waiting.add(seen.q);
    if ((seen.w || seen.q) && !shot) { await h.screenshot(page, 'admin-overview-scanning'); shot = true; }
    return (await page.locator('.status:has-text("Idle")').count()) > 0 &&
      (await page.locator('.queued').textContent()) === '';
  }, 180000, 'the scan and its pictures to finish');
  assert.ok(widths.size + waiting.size >= 1, 'the scan or its queued pictures showed');
  for (const q of waiting) assert.match(q, /^\d+ (pictures and lookups|picture or lookup) still to come$/);

  await h.waitFor(async () => (await page.locator('.posters img').count()) >= 18, 60000, 'posters');
  assert.equal(await page.locator('.posters figure').count(), 18, 'at most 18 recent titles');
  await page.waitForFunction(() => [...document.querySelectorAll('.posters img')].slice(0, 4).every((i) => i.complete && i.naturalWidth > 0));
  assert.equal(await page.textContent('.stat:has-text("Movies") b'), String(MOVIES));
  await h.screenshot(page, 'admin-overview');
});

test('libraries view lists the folder with its count', async () => {
  await page.click('nav button:has-text("Libraries")');
  await page.waitForSelector(`td:text-is("${moviesDir}")`);
  assert.equal(await page.textContent('tbody tr td:nth-child(4)'), String(MOVIES));
  await page.check('input[data-kids]');
  await h.waitFor(() => h.sql(server.db, 'SELECT kids FROM libraries;').trim() === '1', 5000, 'the kids flag');
  await h.screenshot(page, 'admin-libraries');
});

test('users: add, reset a password, the device list and signing a device out', async () => {
  await page.click('nav button:has-text("Users")');
  await page.fill('input[name=name]', 'Bob');
  await page.fill('input[name=username]', 'bob');
  await page.fill('input[name=password]', 'bob-pass-1');
  await page.click('button:has-text("Add user")');
  await page.waitForSelector('td:text-is("bob")');

  const first = await api('app-login', { username: 'bob', password: 'bob-pass-1', device_type: 'phone', device_id: 'phone-of-bob-1', device_name: 'Bob phone' });
  assert.equal(first.ok, true);
  const seen = [];
  const answer = (d) => {
    seen.push(d.message());
    if (d.type() === 'prompt') d.accept('bob-pass-2');
    else d.accept();
  };
  page.on('dialog', answer);
  await page.click('tr:has(td:text-is("bob")) button:has-text("New password")');
  await h.waitFor(() => seen.length >= 2, 10000, 'the prompt and the notice');
  page.off('dialog', answer);
  assert.deepEqual(seen, ['New password (at least 6 characters):', 'Password changed. The user is signed out on the apps.']);
  assert.equal((await api('profile', {}, first.data.token)).error, 'INVALID_SESSION');
  await h.screenshot(page, 'admin-users');

  const second = await api('app-login', { username: 'bob', password: 'bob-pass-2', device_type: 'tv', device_id: 'tv-of-bob-0001', device_name: 'Bob TV' });
  assert.equal(second.ok, true);
  await page.click('nav button:has-text("Devices")');
  await page.waitForSelector('td:has-text("Bob TV")');
  await h.screenshot(page, 'admin-devices');
  await page.click('tr:has-text("Bob TV") button:has-text("Sign out")');
  await page.waitForSelector('td:text-is("No devices yet.")');
  assert.equal((await api('profile', {}, second.data.token)).error, 'INVALID_SESSION');
});

test('settings are saved and shown', async () => {
  await page.click('nav button:has-text("Settings")');
  await page.waitForSelector('input[name=server_name]');
  assert.equal(await page.inputValue('input[name=server_name]'), 'Den Server');
  assert.equal(await page.inputValue('input[name=scan_hours]'), '6');
  await page.fill('input[name=server_name]', 'Family <Den>');
  await page.check('input[name=allow_register]');
  await page.selectOption('select[name=metadata_language]', 'it-IT');
  await page.click('button:has-text("Save")');
  assert.equal(await message(), 'Saved.');
  assert.equal(await page.textContent('.side .muted'), 'Family <Den> · v1.1.0');
  const stored = h.sql(server.db, "SELECT key||'='||value FROM settings WHERE key IN ('server_name','allow_register','metadata_language') ORDER BY key;");
  assert.equal(stored.trim(), 'allow_register=1\nmetadata_language=it-IT\nserver_name=Family <Den>');
  await h.screenshot(page, 'admin-settings');
});

test('sign out, a non-administrator is refused, sign in again', async () => {
  await page.click('nav button:has-text("Sign out")');
  await page.waitForSelector('text=Sign in with an administrator account.');
  assert.equal(await page.textContent('h1'), 'Family <Den>');
  await h.screenshot(page, 'admin-signin');
  await page.fill('input[name=username]', 'bob');
  await page.fill('input[name=password]', 'bob-pass-2');
  await page.click('button:has-text("Sign in")');
  assert.equal(await message('.msg.err'), 'Only administrators can open the server panel.');
  await page.fill('input[name=username]', 'ann');
  await page.fill('input[name=password]', 'wrong-pass');
  await page.click('button:has-text("Sign in")');
  await page.waitForSelector('.msg.err:text-is("Incorrect username or password.")');
  await page.fill('input[name=password]', 'secret-pw');
  await page.click('button:has-text("Sign in")');
  // Back on the dashboard, in the view chosen last.
  await page.waitForSelector('.side nav button.on:text-is("Settings")');
  // The refused sign-ins above are logged by the browser as failed loads; nothing else.
  assert.deepEqual(errors.filter((e) => !e.includes('Failed to load resource: the server responded with a status of 40')), []);
});

test('a signed-in account that is not an administrator sees the sign-in view', async () => {
  const bob = await api('app-login', { username: 'bob', password: 'bob-pass-2', device_type: 'web', device_id: 'web-bob-000001', device_name: 'Bob browser' });
  assert.equal(bob.ok, true);
  const other = await browser.newContext();
  await other.addCookies([{ name: 'mvs', value: bob.data.token, url: server.base }]);
  const p = await other.newPage();
  await p.goto(`${server.base}/web/`);
  await p.waitForSelector('text=Sign in with an administrator account.');
  assert.equal(await p.locator('.side').count(), 0);
  await other.close();
});
