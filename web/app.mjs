// The owner page: pairs the node with Gallivon and lists paired devices. Every API request is
// signed by the owner's signing extension; the page itself holds no key and stores nothing.
const base = new URL('.', import.meta.url);
const $ = (id) => document.getElementById(id);

const EXPIRED = 'That pairing link has expired. Choose Pair with Gallivon for a fresh link.';
const INCOMPLETE = 'Vemo could not complete that. Try again.';
const TOKEN = /^[A-Za-z0-9_-]{43}$/;
const FRAGMENT = /^#vemo=[A-Za-z0-9_-]+$/;

let endpoint = '';
let audience = null;
let privateRelay = false;
let pairingExpiresAt = 0;
let expiryTimer = 0;

function say(text) {
  $('status').textContent = text;
}

const nowSeconds = () => Math.floor(Date.now() / 1000);

function binary(bytes) {
  let text = '';
  for (const b of bytes) text += String.fromCharCode(b);
  return text;
}

function base64(text) {
  return btoa(binary(new TextEncoder().encode(text)));
}

function base64url(bytes) {
  return btoa(binary(bytes)).replaceAll('+', '-').replaceAll('/', '_').replace(/=+$/, '');
}

async function sha256Hex(text) {
  const digest = await crypto.subtle.digest('SHA-256', new TextEncoder().encode(text));
  return Array.from(new Uint8Array(digest), (b) => b.toString(16).padStart(2, '0')).join('');
}

const isObject = (value) => typeof value === 'object' && value !== null && !Array.isArray(value);
// An extension may reject with an error made in its own realm, where instanceof fails.
const isError = (value) => value instanceof Error || Object.prototype.toString.call(value) === '[object Error]';

async function readStatus() {
  try {
    const res = await fetch(new URL('v1/status', base), {
      credentials: 'omit', cache: 'no-store', signal: AbortSignal.timeout(5000),
    });
    if (!res.ok) return null;
    const reply = await res.json();
    return isObject(reply) ? reply : null;
  } catch {
    return null;
  }
}

async function pollStatus() {
  const reply = await readStatus();
  if (!reply) {
    say('Vemo is starting. Waiting for your node…');
    setTimeout(pollStatus, 2000);
    return;
  }
  say(typeof reply.message === 'string' ? reply.message : '');
  endpoint = typeof reply.endpoint === 'string' ? reply.endpoint : '';
  audience = typeof reply.audience === 'string' ? reply.audience : null;
  privateRelay = reply.privateRelay === true;
  const ready = reply.ready === true;
  $('pair').disabled = !ready;
  if (!ready) {
    setTimeout(pollStatus, 2000);
    return;
  }
  if (location.hash === '#pairing') {
    history.replaceState(null, '', location.pathname + location.search);
    pressPair();
  }
}

function httpsEndpoint() {
  try {
    return new URL(endpoint).protocol === 'https:' ? endpoint : null;
  } catch {
    return null;
  }
}

