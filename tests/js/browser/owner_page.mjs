// The owner page in a real browser against real nodes.
//
//   node owner_page.mjs '{"readyPort":N,"waitingPort":N,"ownerSecret":"hex","artifacts":"dir"}'
//
// readyPort is a node whose relay answered its probe; waitingPort one whose relay never came up
// (it reports ready false with its own message). Headless Chromium opens the page at the public
// address https://relay.example.com, which exists only inside the browser: every request to it
// is answered by forwarding it to a node on 127.0.0.1; the test's own framing page is made here,
// and every other request is refused. A NIP-07 provider is injected into every page; it signs
// in this process with nostr-tools. Prints "ok - name" or "not ok - name: why" per check and
// saves a screenshot of each main state in the artifacts folder. Exit status 0 when all passed.
import { mkdirSync } from 'node:fs';
import { createHash, randomBytes } from 'node:crypto';
import { join } from 'node:path';
import { chromium } from 'playwright-core';
import { finalizeEvent, generateSecretKey, getPublicKey, verifyEvent } from 'nostr-tools/pure';

const plan = JSON.parse(process.argv[2] ?? '{}');
const ORIGIN = 'https://relay.example.com';
const EMBED = 'https://embed.example.com';
const CSP = "default-src 'none'; script-src 'self'; style-src 'self'; connect-src 'self'; frame-src https:; " +
  "frame-ancestors https:; base-uri 'none'; form-action 'none'";
const SECURITY_HEADERS = {
  'cache-control': 'no-store',
  'referrer-policy': 'no-referrer',
  'x-content-type-options': 'nosniff',
  'content-security-policy': CSP,
};
const SENTENCE = {
  starting: 'Vemo is starting. Waiting for your node…',
  ready: 'Ready to pair with Gallivon.',
  notReady: 'Your node needs public access before Vemo can connect calls.',
  waiting: 'Waiting for your approval…',
  linkReady: 'Pairing link ready. Open Gallivon app or copy the link. You do not need to sign into Gallivon in this browser.',
  expired: 'That pairing link has expired. Choose Pair with Gallivon for a fresh link.',
  copied: 'Pairing link copied. Open it in Gallivon, or paste it in Settings → Connections → Vemo.',
  selected: 'The link is selected. Choose Copy, or press Command-C on Mac or Ctrl-C on Windows/Linux.',
  invalid: 'The pairing link was invalid.',
  invalidOrExpired: 'The pairing link was invalid or expired.',
  incomplete: 'Vemo could not complete that. Try again.',
  stillStarting: 'Vemo is still starting. Try again shortly.',
  noProvider: 'Connect your owner signing extension to pair Vemo.',
  notOwner: 'Choose one of this relay’s owner identities.',
  notOwnerList: 'Node approval required.',
  removed: 'Pairing removed.',
  noDevices: 'No paired devices yet.',
  frame: 'Finish pairing in the new tab.',
  tryAgain: 'Please try again.',
};

const hexToBytes = (hex) => Uint8Array.from(hex.match(/../g).map((b) => parseInt(b, 16)));
const sha256hex = (text) => createHash('sha256').update(text, 'utf8').digest('hex');
// Every request of the run on standard error, with its time, for a look at a failure.
const runStart = Date.now();
const trace = (line) => process.stderr.write(`${String(Date.now() - runStart).padStart(6)} ${line}\n`);
const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));
const nowSeconds = () => Math.floor(Date.now() / 1000);
const ownerSecret = hexToBytes(plan.ownerSecret ?? '');
const deviceSecret = generateSecretKey();
const strangerSecret = generateSecretKey();

// ---- results ----------------------------------------------------------------------------

const results = [];
class Failure extends Error {}
function expect(condition, what) {
  if (!condition) throw new Failure(what);
}
function equal(actual, expected, what) {
  if (JSON.stringify(actual) !== JSON.stringify(expected)) {
    throw new Failure(`${what}: got ${JSON.stringify(actual)}, want ${JSON.stringify(expected)}`);
  }
}
async function check(name, body) {
  const started = Date.now();
  try {
    await body();
    results.push({ name, ok: true });
    console.log(`ok - ${name} (${Date.now() - started} ms)`);
  } catch (err) {
    results.push({ name, ok: false });
    console.log(`not ok - ${name}: ${err instanceof Failure ? err.message : err.stack}`);
  }
}
// Polls from this process (page timers may be paused by the test clock); bounded.
async function until(probe, what, limit = 8000) {
  const deadline = Date.now() + limit;
  let last;
  for (;;) {
    last = await probe();
    if (last) return last;
    if (Date.now() > deadline) throw new Failure(`timed out waiting for ${what}`);
    await sleep(25);
  }
}
const statusOf = (page) => page.textContent('#status');
async function statusIs(page, text, what = text) {
  await until(async () => (await statusOf(page)) === text, `status "${what}" (last "${await statusOf(page)}")`);
}

// ---- the loopback bridge ------------------------------------------------------------------

const refused = [];           // every request the browser tried outside the two test origins
const headerProblems = [];    // node replies that lacked a security header
let nodeReplies = 0;
const violations = [];        // securitypolicyviolation events from every document
const consoleErrors = [];     // console errors other than failed loads, and uncaught errors

function checkSecurityHeaders(where, headers) {
  nodeReplies += 1;
  for (const [name, value] of Object.entries(SECURITY_HEADERS)) {
    if (headers.get(name) !== value) headerProblems.push(`${where}: ${name} = ${JSON.stringify(headers.get(name))}`);
  }
}

const DROPPED = new Set(['host', 'connection', 'content-length', 'keep-alive', 'transfer-encoding', 'upgrade', 'expect']);

// Sends one browser request to a node on loopback, method, headers and body preserved.
async function forward(port, method, pathAndQuery, headers, body) {
  const sent = {};
  for (const [name, value] of Object.entries(headers)) if (!DROPPED.has(name) && !name.startsWith(':')) sent[name] = value;
  const res = await fetch(`http://127.0.0.1:${port}${pathAndQuery}`, {
    method, headers: sent, body: body && body.length ? body : undefined, redirect: 'manual',
    signal: AbortSignal.timeout(10000),
  });
  const replyBody = Buffer.from(await res.arrayBuffer());
  checkSecurityHeaders(`${method} ${pathAndQuery} (${res.status})`, res.headers);
  const replyHeaders = {};
  res.headers.forEach((value, name) => { replyHeaders[name] = value; });
  return { status: res.status, headers: replyHeaders, body: replyBody };
}

