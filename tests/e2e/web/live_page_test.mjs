// The live page (tools/web) in headless Chromium against the real rtspd and
// camsim, one browser for every case in turn:
// - main at 1366x650, main again with the page served over https (wss:// to
//   the TLS port; 5 s of it), and sub at 390x844 (a phone): 10 s of playback with at
//   least 95 % of the camera's pictures decoded (the video element's
//   playback quality, its total frames, against the frame rate over the
//   wall-clock window), the playhead within 1 s of live (the end of what is
//   buffered against the current time), the stream's picture size, the test
//   picture on screen (not black: brightness and spread of a canvas copy),
//   the whole picture inside the window with nothing to scroll, and on the
//   phone a layout of its width with finger-sized controls; the sound
//   control shown, muted at the start, switching on;
// - a stream the camera does not have: its answer in words, no picture, never
//   "playing", no other stream and no reconnecting;
// - a 10-s camera stall: "no picture" while it lasts, and 10 s after the
//   camera is back the playhead within 1.5 s of live, measured against the
//   wall clock (the camera's clock runs on through the stall);
// - rtspd killed and started again: the page says so and plays again within
//   10 s of the restart;
// - a camera with a password: the login form (the camera's raw answer and
//   nonce never shown), then the credentials from the address's fragment
//   (taken out of the address, never shown), and a wrong password refused
//   without a second try.
//   node live_page_test.mjs <page URL> <camera's directory> <screenshot dir>
// The camera's directory holds camsim.in (camsim's standard input) and
// camsim.log; this test starts rtspd there (rtspd.log, rtspd.pid) with the
// environment's seams, and serves the page over https itself with the key
// and certificate rtspd made (RTSPD_TLS_CERT, RTSPD_TLS_KEY) when rtspd has
// TLS. Exit 0 passed, 1 failed, 77 skipped (no browser or no
// puppeteer-core), with the reason on standard output.
import { spawn } from 'node:child_process';
import { createRequire } from 'node:module';
import https from 'node:https';
import net from 'node:net';
import path from 'node:path';
import fs from 'node:fs';
import { fileURLToPath } from 'node:url';

const here = path.dirname(fileURLToPath(import.meta.url));
const web = path.resolve(here, '../../../tools/web');
const [pageUrl, dir, shots] = process.argv.slice(2);
const browserPath = process.env.CHROMIUM || '/usr/bin/chromium';
const ports = (process.env.RTSPD_PORTS || '').split(',');
const port = ports[1];
const tlsPort = process.env.RTSPD_TLS_PORT;
const rtspdBin = path.join(process.env.RTSPD_BIN_DIR || '', 'bin', 'rtspd');

const seconds = 10;
const minShare = 0.95;
const maxLag = 1.0;        // s behind live in steady playback
const maxLagAfterStall = 1.5;
const settle = 15;         // s at most from the first picture until the page is close to live
const user = 'admin';
const password = 's3cret+x';  // a '+' that a query would turn into a space

const sleep = (ms) => new Promise((ok) => setTimeout(ok, ms));
const failures = [];
const fail = (text) => {
  failures.push(text);
  console.log(`live page test: FAILED: ${text}`);
};

function skip(reason) {
  console.log(`live page test skipped: ${reason}`);
  process.exit(77);
}

// --- the camera and the server ------------------------------------------------

function countLines(file, re) {
  try {
    return fs.readFileSync(file, 'latin1').split('\n').filter((l) => re.test(l)).length;
  } catch (e) {
    return 0;
  }
}

async function until(what, timeoutMs, test) {
  const end = Date.now() + timeoutMs;
  for (;;) {
    const got = await test();
    if (got) return got;
    if (Date.now() > end) throw new Error(`${what}: not within ${timeoutMs / 1000} s`);
    await sleep(100);
  }
}

// Sends lines to camsim and waits for as many answers "ok".
async function camsim(...lines) {
  const log = path.join(dir, 'camsim.log');
  const before = countLines(log, /^ok$/);
  fs.appendFileSync(path.join(dir, 'camsim.in'), lines.map((l) => `${l}\n`).join(''));
  await until(`camsim's answer to ${lines.join('; ')}`, 5000, () => countLines(log, /^ok$/) >= before + lines.length);
}

