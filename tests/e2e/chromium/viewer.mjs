// Headless Chromium as a viewer of vexlor-host, driven by the end-to-end
// tests through JSON lines (same shape as viewer.py):
//   stdout: {"ev":"offer","sdp":...}, {"ev":"candidate","candidate":...} (browser
//           form, no "a="), {"ev":"gathered"}; after the answer {"ev":"state",...},
//           {"ev":"open","label":...}, {"ev":"message","label":...,"text":...},
//           {"ev":"stats",...} twice a second, {"ev":"error",...}.
//   stdin:  {"op":"answer","sdp":...}, {"op":"send","label":...,"text":...},
//           {"op":"quit"}.
// Options: --real-addresses (host candidates with real IPs instead of .local
// names), --abs-capture-time (the page negotiates absolute-capture-time),
// --file (a "file" channel that speaks the file protocol: ops {"op":"upload",
// "id","name","b64","mtime"} and {"op":"pull","req"}; reports "file-status",
// "batch-reply", "download" with the viewer's own SHA-256, "batch-done"),
// --overview (two more video lines for a monitor overview; the statistics
// carry "framesByMid", the frames decoded on each video line),
// --input (the "input" channel, ordered, and "mouse", unordered, for
// {"op":"send"}).
import { createHash } from 'node:crypto';
import readline from 'node:readline';
import { chromium } from 'playwright-core';

const options = new Set(process.argv.slice(2));
const out = (obj) => process.stdout.write(JSON.stringify(obj) + '\n');

// Runs inside the page. Sets up the peer connection and returns the offer;
// candidates follow as events (Chromium without a default route gathers none).
// Runs inside the page: the viewer's side of the "file" channel. Frames are
// [kind][id: u32 BE][payload]. The page is no secure context (no crypto.subtle):
// the driver hashes what the page received and computes the digest of uploads.
function installFilePeer() {
  const report = (obj) => window.report(obj);
  const hex = (buf) => [...new Uint8Array(buf)].map((b) => b.toString(16).padStart(2, '0')).join('');
  const b64 = (bytes) => {
    let s = '';
    for (let at = 0; at < bytes.length; at += 8192) s += String.fromCharCode(...bytes.subarray(at, at + 8192));
    return btoa(s);
  };
  const frame = (kind, id, payload = new Uint8Array(0)) => {
    const f = new Uint8Array(5 + payload.length);
    const v = new DataView(f.buffer);
    v.setUint8(0, kind);
    v.setUint32(1, id);
    f.set(payload, 5);
    return f;
  };
  const downloads = new Map();
  // Frames are handled one after another, so reports keep the channel's order.
  let chain = Promise.resolve();
  window.fileMessage = (bytes) => {
    chain = chain.then(() => handle(bytes)).catch((e) => report({ ev: 'error', where: 'file', msg: String(e) }));
  };
  const handle = async (bytes) => {
    const v = new DataView(bytes.buffer, bytes.byteOffset, bytes.byteLength);
    const kind = v.getUint8(0), id = v.getUint32(1);
    const body = bytes.subarray(5);
    if (kind === 6) report({ ev: 'file-status', id, status: body[0] });
    else if (kind === 8) report({ ev: 'batch-reply', req: id, status: body[0], count: v.getUint16(6), total: Number(v.getBigUint64(8)) });
    else if (kind === 9) report({ ev: 'batch-done', req: id, sent: v.getUint16(5), skipped: v.getUint16(7) });
    else if (kind === 1) downloads.set(id, { size: Number(v.getBigUint64(5)), name: new TextDecoder().decode(body.subarray(16)), parts: [] });
    else if (kind === 2 && downloads.has(id)) downloads.get(id).parts.push(body.slice());
    else if (kind === 3 && downloads.has(id)) {
      const d = downloads.get(id);
      downloads.delete(id);
      const whole = new Uint8Array(await new Blob(d.parts).arrayBuffer());
      window.channels.file.send(frame(6, id, new Uint8Array([whole.length === d.size ? 0 : 2])));
      report({ ev: 'download-raw', id, name: d.name, size: whole.length, end: hex(body), b64: b64(whole) });
    }
  };
  window.fileUpload = async (id, name, b64, mtime, digestHex) => {
    const ch = window.channels.file;
    const data = Uint8Array.from(atob(b64), (c) => c.charCodeAt(0));
    const head = new Uint8Array(16);
    const hv = new DataView(head.buffer);
    hv.setBigUint64(0, BigInt(data.length));
    hv.setBigUint64(8, BigInt(mtime));
    const nameBytes = new TextEncoder().encode(name);
    const offer = new Uint8Array(16 + nameBytes.length);
    offer.set(head);
    offer.set(nameBytes, 16);
    ch.send(frame(1, id, offer));
    for (let at = 0; at < data.length; at += 16384) {
      while (ch.bufferedAmount > (1 << 20)) await new Promise((r) => setTimeout(r, 5));
      ch.send(frame(2, id, data.subarray(at, at + 16384)));
    }
    ch.send(frame(3, id, Uint8Array.from(digestHex.match(/../g), (h) => parseInt(h, 16))));
  };
  window.filePull = (req) => window.channels.file.send(frame(7, req));
}

