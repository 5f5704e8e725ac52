// The live page (tools/web) in headless Chromium against the camera's
// WebSocket port: for the main and the sub stream, 10 s of playback with at
// least 95 % of the camera's pictures decoded (the video element's playback
// quality, its total frames, against the frame rate over the wall-clock
// window), the playhead
// within 1 s of live (the end of what is buffered against the current time),
// the picture of the stream's size, and the test picture on screen (not
// black: brightness and spread of a canvas copy of the video).
//   node live_page_test.mjs <page URL> <camera RTSP/WebSocket port> <screenshot dir>
// Exit 0 passed, 1 failed, 77 skipped (no browser or no puppeteer-core), with
// the reason on standard output.
import { createRequire } from 'node:module';
import net from 'node:net';
import path from 'node:path';
import fs from 'node:fs';
import { fileURLToPath } from 'node:url';

const here = path.dirname(fileURLToPath(import.meta.url));
const web = path.resolve(here, '../../../tools/web');
const [pageUrl, port, shots] = process.argv.slice(2);
const browserPath = process.env.CHROMIUM || '/usr/bin/chromium';

const cases = [
  { stream: 'ch0.h264', width: 1280, height: 720, fps: 25 },
  { stream: 'ch1.h264', width: 640, height: 360, fps: 25 },
];
const seconds = 10;
const minShare = 0.95;
const maxLag = 1.0;  // s
const settle = 15;   // s at most from the first picture to the window, while the page catches up

function skip(reason) {
  console.log(`live page test skipped: ${reason}`);
  process.exit(77);
}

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

let puppeteer;
try {
  puppeteer = createRequire(path.join(web, 'package.json'))('puppeteer-core');
} catch (e) {
  skip(`no puppeteer-core in ${web}/node_modules (scripts/setup.sh installs it): ${e.message}`);
}
if (!fs.existsSync(browserPath)) skip(`no browser at ${browserPath} (scripts/setup.sh installs Debian's chromium)`);
const answer = await handshake();
if (!/^HTTP\/1\.1 101 /.test(answer)) {
  console.log(`live page test FAILED: the camera refused the WebSocket handshake: ${answer}`);
  process.exit(1);
}

const browser = await puppeteer.launch({
  executablePath: browserPath,
  headless: true,
  args: ['--no-sandbox', '--autoplay-policy=no-user-gesture-required', '--mute-audio'],
});
const failures = [];
try {
  for (const c of cases) {
    const page = await browser.newPage();
    await page.setViewport({ width: 1320, height: 860 });
    await page.goto(`${pageUrl}?port=${port}&stream=${c.stream}`, { waitUntil: 'load' });
    const started = await page.waitForFunction(() => {
      const v = document.getElementById('video');
      return v.currentTime > 0.5 && v.buffered.length > 0;
    }, { timeout: 30000, polling: 100 }).then(() => true, () => false);
    if (!started) {
      const state = await page.$eval('#state', (e) => e.textContent);
      failures.push(`${c.stream}: no playback within 30 s (page says "${state}")`);
      await page.close();
      continue;
    }
    const r = await page.evaluate(async (seconds, settle) => {
      const v = document.getElementById('video');
      // The first pictures arrive in a burst from the newest key frame on;
      // the page plays faster until it is close to live.
      for (let t = 0; t < settle * 10 && (v.playbackRate !== 1 || t < 10); t++) {
        await new Promise((ok) => setTimeout(ok, 100));
      }
      const lag = () => v.buffered.end(v.buffered.length - 1) - v.currentTime;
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
        lags,
        width: v.videoWidth,
        height: v.videoHeight,
        mean,
        spread: Math.sqrt(Math.max(0, sq / n - mean * mean)),
        state: document.getElementById('state').textContent,
      };
    }, seconds, settle);
    const shot = path.join(shots, `live-page-${c.stream}.png`);
    await page.screenshot({ path: shot });
    const expected = r.window * c.fps;
    // Decoded: every picture that went through the decoder, shown or, when
    // the renderer ran late on a loaded machine, dropped after decoding (the
    // dropped ones are printed). Pictures the camera sent that never arrived
    // whole, or arrived too late to be played, are missing from both.
    const decoded = r.frames;
    const lastLag = r.lags[r.lags.length - 1];
    console.log(`${c.stream}: ${decoded} pictures decoded (${r.dropped} dropped) of ${expected.toFixed(0)} ` +
      `in ${r.window.toFixed(1)} s; behind live ${r.lags.map((l) => l.toFixed(2)).join(' ')} s; ` +
      `${r.width}x${r.height}; brightness ${r.mean.toFixed(0)}, spread ${r.spread.toFixed(0)}; ` +
      `page: "${r.state}"; screenshot ${shot}`);
    if (decoded < minShare * expected) {
      failures.push(`${c.stream}: ${decoded} pictures decoded, fewer than ${minShare * 100} % of ${expected.toFixed(0)}`);
    }
    if (!(lastLag <= maxLag)) failures.push(`${c.stream}: the playhead is ${lastLag.toFixed(2)} s behind live`);
    if (r.width !== c.width || r.height !== c.height) {
      failures.push(`${c.stream}: ${r.width}x${r.height}, not ${c.width}x${c.height}`);
    }
    // testsrc: colour bars and a gradient, far from black and from flat.
    if (r.mean < 40 || r.spread < 30) {
      failures.push(`${c.stream}: the picture is black or flat (brightness ${r.mean.toFixed(0)}, spread ${r.spread.toFixed(0)})`);
    }
    await page.close();
  }
} finally {
  await browser.close();
}
if (failures.length) {
  for (const f of failures) console.log(`live page test FAILED: ${f}`);
  process.exit(1);
}
console.log('live page test passed');