let rtspd = null;
async function startRtspd() {
  const log = path.join(dir, 'rtspd.log');
  const listening = new RegExp(`listen port ${ports[2]} ok`);
  const before = countLines(log, listening);
  const out = fs.openSync(log, 'a');
  rtspd = spawn(rtspdBin, [], { stdio: ['ignore', out, out] });
  fs.closeSync(out);
  fs.writeFileSync(path.join(dir, 'rtspd.pid'), String(rtspd.pid));
  await until('rtspd listening', 20000, () => countLines(log, listening) > before);
}
function killRtspd(signal) {
  const gone = new Promise((ok) => (rtspd.exitCode !== null || rtspd.signalCode !== null ? ok() : rtspd.once('exit', ok)));
  rtspd.kill(signal);
  return gone;
}
process.on('exit', () => rtspd && rtspd.exitCode === null && rtspd.signalCode === null && rtspd.kill('SIGKILL'));

// The first line the camera answers to a WebSocket handshake offering
// rtsp.onvif.org.
function handshake() {
  return new Promise((resolve) => {
    const s = net.connect(Number(port), '127.0.0.1');
    let got = '';
    const done = (line) => { s.destroy(); resolve(line); };
    s.setTimeout(5000, () => done('(no answer in 5 s)'));
    s.on('error', (e) => done(`(${e.message})`));
    s.on('data', (d) => {
      got += d.toString('latin1');
      if (got.includes('\r\n')) done(got.split('\r\n')[0]);
    });
    s.write('GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n' +
      'Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n' +
      'Sec-WebSocket-Protocol: rtsp.onvif.org\r\n\r\n');
  });
}

// --- the page -----------------------------------------------------------------

const laptop = { width: 1366, height: 650 };  // a 1366x768 screen less the browser's bars
const phone = { width: 390, height: 844, isMobile: true, hasTouch: true, deviceScaleFactor: 3 };

// The page over https, as the camera's own web server would serve it: the
// files of tools/web with rtspd's key and certificate. Its URL, or null when
// rtspd has no TLS (built without it: it said no fingerprint).
async function serveOverHttps() {
  const log = path.join(dir, 'rtspd.log');
  if (!countLines(log, /TLS certificate SHA-256 fingerprint: /)) return null;
  const types = { '.html': 'text/html', '.js': 'text/javascript', '.css': 'text/css', '.json': 'application/json' };
  const server = https.createServer({
    cert: fs.readFileSync(process.env.RTSPD_TLS_CERT), key: fs.readFileSync(process.env.RTSPD_TLS_KEY),
  }, (req, res) => {
    const name = decodeURIComponent(new URL(req.url, 'https://page').pathname);
    const file = path.join(web, name.endsWith('/') ? `${name}index.html` : name);
    fs.readFile(file, (err, data) => {
      if (err || !file.startsWith(web + path.sep)) {
        res.writeHead(404);
        res.end();
        return;
      }
      res.writeHead(200, { 'Content-Type': types[path.extname(file)] || 'application/octet-stream' });
      res.end(data);
    });
  });
  await new Promise((ok) => server.listen(0, '127.0.0.1', ok));
  server.unref();
  return `https://127.0.0.1:${server.address().port}/`;
}

// A page on `address` (after the page URL, `base`: "?port=..." and more)
// whose status lines are all kept with their time (page.statuses: [ms, text]).
async function open(browser, address, viewport = laptop, base = pageUrl) {
  const page = await browser.newPage();
  await page.setViewport(viewport);
  page.statuses = [];
  await page.exposeFunction('noteStatus', (t, text) => page.statuses.push([t, text]));
  await page.evaluateOnNewDocument(() => {
    document.addEventListener('DOMContentLoaded', () => {
      const state = document.getElementById('state');
      const note = () => window.noteStatus(Date.now(), state.textContent);
      new MutationObserver(note).observe(state, { childList: true, characterData: true, subtree: true });
      note();
    });
  });
  await page.goto(base + address, { waitUntil: 'load' });
  return page;
}
const statusNow = (page) => page.$eval('#state', (e) => e.textContent);
const statusesSince = (page, t) => page.statuses.filter(([at]) => at >= t).map(([, text]) => text);
// The status lines in force from `from` to `to` (ms): the one shown at `from`
// and those after it.
function statusesDuring(page, from, to) {
  const shown = page.statuses.filter(([at]) => at <= from).pop();
  return [...(shown ? [shown[1]] : []), ...page.statuses.filter(([at]) => at > from && at < to).map(([, text]) => text)];
}