// The browser context's whole network: the public origin goes to a node, the embedding test
// page is made here, anything else is refused. `backend(entry)` picks the node's port, or
// answers itself with {status, json} / {status, text} / 'abort', any of them with headers.
async function openContext(browser, name, { provider = null, backend = () => plan.readyPort, clock = false } = {}) {
  const context = await browser.newContext({ viewport: { width: 720, height: 900 } });
  context.setDefaultTimeout(8000);
  const log = [];
  await context.route('**/*', async (route) => {
    const request = route.request();
    let url;
    try {
      url = new URL(request.url());
    } catch {
      url = null;
    }
    if (url && url.origin === EMBED) {
      return route.fulfill({
        status: 200,
        contentType: 'text/html; charset=utf-8',
        body: `<!doctype html><title>Another site</title><p>Another site that embeds the owner page.</p>` +
              `<iframe src="${ORIGIN}/" width="640" height="720" title="Vemo"></iframe>`,
      });
    }
    if (!url || url.origin !== ORIGIN) {
      refused.push(request.url());
      return route.abort('blockedbyclient');
    }
    const entry = {
      method: request.method(),
      path: url.pathname + url.search,
      body: request.postData() ?? '',
      headers: await request.allHeaders(),
      at: nowSeconds(),
    };
    log.push(entry);
    trace(`${name} -> ${entry.method} ${entry.path}`);
    const choice = await backend(entry);
    try {
      if (choice === 'abort') return await route.abort('connectionfailed');
      if (typeof choice === 'object') {
        entry.status = choice.status;
        entry.reply = choice.json !== undefined ? JSON.stringify(choice.json) : choice.text;
        return await route.fulfill({
          status: choice.status,
          headers: choice.headers,
          contentType: choice.json !== undefined ? 'application/json' : 'text/plain',
          body: entry.reply ?? '',
        });
      }
      const reply = await forward(choice, entry.method, entry.path, entry.headers, request.postDataBuffer());
      entry.status = reply.status;
      entry.reply = reply.body.toString('utf8');
      trace(`${name} <- ${entry.method} ${entry.path} ${reply.status}`);
      return await route.fulfill({ status: reply.status, headers: reply.headers, body: reply.body });
    } catch (err) {
      entry.error = String(err);
      trace(`${name} !! ${entry.method} ${entry.path} ${entry.error}`);
      return route.abort('failed').catch(() => {});
    }
  });

  await context.exposeBinding('vemoViolation', (source, v) => { violations.push({ context: name, ...v }); });
  await context.addInitScript(() => {
    document.addEventListener('securitypolicyviolation', (e) => {
      window.vemoViolation({ directive: e.violatedDirective, blocked: e.blockedURI, url: location.href, sample: e.sample });
    }, true);
  });
  context.on('console', (message) => {
    // Failed loads are logged for every refused request and every 4xx answer; they are
    // expected here. Anything else (a refused script or style, an uncaught error) is not.
    if (message.type() === 'error' && !message.text().startsWith('Failed to load resource')) {
      consoleErrors.push(`${name}: ${message.text()}`);
    }
  });
  context.on('weberror', (error) => consoleErrors.push(`${name}: uncaught ${error.error().message}`));

  if (provider) {
    await context.exposeBinding('vemoProvider', (source, op, arg) => provider.answer(op, arg));
    await context.addInitScript((withRelays) => {
      const call = async (op, arg) => {
        const answer = await window.vemoProvider(op, arg);
        if ('refuse' in answer) throw new Error(answer.refuse);
        if ('refuseValue' in answer) throw answer.refuseValue;
        return answer.value;
      };
      const nostr = {
        getPublicKey: () => call('getPublicKey'),
        signEvent: (event) => call('signEvent', event),
      };
      if (withRelays) nostr.getRelays = () => call('getRelays');
      window.nostr = nostr;
    }, Boolean(provider.relays));
  }
  if (clock) await context.clock.install({ time: Date.now() });
  return { context, log };
}

// A signing extension played by this process. mode: sign | hold | refuse | refuseValue.
function makeProvider(secret, { relays = null } = {}) {
  const provider = {
    secret, relays, mode: 'sign', requests: [], held: null,
    async answer(op, arg) {
      if (op === 'getPublicKey') return { value: getPublicKey(provider.secret) };
      if (op === 'getRelays') return { value: provider.relays };
      provider.requests.push(arg);
      trace(`provider ${provider.mode} ${arg.tags?.[0]?.[1]}`);
      if (provider.mode === 'refuse') return { refuse: 'The owner declined to sign this request.' };
      if (provider.mode === 'refuseValue') return { refuseValue: 'declined' };
      if (provider.mode === 'hold') {
        await new Promise((resolve) => { provider.held = resolve; });
        provider.held = null;
      }
      return { value: finalizeEvent(arg, provider.secret) };
    },
  };
  return provider;
}

// The signed request the page sent, read back from its headers and checked the way the node
// reads it; returns the event.
function signedEvent(entry, { audience = null } = {}) {
  const header = entry.headers.authorization ?? '';
  expect(header.startsWith('Nostr '), `${entry.path}: authorization header "${header.slice(0, 12)}…"`);
  const event = JSON.parse(Buffer.from(header.slice(6), 'base64').toString('utf8'));
  expect(Buffer.from(JSON.stringify(event)).toString('base64') === header.slice(6), 'standard padded base64 of JSON');
  expect(verifyEvent(event), `${entry.path}: the event verifies`);
  equal(event.kind, 27235, 'kind');
  equal(event.content, '', 'content');
  expect(Math.abs(event.created_at - entry.at) <= 5, 'created_at is the time of the request');
  const names = event.tags.map((t) => t[0]);
  equal(names, audience ? ['u', 'method', 'payload', 'nonce', 'aud'] : ['u', 'method', 'payload', 'nonce'], 'tag order');
  equal(event.tags[0], ['u', ORIGIN + entry.path], 'u tag names the public address');
  equal(event.tags[1], ['method', 'POST'], 'method tag');
  equal(event.tags[2], ['payload', sha256hex(entry.body)], 'payload tag');
  expect(/^[A-Za-z0-9_-]{43}$/.test(event.tags[3][1]), 'nonce of 43 URL-safe base64 characters');
  if (audience) equal(event.tags[4], ['aud', audience], 'aud tag');
  equal(entry.headers['content-type'], 'application/json', 'content type');
  expect(!('cookie' in entry.headers) && !('referer' in entry.headers), 'no cookie, no referrer');
  return event;
}

