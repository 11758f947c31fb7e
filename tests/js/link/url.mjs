// Reads a JSON array of URL texts on standard input and prints, for each, what Node's URL
// makes of it: null when it refuses the text, else its serialised parts.
import { readFileSync } from 'node:fs';

const inputs = JSON.parse(readFileSync(0, 'utf8'));
const out = inputs.map((text) => {
  let u;
  try {
    u = new URL(text);
  } catch {
    return null;
  }
  return {
    href: u.href, protocol: u.protocol, username: u.username, password: u.password,
    hostname: u.hostname, port: u.port, pathname: u.pathname, search: u.search, hash: u.hash,
    origin: u.origin,
  };
});
process.stdout.write(JSON.stringify(out));
