// Headless Chromium as a viewer of vexlor-host, driven by the end-to-end
// tests through JSON lines (same shape as viewer.py):
//   stdout: {"ev":"offer","sdp":...}, {"ev":"candidate","candidate":...} (browser
//           form, no "a="), {"ev":"gathered"}; after the answer {"ev":"state",...},
//           {"ev":"open","label":...}, {"ev":"message","label":...,"text":...},
//           {"ev":"stats",...} twice a second, {"ev":"error",...}.
//   stdin:  {"op":"answer","sdp":...}, {"op":"send","label":...,"text":...},
//           {"op":"quit"}.
// Options: --real-addresses (host candidates with real IPs instead of .local
// names), --abs-capture-time (the page negotiates absolute-capture-time).
import readline from 'node:readline';
import { chromium } from 'playwright-core';

const options = new Set(process.argv.slice(2));
const out = (obj) => process.stdout.write(JSON.stringify(obj) + '\n');

// Runs inside the page. Sets up the peer connection and returns the offer;
// candidates follow as events (Chromium without a default route gathers none).
async function makeOffer(absCaptureTime) {
  const report = (obj) => window.report(obj);
  const pc = new RTCPeerConnection({ iceServers: [] });
  window.pc = pc;
  const video = pc.addTransceiver('video', { direction: 'recvonly' });
  pc.addTransceiver('audio', { direction: 'recvonly' });
  window.videoReceiver = video.receiver;
  if (absCaptureTime) {
    const exts = video.getHeaderExtensionsToNegotiate();
    for (const e of exts) if (e.uri.endsWith('/abs-capture-time')) e.direction = 'sendrecv';
    video.setHeaderExtensionsToNegotiate(exts);
  }
  window.channels = {};
  for (const [label, init] of [['ctl', { ordered: true }], ['beat', { ordered: false }]]) {
    const ch = pc.createDataChannel(label, init);
    ch.binaryType = 'arraybuffer';
    ch.onopen = () => report({ ev: 'open', label });
    ch.onclose = () => report({ ev: 'closed', label });
    ch.onmessage = (e) => {
      if (typeof e.data === 'string') report({ ev: 'message', label, text: e.data });
      else report({ ev: 'message', label, bytes: e.data.byteLength });
    };
    window.channels[label] = ch;
  }
  pc.ontrack = (e) => {
    if (e.track.kind !== 'audio') return;
    // Audio is only decoded and counted while an element plays it.
    const audio = document.createElement('audio');
    audio.srcObject = new MediaStream([e.track]);
    document.body.appendChild(audio);
    audio.play().then(() => report({ ev: 'audio-playing' }),
                      (err) => report({ ev: 'error', where: 'audio.play', msg: String(err) }));
  };
  pc.onconnectionstatechange = () => report({ ev: 'state', state: pc.connectionState });
  // Candidates trickle; "gathered" follows the last one.
  pc.onicecandidate = (e) => {
    if (e.candidate && e.candidate.candidate) report({ ev: 'candidate', candidate: e.candidate.candidate });
    else if (!e.candidate) report({ ev: 'gathered' });
  };
  await pc.setLocalDescription();
  return pc.localDescription.sdp;
}

async function applyAnswer(sdp) {
  await window.pc.setRemoteDescription({ type: 'answer', sdp });
  const poll = async () => {
    const r = { ev: 'stats', framesDecoded: 0, audioSamples: 0 };
    const stats = await window.pc.getStats();
    const byId = new Map();
    stats.forEach((s) => byId.set(s.id, s));
    stats.forEach((s) => {
      if (s.type === 'inbound-rtp' && s.kind === 'video') {
        r.framesDecoded = s.framesDecoded || 0;
        r.keyFramesDecoded = s.keyFramesDecoded || 0;
        r.decoder = s.decoderImplementation;
        r.codec = byId.get(s.codecId)?.mimeType;
        r.width = s.frameWidth;
        r.height = s.frameHeight;
      }
      if (s.type === 'inbound-rtp' && s.kind === 'audio') {
        r.audioSamples = s.totalSamplesReceived || 0;
        r.audioLevel = s.audioLevel || 0;
        r.audioCodec = byId.get(s.codecId)?.mimeType;
      }
      if (s.type === 'transport') {
        r.srtpCipher = s.srtpCipher;
        r.dtlsCipher = s.dtlsCipher;
        const pair = byId.get(s.selectedCandidatePairId);
        if (pair) {
          const local = byId.get(pair.localCandidateId);
          const remote = byId.get(pair.remoteCandidateId);
          r.localCandidate = local && `${local.candidateType} ${local.address}:${local.port}`;
          r.remoteCandidate = remote && `${remote.candidateType} ${remote.address}:${remote.port}`;
        }
      }
    });
    const sources = window.videoReceiver.getSynchronizationSources();
    r.captureTimestamps = sources.filter((s) => typeof s.captureTimestamp === 'number').map((s) => s.captureTimestamp);
    r.rtpTimestamps = sources.map((s) => s.rtpTimestamp);
    window.report(r);
  };
  setInterval(() => poll().catch((e) => window.report({ ev: 'error', where: 'getStats', msg: String(e) })), 500);
}

async function main() {
  const args = ['--disable-gpu', '--disable-quic', '--host-resolver-rules=MAP * ~NOTFOUND, EXCLUDE 127.0.0.1'];
  if (options.has('--real-addresses')) args.push('--disable-features=WebRtcHideLocalIpsWithMdns');
  const browser = await chromium.launch({ executablePath: '/usr/bin/chromium', args });
  try {
    const page = await browser.newPage();
    page.on('console', (m) => process.stderr.write(`console: ${m.text()}\n`));
    page.on('pageerror', (e) => out({ ev: 'error', where: 'page', msg: String(e) }));
    await page.exposeFunction('report', (obj) => out(obj));
    await page.setContent('<!doctype html><html><body></body></html>');
    const sdp = await page.evaluate(makeOffer, options.has('--abs-capture-time'));
    out({ ev: 'offer', sdp });

    const rl = readline.createInterface({ input: process.stdin });
    for await (const line of rl) {
      const cmd = JSON.parse(line);
      if (cmd.op === 'answer') {
        await page.evaluate(applyAnswer, cmd.sdp).then(
          () => out({ ev: 'answered' }),
          (e) => out({ ev: 'error', where: 'setRemoteDescription', msg: String(e) }));
      } else if (cmd.op === 'send') {
        await page.evaluate(([label, text]) => window.channels[label].send(text), [cmd.label, cmd.text]);
      } else if (cmd.op === 'quit') {
        break;
      }
    }
    await page.evaluate(() => window.pc && window.pc.close()).catch(() => {});
  } finally {
    await browser.close();
  }
}

main().then(() => process.exit(0), (e) => { out({ ev: 'fatal', msg: String(e) }); process.exit(1); });
