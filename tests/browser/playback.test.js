// A <video> in Chromium plays a signed stream of the server and loads its subtitle
// track from a signed subtitle URL: metadata, playback, seeking and cues.
'use strict';

const { test, before, after } = require('node:test');
const assert = require('node:assert/strict');
const { execFileSync } = require('node:child_process');
const fs = require('node:fs');
const path = require('node:path');
const h = require('./lib/harness');

let server;
let browser;
let media;

before(async () => {
  server = await h.startServer('playback-server');
  media = path.join(server.dataDir, 'media');
  fs.mkdirSync(media);
  // VP8 + Vorbis: no patent-encumbered codec is needed by the browser.
  execFileSync('ffmpeg', ['-nostdin', '-y', '-v', 'error', '-f', 'lavfi', '-i', 'testsrc=size=320x240:rate=25:duration=6',
    '-f', 'lavfi', '-i', 'sine=frequency=440:duration=6', '-c:v', 'libvpx', '-b:v', '400k', '-g', '25',
    '-c:a', 'libvorbis', '-shortest', path.join(media, 'clip.webm')]);
  // SubRip in Latin-1 with CRLF line ends: the server must turn it into UTF-8 WebVTT.
  fs.writeFileSync(path.join(media, 'clip.srt'), Buffer.from(
    '1\r\n00:00:01,000 --> 00:00:02,500\r\nCaf\xe9 au lait\r\n\r\n2\r\n00:00:03,000 --> 00:00:05,000\r\nSecond line\r\n', 'latin1'));
  const subs = JSON.stringify([{ lang: 'en', path: path.join(media, 'clip.srt') }]);
  // The library folder does not exist, so the scanner leaves these rows alone.
  h.sql(server.db, `INSERT INTO libraries(name,kind,path) VALUES('Movies','movie',${h.q(path.join(server.dataDir, 'no-such-folder'))});
    INSERT INTO items(library_id,kind,title,path,subtitles,key) VALUES(1,'movie','Clip',${h.q(path.join(media, 'clip.webm'))},${h.q(subs)},'clip');`);
  browser = await h.launchBrowser();
});

after(async () => {
  if (browser) await browser.close();
  if (server) await server.stop();
});

test('video plays, seeks and shows its subtitle cues', async () => {
  // The server has signed nothing yet: give it a known key (the stored key is the
  // one it signs with), or take the one it already has.
  h.sql(server.db, `INSERT INTO settings(key,value) VALUES('stream_key',${h.q('ab'.repeat(32))}) ON CONFLICT(key) DO NOTHING;`);
  const key = h.sql(server.db, "SELECT value FROM settings WHERE key='stream_key';").trim();
  const video = h.signedURL(key, server.base, '/stream/1');
  const track = h.signedURL(key, server.base, '/stream/1/sub/0');
  const pageURL = `${server.base}/__playback_test__.html`;
  const { page, errors } = await h.openPage(browser);
  await h.servePage(page, pageURL, `<!doctype html><meta charset="utf-8"><title>playback</title>
    <video id="v" muted preload="auto" width="320" height="240" src="${video}">
      <track id="t" kind="subtitles" srclang="en" label="English" default src="${track}">
    </video>`);
  await page.goto(pageURL);

  const meta = await page.evaluate(() => new Promise((resolve, reject) => {
    const v = document.getElementById('v');
    const done = () => resolve({ duration: v.duration, width: v.videoWidth, height: v.videoHeight });
    if (v.readyState >= 1) done();
    v.addEventListener('loadedmetadata', done);
    v.addEventListener('error', () => reject(new Error(`media error ${v.error && v.error.code}`)));
    setTimeout(() => reject(new Error('no metadata')), 20000);
  }));
  assert.ok(Math.abs(meta.duration - 6) < 0.2, `duration ${meta.duration}`);
  assert.equal(meta.width, 320);
  assert.equal(meta.height, 240);

  const played = await page.evaluate(() => new Promise((resolve, reject) => {
    const v = document.getElementById('v');
    v.play().catch(reject);
    const tick = () => (v.currentTime > 0.5 ? resolve(v.currentTime) : setTimeout(tick, 50));
    tick();
    setTimeout(() => reject(new Error(`stuck at ${v.currentTime}`)), 20000);
  }));
  assert.ok(played > 0.5);

  const seeked = await page.evaluate(() => new Promise((resolve, reject) => {
    const v = document.getElementById('v');
    v.pause();
    v.addEventListener('seeked', () => resolve(v.currentTime), { once: true });
    v.currentTime = 4.5;
    setTimeout(() => reject(new Error('seek did not finish')), 20000);
  }));
  assert.ok(Math.abs(seeked - 4.5) < 0.3, `seeked to ${seeked}`);
  await page.evaluate(() => new Promise((resolve) => {
    const v = document.getElementById('v');
    v.currentTime = 1.5;
    v.addEventListener('seeked', resolve, { once: true });
  }));
  await h.screenshot(page, 'playback-subtitle');

  const cues = await page.evaluate(() => new Promise((resolve, reject) => {
    const t = document.getElementById('t');
    const read = () => Array.from(t.track.cues, (c) => ({ start: c.startTime, end: c.endTime, text: c.text }));
    t.track.mode = 'showing';
    if (t.readyState === 2) resolve(read());
    t.addEventListener('load', () => resolve(read()));
    t.addEventListener('error', () => reject(new Error('track failed to load')));
    setTimeout(() => reject(new Error(`track state ${t.readyState}`)), 20000);
  }));
  assert.deepEqual(cues, [
    { start: 1, end: 2.5, text: 'Café au lait' },
    { start: 3, end: 5, text: 'Second line' },
  ]);
  const active = await page.evaluate(() => Array.from(document.getElementById('t').track.activeCues || [], (c) => c.text));
  assert.deepEqual(active, ['Café au lait']);
  assert.deepEqual(errors, []);
});

test('an expired stream URL is refused in the browser too', async () => {
  const key = h.sql(server.db, "SELECT value FROM settings WHERE key='stream_key';").trim();
  const expired = h.signedURL(key, server.base, '/stream/1', -10);
  const res = await fetch(expired);
  assert.equal(res.status, 403);
  assert.equal(await res.text(), 'link expired\n');
});