// What the app does with a pairing link: a request signed by its own device key, sent to the
// endpoint in the link (here: the loopback node behind it).
async function appRequest(secret, endpoint, path, value) {
  const body = JSON.stringify(value);
  const event = finalizeEvent({
    kind: 27235, created_at: nowSeconds(), content: '',
    tags: [['u', endpoint + path], ['method', 'POST'], ['payload', sha256hex(body)], ['nonce', randomBytes(32).toString('base64url')]],
  }, secret);
  const res = await fetch(`http://127.0.0.1:${plan.readyPort}${path}`, {
    method: 'POST',
    headers: { 'content-type': 'application/json', authorization: 'Nostr ' + Buffer.from(JSON.stringify(event)).toString('base64') },
    body,
    signal: AbortSignal.timeout(10000),
  });
  checkSecurityHeaders(`app POST ${path} (${res.status})`, res.headers);
  return { status: res.status, body: await res.json() };
}

// A pairing link as a node would send it, with some of its payload fields replaced.
const linkFor = (fields, { prefix = 'https://gallivon.app/j/', tail = '' } = {}) => {
  const value = { code: 'c'.repeat(43), endpoint: ORIGIN, expiresAt: nowSeconds() + 300, v: 1, ...fields };
  return prefix + '#vemo=' + Buffer.from(JSON.stringify(value)).toString('base64url') + tail;
};

function decodePayload(appLink) {
  const fragment = appLink.slice(appLink.indexOf('#vemo=') + 6);
  return JSON.parse(Buffer.from(fragment, 'base64url').toString('utf8'));
}

const shots = plan.artifacts ?? '.';
mkdirSync(shots, { recursive: true });
const shot = (page, name) => page.screenshot({ path: join(shots, `${name}.png`), fullPage: true });

// Records whether the page let a click on a link through, and keeps the browser where it is.
async function watchLinks(page) {
  await page.evaluate(() => {
    window.vemoFollowed = [];
    document.addEventListener('click', (e) => {
      const link = e.target.closest('a');
      if (!link) return;
      window.vemoFollowed.push({ id: link.id, followed: !e.defaultPrevented, href: link.getAttribute('href') });
      e.preventDefault();
    });
  });
}
const lastFollow = (page) => page.evaluate(() => window.vemoFollowed.at(-1) ?? null);

// Every poll writes the status line and only then sets its next timer; counting those writes
// tells when the page clock may be moved on. Start counting once the first poll is answered.
async function countStatusWrites(page) {
  await page.evaluate(() => {
    window.vemoWrites = 0;
    new MutationObserver((records) => { window.vemoWrites += records.length; })
      .observe(document.getElementById('status'), { childList: true });
  });
}
const statusWrites = (page) => page.evaluate(() => window.vemoWrites);

const handoffHidden = (page) => page.evaluate(() => document.getElementById('handoff').hidden);
const pairingPosts = (log) => log.filter((e) => e.method === 'POST' && e.path === '/v1/pairings');

// ---- the run ------------------------------------------------------------------------------

const watchdog = setTimeout(() => {
  console.log('not ok - the browser run finished within 75 s');
  process.exit(1);
}, 75000);

const browser = await chromium.launch({
  executablePath: '/usr/bin/chromium',
  headless: true,
  args: [
    '--no-sandbox', '--disable-gpu', '--disable-quic', '--disable-background-networking',
    '--disable-component-update', '--disable-sync', '--no-first-run',
    // No name is ever looked up: the public origin is answered by the routes below.
    '--host-resolver-rules=MAP * ~NOTFOUND',
  ],
});

