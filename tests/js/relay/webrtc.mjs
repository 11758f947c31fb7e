// Two RTCPeerConnections in one headless Chromium page, relay candidates only, exchange
// data-channel messages through the TURN server named on the command line, once per transport.
//
//   node webrtc.mjs '{"host":"127.0.0.1","port":3478,"username":"...","credential":"...",
//                     "transports":["udp","tcp"],"messages":20}'
//
// Prints one JSON line: {"results":[{transport, sent, echoed, local, remote, bytesSent, ...}]}.
import { chromium } from 'playwright-core';
import { mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';

const config = JSON.parse(process.argv[2]);
const userDataDir = mkdtempSync(join(process.env.TMPDIR || tmpdir(), 'vemo-chromium-'));
const context = await chromium.launchPersistentContext(userDataDir, {
  executablePath: '/usr/bin/chromium',
  headless: true,
  args: ['--no-sandbox', '--disable-gpu', '--disable-quic', '--disable-background-networking',
    '--disable-component-update', '--disable-sync', '--no-first-run'],
});
// Nothing but the page itself: every request the page might make is refused.
await context.route('**/*', (route) => route.abort('blockedbyclient'));

async function exchange(page, transport) {
  return page.evaluate(async ({ config, transport }) => {
    const url = `turn:${config.host}:${config.port}?transport=${transport}`;
    const settings = {
      iceServers: [{ urls: url, username: config.username, credential: config.credential }],
      iceTransportPolicy: 'relay',
    };
    const a = new RTCPeerConnection(settings);
    const b = new RTCPeerConnection(settings);
    a.onicecandidate = (e) => { if (e.candidate) b.addIceCandidate(e.candidate); };
    b.onicecandidate = (e) => { if (e.candidate) a.addIceCandidate(e.candidate); };
    b.ondatachannel = (e) => { e.channel.onmessage = (m) => e.channel.send('echo:' + m.data); };
    const channel = a.createDataChannel('vemo');
    const opened = new Promise((resolve, reject) => {
      channel.onopen = resolve;
      setTimeout(() => reject(new Error(`no channel over ${transport} (ice ${a.iceConnectionState})`)), 20000);
    });
    await a.setLocalDescription(await a.createOffer());
    await b.setRemoteDescription(a.localDescription);
    await b.setLocalDescription(await b.createAnswer());
    await a.setRemoteDescription(b.localDescription);
    await opened;

    const echoes = [];
    const done = new Promise((resolve, reject) => {
      channel.onmessage = (m) => { echoes.push(m.data); if (echoes.length === config.messages) resolve(); };
      setTimeout(() => reject(new Error(`${echoes.length} of ${config.messages} echoes over ${transport}`)), 20000);
    });
    const sent = [];
    for (let i = 0; i < config.messages; i++) {
      const text = `${transport} message ${i} ` + 'x'.repeat(100 + i);
      sent.push(text);
      channel.send(text);
    }
    await done;

    const stats = await a.getStats();
    let pair = null;
    stats.forEach((s) => { if (s.type === 'transport' && s.selectedCandidatePairId) pair = stats.get(s.selectedCandidatePairId); });
    const local = pair && stats.get(pair.localCandidateId);
    const remote = pair && stats.get(pair.remoteCandidateId);
    const describe = (c) => c && { type: c.candidateType, address: c.address, port: c.port, relayProtocol: c.relayProtocol, url: c.url };
    const result = {
      transport,
      sent: sent.length,
      echoedInOrder: echoes.every((e, i) => e === 'echo:' + sent[i]),
      echoed: echoes.length,
      local: describe(local),
      remote: describe(remote),
      bytesSent: pair ? pair.bytesSent : 0,
      bytesReceived: pair ? pair.bytesReceived : 0,
    };
    channel.close();
    a.close();
    b.close();
    return result;
  }, { config, transport });
}

let exitCode = 0;
try {
  const page = await context.newPage();
  await page.setContent('<!doctype html><title>relay</title>');
  const results = [];
  for (const transport of config.transports) results.push(await exchange(page, transport));
  console.log(JSON.stringify({ results }));
} catch (e) {
  console.log(JSON.stringify({ error: String(e && e.message || e) }));
  exitCode = 1;
} finally {
  await context.close();
  rmSync(userDataDir, { recursive: true, force: true });
}
process.exit(exitCode);
