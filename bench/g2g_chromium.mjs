// The glass-to-glass benchmark's Chromium viewer: headless Chromium (the
// playwright-core of tests/e2e/chromium) with a page that plays the video in a
// <video> element and reports every frame the compositor presents.
// JSON lines like bench/g2g_viewer.py:
//   stdin:  {"op":"offer","channels":[[label,ordered],...],"trickle":bool,"probe":[x,y]}
//           {"op":"answer","sdp":...}  {"op":"clock"}  {"op":"quit"}
//           {"op":"trace-start","categories":[...]}  {"op":"trace-stop","path":...}
//   stdout: {"ev":"offer","sdp":...,"candidates":[...]} once gathering is over
//           (with "trickle" the sdp carries no candidates), {"ev":"answered"},
//           {"ev":"state",...}, {"ev":"open",...}, {"ev":"message","label","text"},
//           {"ev":"frame","w","h","pixel":[r,g,b],"pixel_us","t","t_present","t_rx","pts","media_us","decode_ms","n"}
//           for each frame presented (requestVideoFrameCallback): "t" is the
//           expected display time, "t_present" when it went to the compositor,
//           "t_rx" when its last packet arrived, all Unix seconds read from the
//           page's clock (performance.timeOrigin + the metadata's time);
//           {"op":"clock"} answers {"ev":"clock","t": the page's clock now};
//           "trace-start" records a Chromium trace
//           ({"ev":"tracing"}), "trace-stop" writes it to path ({"ev":"traced"}).
//           "media_us" is the frame's media timestamp, the one the trace's
//           video events name; "pixel_us" that of the frame the pixel came from.
import { writeFileSync } from 'node:fs';
import { createRequire } from 'node:module';
import path from 'node:path';
import readline from 'node:readline';
import { fileURLToPath } from 'node:url';

const here = path.dirname(fileURLToPath(import.meta.url));
const require = createRequire(path.join(here, '..', 'tests', 'e2e', 'chromium', 'package.json'));
const { chromium } = require('playwright-core');
const out = (obj) => process.stdout.write(JSON.stringify(obj) + '\n');

// Runs inside the page: the peer connection, the video element, and the
// frame reports. Resolves with the offer once candidates are gathered.
async function makeOffer([channels, trickle, probe]) {
  const report = (obj) => window.report(obj);
  const wall = (ms) => (typeof ms === 'number' ? (performance.timeOrigin + ms) / 1000 : null);
  const pc = new RTCPeerConnection({ iceServers: [] });
  window.pc = pc;
  pc.addTransceiver('video', { direction: 'recvonly' });
  for (const [label, ordered] of channels) {
    const ch = pc.createDataChannel(label, { ordered });
    ch.onopen = () => report({ ev: 'open', label });
    ch.onmessage = (e) => { if (typeof e.data === 'string') report({ ev: 'message', label, text: e.data }); };
  }
  pc.onconnectionstatechange = () => report({ ev: 'state', state: pc.connectionState });

  const video = document.createElement('video');
  video.muted = true;
  video.autoplay = true;
  video.playsInline = true;
  video.style.width = '480px';
  video.style.height = '270px';
  document.body.appendChild(video);
  // The probe pixel comes from the frame's own planes (a 2x2 block through
  // VideoFrame.copyTo), converted as BT.601 limited range: drawing the video
  // to a canvas converts the whole picture on the page's main thread and
  // holds up the compositor frames that follow.
  const [px, py] = [probe[0] & ~1, probe[1] & ~1];
  const clamp = (v) => Math.max(0, Math.min(255, Math.round(v)));
  const rgb = (y, u, v) => [clamp(1.164 * (y - 16) + 1.596 * (v - 128)),
                            clamp(1.164 * (y - 16) - 0.392 * (u - 128) - 0.813 * (v - 128)),
                            clamp(1.164 * (y - 16) + 2.017 * (u - 128))];
  // The frame the video shows when the callback runs, which may already be a
  // newer one than the metadata describes: the report names its own media
  // timestamp ("pixel_us") beside the metadata's ("media_us").
  const probePixel = async (frame) => {
    try {
      const rect = { x: px, y: py, width: 2, height: 2 };
      const buf = new Uint8Array(frame.allocationSize({ rect }));
      const layout = await frame.copyTo(buf, { rect });
      const y = buf[layout[0].offset];
      if (frame.format === 'I420' || frame.format === 'I420A') return rgb(y, buf[layout[1].offset], buf[layout[2].offset]);
      if (frame.format === 'NV12') return rgb(y, buf[layout[1].offset], buf[layout[1].offset + 1]);
      throw new Error(`frame format ${frame.format}`);
    } finally {
      frame.close();
    }
  };
  const onFrame = (_now, m) => {
    video.requestVideoFrameCallback(onFrame);
    const shown = new VideoFrame(video);
    const frame = { ev: 'frame', n: m.presentedFrames, w: m.width, h: m.height,
                    t: wall(m.expectedDisplayTime), t_present: wall(m.presentationTime), t_rx: wall(m.receiveTime),
                    pts: m.rtpTimestamp ?? null, media_us: Math.round(m.mediaTime * 1e6), pixel_us: shown.timestamp,
                    decode_ms: typeof m.processingDuration === 'number' ? m.processingDuration * 1000 : null };
    probePixel(shown).then((pixel) => report({ ...frame, pixel }),
                           (err) => report({ ev: 'error', where: 'probe', msg: String(err) }));
  };
  pc.ontrack = (e) => {
    if (e.track.kind !== 'video') return;
    video.srcObject = new MediaStream([e.track]);
    video.play().catch((err) => report({ ev: 'error', where: 'video.play', msg: String(err) }));
    video.requestVideoFrameCallback(onFrame);
  };

  const gathered = new Promise((resolve) => {
    pc.onicegatheringstatechange = () => { if (pc.iceGatheringState === 'complete') resolve(); };
  });
  await pc.setLocalDescription();
  await Promise.race([gathered, new Promise((r) => setTimeout(r, 5000))]);
  return pc.localDescription.sdp;
}

