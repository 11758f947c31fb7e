// The owner page: pairs the node with Gallivon and lists paired devices. Every API request is
// signed by the owner's signing extension; the page itself holds no key and stores nothing.
const base = new URL('.', import.meta.url);
const $ = (id) => document.getElementById(id);

const EXPIRED = 'That pairing link has expired. Choose Pair with Gallivon for a fresh link.';
const TOKEN = /^[A-Za-z0-9_-]{43}$/;

let endpoint = '';
let audience = null;
let privateRelay = false;
let pairingExpiresAt = 0;
let expiryTimer = 0;

function say(text) {
  $('status').textContent = text;
}

const nowSeconds = () => Math.floor(Date.now() / 1000);

function base64url(bytes) {
  let text = '';
  for (const b of bytes) text += String.fromCharCode(b);
  return btoa(text).replaceAll('+', '-').replaceAll('/', '_').replace(/=+$/, '');
}

function base64(text) {
  return btoa(String.fromCharCode(...new TextEncoder().encode(text)));
}

async function sha256Hex(text) {
  const digest = await crypto.subtle.digest('SHA-256', new TextEncoder().encode(text));
  return Array.from(new Uint8Array(digest), (b) => b.toString(16).padStart(2, '0')).join('');
}

async function pollStatus() {
  let reply;
  try {
    const res = await fetch(new URL('v1/status', base), {
      credentials: 'omit', cache: 'no-store', signal: AbortSignal.timeout(5000),
    });
    if (!res.ok) throw new Error('status');
    reply = await res.json();
  } catch {
    say('Vemo is starting. Waiting for your node…');
    setTimeout(pollStatus, 2000);
    return;
  }
  say(String(reply.message ?? ''));
  endpoint = typeof reply.endpoint === 'string' ? reply.endpoint : '';
  audience = typeof reply.audience === 'string' ? reply.audience : null;
  privateRelay = reply.privateRelay === true;
  $('pair').disabled = reply.ready !== true;
  if (reply.ready !== true) {
    setTimeout(pollStatus, 2000);
    return;
  }
  if (location.hash === '#pairing') {
    history.replaceState(null, '', location.pathname + location.search);
    run($('pair'), pair);
  }
}

