// The /tv page in Chromium: the code comes from the query, a person signs in,
// confirms the TV's code and is signed out again; wrong password and wrong code
// show the server's messages; the server name is shown literally.
'use strict';

const { test, before, after } = require('node:test');
const assert = require('node:assert/strict');
const h = require('./lib/harness');

let server;
let browser;
const NAME = `Tom's <b>"Den"</b> & Co`;

async function api(name, body, token) {
  const headers = { 'Content-Type': 'application/json' };
  if (token) headers.Authorization = `Bearer ${token}`;
  const res = await fetch(`${server.base}/API_v2/${name}`, { method: 'POST', headers, body: JSON.stringify(body) });
  return res.json();
}

function sessions() {
  return Number(h.sql(server.db, "SELECT COUNT(*) FROM sessions WHERE device_type='web';").trim());
}

before(async () => {
  server = await h.startServer('tv-server');
  h.sql(server.db, `INSERT INTO settings(key,value) VALUES('allow_register','1'),('server_name',${h.q(NAME)});`);
  const reg = await api('app-register', { name: 'Ann', email: 'ann@example.com', password: 'secret-pw' });
  assert.equal(reg.ok, true, JSON.stringify(reg));
  await api('logout', {}, reg.data.token);
  browser = await h.launchBrowser();
});

after(async () => {
  if (browser) await browser.close();
  if (server) await server.stop();
});

async function tvCode() {
  const c = await api('tv-code', { device_id: 'tv-browser-test-1', device_name: 'Living room TV' });
  assert.equal(c.ok, true);
  return c.data;
}

async function submit(page, user, pass) {
  await page.fill('#user', user);
  await page.fill('#pass', pass);
  await page.click('button[type=submit]');
  await page.waitForSelector('#msg.ok, #msg.err');
  return { cls: await page.getAttribute('#msg', 'class'), text: await page.textContent('#msg') };
}

test('code from the query, sign in, confirm, signed out again', async () => {
  const code = await tvCode();
  const { page, context, errors } = await h.openPage(browser);
  const spaced = `${code.code.slice(0, 2)} ${code.code.slice(2, 4)}-${code.code.slice(4)}99`;
  await page.goto(`${server.base}/tv?code=${encodeURIComponent(spaced)}`);
  assert.equal(await page.inputValue('#code'), code.code);
  assert.equal(await page.title(), 'Sign in on your TV');
  assert.ok((await page.textContent('p.muted')).startsWith(`${NAME} · enter the 6-digit code`));
  await h.screenshot(page, 'tv-page');
  const msg = await submit(page, 'ann@example.com', 'secret-pw');
  await h.screenshot(page, 'tv-linked');
  assert.match(msg.cls, /ok/);
  assert.equal(msg.text, '\u2714 Living room TV is now signed in.');
  const poll = await api('tv-poll', { code: code.code, secret: code.secret });
  assert.equal(poll.data.status, 'approved');
  assert.equal(sessions(), 0, 'the page leaves no session behind');
  assert.deepEqual(errors, []);
  await context.close();
});

test('wrong password and wrong code show the server messages', async () => {
  const code = await tvCode();
  const { page, context } = await h.openPage(browser);
  await page.goto(`${server.base}/tv?code=${code.code}`);
  let msg = await submit(page, 'ann@example.com', 'wrong-password');
  assert.match(msg.cls, /err/);
  assert.equal(msg.text, 'Incorrect username or password.');

  const wrong = code.code === '000000' ? '000001' : '000000';
  await page.fill('#code', wrong);
  msg = await submit(page, 'ann@example.com', 'secret-pw');
  assert.match(msg.cls, /err/);
  assert.equal(msg.text, 'This code is wrong or has expired. Check the code on your TV and try again.');
  await h.screenshot(page, 'tv-wrong-code');
  // The temporary session made for the attempt is gone as well.
  await h.waitFor(() => sessions() === 0, 5000, 'the temporary session to end');
  const poll = await api('tv-poll', { code: code.code, secret: code.secret });
  assert.equal(poll.data.status, 'pending');
  await context.close();
});

test('the code field keeps six digits and is required', async () => {
  const { page, context } = await h.openPage(browser);
  await page.goto(`${server.base}/tv`);
  assert.equal(await page.inputValue('#code'), '');
  await page.type('#code', '12a34-5678');
  assert.equal(await page.inputValue('#code'), '123456');
  await page.fill('#code', '');
  await page.fill('#user', 'ann@example.com');
  await page.fill('#pass', 'secret-pw');
  await page.click('button[type=submit]');
  assert.equal(await page.evaluate(() => document.getElementById('code').validity.valueMissing), true);
  assert.equal(await page.getAttribute('#msg', 'class'), 'msg', 'nothing was sent');
  await context.close();
});
