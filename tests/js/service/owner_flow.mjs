// The people around a node, played with nostr-tools: the owner opens a pairing, a device claims
// it and creates a call grant, and a participant asks for TURN credentials with the grant.
// Reads { base, endpoint, owner, device, participant } (secret keys in hex) on standard input
// and prints every step's reply as JSON: { pairing, claim, grant, credentials }.
import { readFileSync } from 'node:fs';
import { request } from 'node:http';
import { createHash, randomBytes } from 'node:crypto';
import { finalizeEvent } from 'nostr-tools/pure';

const input = JSON.parse(readFileSync(0, 'utf8'));
const key = (hex) => Uint8Array.from(hex.match(/../g).map((b) => parseInt(b, 16)));

function post(path, value, secret) {
  const body = JSON.stringify(value);
  const event = finalizeEvent({
    kind: 27235,
    created_at: Math.floor(Date.now() / 1000),
    content: '',
    tags: [
      ['u', input.endpoint + path],
      ['method', 'POST'],
      ['payload', createHash('sha256').update(body, 'utf8').digest('hex')],
      ['nonce', randomBytes(32).toString('base64url')],
    ],
  }, key(secret));
  const authorization = 'Nostr ' + Buffer.from(JSON.stringify(event), 'utf8').toString('base64');
  return new Promise((resolve, reject) => {
    const req = request(new URL(path, input.base), {
      method: 'POST',
      agent: false,
      headers: { 'content-type': 'application/json', 'content-length': Buffer.byteLength(body), authorization },
    }, (res) => {
      const chunks = [];
      res.on('data', (d) => chunks.push(d));
      res.on('end', () => {
        const text = Buffer.concat(chunks).toString('utf8');
        if (res.statusCode !== 200) reject(new Error(`${path}: ${res.statusCode} ${text}`));
        else resolve(JSON.parse(text));
      });
    });
    req.setTimeout(10000, () => req.destroy(new Error(`${path}: timed out`)));
    req.on('error', reject);
    req.end(body);
  });
}

const pairing = await post('/v1/pairings', {}, input.owner);
const fragment = new URL(pairing.url).hash;
const offer = JSON.parse(Buffer.from(fragment.slice('#vemo='.length), 'base64url').toString('utf8'));
const claim = await post('/v1/pairings/claim', { code: offer.code }, input.device);
const scope = randomBytes(32).toString('hex');
const grant = await post('/v1/grants', { pairing: claim.id, scope }, input.device);
const credentials = await post('/v1/credentials', { grant: grant.token }, input.participant);
process.stdout.write(JSON.stringify({ pairing, offer, claim, grant, credentials }));