async function request(path, value) {
  if (!window.nostr) {
    throw new Error(document.body.dataset.ownerHelp || 'Connect your owner signing extension to pair Vemo.');
  }
  let signedUrl;
  try {
    signedUrl = new URL(path, endpoint);
  } catch {
    signedUrl = null;
  }
  if (!signedUrl || new URL(endpoint).protocol !== 'https:') {
    throw new Error('Vemo is still starting. Try again shortly.');
  }
  const body = JSON.stringify(value);
  const nonce = base64url(crypto.getRandomValues(new Uint8Array(32)));
  const tags = [
    ['u', signedUrl.href],
    ['method', 'POST'],
    ['payload', await sha256Hex(body)],
    ['nonce', nonce],
  ];
  if (audience) tags.push(['aud', audience]);
  const event = await window.nostr.signEvent({ kind: 27235, created_at: nowSeconds(), content: '', tags });
  const res = await fetch(new URL(path.replace(/^\//, ''), base), {
    method: 'POST',
    headers: { 'Content-Type': 'application/json', Authorization: 'Nostr ' + base64(JSON.stringify(event)) },
    body,
    credentials: 'omit',
    redirect: 'error',
    referrerPolicy: 'no-referrer',
    cache: 'no-store',
    signal: AbortSignal.timeout(20000),
  });
  let reply = null;
  try {
    reply = await res.json();
  } catch {
    reply = null;
  }
  if (!res.ok) {
    throw new Error(reply && typeof reply.error === 'string' ? reply.error : 'Vemo could not complete that. Try again.');
  }
  return reply;
}

async function run(button, action) {
  button.disabled = true;
  say('Waiting for your approval…');
  try {
    await action();
  } catch (err) {
    say(err instanceof Error ? err.message : 'Please try again.');
  } finally {
    button.disabled = false;
  }
}

function clearLink() {
  clearTimeout(expiryTimer);
  pairingExpiresAt = 0;
  $('handoff').hidden = true;
  $('pairing-link').value = '';
  $('open-app').href = '#';
  $('open-browser').href = '#';
}

function linkExpired() {
  if (pairingExpiresAt > nowSeconds()) return false;
  clearLink();
  say(EXPIRED);
  return true;
}

function checkedPayload(link) {
  let url;
  try {
    url = new URL(link);
  } catch {
    url = null;
  }
  const hash = url ? url.hash : '';
  if (typeof link !== 'string' || link.length > 4096 || !url || url.protocol !== 'https:' || url.username ||
      url.password || url.search || !/^#vemo=[A-Za-z0-9_-]+$/.test(hash)) {
    throw new Error('The pairing link was invalid.');
  }
  let payload;
  try {
    const text = atob(hash.slice(6).replaceAll('-', '+').replaceAll('_', '/'));
    payload = JSON.parse(new TextDecoder('utf-8', { fatal: true }).decode(Uint8Array.from(text, (c) => c.charCodeAt(0))));
  } catch {
    payload = null;
  }
  const now = nowSeconds();
  if (!payload || payload.v !== 1 || typeof payload.code !== 'string' || !TOKEN.test(payload.code) ||
      !Number.isInteger(payload.expiresAt) || payload.expiresAt <= now || payload.expiresAt > now + 360) {
    throw new Error('The pairing link was invalid or expired.');
  }
  return { url, payload };
}

async function chosenRelays() {
  if (!privateRelay || typeof window.nostr.getRelays !== 'function') return null;
  const relays = await window.nostr.getRelays();
  const both = Object.entries(relays || {})
    .filter(([, use]) => use && use.read === true && use.write === true)
    .map(([url]) => url)
    .sort()
    .slice(0, 4);
  return both.length ? both : null;
}

async function pair() {
  clearLink();
  const relays = window.nostr ? await chosenRelays() : null;
  const reply = await request('/v1/pairings', relays ? { relays } : {});
  const { url, payload } = checkedPayload(reply && reply.url);
  const appLink = 'gallivon://join' + url.hash;
  $('pairing-link').value = appLink;
  $('open-app').href = appLink;
  $('open-browser').href = url.href;
  $('handoff').hidden = false;
  pairingExpiresAt = payload.expiresAt;
  expiryTimer = setTimeout(() => {
    clearLink();
    say(EXPIRED);
  }, (payload.expiresAt - nowSeconds()) * 1000);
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
  const list = $('devices');
  list.replaceChildren();
  const pairings = Array.isArray(reply && reply.pairings) ? reply.pairings : [];
  for (const p of pairings) {
    const row = document.createElement('li');
    const label = document.createElement('span');
    label.textContent = 'Paired ' + new Date(Number(p.createdAt) * 1000).toLocaleDateString();
    const remove = document.createElement('button');
    remove.type = 'button';
    remove.textContent = 'Remove';
    remove.addEventListener('click', () => run(remove, async () => {
      await request('/v1/pairings/remove', { id: p.id });
      row.remove();
      say('Pairing removed.');
    }));
    row.append(label, remove);
    list.append(row);
  }
  say(pairings.length ? '' : 'No paired devices yet.');
}

function followLink(event) {
  if (linkExpired()) event.preventDefault();
}

$('pair').addEventListener('click', () => {
  if (window.top !== window.self) {
    window.open(new URL('#pairing', base).href, '_blank', 'noopener,noreferrer');
    say('Finish pairing in the new tab.');
    return;
  }
  run($('pair'), pair);
});
$('copy-link').addEventListener('click', copyLink);
$('pairing-link').addEventListener('click', () => $('pairing-link').select());
$('open-app').addEventListener('click', followLink);
$('open-browser').addEventListener('click', followLink);
$('load').addEventListener('click', () => run($('load'), loadDevices));
window.addEventListener('pagehide', clearLink);

pollStatus();
