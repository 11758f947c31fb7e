// The app's side of the control channel, played with nostr-tools: publishes kind 24181
// requests to the node through a relay and reads the kind 24182 replies.
//
// node app.mjs --relay=URL[,URL…] --node=HEX --secret=HEX [--path=P] [--body=JSON] [--count=N]
//              [--same=N] [--wait-ms=MS] [--expect=N]
//   every request is published on every relay given, and replies are read from all of them
//   --count=N   N different requests (body gets "n": i), published one after another
//   --same=N    publish the first request N times (the same event)
//   --expect=N  stop once N replies have come, copies included (default: stop once every
//               distinct request has one)
//   --auth=1    answer the relay's authentication challenge before subscribing
//   --interval-ms=MS  wait this long between requests
//   --avoid-ms=MS     publish no request in the first MS milliseconds of a wall-clock second
//   --resend-ms=MS    publish a request again (the same event) when no reply has come MS after
//                     it was last published, at most --resends=N times (default 3), as an app
//                     does when its request or the reply was lost on the way (keep MS below
//                     --wait-ms, or the app may be done first)
// A publication that the relay does not acknowledge within nostr-tools' time limit is made
// again, up to four times, as an app on a slow relay would.
// Prints JSON lines: {"ev":"sent","id":…} per publication, {"ev":"resent","id":…} per request
// published again, {"ev":"publish-retry","id":…} per publication made again, {"ev":"reply",…}
// per reply, and {"ev":"done","replies":N} at the end (after --wait-ms without a new reply or
// publication at the latest); each line also carries "t", the wall-clock time in milliseconds,
// so a failed test's output shows how long each reply took.
import WebSocket from 'ws';
import { Relay, useWebSocketImplementation } from 'nostr-tools/relay';
import { finalizeEvent, getPublicKey, verifyEvent } from 'nostr-tools/pure';
import * as nip44 from 'nostr-tools/nip44';

useWebSocketImplementation(WebSocket);

const opts = {};
for (const arg of process.argv.slice(2)) {
  const m = /^--([a-z-]+)=(.*)$/.exec(arg);
  if (!m) throw new Error(`bad option ${arg}`);
  opts[m[1]] = m[2];
}
const log = (o) => process.stdout.write(JSON.stringify({ ...o, t: Date.now() }) + '\n');
const hexToBytes = (hex) => Uint8Array.from(hex.match(/../g).map((b) => parseInt(b, 16)));

const secret = hexToBytes(opts.secret);
const me = getPublicKey(secret);
const nodeKey = opts.node;
const conversation = nip44.v2.utils.getConversationKey(secret, nodeKey);
const count = Number(opts.count ?? 1);
const same = Number(opts.same ?? 1);
const expect = opts.expect === undefined ? null : Number(opts.expect);
const waitMs = Number(opts['wait-ms'] ?? 10000);
const resendMs = Number(opts['resend-ms'] ?? 0);
const resends = Number(opts.resends ?? 3);

const relays = await Promise.all(opts.relay.split(',').map((url) => Relay.connect(url)));
if (opts.auth) {
  const sign = async (template) => finalizeEvent(template, secret);
  for (const relay of relays) {
    for (let i = 0; i < 200 && !relay.challenge; i++) await new Promise((r) => setTimeout(r, 10));
    await relay.auth(sign);
  }
}
const sent = new Set();
const answered = new Set();
let replies = 0;
let finish;
const finished = new Promise((resolve) => (finish = resolve));
// Publications still waiting for the relay's acknowledgement: the app is not idle meanwhile.
let publishing = 0;
const whenIdle = () => (publishing > 0 ? stillBusy() : finish());
let idle = setTimeout(whenIdle, waitMs);
function stillBusy() {
  clearTimeout(idle);
  idle = setTimeout(whenIdle, waitMs);
}

async function publishOn(relay, request) {
  for (let attempt = 1; ; attempt++) {
    try {
      return await relay.publish(request);
    } catch (err) {
      if (attempt >= 5 || !String(err?.message ?? err).includes('publish timed out')) throw err;
      log({ ev: 'publish-retry', id: request.id, relay: relay.url });
    }
  }
}
async function publish(request) {
  publishing++;
  try {
    await Promise.all(relays.map((relay) => publishOn(relay, request)));
  } finally {
    publishing--;
    stillBusy();
  }
}

await Promise.all(relays.map((relay) => new Promise((resolve) => {
  relay.subscribe([{ kinds: [24182], '#p': [me] }], {
    oneose: resolve,
    onevent(event) {
      const e = event.tags.find((t) => t[0] === 'e')?.[1];
      if (!sent.has(e)) return;
      let content = null;
      try {
        content = JSON.parse(nip44.v2.decrypt(event.content, conversation));
      } catch {
        content = null;
      }
      log({
        ev: 'reply', relay: relay.url, id: event.id, e, verified: verifyEvent(event), pubkey: event.pubkey,
        p: event.tags.find((t) => t[0] === 'p')?.[1], created_at: event.created_at,
        expiration: event.tags.find((t) => t[0] === 'expiration')?.[1], tags: event.tags, content,
      });
      replies++;
      answered.add(e);
      stillBusy();
      if (expect === null ? answered.size >= count : replies >= expect) return finish();
    },
  });
})));

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
async function avoidSecondStart() {
  const avoid = Number(opts['avoid-ms'] ?? 0);
  if (Date.now() % 1000 < avoid) await sleep(avoid - (Date.now() % 1000));
}
for (let i = 0; i < count; i++) {
  if (i > 0 && opts['interval-ms']) await sleep(Number(opts['interval-ms']));
  await avoidSecondStart();
  const body = JSON.parse(opts.body ?? '{}');
  if (count > 1) body.n = i;
  const plaintext = JSON.stringify({ v: 1, path: opts.path ?? '/v1/credentials', body });
  const now = Math.floor(Date.now() / 1000);
  const request = finalizeEvent({
    kind: 24181,
    created_at: now,
    tags: [['p', nodeKey], ['expiration', String(now + 30)]],
    content: nip44.v2.encrypt(plaintext, conversation),
  }, secret);
  sent.add(request.id);
  for (let k = 0; k < (i === 0 ? same : 1); k++) {
    await publish(request);
    log({ ev: 'sent', id: request.id });
  }
  if (resendMs > 0) resendLater(request, resends);
}

function resendLater(request, left) {
  setTimeout(async () => {
    if (answered.has(request.id) || left <= 0) return;
    await avoidSecondStart();
    await publish(request);
    log({ ev: 'resent', id: request.id });
    resendLater(request, left - 1);
  }, resendMs);
}

await finished;
log({ ev: 'done', replies });
for (const relay of relays) relay.close();
process.exit(0);