async function request(path, value) {
  if (typeof window.nostr?.signEvent !== 'function') {
    throw new Error(document.body.dataset.ownerHelp || 'Connect your owner signing extension to pair Vemo.');
  }
  const signedBase = httpsEndpoint();
  if (!signedBase) throw new Error('Vemo is still starting. Try again shortly.');
  const body = JSON.stringify(value);
  const tags = [
    ['u', new URL(path, signedBase).href],
    ['method', 'POST'],
    ['payload', await sha256Hex(body)],
    ['nonce', base64url(crypto.getRandomValues(new Uint8Array(32)))],
  ];
  if (audience) tags.push(['aud', audience]);
  const event = await window.nostr.signEvent({ kind: 27235, created_at: nowSeconds(), content: '', tags });
  let res;
  let reply = null;
  try {
    // Sent beside the page itself, which may sit under a path of the proxy.
    res = await fetch(new URL(path.replace(/^\//, ''), base), {
      method: 'POST',
      headers: { 'Content-Type': 'application/json', Authorization: 'Nostr ' + base64(JSON.stringify(event)) },
      body,
      credentials: 'omit',
      redirect: 'error',
      referrerPolicy: 'no-referrer',
      cache: 'no-store',
      signal: AbortSignal.timeout(20000),
    });
    reply = await res.json();
  } catch {
    // A lost connection, a time-out or a reply that is not JSON.
    if (!res || res.ok) throw new Error(INCOMPLETE);
  }
  if (!res.ok) throw new Error(isObject(reply) && typeof reply.error === 'string' ? reply.error : INCOMPLETE);
  if (!isObject(reply)) throw new Error(INCOMPLETE);
  return reply;
}

async function run(button, action) {
  button.disabled = true;
  say('Waiting for your approval…');
  try {
    await action();
  } catch (err) {
    say(isError(err) && err.message ? err.message : 'Please try again.');
  } finally {
    button.disabled = false;
  }
}

function clearLink() {
  clearTimeout(expiryTimer);
  pairingExpiresAt = 0;
  $('handoff').hidden = true;
  $('pairing-link').value = '';
  $('open-app').removeAttribute('href');
  $('open-browser').removeAttribute('href');
}

function linkExpired() {
  if (pairingExpiresAt > nowSeconds()) return false;
  clearLink();
  say(EXPIRED);
  return true;
}

// The link as the node sent it: the URL parser forgives stray spaces, an empty query and
// more, so the raw text is checked as well as the parsed one.
function checkedLink(link) {
  const invalid = new Error('The pairing link was invalid.');
  if (typeof link !== 'string' || link.length > 4096 || /[\u0000-\u0020\u007f]/.test(link)) throw invalid;
  const hashAt = link.indexOf('#');
  if (hashAt < 0 || !FRAGMENT.test(link.slice(hashAt)) || link.slice(0, hashAt).includes('?')) throw invalid;
  let url;
  try {
    url = new URL(link);
  } catch {
    throw invalid;
  }
  if (url.protocol !== 'https:' || url.username || url.password || url.search || url.hash !== link.slice(hashAt)) {
    throw invalid;
  }
  return url;
}

function checkedPayload(url) {
  let payload = null;
  try {
    const text = atob(url.hash.slice('#vemo='.length).replaceAll('-', '+').replaceAll('_', '/'));
    payload = JSON.parse(new TextDecoder('utf-8', { fatal: true }).decode(Uint8Array.from(text, (c) => c.charCodeAt(0))));
  } catch {
    payload = null;
  }
  const now = nowSeconds();
  if (!isObject(payload) || payload.v !== 1 || typeof payload.code !== 'string' || !TOKEN.test(payload.code) ||
      !Number.isInteger(payload.expiresAt) || payload.expiresAt <= now || payload.expiresAt > now + 360) {
    throw new Error('The pairing link was invalid or expired.');
  }
  return payload;
}

async function chosenRelays() {
  if (!privateRelay || typeof window.nostr.getRelays !== 'function') return null;
  const relays = await window.nostr.getRelays();
  const both = Object.entries(isObject(relays) ? relays : {})
    .filter(([, use]) => isObject(use) && use.read === true && use.write === true)
    .map(([url]) => url)
    .sort()
    .slice(0, 4);
  return both.length ? both : null;
}

async function pair() {
  clearLink();
  const relays = typeof window.nostr?.signEvent === 'function' ? await chosenRelays() : null;
  const reply = await request('/v1/pairings', relays ? { relays } : {});
  const url = checkedLink(reply.url);
  const payload = checkedPayload(url);
  const appLink = 'gallivon://join' + url.hash;
  $('pairing-link').value = appLink;
  $('open-app').href = appLink;
  $('open-browser').href = url.href;
  $('handoff').hidden = false;
  pairingExpiresAt = payload.expiresAt;
  expiryTimer = setTimeout(() => {
    clearLink();
    say(EXPIRED);
  }, payload.expiresAt * 1000 - Date.now());
  say('Pairing link ready. Open Gallivon app or copy the link. You do not need to sign into Gallivon in this browser.');
}

async function copyLink() {
  if (linkExpired()) return;
  try {
    await navigator.clipboard.writeText($('pairing-link').value);
    say('Pairing link copied. Open it in Gallivon, or paste it in Settings → Connections → Vemo.');
  } catch {
    $('pairing-link').select();
    say('The link is selected. Choose Copy, or press Command-C on Mac or Ctrl-C on Windows/Linux.');
  }
}

async function loadDevices() {
  const reply = await request('/v1/pairings/list', {});
  if (!Array.isArray(reply.pairings)) throw new Error(INCOMPLETE);
  const list = $('devices');
  list.replaceChildren();
  for (const p of reply.pairings) {
    const row = document.createElement('li');
    row.dataset.pairing = p.id;
    const label = document.createElement('span');
    label.textContent = 'Paired ' + new Date(Number(p.createdAt) * 1000).toLocaleDateString();
    const remove = document.createElement('button');
    remove.type = 'button';
    remove.textContent = 'Remove';
    remove.addEventListener('click', () => run(remove, async () => {
      await request('/v1/pairings/remove', { id: p.id });
      // This row, or its copy when the list was shown again while the removal was under way.
      for (const shown of [...list.children]) if (shown.dataset.pairing === p.id) shown.remove();
      say('Pairing removed.');
    }));
    row.append(label, remove);
    list.append(row);
  }
  say(reply.pairings.length ? '' : 'No paired devices yet.');
}

function followLink(event) {
  if (linkExpired()) event.preventDefault();
}

// Inside a frame the page does not pair: the owner finishes in a tab of its own.
function pressPair() {
  if (window.top !== window.self) {
    window.open(new URL('#pairing', base).href, '_blank', 'noopener,noreferrer');
    say('Finish pairing in the new tab.');
    return;
  }
  run($('pair'), pair);
}

$('pair').addEventListener('click', pressPair);
$('copy-link').addEventListener('click', copyLink);
$('pairing-link').addEventListener('click', () => {
  if (!linkExpired()) $('pairing-link').select();
});
$('open-app').addEventListener('click', followLink);
$('open-browser').addEventListener('click', followLink);
$('load').addEventListener('click', () => run($('load'), loadDevices));
window.addEventListener('pagehide', clearLink);

pollStatus();