// The video element's state: playhead, newest buffered media, frames.
const sample = (page) => page.evaluate(() => {
  const v = document.getElementById('video');
  const end = v.buffered.length ? v.buffered.end(v.buffered.length - 1) : 0;
  return { wall: Date.now(), current: v.currentTime, lag: end - v.currentTime,
    frames: v.getVideoPlaybackQuality().totalVideoFrames, connections: window.livePage.connections };
});

// Waits until the page says "playing" and pictures come: over the next
// second, frames decoded and the playhead moving on one connection. Returns
// the time (ms) the page said so.
async function playing(page, timeoutMs) {
  const end = Date.now() + timeoutMs;
  for (;;) {
    const s1 = await sample(page);
    const since = page.statuses.filter(([, text]) => /: playing$/.test(text)).pop();
    if (since && /: playing$/.test(await statusNow(page))) {
      await sleep(1000);
      const s2 = await sample(page);
      if (s2.connections === s1.connections && s2.frames >= s1.frames + 10 && s2.current >= s1.current + 0.3) {
        return since[0];
      }
    }
    if (Date.now() > end) throw new Error(`no playback within ${timeoutMs / 1000} s`);
    await sleep(100);
  }
}

// The picture inside the window, at its own aspect ratio and as large as
// the window lets it be; nothing to scroll either way.
function layout(page) {
  return page.evaluate(() => {
    const v = document.getElementById('video');
    const r = v.getBoundingClientRect();
    const scale = Math.min(r.width / v.videoWidth, r.height / v.videoHeight);
    const controls = [...document.querySelectorAll('header button, header select')].map((e) => e.getBoundingClientRect());
    return {
      inner: [innerWidth, innerHeight], layoutWidth: document.documentElement.clientWidth,
      box: [r.left, r.top, r.right, r.bottom], fit: getComputedStyle(v).objectFit,
      picture: [v.videoWidth * scale, v.videoHeight * scale],
      scroll: [document.documentElement.scrollWidth, document.documentElement.scrollHeight],
      smallestControl: Math.min(...controls.map((c) => Math.min(c.width, c.height))),
      fontPx: parseFloat(getComputedStyle(document.getElementById('state')).fontSize),
    };
  });
}
function checkLayout(name, l, isPhone) {
  const [w, h] = l.inner;
  const [left, top, right, bottom] = l.box;
  const where = `${name} at ${w}x${h}`;
  console.log(`${where}: video box ${l.box.map((x) => x.toFixed(0)).join(',')}, picture ` +
    `${l.picture.map((x) => x.toFixed(0)).join('x')}, page ${l.scroll.join('x')}, smallest control ` +
    `${l.smallestControl.toFixed(0)} px, text ${l.fontPx} px`);
  if (left < 0 || top < 0 || right > w + 0.5 || bottom > h + 0.5 || l.fit !== 'contain') {
    fail(`${where}: the picture is not all inside the window (${l.box.join(',')}, object-fit ${l.fit})`);
  }
  if (!(l.picture[0] >= 0.95 * w || l.picture[1] >= 0.75 * h)) fail(`${where}: the picture is only ${l.picture.join('x')}`);
  if (l.scroll[0] > w || l.scroll[1] > h) fail(`${where}: the page scrolls (${l.scroll.join('x')})`);
  if (isPhone) {
    if (l.layoutWidth !== w) fail(`${where}: laid out ${l.layoutWidth} px wide, not the phone's width`);
    if (l.smallestControl < 44) fail(`${where}: a control is ${l.smallestControl} px, below a finger's 44`);
    if (l.fontPx < 14) fail(`${where}: text of ${l.fontPx} px`);
  }
}

// --- the cases ----------------------------------------------------------------

