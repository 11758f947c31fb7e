// An independent client of the node's signed HTTP routes. Reads a plan as JSON on standard input:
//   { base, endpoint, now, secret, audience?, cases: [case] }
// and, for every case, builds a kind 27235 event with nostr-tools (tags u, method, payload,
// nonce and, when an audience is given, aud), puts it in the "authorization" header as
// "Nostr " + base64(JSON) and sends the POST over a fresh connection. A case may change one
// thing before or after signing:
//   path, body, sendBody (the body actually sent), payloadOf (the body whose hash is signed),
//   upperPayload, offset (seconds added to now), kind, content, tags (replaces the usual ones),
//   addTags, dropTags, keepAud (false: no aud tag),
//   after: upperPubkey | upperId | upperSig | flipSig | flipId | arrayForm | stripPadding |
//          strayBits | lowerScheme | twoSpaces,
//   repeat (send the same request this many times).
// Prints [{ name, replies: [{ status, headers: [[name, value]...], body }] }] as JSON.
import { readFileSync } from 'node:fs';
import { request } from 'node:http';
import { createHash, randomBytes } from 'node:crypto';
import { finalizeEvent } from 'nostr-tools/pure';

const hexToBytes = (hex) => Uint8Array.from(hex.match(/../g).map((b) => parseInt(b, 16)));
const sha256hex = (text) => createHash('sha256').update(text, 'utf8').digest('hex');
const nonce = () => randomBytes(32).toString('base64url');

const plan = JSON.parse(readFileSync(0, 'utf8'));
const secret = hexToBytes(plan.secret);

function flipHex(hex, at) {
  const c = hex[at] === '0' ? '1' : '0';
  return hex.slice(0, at) + c + hex.slice(at + 1);
}

function buildHeader(c) {
  const path = c.path ?? '/v1/credentials';
  const body = c.body ?? '{}';
  let tags = c.tags ?? [
    ['u', plan.endpoint + path],
    ['method', 'POST'],
    ['payload', c.upperPayload ? sha256hex(c.payloadOf ?? body).toUpperCase() : sha256hex(c.payloadOf ?? body)],
    ['nonce', nonce()],
  ];
  if (!c.tags && plan.audience && c.keepAud !== false) tags.push(['aud', plan.audience]);
  if (c.dropTags) tags = tags.filter((t) => !c.dropTags.includes(t[0]));
  if (c.addTags) tags = tags.concat(c.addTags);
  const event = finalizeEvent(
    { kind: c.kind ?? 27235, created_at: plan.now + (c.offset ?? 0), tags, content: c.content ?? '' },
    secret,
  );
  let value = { ...event };
  switch (c.after) {
    case 'upperPubkey': value.pubkey = value.pubkey.toUpperCase(); break;
    case 'upperId': value.id = value.id.toUpperCase(); break;
    case 'upperSig': value.sig = value.sig.toUpperCase(); break;
    case 'flipSig': value.sig = flipHex(value.sig, 10); break;
    case 'flipId': value.id = flipHex(value.id, 10); break;
    case 'arrayForm':
      value = [value.kind, value.created_at, value.tags, value.content, value.pubkey, value.id, value.sig];
      break;
    default: break;
  }
  let json = JSON.stringify(value);
  if (c.after === 'stripPadding') while (json.length % 3 === 0) json += ' ';
  let encoded = Buffer.from(json, 'utf8').toString('base64');
  if (c.after === 'stripPadding') encoded = encoded.replace(/=+$/, '');
  if (c.after === 'strayBits') encoded = 'e3x=';
  let scheme = 'Nostr ';
  if (c.after === 'lowerScheme') scheme = 'nostr ';
  if (c.after === 'twoSpaces') scheme = 'Nostr  ';
  return scheme + encoded;
}

function send(path, body, authorization) {
  return new Promise((resolve, reject) => {
    const url = new URL(path, plan.base);
    const req = request(url, {
      method: 'POST',
      agent: false,
      headers: {
        'content-type': 'application/json',
        'content-length': Buffer.byteLength(body),
        authorization,
      },
    }, (res) => {
      const chunks = [];
      res.on('data', (d) => chunks.push(d));
      res.on('end', () => {
        const headers = [];
        for (let i = 0; i < res.rawHeaders.length; i += 2) headers.push([res.rawHeaders[i], res.rawHeaders[i + 1]]);
        resolve({ status: res.statusCode, headers, body: Buffer.concat(chunks).toString('utf8') });
      });
      res.on('error', reject);
    });
    req.setTimeout(10000, () => req.destroy(new Error('timed out')));
    req.on('error', reject);
    req.end(body);
  });
}

const results = [];
for (const c of plan.cases) {
  const header = buildHeader(c);
  const replies = [];
  for (let i = 0; i < (c.repeat ?? 1); i += 1) {
    replies.push(await send(c.path ?? '/v1/credentials', c.sendBody ?? c.body ?? '{}', header));
  }
  results.push({ name: c.name, replies });
}
process.stdout.write(JSON.stringify(results));