async function main() {
  // The end-to-end tests' flags (/dev/shm is small in containers) and real host candidates.
  const args = ['--disable-gpu', '--disable-dev-shm-usage', '--disable-quic',
                '--host-resolver-rules=MAP * ~NOTFOUND, EXCLUDE 127.0.0.1', '--disable-features=WebRtcHideLocalIpsWithMdns'];
  const browser = await chromium.launch({ executablePath: '/usr/bin/chromium', args });
  try {
    const page = await browser.newPage();
    page.on('console', (m) => process.stderr.write(`console: ${m.text()}\n`));
    page.on('pageerror', (e) => out({ ev: 'error', where: 'page', msg: String(e) }));
    await page.exposeFunction('report', out);
    await page.setContent('<!doctype html><html><body style="margin:0"></body></html>');
    const rl = readline.createInterface({ input: process.stdin });
    for await (const line of rl) {
      const cmd = JSON.parse(line);
      if (cmd.op === 'offer') {
        const full = await page.evaluate(makeOffer, [cmd.channels || [], !!cmd.trickle, cmd.probe || [10, 10]]);
        const lines = full.split('\r\n');
        const candidates = lines.filter((l) => l.startsWith('a=candidate:')).map((l) => l.slice(2));
        const bare = lines.filter((l) => !l.startsWith('a=candidate:') && l !== 'a=end-of-candidates').join('\r\n');
        out({ ev: 'offer', sdp: cmd.trickle ? bare : full, candidates });
      } else if (cmd.op === 'answer') {
        await page.evaluate((sdp) => window.pc.setRemoteDescription({ type: 'answer', sdp }), cmd.sdp).then(
          () => out({ ev: 'answered' }),
          (e) => out({ ev: 'error', where: 'setRemoteDescription', msg: String(e) }));
      } else if (cmd.op === 'clock') {
        out({ ev: 'clock', t: await page.evaluate(() => (performance.timeOrigin + performance.now()) / 1000) });
      } else if (cmd.op === 'trace-start') {
        await browser.startTracing(page, { categories: cmd.categories });
        out({ ev: 'tracing' });
      } else if (cmd.op === 'trace-stop') {
        const buf = await browser.stopTracing();
        writeFileSync(cmd.path, buf);
        out({ ev: 'traced', bytes: buf.length });
      } else if (cmd.op === 'quit') {
        break;
      }
    }
  } finally {
    await browser.close();
  }
}

main().then(() => process.exit(0), (e) => { out({ ev: 'fatal', msg: String(e) }); process.exit(1); });