async function playback(browser, c) {
  const name = c.secure ? `${c.stream} over https` : c.stream;
  const page = c.secure
    ? await open(browser, `?tlsPort=${tlsPort}&stream=${c.stream}`, c.viewport, c.secure)
    : await open(browser, `?port=${port}&stream=${c.stream}`, c.viewport);
  try {
    await playing(page, 30000);
  } catch (e) {
    fail(`${name}: no playback within 30 s (page says "${await statusNow(page)}")`);
    await page.close();
    return;
  }
  // Served over https, the page may only open wss://, to the TLS port.
  const wsUri = c.secure ? `wss://127.0.0.1:${tlsPort}/` : `ws://127.0.0.1:${port}/`;
  if (!page.statuses.some(([, text]) => text.includes(`connecting to ${wsUri}`))) {
    fail(`${name}: the page did not connect to ${wsUri} (${JSON.stringify(page.statuses.map(([, t]) => t))})`);
  }
  const r = await page.evaluate(async (seconds, settle, maxLag) => {
    const v = document.getElementById('video');
    const lag = () => v.buffered.end(v.buffered.length - 1) - v.currentTime;
    // The first pictures arrive in a burst from the newest key frame on.
    for (let t = 0; t < settle * 10 && (lag() > maxLag || t < 10); t++) await new Promise((ok) => setTimeout(ok, 100));
    const q0 = v.getVideoPlaybackQuality();
    const t0 = performance.now();
    const lags = [];
    for (let i = 0; i < seconds; i++) {
      await new Promise((ok) => setTimeout(ok, 1000));
      lags.push(lag());
    }
    const q1 = v.getVideoPlaybackQuality();
    const t1 = performance.now();
    // The picture on screen, small: its mean brightness and spread.
    const canvas = document.createElement('canvas');
    canvas.width = 160;
    canvas.height = 90;
    const g = canvas.getContext('2d');
    g.drawImage(v, 0, 0, canvas.width, canvas.height);
    const px = g.getImageData(0, 0, canvas.width, canvas.height).data;
    let sum = 0, sq = 0;
    const n = px.length / 4;
    for (let i = 0; i < px.length; i += 4) {
      const y = 0.299 * px[i] + 0.587 * px[i + 1] + 0.114 * px[i + 2];
      sum += y;
      sq += y * y;
    }
    const mean = sum / n;
    return {
      window: (t1 - t0) / 1000,
      frames: q1.totalVideoFrames - q0.totalVideoFrames,
      dropped: q1.droppedVideoFrames - q0.droppedVideoFrames,
      lags, width: v.videoWidth, height: v.videoHeight, mean,
      spread: Math.sqrt(Math.max(0, sq / n - mean * mean)),
      state: document.getElementById('state').textContent,
    };
  }, c.seconds || seconds, settle, maxLag);
  const shot = path.join(shots, `live-page-${name.replace(/ /g, '-')}.png`);
  await page.screenshot({ path: shot });
  const expected = r.window * c.fps;
  // Decoded: every picture that went through the decoder, shown or, when
  // the renderer ran late on a loaded machine, dropped after decoding (the
  // dropped ones are printed). Pictures the camera sent that never arrived
  // whole, or arrived too late to be played, are missing from both.
  const lastLag = r.lags[r.lags.length - 1];
  console.log(`${name}: ${r.frames} pictures decoded (${r.dropped} dropped) of ${expected.toFixed(0)} ` +
    `in ${r.window.toFixed(1)} s; behind live ${r.lags.map((l) => l.toFixed(2)).join(' ')} s; ` +
    `${r.width}x${r.height}; brightness ${r.mean.toFixed(0)}, spread ${r.spread.toFixed(0)}; ` +
    `page: "${r.state}"; screenshot ${shot}`);
  if (r.frames < minShare * expected) {
    fail(`${name}: ${r.frames} pictures decoded, fewer than ${minShare * 100} % of ${expected.toFixed(0)}`);
  }
  if (!(lastLag <= maxLag)) fail(`${name}: the playhead is ${lastLag.toFixed(2)} s behind live`);
  if (r.width !== c.width || r.height !== c.height) fail(`${name}: ${r.width}x${r.height}, not ${c.width}x${c.height}`);
  // testsrc: colour bars and a gradient, far from black and from flat.
  if (r.mean < 40 || r.spread < 30) {
    fail(`${name}: the picture is black or flat (brightness ${r.mean.toFixed(0)}, spread ${r.spread.toFixed(0)})`);
  }
  checkLayout(name, await layout(page), c.viewport === phone);
  // The sound control: shown, muted at the start, and it switches.
  const soundState = () => page.$eval('#sound', (b) => [b.textContent, document.getElementById('video').muted,
    b.getBoundingClientRect().width > 0]);
  const [offText, offMuted, shown] = await soundState();
  await page.click('#sound');
  const [onText, onMuted] = await soundState();
  if (!shown || !/off/i.test(offText) || !offMuted || !/on/i.test(onText) || onMuted) {
    fail(`${name}: the sound control says "${offText}" (muted ${offMuted}), then "${onText}" (muted ${onMuted})`);
  }
  await page.close();
}