try {
  // ---------------- the owner's browser -------------------------------------------------
  const owner = makeProvider(ownerSecret);
  let statusBackend = 'down';
  let statusPolls = 0;
  const ownerSide = await openContext(browser, 'owner', {
    provider: owner,
    clock: true,
    backend: (entry) => {
      if (entry.path !== '/v1/status') return plan.readyPort;
      statusPolls += 1;
      // Before the node answers, the proxy first answers 502 and then drops the connection.
      if (statusBackend === 'down') return statusPolls === 1 ? { status: 502, text: 'Bad gateway' } : 'abort';
      return statusBackend === 'waiting' ? plan.waitingPort : plan.readyPort;
    },
  });
  await ownerSide.context.grantPermissions(['clipboard-read', 'clipboard-write'], { origin: ORIGIN });
  const { context, log } = ownerSide;
  await context.clock.pauseAt(Date.now() + 1000);
  const page = await context.newPage();

  await check('the pair button stays disabled until the node is ready, polling every 2 s, then stops', async () => {
    await page.goto(`${ORIGIN}/`);
    await statusIs(page, SENTENCE.starting);
    await countStatusWrites(page);
    const polled = (n) => until(async () => statusPolls === n && (await statusWrites(page)) === n - 1,
      `status poll ${n} to be answered`);
    expect(await page.isDisabled('#pair'), 'pair disabled while starting (HTTP error)');
    equal(statusPolls, 1, 'one status request at load');
    await shot(page, '01-starting');
    await context.clock.fastForward(1999);
    await sleep(150);
    equal(statusPolls, 1, 'no second poll before 2000 ms');
    await context.clock.fastForward(1);
    await polled(2);
    equal(await statusOf(page), SENTENCE.starting, 'starting after a network error');
    expect(await page.isDisabled('#pair'), 'pair disabled while starting (network error)');

    statusBackend = 'waiting';
    await context.clock.fastForward(2000);
    await polled(3);
    equal(await statusOf(page), SENTENCE.notReady, 'the waiting node’s own message');
    expect(await page.isDisabled('#pair'), 'pair disabled while the node is not ready');
    await shot(page, '02-not-ready');
    await context.clock.fastForward(2000);
    await polled(4);

    statusBackend = 'ready';
    await context.clock.fastForward(2000);
    await polled(5);
    equal(await statusOf(page), SENTENCE.ready, 'the ready node’s message');
    expect(!(await page.isDisabled('#pair')), 'pair enabled once ready');
    await context.clock.fastForward(20000);
    await sleep(300);
    equal(statusPolls, 5, 'no polling after ready');
    await shot(page, '03-ready');
    // From here the page clock runs with real time again, so signatures carry the real time.
    await context.clock.setSystemTime(Date.now());
    await context.clock.resume();
  });

  let linkReply = null;
  let appLink = '';
  await check('pairing asks the extension, then shows a gallivon://join link matching the reply', async () => {
    owner.mode = 'hold';
    await page.click('#pair');
    await until(() => owner.held, 'the extension to be asked');
    equal(await statusOf(page), SENTENCE.waiting, 'status while the extension asks');
    expect(await page.isDisabled('#pair'), 'pair disabled while waiting for approval');
    await shot(page, '04-waiting-for-approval');
    owner.mode = 'sign';
    owner.held();
    await statusIs(page, SENTENCE.linkReady);
    expect(!(await page.isDisabled('#pair')), 'pair enabled again');
    expect(!(await handoffHidden(page)), 'hand-off section shown');

    const posts = pairingPosts(log);
    equal(posts.length, 1, 'one pairing request');
    equal(posts[0].body, '{}', 'body on a node without privateRelay');
    equal(posts[0].status, 200, 'node answered');
    signedEvent(posts[0]);
    linkReply = JSON.parse(posts[0].reply);
    const url = new URL(linkReply.url);
    appLink = await page.inputValue('#pairing-link');
    equal(appLink, 'gallivon://join' + url.hash, 'field holds the app link');
    expect(appLink.startsWith('gallivon://join#vemo='), 'app link form');
    equal(await page.getAttribute('#open-app', 'href'), appLink, 'open-app target');
    equal(await page.getAttribute('#open-browser', 'href'), linkReply.url, 'open-browser target');
    equal(await page.getAttribute('#open-browser', 'rel'), 'noreferrer', 'open-browser sends no referrer');
    const payload = decodePayload(appLink);
    equal(Object.keys(payload).sort(), ['code', 'endpoint', 'expiresAt', 'v'], 'payload keys');
    equal(payload.v, 1, 'payload v');
    equal(payload.endpoint, ORIGIN, 'payload endpoint');
    equal(payload.expiresAt, linkReply.expiresAt, 'payload expiresAt equals the reply');
    expect(/^[A-Za-z0-9_-]{43}$/.test(payload.code), 'payload code');
    const field = await page.evaluate(() => {
      const f = document.getElementById('pairing-link');
      return [f.readOnly, f.getAttribute('autocomplete'), f.spellcheck, f.labels[0]?.textContent];
    });
    equal(field, [true, 'off', false, 'Pairing link'], 'field: read-only, no autocomplete or spell check, labelled');
    await shot(page, '05-link-ready');
  });

  await check('using the link: selecting, copying, a refusing clipboard, following', async () => {
    await page.click('#pairing-link');
    equal(await page.evaluate(() => {
      const f = document.getElementById('pairing-link');
      return [f.selectionStart, f.selectionEnd];
    }), [0, appLink.length], 'a click selects the whole field');
    await page.click('#copy-link');
    await statusIs(page, SENTENCE.copied);
    equal(await page.evaluate(() => navigator.clipboard.readText()), appLink, 'clipboard holds the app link');

    await page.evaluate(() => {
      window.vemoWriteText = navigator.clipboard.writeText;
      navigator.clipboard.writeText = () => Promise.reject(new DOMException('Write permission denied.', 'NotAllowedError'));
      window.getSelection().removeAllRanges();
      document.getElementById('pairing-link').setSelectionRange(0, 0);
    });
    await page.click('#copy-link');
    await statusIs(page, SENTENCE.selected);
    equal(await page.evaluate(() => {
      const f = document.getElementById('pairing-link');
      return [document.activeElement === f, f.selectionStart, f.selectionEnd];
    }), [true, 0, appLink.length], 'the field is selected instead');
    await page.evaluate(() => { navigator.clipboard.writeText = window.vemoWriteText; });

    await watchLinks(page);
    await page.click('#open-app');
    equal(await lastFollow(page), { id: 'open-app', followed: true, href: appLink }, 'open-app followed');
    await page.click('#open-browser');
    equal(await lastFollow(page), { id: 'open-browser', followed: true, href: linkReply.url }, 'open-browser followed');
  });

  let claimed = null;
  await check('a second key claims the link; the device list shows it', async () => {
    const payload = decodePayload(appLink);
    const claim = await appRequest(deviceSecret, payload.endpoint, '/v1/pairings/claim', { code: payload.code });
    equal(claim.status, 200, `claim status (${JSON.stringify(claim.body)})`);
    equal(Object.keys(claim.body), ['endpoint', 'id', 'version'], 'claim reply keys');
    equal(claim.body.endpoint, ORIGIN, 'claim endpoint');
    claimed = claim.body.id;
    const again = await appRequest(deviceSecret, payload.endpoint, '/v1/pairings/claim', { code: payload.code });
    equal(again.status, 401, 'the link works once');

    await page.click('summary');
    await page.click('#load');
    await until(async () => (await page.locator('#devices li').count()) === 1, 'one device row');
    const listed = log.filter((e) => e.path === '/v1/pairings/list');
    equal(listed.length, 1, 'one list request');
    equal(listed[0].body, '{}', 'list body');
    signedEvent(listed[0]);
    const pairings = JSON.parse(listed[0].reply).pairings;
    equal(pairings.map((p) => p.id), [claimed], 'the node lists the claimed pairing');
    const expected = await page.evaluate((t) => 'Paired ' + new Date(t * 1000).toLocaleDateString(), pairings[0].createdAt);
    equal(await page.textContent('#devices li span'), expected, 'row text');
    equal(await page.textContent('#devices li button'), 'Remove', 'row button');
    await statusIs(page, '', 'an empty status after a list');
    await shot(page, '06-device-list');
  });

  await check('Remove takes the pairing off the node and the row off the list', async () => {
    await page.click('#devices li button');
    await statusIs(page, SENTENCE.removed);
    equal(await page.locator('#devices li').count(), 0, 'row removed');
    const removal = log.filter((e) => e.path === '/v1/pairings/remove');
    equal(removal.length, 1, 'one remove request');
    equal(JSON.parse(removal[0].body), { id: claimed }, 'remove body names the pairing');
    equal(removal[0].status, 200, 'node answered the removal');
    signedEvent(removal[0]);
    const list = await appRequest(ownerSecret, ORIGIN, '/v1/pairings/list', {});
    equal(list.body, { pairings: [] }, 'the node no longer has it');
    const self = await appRequest(deviceSecret, ORIGIN, '/v1/pairings/remove-self', { id: claimed });
    equal([self.status, self.body], [403, { error: 'Approval required.' }], 'the device is no longer paired');
    await page.click('#load');
    await statusIs(page, SENTENCE.noDevices);
    await shot(page, '07-no-devices');
  });

  // The checks below move the page clock; whatever happens, it goes back to the real time so
  // that later signatures stay within the node's window.
  const withPageClock = (body) => async () => {
    try {
      await body();
    } finally {
      await context.clock.setSystemTime(Date.now());
    }
  };

  await check('the link expires on the page clock', withPageClock(async () => {
    await page.click('#pair');
    await statusIs(page, SENTENCE.linkReady);
    const expiresAt = decodePayload(await page.inputValue('#pairing-link')).expiresAt;
    const left = expiresAt * 1000 - (await page.evaluate(() => Date.now()));
    // The page clock runs on in real time between these steps: ten seconds of room before the
    // expiry, so a slow machine does not reach it early.
    const room = 10000;
    await context.clock.fastForward(Math.max(0, left - room));
    await sleep(100);
    equal(await statusOf(page), SENTENCE.linkReady, 'still ready just before the expiry');
    await context.clock.fastForward(room + 500);
    await statusIs(page, SENTENCE.expired);
    expect(await handoffHidden(page), 'section hidden');
    equal(await page.inputValue('#pairing-link'), '', 'field cleared');
    equal(await page.getAttribute('#open-app', 'href'), null, 'open-app cleared');
    await shot(page, '08-link-expired');
  }));

  await check('after the expiry, copying, opening or selecting the link only shows the expiry sentence', withPageClock(async () => {
    for (const control of ['open-app', 'open-browser', 'copy-link', 'pairing-link']) {
      await page.click('#pair');
      await statusIs(page, SENTENCE.linkReady, `${control}: link ready`);
      await page.evaluate(() => navigator.clipboard.writeText('untouched'));
      // Jump past the expiry without firing the page's timer: the page must notice on use.
      const expiresAt = decodePayload(await page.inputValue('#pairing-link')).expiresAt;
      await context.clock.setSystemTime(expiresAt * 1000 + 1000);
      await page.click(`#${control}`);
      await statusIs(page, SENTENCE.expired, `${control}: expiry sentence`);
      expect(await handoffHidden(page), `${control}: section hidden`);
      if (control === 'copy-link') {
        equal(await page.evaluate(() => navigator.clipboard.readText()), 'untouched', 'nothing copied');
      } else if (control === 'pairing-link') {
        equal(await page.inputValue('#pairing-link'), '', 'field cleared');
      } else {
        equal((await lastFollow(page)).followed, false, `${control} not followed`);
      }
      await context.clock.setSystemTime(Date.now());
    }
  }));

  await check('leaving the page clears the link', async () => {
    await page.click('#pair');
    await statusIs(page, SENTENCE.linkReady);
    await page.evaluate(() => window.dispatchEvent(new PageTransitionEvent('pagehide', { persisted: true })));
    expect(await handoffHidden(page), 'section hidden');
    equal(await page.inputValue('#pairing-link'), '', 'field cleared');
  });

  await check('every signed request of the owner page was signed as the node expects', async () => {
    const posts = log.filter((e) => e.method === 'POST');
    expect(posts.length >= 9, `POST count ${posts.length}`);
    for (const post of posts) {
      signedEvent(post);
      equal(post.status, 200, `${post.path} answered 200`);
    }
    equal(owner.requests.length, posts.length, 'one signature per request');
  });
  await context.close();

  // ---------------- other people and other extensions -----------------------------------
  // A stranger's browser; its extension later refuses to sign.
  const strangerProvider = makeProvider(strangerSecret);
  const stranger = await openContext(browser, 'stranger', { provider: strangerProvider });
  await check('a key that is not an owner gets the node’s sentence', async () => {
    const { context: ctx, log: strangerLog } = stranger;
    const p = await ctx.newPage();
    await p.goto(`${ORIGIN}/`);
    await statusIs(p, SENTENCE.ready);
    await p.click('#pair');
    await statusIs(p, SENTENCE.notOwner);
    expect(!(await p.isDisabled('#pair')), 'pair enabled again');
    expect(await handoffHidden(p), 'no link');
    equal(pairingPosts(strangerLog)[0].status, 403, 'node refused');
    await shot(p, '09-error-not-owner');
    await p.click('summary');
    await p.click('#load');
    await statusIs(p, SENTENCE.notOwnerList);
  });

  await check('without a signing extension the page says how to connect one', async () => {
    const { context: ctx, log: bare } = await openContext(browser, 'no-provider');
    const p = await ctx.newPage();
    await p.goto(`${ORIGIN}/`);
    await statusIs(p, SENTENCE.ready);
    await p.click('#pair');
    await statusIs(p, SENTENCE.noProvider);
    await p.click('summary');
    await p.click('#load');
    await statusIs(p, SENTENCE.noProvider);
    await shot(p, '10-error-no-extension');
    // An extension that cannot sign counts as none.
    await p.evaluate(() => {
      window.nostr = { getPublicKey: async () => 'ab'.repeat(32) };
      document.getElementById('status').textContent = '';
    });
    await p.click('#pair');
    await statusIs(p, SENTENCE.noProvider, 'no signEvent: the help sentence');
    equal(bare.filter((e) => e.method === 'POST').length, 0, 'nothing sent');
    await ctx.close();
  });

  await check('an extension that refuses shows its own error', async () => {
    const { context: ctx, log: strangerLog } = stranger;
    const [p] = ctx.pages();  // the page of the check above, with its device list open
    expect(p, 'the stranger’s page');
    const sent = strangerLog.filter((e) => e.method === 'POST').length;
    strangerProvider.mode = 'refuse';
    await p.click('#pair');
    await statusIs(p, 'The owner declined to sign this request.');
    expect(!(await p.isDisabled('#pair')), 'pair enabled again');
    strangerProvider.mode = 'refuseValue';
    await p.click('#load');
    await statusIs(p, SENTENCE.tryAgain, 'a refusal that is not an error object');
    expect(!(await p.isDisabled('#load')), 'show enabled again');
    equal(strangerLog.filter((e) => e.method === 'POST').length, sent, 'nothing sent');
  });
  await stranger.context.close();

  await check('inside a frame, Pair with Gallivon opens a new tab that pairs on its own', async () => {
    const { context: ctx, log: frameLog } = await openContext(browser, 'frame', { provider: makeProvider(ownerSecret) });
    const outer = await ctx.newPage();
    await outer.goto(`${EMBED}/`);
    const frame = await until(() => outer.frames().find((f) => f.url() === `${ORIGIN}/`), 'the framed page');
    await statusIs(frame, SENTENCE.ready);
    const [tab] = await Promise.all([ctx.waitForEvent('page', { timeout: 8000 }), frame.click('#pair')]);
    await statusIs(frame, SENTENCE.frame);
    await shot(outer, '11-frame');
    await statusIs(tab, SENTENCE.linkReady);
    equal(tab.url(), `${ORIGIN}/`, 'the "#pairing" fragment is removed');
    equal(await tab.evaluate(() => [window.opener === null, document.referrer]), [true, ''], 'no opener, no referrer');
    expect(!(await handoffHidden(tab)), 'the tab shows the link');
    expect(await handoffHidden(frame), 'the frame shows no link');
    equal(pairingPosts(frameLog).length, 1, 'one pairing request, from the tab');
    await shot(tab, '12-new-tab-link-ready');
    await ctx.close();
  });

  await check('opened at "#pairing" before the node is ready, the page polls and pairs once it is', async () => {
    let polls = 0;
    const { context: ctx, log: tabLog } = await openContext(browser, 'pairing-tab', {
      provider: makeProvider(ownerSecret),
      clock: true,
      backend: (entry) => {
        if (entry.path !== '/v1/status') return plan.readyPort;
        polls += 1;
        return polls <= 2 ? plan.waitingPort : plan.readyPort;
      },
    });
    await ctx.clock.pauseAt(Date.now() + 1000);
    const p = await ctx.newPage();
    await p.goto(`${ORIGIN}/#pairing`);
    await statusIs(p, SENTENCE.notReady);
    await countStatusWrites(p);
    const polled = (n) => until(async () => polls === n && (await statusWrites(p)) === n - 1, `status poll ${n} to be answered`);
    const notReadyYet = async (n) => {
      expect(await p.isDisabled('#pair'), `poll ${n}: pair disabled`);
      equal(p.url(), `${ORIGIN}/#pairing`, `poll ${n}: the fragment stays`);
      equal(tabLog.filter((e) => e.method === 'POST').length, 0, `poll ${n}: nothing sent`);
    };
    equal(polls, 1, 'one status request at load');
    await notReadyYet(1);
    await ctx.clock.fastForward(1999);
    await sleep(150);
    equal(polls, 1, 'no second poll before 2000 ms');
    await ctx.clock.fastForward(1);
    await polled(2);
    await notReadyYet(2);

    // The ready reply starts the pairing, which writes the status line again.
    await ctx.clock.fastForward(2000);
    await statusIs(p, SENTENCE.linkReady);
    equal(polls, 3, 'ready at the third poll');
    equal(p.url(), `${ORIGIN}/`, 'the "#pairing" fragment is removed');
    expect(!(await handoffHidden(p)), 'the link is shown');
    expect(!(await p.isDisabled('#pair')), 'pair enabled');
    const posts = pairingPosts(tabLog);
    equal(posts.length, 1, 'one pairing request');
    equal(posts[0].status, 200, 'the node took the signed request');
    expect(tabLog.indexOf(posts[0]) > tabLog.findLastIndex((e) => e.path === '/v1/status'), 'sent after the ready status');
    await ctx.clock.fastForward(20000);
    await sleep(300);
    equal(polls, 3, 'no polling after ready');
    await ctx.close();
  });

  // ---------------- the page's own checks, with replies made here -------------------------
  await check('the page checks the pairing link before showing it', async () => {
    let status = { status: 200, json: {
      audience: 'ab'.repeat(32), controlReady: true, endpoint: ORIGIN, message: SENTENCE.ready, privateRelay: true, ready: true,
    } };
    let pairing = null;
    const stubProvider = makeProvider(ownerSecret, { relays: {
      'wss://e.example.com': { read: true, write: true },
      'wss://a.example.com': { read: true, write: true },
      'wss://r.example.com': { read: true, write: false },
      'wss://w.example.com': { read: false, write: true },
      'wss://c.example.com': { read: true, write: true },
      'wss://b.example.com': { read: true, write: true },
      'wss://d.example.com': { read: true, write: true },
    } });
    const { context: ctx, log: stubLog } = await openContext(browser, 'page-checks', {
      provider: stubProvider,
      backend: (entry) => {
        if (entry.path === '/v1/status') return status;
        if (entry.path === '/v1/pairings') return pairing;
        return plan.readyPort;
      },
    });
    const p = await ctx.newPage();
    await p.goto(`${ORIGIN}/`);
    await statusIs(p, SENTENCE.ready);

    const padded = (length) => {
      const bare = linkFor({ expiresAt: nowSeconds() + 300 }, { prefix: 'https://gallivon.app/' });
      return 'https://gallivon.app/' + 'p'.repeat(length - bare.length) + bare.slice('https://gallivon.app/'.length);
    };
    const cases = [
      ['a good link', () => ({ status: 200, json: { url: linkFor({}) } }), SENTENCE.linkReady],
      ['expiresAt 400 s ahead', () => ({ status: 200, json: { url: linkFor({ expiresAt: nowSeconds() + 400 }) } }), SENTENCE.invalidOrExpired],
      ['expiresAt 360 s ahead', () => ({ status: 200, json: { url: linkFor({ expiresAt: nowSeconds() + 360 }) } }), SENTENCE.linkReady],
      ['expiresAt now', () => ({ status: 200, json: { url: linkFor({ expiresAt: nowSeconds() }) } }), SENTENCE.invalidOrExpired],
      ['expiresAt not an integer', () => ({ status: 200, json: { url: linkFor({ expiresAt: nowSeconds() + 100.5 }) } }), SENTENCE.invalidOrExpired],
      ['expiresAt as text', () => ({ status: 200, json: { url: linkFor({ expiresAt: String(nowSeconds() + 100) }) } }), SENTENCE.invalidOrExpired],
      ['v 2', () => ({ status: 200, json: { url: linkFor({ v: 2 }) } }), SENTENCE.invalidOrExpired],
      ['a 42-character code', () => ({ status: 200, json: { url: linkFor({ code: 'c'.repeat(42) }) } }), SENTENCE.invalidOrExpired],
      ['a code with "+"', () => ({ status: 200, json: { url: linkFor({ code: 'c'.repeat(42) + '+' }) } }), SENTENCE.invalidOrExpired],
      ['a payload that is not JSON', () => ({ status: 200, json: { url: 'https://gallivon.app/j/#vemo=bm9wZQ' } }), SENTENCE.invalidOrExpired],
      ['an http link', () => ({ status: 200, json: { url: linkFor({}, { prefix: 'http://gallivon.app/j/' }) } }), SENTENCE.invalid],
      ['a user name', () => ({ status: 200, json: { url: linkFor({}, { prefix: 'https://me@gallivon.app/j/' }) } }), SENTENCE.invalid],
      ['a password', () => ({ status: 200, json: { url: linkFor({}, { prefix: 'https://me:pw@gallivon.app/j/' }) } }), SENTENCE.invalid],
      ['a query', () => ({ status: 200, json: { url: linkFor({}, { prefix: 'https://gallivon.app/j/?a=1' }) } }), SENTENCE.invalid],
      ['a bare "?"', () => ({ status: 200, json: { url: linkFor({}, { prefix: 'https://gallivon.app/j/?' }) } }), SENTENCE.invalid],
      ['an empty payload', () => ({ status: 200, json: { url: 'https://gallivon.app/j/#vemo=' } }), SENTENCE.invalid],
      ['another fragment', () => ({ status: 200, json: { url: 'https://gallivon.app/j/#code=abc' } }), SENTENCE.invalid],
      ['a "+" in the payload', () => ({ status: 200, json: { url: linkFor({}, { tail: '+' }) } }), SENTENCE.invalid],
      ['a space in the link', () => ({ status: 200, json: { url: linkFor({}, { prefix: 'https://gallivon.app/j /' }) } }), SENTENCE.invalid],
      ['4096 characters', () => ({ status: 200, json: { url: padded(4096) } }), SENTENCE.linkReady],
      ['4097 characters', () => ({ status: 200, json: { url: padded(4097) } }), SENTENCE.invalid],
      ['no url', () => ({ status: 200, json: { expiresAt: nowSeconds() + 300 } }), SENTENCE.invalid],
      ['a refusal with its sentence', () => ({ status: 429, json: { error: 'Remove an old pairing first.' } }), 'Remove an old pairing first.'],
      ['a refusal without a sentence', () => ({ status: 500, text: 'Internal error' }), SENTENCE.incomplete],
      ['a success that is not JSON', () => ({ status: 200, text: 'fine' }), SENTENCE.incomplete],
      ['a lost connection', () => 'abort', SENTENCE.incomplete],
    ];
    // Some refused cases follow a good link, which they must also take off the page.
    for (const [name, reply, sentence] of cases) {
      pairing = reply();
      await p.click('#pair');
      await statusIs(p, sentence, `${name}: "${sentence}"`);
      equal(await handoffHidden(p), sentence !== SENTENCE.linkReady, `${name}: section shown only for a good link`);
    }

    const posts = pairingPosts(stubLog);
    equal(JSON.parse(posts[0].body), { relays: ['wss://a.example.com', 'wss://b.example.com', 'wss://c.example.com', 'wss://d.example.com'] },
      'relays for both reading and writing, sorted, the first four');
    signedEvent(posts[0], { audience: 'ab'.repeat(32) });

    // An extension with no relay list, then one with no relay for both reading and writing.
    await p.evaluate(() => { delete window.nostr.getRelays; });
    pairing = { status: 200, json: { url: linkFor({}) } };
    await p.click('#pair');
    await statusIs(p, SENTENCE.linkReady);
    equal(pairingPosts(stubLog).at(-1).body, '{}', 'no getRelays: empty body');
    stubProvider.relays = { 'wss://r.example.com': { read: true, write: false } };
    await p.reload();
    await statusIs(p, SENTENCE.ready);
    await p.click('#pair');
    await statusIs(p, SENTENCE.linkReady);
    equal(pairingPosts(stubLog).at(-1).body, '{}', 'no relay for both: empty body');

    // privateRelay counts only when it is exactly true.
    stubProvider.relays = { 'wss://a.example.com': { read: true, write: true } };
    status = { status: 200, json: { ...status.json, privateRelay: 'true', audience: null } };
    await p.reload();
    await statusIs(p, SENTENCE.ready);
    await p.click('#pair');
    await statusIs(p, SENTENCE.linkReady);
    equal(pairingPosts(stubLog).at(-1).body, '{}', 'privateRelay "true": empty body');
    signedEvent(pairingPosts(stubLog).at(-1));

    // A node that names no https endpoint yet.
    status = { status: 200, json: { ...status.json, endpoint: 'http://relay.example.com' } };
    const before = stubProvider.requests.length;
    await p.reload();
    await statusIs(p, SENTENCE.ready);
    await p.click('#pair');
    await statusIs(p, SENTENCE.stillStarting);
    equal(stubProvider.requests.length, before, 'nothing was signed');
    await ctx.close();
  });

  // A signed request that is refused or redirected leaves the page as it was.
  const signedStub = {};  // path -> the reply made here
  const { context: stubCtx, log: signedLog } = await openContext(browser, 'signed-stub', {
    provider: makeProvider(ownerSecret),
    backend: (entry) => {
      if (entry.path === '/v1/status') {
        return { status: 200, json: { controlReady: true, endpoint: ORIGIN, message: SENTENCE.ready, privateRelay: false, ready: true } };
      }
      return signedStub[entry.path] ?? plan.readyPort;
    },
  });
  // The routes see only the first request of a redirect; a followed redirect shows as a new
  // browser request to its target (which the host resolver then refuses).
  const movedTo = [];
  stubCtx.on('request', (request) => {
    if (new URL(request.url()).pathname.startsWith('/moved/')) movedTo.push(request.url());
  });
  const stubPage = await stubCtx.newPage();
  const rows = () => stubPage.locator('#devices li span').allTextContents();
  const listed = [{ id: 'first', createdAt: nowSeconds() - 86400 }, { id: 'second', createdAt: nowSeconds() - 3600 }];
  let shownRows = [];

  await check('a failed Remove keeps the row and shows why', async () => {
    const p = stubPage;
    await p.goto(`${ORIGIN}/`);
    await statusIs(p, SENTENCE.ready);
    signedStub['/v1/pairings/list'] = { status: 200, json: { pairings: listed } };
    await p.click('summary');
    await p.click('#load');
    await until(async () => (await rows()).length === 2, 'two device rows');
    shownRows = await rows();
    const cases = [
      ['a refusal with its sentence', { status: 500, json: { error: 'Pairing could not be saved.' } }, 'Pairing could not be saved.'],
      ['a refusal without a sentence', { status: 502, text: 'Bad gateway' }, SENTENCE.incomplete],
      ['a lost connection', 'abort', SENTENCE.incomplete],
    ];
    for (const [name, reply, sentence] of cases) {
      signedStub['/v1/pairings/remove'] = reply;
      const sent = signedLog.filter((e) => e.path === '/v1/pairings/remove').length;
      await p.click('#devices li >> nth=0 >> button');
      await statusIs(p, sentence, `${name}: "${sentence}"`);
      const removal = signedLog.filter((e) => e.path === '/v1/pairings/remove');
      equal(removal.length, sent + 1, `${name}: one remove request`);
      equal(JSON.parse(removal.at(-1).body), { id: 'first' }, `${name}: remove body`);
      equal(await rows(), shownRows, `${name}: both rows kept`);
      expect(!(await p.isDisabled('#devices li >> nth=0 >> button')), `${name}: Remove enabled again`);
    }
  });

  await check('a list shown again while a Remove is under way leaves the removed pairing out', async () => {
    const p = stubPage;
    let release = null;
    signedStub['/v1/pairings/remove'] = new Promise((resolve) => { release = resolve; });
    const sent = signedLog.filter((e) => e.path === '/v1/pairings/remove').length;
    await p.click('#devices li >> nth=0 >> button');
    await until(() => signedLog.filter((e) => e.path === '/v1/pairings/remove').length === sent + 1, 'the remove request');
    // The node answers the list before it has removed the pairing.
    await p.click('#load');
    await until(async () => !(await p.isDisabled('#load')), 'the list shown again');
    equal((await rows()).length, 2, 'both rows while the removal is under way');
    release({ status: 200, json: {} });
    await statusIs(p, SENTENCE.removed);
    equal(await p.locator('#devices li').evaluateAll((all) => all.map((li) => li.dataset.pairing)), ['second'], 'only the other row');
    // Both rows again for the next check.
    await p.click('#load');
    await until(async () => (await rows()).length === 2, 'two device rows');
  });

  await check('a signed request answered with a redirect is not followed and fails', async () => {
    const p = stubPage;
    const presses = [
      ['/v1/pairings', () => p.click('#pair')],
      ['/v1/pairings/list', () => p.click('#load')],
      ['/v1/pairings/remove', () => p.click('#devices li >> nth=0 >> button')],
    ];
    for (const status of [302, 307]) {
      for (const [path, press] of presses) {
        const name = `${status} from ${path}`;
        signedStub[path] = { status, headers: { location: `${ORIGIN}/moved${path}` } };
        const before = signedLog.length;
        await press();
        await statusIs(p, SENTENCE.incomplete, `${name}: "${SENTENCE.incomplete}"`);
        const sent = signedLog.slice(before);
        equal(sent.map((e) => [e.method, e.path, e.status]), [['POST', path, status]], `${name}: only the signed request`);
        expect(await handoffHidden(p), `${name}: no link`);
        equal(await rows(), shownRows, `${name}: the list is as it was`);
        equal(movedTo, [], `${name}: not followed`);
      }
    }
    // A request that allows redirects follows the same replies: the page refused them itself.
    const paths = presses.map(([path]) => path);
    await p.evaluate((all) => Promise.all(all.map((path) => fetch(path.slice(1), { method: 'POST', body: '{}' }).catch(() => null))), paths);
    await until(() => movedTo.length === paths.length, 'a plain fetch to follow each redirect');
    equal(movedTo.sort(), paths.map((path) => `${ORIGIN}/moved${path}`).sort(), 'the redirects a plain fetch followed');
    await stubCtx.close();
  });

  // ---------------- what held for the whole run -----------------------------------------
  await check('no content security policy violation and no script error in any page', async () => {
    equal(violations, [], 'violations');
    equal(consoleErrors, [], 'console errors');
  });

  const last = await openContext(browser, 'policy');
  await check('the policy is in force: an inline style and script are refused and reported', async () => {
    const p = await last.context.newPage();
    await p.goto(`${ORIGIN}/`);
    await statusIs(p, SENTENCE.ready);
    await p.evaluate(() => {
      const style = document.createElement('style');
      style.textContent = 'body { background: red; }';
      document.head.append(style);
      const script = document.createElement('script');
      script.textContent = 'window.vemoInline = true;';
      document.head.append(script);
    });
    await until(() => violations.length >= 2, 'two reported violations');
    equal(violations.map((v) => v.directive).sort(), ['script-src-elem', 'style-src-elem'], 'directives');
    equal(await p.evaluate(() => window.vemoInline ?? false), false, 'the inline script did not run');
    const bg = await p.evaluate(() => getComputedStyle(document.body).backgroundColor);
    expect(bg !== 'rgb(255, 0, 0)', 'the inline style did not apply');
  });

  await check('every node reply carried the security headers', async () => {
    equal(headerProblems, [], 'replies without the headers');
    expect(nodeReplies >= 40, `replies checked: ${nodeReplies}`);
  });

  await check('every other host is refused', async () => {
    const p = await last.context.newPage();
    let error = '';
    try {
      await p.goto('https://elsewhere.example.net/');
    } catch (err) {
      error = String(err);
    }
    expect(error.includes('ERR_BLOCKED_BY_CLIENT'), `navigation refused (${error.split('\n')[0]})`);
    expect(refused.includes('https://elsewhere.example.net/'), 'the refusal was recorded');
    const unexpected = refused.filter((u) => u !== 'https://elsewhere.example.net/');
    equal(unexpected, [], 'no other request left the two test origins');
  });
  await last.context.close();
} catch (err) {
  console.log(`not ok - the run: ${err.stack}`);
  results.push({ name: 'the run', ok: false });
} finally {
  await browser.close().catch(() => {});
  clearTimeout(watchdog);
}

const failed = results.filter((r) => !r.ok).length;
console.log(`owner page: ${results.length - failed} passed, ${failed} failed; screenshots in ${shots}`);
process.exit(failed || results.length === 0 ? 1 : 0);
