// A small Nostr relay for the control channel's tests: events kept in memory, REQ / EVENT /
// CLOSE / AUTH, on loopback only, with switches that make it misbehave.
//
// node relay.mjs [options]; prints one JSON line per happening on stdout:
//   {"ev":"listening","port":P,"tlsPort":Q}  {"ev":"connect","conn":N,"path":"/","t":ms}
//   {"ev":"req","conn":N,"sub":S,"filters":[...]}  {"ev":"auth","conn":N,"ok":true}
//   {"ev":"event","conn":N,"kind":K,"id":I,"ok":true,...}  (ok: nostr-tools verifyEvent; the
//   event's pubkey, created_at, tags and content follow)  {"ev":"closed","conn":N,"path":"/","t":ms}
// (the node connects to "/"; the test app to "/app", so the two can be told apart)
//   {"ev":"rejected","n":N,"t":ms}  {"ev":"drop","conn":N,"t":ms}  {"ev":"ping","conn":N}
//   {"ev":"tls","sni":NAME}   (rejected and drop are logged just before the socket goes)
// Options:
//   --tls-cert=FILE --tls-key=FILE  also serve wss:// on a second port
//   --auth=required         challenge at connect; REQ before AUTH gets CLOSED "auth-required:"
//   --auth=events           no challenge at connect; an EVENT before AUTH gets OK false
//                           "auth-required:" and then a challenge
//   --challenges=N          send N challenges at connect (more than the node answers)
//   --closed=TEXT           answer every REQ with CLOSED TEXT
//   --oversize              after EOSE, send one text message of 25089 bytes
//   --no-eose               never end the stored events
//   --silent-after-eose     after EOSE say nothing more and answer no ping
//   --drop-after-eose=MS    end every node connection (path "/") MS after its EOSE; the
//                           app's stay, so its request and the reply are not raced
//   --reject-first=N        refuse the first N WebSocket upgrades
//   --flood=N               after EOSE, send N notices at once
//   --silent                accept connections, log what comes, never send anything
//   --lax                   forward events without checking their signatures, as a relay that
//                           does not verify would; events from connections on "/stranger" paths
//                           are then forwarded only: not kept, logged or answered with OK
//   --hold-oks=N            hold the OKs for the events that node connections (path "/")
//                           publish until N are held, then send them all at once, as a relay
//                           that stalls and catches up would; logs
//                           {"ev":"oks-released","conn":N,"count":C,"t":ms} each time
// Every event is forwarded each time it is sent, copies too, as relays do with the ephemeral
// kinds they do not store.
import fs from 'node:fs';
import http from 'node:http';
import https from 'node:https';
import { WebSocketServer } from 'ws';
import { verifyEvent } from 'nostr-tools/pure';
import { matchFilter } from 'nostr-tools/filter';

const opts = {};
for (const arg of process.argv.slice(2)) {
  const m = /^--([a-z-]+)(?:=(.*))?$/.exec(arg);
  if (!m) throw new Error(`bad option ${arg}`);
  opts[m[1]] = m[2] ?? true;
}

const log = (o) => process.stdout.write(JSON.stringify(o) + '\n');
const now = () => Math.floor(Date.now() / 1000);
const events = [];
const clients = new Set();
let connections = 0;
let rejected = 0;

function send(ws, msg) {
  if (ws.readyState === ws.OPEN) ws.send(typeof msg === 'string' ? msg : JSON.stringify(msg));
}

function matching(filters, event) {
  return filters.some((f) => matchFilter(f, event));
}

function serveReq(client, sub, filters) {
  client.subs.set(sub, filters);
  const found = events.filter((e) => matching(filters, e)).sort((a, b) => b.created_at - a.created_at);
  const limit = Math.min(...filters.map((f) => f.limit ?? 500));
  for (const e of found.slice(0, limit)) send(client.ws, ['EVENT', sub, e]);
  if (opts['no-eose']) return;
  send(client.ws, ['EOSE', sub]);
  afterEose(client);
}

function afterEose(client) {
  const ws = client.ws;
  // ["NOTICE","xx…x"]: 13 bytes around the text, 25089 in all.
  if (opts.oversize) send(ws, JSON.stringify(['NOTICE', 'x'.repeat(25089 - 13)]));
  if (opts.flood) for (let i = 0; i < Number(opts.flood); i++) send(ws, ['NOTICE', `n${i}`]);
  if (opts['silent-after-eose']) client.silent = true;
  if (opts['drop-after-eose'] && client.path === '/' && !client.dropTimer)
    client.dropTimer = setTimeout(() => {
      log({ ev: 'drop', conn: client.n, t: Date.now() });
      ws.terminate();
    }, Number(opts['drop-after-eose']));
}

function challenge(client) {
  const text = `challenge-${client.n}-${client.challenges.length}`;
  client.challenges.push(text);
  send(client.ws, ['AUTH', text]);
}