async function unknownStream(browser) {
  const page = await open(browser, `?port=${port}&stream=ch9.h264`);
  const t0 = Date.now();
  try {
    await until('the camera\'s answer', 10000, async () => /no such stream \(404/.test(await statusNow(page)));
  } catch (e) {
    fail(`ch9.h264: the page does not say the camera has no such stream: "${await statusNow(page)}"`);
  }
  await sleep(2000);
  const s = await sample(page);
  const said = statusesSince(page, t0);
  console.log(`ch9.h264: the page said ${JSON.stringify([...new Set(said)])}; ${s.frames} pictures, ` +
    `${s.connections} connection(s)`);
  if (said.some((t) => /playing/.test(t))) fail('ch9.h264: the page said "playing"');
  if (s.frames !== 0 || s.current !== 0) fail(`ch9.h264: ${s.frames} pictures played`);
  if (s.connections !== 1) fail(`ch9.h264: ${s.connections} connections: the page tried again`);
  if (await page.$eval('#stream', (e) => e.value) !== 'ch9.h264') fail('ch9.h264: the stream chooser names another stream');
  await page.close();
}

// The camera stalls for 10 s, then rtspd is killed and started again, on one page.
async function stallAndRestart(browser) {
  const page = await open(browser, `?port=${port}&stream=ch0.h264`);
  await playing(page, 30000);
  await until('close to live', settle * 1000, async () => (await sample(page)).lag <= maxLag);
  await sleep(1000);
  const before = await sample(page);
  await camsim('stall 10000');
  const stalled = Date.now();
  const back = stalled + 10000;
  await sleep(back + 10000 - Date.now());
  const after = await sample(page);
  // The camera's timestamps kept pace with the wall clock through the stall:
  // how far the playhead fell behind the wall clock is how far it fell
  // behind live.
  const fell = (after.wall - before.wall) / 1000 - (after.current - before.current);
  const behind = before.lag + fell;
  // From 3 s without a picture after the media buffered before the stall
  // (at most a second of it) until the camera is back.
  const duringStall = statusesDuring(page, stalled + 5000, back);
  console.log(`stall: behind live ${before.lag.toFixed(2)} s before, ${behind.toFixed(2)} s 10 s after the camera ` +
    `came back (${after.lag.toFixed(2)} s behind the newest media); while stalled the page said ` +
    `${JSON.stringify([...new Set(duringStall)].slice(0, 3))}...; ${after.connections} connection(s)`);
  if (!duringStall.length || !duringStall.every((s) => /no picture/.test(s))) {
    fail(`stall: the page said ${JSON.stringify([...new Set(duringStall)])} while the camera sent nothing, not "no picture"`);
  }
  if (!(behind <= maxLagAfterStall && after.lag <= maxLagAfterStall)) {
    fail(`stall: ${behind.toFixed(2)} s behind live 10 s after the camera came back`);
  }
  if (!/: playing$/.test(await statusNow(page))) fail(`stall: the page says "${await statusNow(page)}" after it`);
  if (after.connections !== before.connections) fail('stall: the page left the session the camera kept');

  const killed = Date.now();
  await killRtspd('SIGKILL');
  await startRtspd();
  const restarted = Date.now();
  let playingAt = null;
  try {
    playingAt = await playing(page, 15000);
  } catch (e) {
    fail(`restart: not playing 15 s after rtspd restarted (page says "${await statusNow(page)}")`);
  }
  const said = page.statuses.filter(([t]) => t >= killed).map(([t, text]) => `${((t - restarted) / 1000).toFixed(1)} s: ${text}`);
  console.log(`restart: rtspd up ${((restarted - killed) / 1000).toFixed(1)} s after it was killed; the page said, ` +
    `from then on: ${JSON.stringify(said)}`);
  if (playingAt !== null && playingAt - restarted > 10000) {
    fail(`restart: playing ${((playingAt - restarted) / 1000).toFixed(1)} s after rtspd restarted, not within 10 s`);
  }
  if (!said.some((s) => /connection to the camera was lost; connecting again in/.test(s))) {
    fail('restart: the page did not say that the connection was lost');
  }
  await page.close();
}

// Everything the page shows a person, form fields included.
const visibleText = (page) => page.evaluate(() =>
  [document.body.innerText, ...[...document.querySelectorAll('input')].map((i) => i.type === 'password' ? '' : i.value),
    document.title, location.href].join('\n'));

async function withPassword(browser) {
  await camsim(`set userName ${user}`, `set userPassword ${password}`, 'set authEnable 1');
  const leaks = async (page, where) => {
    const text = await visibleText(page);
    for (const word of [password, 'nonce', 'Digest', 'WWW-Authenticate', 'realm']) {
      if (text.includes(word)) fail(`password: ${where}: the page shows "${word}"`);
    }
  };

  // No credentials: the form, with the camera's answer in words.
  let page = await open(browser, `?port=${port}&stream=ch0.h264`);
  try {
    await until('the login form', 10000, () => page.$eval('#login', (f) => !f.hidden));
  } catch (e) {
    fail(`password: no login form (page says "${await statusNow(page)}")`);
  }
  console.log(`password: without credentials the page says "${await statusNow(page)}"`);
  if (!/asks for a user name and password \(401/.test(await statusNow(page))) fail('password: no word of the login');
  await leaks(page, 'asked');
  await page.type('#user', user);
  await page.type('#password', password);
  await page.click('#login button[type=submit]');
  try {
    await playing(page, 15000);
  } catch (e) {
    fail(`password: not playing after the login form (page says "${await statusNow(page)}")`);
  }
  await leaks(page, 'after the form');
  await page.close();

  // A kiosk's credentials in the fragment: played, then gone from the address.
  page = await open(browser, `?port=${port}&stream=ch0.h264#user=${user}&password=${password}`);
  try {
    await playing(page, 15000);
  } catch (e) {
    fail(`password: not playing with the fragment's credentials (page says "${await statusNow(page)}")`);
  }
  await leaks(page, 'from the fragment');
  if (await page.evaluate(() => location.hash) !== '') fail('password: the fragment stays in the address');
  await page.close();

  // A wrong password: refused once, the form again, no second guess.
  page = await open(browser, `?port=${port}&stream=ch0.h264#user=${user}&password=wrong`);
  try {
    await until('the refusal', 10000, async () => /refused this user name and password/.test(await statusNow(page)));
  } catch (e) {
    fail(`password: a wrong password is not refused in words (page says "${await statusNow(page)}")`);
  }
  await sleep(2000);
  const s = await sample(page);
  if (s.connections !== 1 || s.frames !== 0) fail(`password: ${s.connections} connections after a wrong password`);
  if (!(await page.$eval('#login', (f) => !f.hidden))) fail('password: no login form after a wrong password');
  console.log(`password: a wrong one: "${await statusNow(page)}"`);
  await page.close();
  await camsim('set authEnable 0');
}

// --- the run ------------------------------------------------------------------

let puppeteer;
try {
  puppeteer = createRequire(path.join(web, 'package.json'))('puppeteer-core');
} catch (e) {
  skip(`no puppeteer-core in ${web}/node_modules (scripts/setup.sh installs it): ${e.message}`);
}
if (!fs.existsSync(browserPath)) skip(`no browser at ${browserPath} (scripts/setup.sh installs Debian's chromium)`);
await startRtspd();
const httpsUrl = await serveOverHttps();
if (!httpsUrl) console.log('live page test: rtspd has no TLS: the page over https is left out');
const answer = await handshake();
if (!/^HTTP\/1\.1 101 /.test(answer)) {
  console.log(`live page test FAILED: the camera refused the WebSocket handshake: ${answer}`);
  process.exit(1);
}

const browser = await puppeteer.launch({
  executablePath: browserPath,
  headless: true,
  // The page over https is served with rtspd's self-signed certificate.
  args: ['--no-sandbox', '--autoplay-policy=no-user-gesture-required', '--mute-audio', '--ignore-certificate-errors'],
});
try {
  const cases = [
    ['main', () => playback(browser, { stream: 'ch0.h264', width: 1280, height: 720, fps: 25, viewport: laptop })],
    ...(httpsUrl ? [['main over https', () => playback(browser, {
      stream: 'ch0.h264', width: 1280, height: 720, fps: 25, viewport: laptop, secure: httpsUrl, seconds: 5,
    })]] : []),
    ['sub', () => playback(browser, { stream: 'ch1.h264', width: 640, height: 360, fps: 25, viewport: phone })],
    ['unknown stream', () => unknownStream(browser)],
    ['stall and restart', () => stallAndRestart(browser)],
    ['password', () => withPassword(browser)],
  ];
  for (const [name, run] of cases) {
    try {
      await run();
    } catch (e) {
      fail(`${name}: ${e.message}`);
    }
  }
} finally {
  await browser.close();
}
if (rtspd.exitCode !== null || rtspd.signalCode !== null) fail('rtspd is gone');
else await killRtspd('SIGTERM');
if (failures.length) {
  for (const f of failures) console.log(`live page test FAILED: ${f}`);
  process.exit(1);
}
console.log('live page test passed');
