// The headless Chromium side of the interop test, run inside its own network
// namespace with playwright-core. Prints {"offer": sdp}; unless the mode is
// "offer" or "offer-abs" (capture only), reads {"answer": sdp} from stdin,
// runs the data channel scenario and prints {"result": {...}} and
// {"closed": true}. In mode "media-impaired" it closes only after the result
// when a line arrives on stdin.
'use strict';
const path = require('path');
const readline = require('readline');
const { chromium } = require(process.env.VEXLOR_PLAYWRIGHT
  ? path.join(process.env.VEXLOR_PLAYWRIGHT, 'node_modules', 'playwright-core')
  : 'playwright-core');

const mode = process.argv[2] || 'echo';
const realAddresses = process.argv.includes('--real-addresses');
const out = (obj) => process.stdout.write(JSON.stringify(obj) + '\n');

async function main() {
  // /dev/shm is small in containers; the profile's temporary folder is not.
  const args = ['--disable-gpu', '--disable-dev-shm-usage', '--disable-quic',
    '--host-resolver-rules=MAP * ~NOTFOUND, EXCLUDE 127.0.0.1'];
  if (realAddresses) args.push('--disable-features=WebRtcHideLocalIpsWithMdns');
  const browser = await chromium.launch({ executablePath: '/usr/bin/chromium', args });
  try {
    const page = await browser.newPage();
    const offer = await page.evaluate(async (abs) => {
      const pc = new RTCPeerConnection();
      window.pc = pc;
      const v = pc.addTransceiver('video', { direction: 'recvonly' });
      pc.addTransceiver('audio', { direction: 'recvonly' });
      if (abs) {
        const exts = v.getHeaderExtensionsToNegotiate();
        for (const e of exts) if (e.uri.includes('abs-capture-time')) e.direction = 'sendrecv';
        v.setHeaderExtensionsToNegotiate(exts);
      }
      window.msgs = { ctl: [], mouse: [] };
      window.ctl = pc.createDataChannel('ctl');
      window.mouse = pc.createDataChannel('mouse', { ordered: false, maxRetransmits: 0 });
      for (const [name, ch] of [['ctl', window.ctl], ['mouse', window.mouse]]) {
        ch.binaryType = 'arraybuffer';
        ch.onmessage = (e) => window.msgs[name].push(e.data);
      }
      await pc.setLocalDescription();
      await new Promise((resolve) => {
        if (pc.iceGatheringState === 'complete') resolve();
        pc.onicegatheringstatechange = () => pc.iceGatheringState === 'complete' && resolve();
        setTimeout(resolve, 3000);
      });
      return pc.localDescription.sdp;
    }, mode === 'offer-abs');
    if (mode === 'tamper') {
      // The driver gets a fingerprint that is not Chromium's.
      const tampered = offer.replace(/(a=fingerprint:sha-256 )(..)/g, (m, p, h) => p + (h === '00' ? '11' : '00'));
      out({ offer: tampered });
    } else {
      out({ offer });
    }
    if (mode.startsWith('offer')) return;

    const rl = readline.createInterface({ input: process.stdin });
    const answer = JSON.parse(await new Promise((resolve) => rl.once('line', resolve))).answer;
    if (mode === 'media' || mode === 'media-impaired') {
      // media: a 60-frame clip; media-impaired: 270 frames over a lossy, delayed link.
      const [want, tries] = mode === 'media' ? [59, 100] : [269, 200];
      const r = await page.evaluate(async ([answer, want, tries]) => {
        await pc.setRemoteDescription({ type: 'answer', sdp: answer });
        const r = { framesDecoded: 0 };
        // A frame completed too late for its turn is dropped, not decoded. The
        // wait also ends 1.5 s after the last frame (a lost last packet is
        // never asked for), before Chromium's idle keyframe request at 3 s.
        // Earlier in the clip a standstill is a repair still under way (long
        // on a loaded machine), so it is given 5 s: a loss never repaired
        // shows as Chromium's keyframe request and frames missing.
        let last = -1, still = 0;
        const done = (seen) => still >= (seen >= want - 2 ? 15 : 50);
        for (let i = 0; i < tries && r.framesDecoded + (r.framesDropped || 0) < want && !done(last); ++i) {
          const seen = r.framesDecoded + (r.framesDropped || 0);
          still = seen > 0 && seen === last ? still + 1 : 0;
          last = seen;
          await new Promise((res) => setTimeout(res, 100));
          const stats = await pc.getStats();
          stats.forEach((s) => {
            if (s.type === 'inbound-rtp' && s.kind === 'video') {
              r.framesDecoded = s.framesDecoded || 0;
              r.keyFramesDecoded = s.keyFramesDecoded || 0;
              r.nackCount = s.nackCount || 0;
              r.pliCount = s.pliCount || 0;
              r.firCount = s.firCount || 0;
              r.freezeCount = s.freezeCount || 0;
              r.totalFreezesDuration = s.totalFreezesDuration || 0;
              r.framesDropped = s.framesDropped || 0;
              r.packetsLost = s.packetsLost || 0;
            }
            if (s.type === 'transport') r.srtpCipher = s.srtpCipher;
          });
        }
        return r;
      }, [answer, want, tries]);
      out({ result: r });
      // Chromium reports on audio every 2.5-7.5 s, and any report may be lost
      // on the impaired link: the harness says when one covering the tone
      // arrived (at most a minute).
      if (mode === 'media-impaired') {
        await new Promise((res) => { rl.once('line', res); rl.once('close', res); setTimeout(res, 60000); });
      }
      // The clip's last frame leaves the sender one frame interval after the
      // one before it: give it time before closing the connection under it.
      await new Promise((res) => setTimeout(res, 500));
      await page.evaluate(() => pc.close());
      out({ closed: true });
      return;
    }
    if (mode === 'tamper') {
      const r = await page.evaluate(async (answer) => {
        await pc.setRemoteDescription({ type: 'answer', sdp: answer });
        await new Promise((res) => setTimeout(res, 4000));
        return { ctl_open: ctl.readyState === 'open' };
      }, answer);
      out({ result: r });
      return;
    }
    const result = await page.evaluate(async (answer) => {
      const r = {};
      const wait = (pred, ms) => new Promise((resolve, reject) => {
        const t0 = Date.now();
        const tick = () => {
          const v = pred();
          if (v) return resolve(v);
          if (Date.now() - t0 > ms) return reject(new Error('timeout ' + pred.toString()));
          setTimeout(tick, 10);
        };
        tick();
      });
      try {
        await pc.setRemoteDescription({ type: 'answer', sdp: answer });
        await wait(() => ctl.readyState === 'open' && mouse.readyState === 'open', 10000);
        r.open = true;
        ctl.send('hello');
        await wait(() => msgs.ctl.length >= 1, 5000);
        r.text_echo = msgs.ctl.shift() === 'hello';
        ctl.send(new Uint8Array([0, 1, 98, 105, 110, 255]));
        await wait(() => msgs.ctl.length >= 1, 5000);
        const b = msgs.ctl.shift();
        r.binary_echo = b instanceof ArrayBuffer && new Uint8Array(b).join(',') === '0,1,98,105,110,255';
        mouse.send('m1');
        await wait(() => msgs.mouse.length >= 1, 5000);
        r.unordered_echo = msgs.mouse.shift() === 'm1';
        ctl.send('bulk');
        await wait(() => msgs.ctl.reduce((n, m) => n + (m.byteLength || m.length), 0) >= 32 * 65536, 20000);
        r.bulk_bytes = msgs.ctl.reduce((n, m) => n + (m.byteLength || m.length), 0);
        const extra = pc.createDataChannel('extra');
        await wait(() => extra.readyState === 'open', 5000);
        extra.close();
        await new Promise((res) => setTimeout(res, 1000));
        const stats = await pc.getStats();
        stats.forEach((s) => {
          if (s.type !== 'transport' || !s.selectedCandidatePairId) return;
          const pair = stats.get(s.selectedCandidatePairId);
          r.selected_pair = pair ? { state: pair.state, nominated: pair.nominated } : { missing: s.selectedCandidatePairId };
        });
      } catch (e) {
        r.error = String(e);
      }
      return r;
    }, answer);
    out({ result });
    await page.evaluate(() => pc.close());
    out({ closed: true });
    await new Promise((res) => setTimeout(res, 500));
  } finally {
    await browser.close();
  }
}

main().then(() => process.exit(0), (e) => { out({ fatal: String(e) }); process.exit(1); });