function handle(client, data, isBinary) {
  if (opts.silent && !isBinary) {
    let type = null;
    try {
      type = JSON.parse(data.toString())[0];
    } catch {}
    log({ ev: 'silent', conn: client.n, type });
    return;
  }
  if (client.silent) return;
  if (isBinary) return;
  let msg;
  try {
    msg = JSON.parse(data.toString());
  } catch {
    return send(client.ws, ['NOTICE', 'bad json']);
  }
  if (!Array.isArray(msg)) return;
  const [type, ...rest] = msg;
  if (type === 'REQ') {
    const [sub, ...filters] = rest;
    log({ ev: 'req', conn: client.n, sub, filters });
    if (opts.closed) return send(client.ws, ['CLOSED', sub, opts.closed]);
    if (opts.auth === 'required' && !client.authed)
      return send(client.ws, ['CLOSED', sub, 'auth-required: this relay wants to know you']);
    return serveReq(client, sub, filters);
  }
  if (type === 'CLOSE') {
    client.subs.delete(rest[0]);
    return;
  }
  if (type === 'AUTH') {
    const e = rest[0];
    const challenge = e?.tags?.find((t) => t[0] === 'challenge')?.[1];
    const relayTag = e?.tags?.find((t) => t[0] === 'relay')?.[1];
    const ok = !!e && e.kind === 22242 && verifyEvent(e) && client.challenges.includes(challenge) &&
      typeof relayTag === 'string' && Math.abs(e.created_at - now()) < 600;
    if (ok) client.authed = e.pubkey;
    log({ ev: 'auth', conn: client.n, ok, relay: relayTag, pubkey: e?.pubkey });
    return send(client.ws, ['OK', e?.id ?? '', ok, ok ? '' : 'auth-required: bad auth event']);
  }
  if (type === 'EVENT') {
    const e = rest[0];
    if (opts.lax && client.path.startsWith('/stranger')) {
      if (e && typeof e === 'object') forward(e);
      return;
    }
    const ok = !!e && (opts.lax || verifyEvent(e));
    if (ok && opts.auth === 'events' && !client.authed) {
      log({ ev: 'event-refused', conn: client.n, kind: e.kind, id: e.id });
      send(client.ws, ['OK', e.id, false, 'auth-required: publishing here needs authentication']);
      return challenge(client);
    }
    log({ ev: 'event', conn: client.n, kind: e?.kind, id: e?.id, ok, tags: e?.tags, pubkey: e?.pubkey,
      created_at: e?.created_at, content: e?.content, t: Date.now() });
    answerEvent(client, ['OK', e?.id ?? '', ok, ok ? '' : 'invalid: bad event']);
    if (!ok) return;
    if (!events.some((x) => x.id === e.id)) events.push(e);
    forward(e);
  }
}

function answerEvent(client, okMessage) {
  const hold = Number(opts['hold-oks'] ?? 0);
  if (!hold || client.path !== '/') return send(client.ws, okMessage);
  client.heldOks.push(okMessage);
  if (client.heldOks.length < hold) return;
  log({ ev: 'oks-released', conn: client.n, count: client.heldOks.length, t: Date.now() });
  for (const m of client.heldOks) send(client.ws, m);
  client.heldOks = [];
}

function forward(e) {
  for (const other of clients) {
    if (other.silent) continue;
    for (const [sub, filters] of other.subs) if (matching(filters, e)) send(other.ws, ['EVENT', sub, e]);
  }
}

function attach(wss) {
  wss.on('connection', (ws, req) => {
    const path = req.url;
    const client = {
      n: ++connections, ws, path, subs: new Map(), challenges: [], authed: null, silent: false, heldOks: [],
    };
    clients.add(client);
    log({ ev: 'connect', conn: client.n, path, t: Date.now() });
    ws.on('message', (data, isBinary) => handle(client, data, isBinary));
    ws.on('ping', () => {
      log({ ev: 'ping', conn: client.n });
      if (!client.silent) ws.pong();
    });
    ws.on('close', () => {
      clients.delete(client);
      clearTimeout(client.dropTimer);
      log({ ev: 'closed', conn: client.n, path, t: Date.now() });
    });
    ws.on('error', () => {});
    const count = Number(opts.challenges ?? (opts.auth === 'required' ? 1 : 0));
    for (let i = 0; i < count && !opts.silent; i++) challenge(client);
  });
}

function listen(server) {
  const wss = new WebSocketServer({ noServer: true, autoPong: false, maxPayload: 1 << 20 });
  attach(wss);
  server.on('upgrade', (req, socket, head) => {
    if (rejected < Number(opts['reject-first'] ?? 0)) {
      rejected++;
      log({ ev: 'rejected', n: rejected, t: Date.now() });
      socket.destroy();
      return;
    }
    wss.handleUpgrade(req, socket, head, (ws) => wss.emit('connection', ws, req));
  });
  return new Promise((resolve) => server.listen(0, '127.0.0.1', () => resolve(server.address().port)));
}

const port = await listen(http.createServer());
let tlsPort = null;
if (opts['tls-cert']) {
  const server = https.createServer({
    cert: fs.readFileSync(opts['tls-cert']),
    key: fs.readFileSync(opts['tls-key']),
  });
  server.on('secureConnection', (socket) => log({ ev: 'tls', sni: socket.servername || null }));
  tlsPort = await listen(server);
}
log({ ev: 'listening', port, tlsPort });