async function makeOffer([absCaptureTime, withFile, overview, withInput]) {
  const report = (obj) => window.report(obj);
  const pc = new RTCPeerConnection({ iceServers: [] });
  window.pc = pc;
  const video = pc.addTransceiver('video', { direction: 'recvonly' });
  pc.addTransceiver('audio', { direction: 'recvonly' });
  if (overview) for (let i = 0; i < 2; i++) pc.addTransceiver('video', { direction: 'recvonly' });
  window.videoReceiver = video.receiver;
  if (absCaptureTime) {
    const exts = video.getHeaderExtensionsToNegotiate();
    for (const e of exts) if (e.uri.endsWith('/abs-capture-time')) e.direction = 'sendrecv';
    video.setHeaderExtensionsToNegotiate(exts);
  }
  window.channels = {};
  const labels = [['ctl', { ordered: true }], ['beat', { ordered: false }]];
  if (withFile) labels.push(['file', { ordered: true }]);
  if (withInput) labels.push(['input', { ordered: true }], ['mouse', { ordered: false }]);
  for (const [label, init] of labels) {
    const ch = pc.createDataChannel(label, init);
    ch.binaryType = 'arraybuffer';
    ch.onopen = () => report({ ev: 'open', label });
    ch.onclose = () => report({ ev: 'closed', label });
    ch.onmessage = (e) => {
      if (label === 'file') window.fileMessage(new Uint8Array(e.data));
      else if (typeof e.data === 'string') report({ ev: 'message', label, text: e.data });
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
  window.videoMid = video.mid;  // the main video line; further ones serve an overview
  return pc.localDescription.sdp;
}

async function applyAnswer(sdp) {
  await window.pc.setRemoteDescription({ type: 'answer', sdp });
  const poll = async () => {
    const r = { ev: 'stats', framesDecoded: 0, audioSamples: 0, framesByMid: {} };
    const stats = await window.pc.getStats();
    const byId = new Map();
    stats.forEach((s) => byId.set(s.id, s));
    stats.forEach((s) => {
      if (s.type === 'inbound-rtp' && s.kind === 'video') r.framesByMid[s.mid] = s.framesDecoded || 0;
      if (s.type === 'inbound-rtp' && s.kind === 'video' && s.mid === window.videoMid) {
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
  // /dev/shm is small in containers; the profile's temporary folder is not.
  const args = ['--disable-gpu', '--disable-dev-shm-usage', '--disable-quic',
    '--host-resolver-rules=MAP * ~NOTFOUND, EXCLUDE 127.0.0.1'];
  if (options.has('--real-addresses')) args.push('--disable-features=WebRtcHideLocalIpsWithMdns');
  const browser = await chromium.launch({ executablePath: '/usr/bin/chromium', args });
  try {
    const page = await browser.newPage();
    page.on('console', (m) => process.stderr.write(`console: ${m.text()}\n`));
    page.on('pageerror', (e) => out({ ev: 'error', where: 'page', msg: String(e) }));
    await page.exposeFunction('report', (obj) => {
      if (obj.ev !== 'download-raw') return out(obj);
      const { b64, ...rest } = obj;
      const sha256 = createHash('sha256').update(Buffer.from(b64, 'base64')).digest('hex');
      out({ ...rest, ev: 'download', sha256 });
    });
    await page.setContent('<!doctype html><html><body></body></html>');
    await page.evaluate(installFilePeer);
    const sdp = await page.evaluate(makeOffer, [options.has('--abs-capture-time'), options.has('--file'),
                                                options.has('--overview'), options.has('--input')]);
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
      } else if (cmd.op === 'upload') {
        const digest = createHash('sha256').update(Buffer.from(cmd.b64, 'base64')).digest('hex');
        page.evaluate(([id, name, b64, mtime, d]) => window.fileUpload(id, name, b64, mtime, d),
                      [cmd.id, cmd.name, cmd.b64, cmd.mtime || 0, digest])
          .catch((e) => out({ ev: 'error', where: 'upload', msg: String(e) }));
      } else if (cmd.op === 'pull') {
        await page.evaluate((req) => window.filePull(req), cmd.req);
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
