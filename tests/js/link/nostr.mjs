// The independent Nostr peer of the link tests. Reads one JSON request on standard input:
//   { secret, peer, sign: [templates], verify: [events], encrypt: [{plaintext, nonce?}],
//     decrypt: [payloads] }
// signs with nostr-tools under `secret`, verifies, and encrypts to / decrypts from `peer` with
// NIP-44 v2, then prints { pubkey, signed, verified, encrypted, decrypted } as JSON.
import { readFileSync } from 'node:fs';
import { finalizeEvent, getPublicKey, verifyEvent, getEventHash } from 'nostr-tools/pure';
import * as nip44 from 'nostr-tools/nip44';

const hexToBytes = (hex) => Uint8Array.from(hex.match(/../g).map((b) => parseInt(b, 16)));

const req = JSON.parse(readFileSync(0, 'utf8'));
const secret = hexToBytes(req.secret);
const key = nip44.v2.utils.getConversationKey(secret, req.peer);

const out = {
  pubkey: getPublicKey(secret),
  signed: (req.sign ?? []).map((t) => finalizeEvent(t, secret)),
  verified: (req.verify ?? []).map((e) => ({ ok: verifyEvent({ ...e }), id: getEventHash(e) })),
  encrypted: (req.encrypt ?? []).map((m) =>
    nip44.v2.encrypt(m.plaintext, key, m.nonce ? hexToBytes(m.nonce) : undefined)),
  decrypted: (req.decrypt ?? []).map((p) => {
    try {
      return nip44.v2.decrypt(p, key);
    } catch {
      return null;
    }
  }),
};
process.stdout.write(JSON.stringify(out));
