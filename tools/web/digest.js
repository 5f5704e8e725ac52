// Digest access authentication for the page's RTSP requests (RFC 2617, MD5;
// with qop "auth" when the camera offers it, without otherwise), and the MD5
// it needs. Pure logic: no I/O. A plain script in the page (window.cameraDigest)
// and a module under node, for its unit test.
'use strict';

(function (root) {
  // MD5 of `text` (a string, taken as UTF-8): 32 lower-case hex digits.
  function md5(text) {
    const bytes = new TextEncoder().encode(text);
    // Padded to a multiple of 64 bytes: 0x80, zeros, the bit length (little-endian).
    const n = ((bytes.length + 8) >>> 6) + 1;
    const words = new Uint32Array(n * 16);
    for (let i = 0; i < bytes.length; i++) words[i >> 2] |= bytes[i] << ((i % 4) * 8);
    words[bytes.length >> 2] |= 0x80 << ((bytes.length % 4) * 8);
    words[n * 16 - 2] = (bytes.length * 8) >>> 0;
    words[n * 16 - 1] = Math.floor(bytes.length / 0x20000000);
    let a = 0x67452301, b = 0xefcdab89, c = 0x98badcfe, d = 0x10325476;
    for (let block = 0; block < n * 16; block += 16) {
      const a0 = a, b0 = b, c0 = c, d0 = d;
      for (let i = 0; i < 64; i++) {
        let f, g;
        if (i < 16) { f = (b & c) | (~b & d); g = i; }
        else if (i < 32) { f = (d & b) | (~d & c); g = (5 * i + 1) % 16; }
        else if (i < 48) { f = b ^ c ^ d; g = (3 * i + 5) % 16; }
        else { f = c ^ (b | ~d); g = (7 * i) % 16; }
        const sum = (a + f + K[i] + words[block + g]) | 0;
        a = d;
        d = c;
        c = b;
        const r = S[i >> 4][i & 3];
        b = (b + ((sum << r) | (sum >>> (32 - r)))) | 0;
      }
      a = (a + a0) | 0;
      b = (b + b0) | 0;
      c = (c + c0) | 0;
      d = (d + d0) | 0;
    }
    let hex = '';
    for (const w of [a, b, c, d]) {
      for (let k = 0; k < 4; k++) hex += ((w >>> (k * 8)) & 0xff).toString(16).padStart(2, '0');
    }
    return hex;
  }
  // Rotations by round (16 steps each, cycling through four), and the sine table.
  const S = [[7, 12, 17, 22], [5, 9, 14, 20], [4, 11, 16, 23], [6, 10, 15, 21]];
  const K = [...Array(64)].map((_, i) => Math.floor(Math.abs(Math.sin(i + 1)) * 0x100000000) >>> 0);

  // The parameters of a WWW-Authenticate header's value ("Digest realm=...,
  // nonce=..."), names in lower case, quotes and backslash escapes taken off;
  // null when it is not a Digest challenge or has no realm or nonce.
  function parseChallenge(value) {
    const m = /^\s*Digest\s+/i.exec(value);
    if (!m) return null;
    const params = {};
    const re = /\s*([A-Za-z0-9_-]+)\s*=\s*(?:"((?:[^"\\]|\\.)*)"|([^\s,"]*))\s*(?:,|$)/gy;
    re.lastIndex = m[0].length;
    let p;
    while (re.lastIndex < value.length && (p = re.exec(value)) !== null) {
      params[p[1].toLowerCase()] = p[2] !== undefined ? p[2].replace(/\\(.)/g, '$1') : p[3];
    }
    if (params.realm === undefined || !params.nonce) return null;
    if (params.algorithm && params.algorithm.toUpperCase() !== 'MD5') return null;
    return params;
  }

  // One Authorization header value answering `challenge` (from
  // parseChallenge) for a request: `method` and `uri` as on its request line.
  // `count` numbers the requests answered with this nonce (1, 2, ...; used
  // with qop only) and `cnonce` is the client's nonce (qop only).
  function authorization(challenge, user, password, method, uri, count, cnonce) {
    const ha1 = md5(`${user}:${challenge.realm}:${password}`);
    const ha2 = md5(`${method}:${uri}`);
    const quote = (s) => `"${String(s).replace(/["\\]/g, '\\$&')}"`;
    const parts = [`username=${quote(user)}`, `realm=${quote(challenge.realm)}`,
      `nonce=${quote(challenge.nonce)}`, `uri=${quote(uri)}`];
    const qop = (challenge.qop || '').split(',').map((q) => q.trim().toLowerCase()).includes('auth');
    if (qop) {
      const nc = (count >>> 0).toString(16).padStart(8, '0');
      parts.push(`response="${md5(`${ha1}:${challenge.nonce}:${nc}:${cnonce}:auth:${ha2}`)}"`,
        'qop=auth', `nc=${nc}`, `cnonce=${quote(cnonce)}`);
    } else {
      parts.push(`response="${md5(`${ha1}:${challenge.nonce}:${ha2}`)}"`);
    }
    if (challenge.opaque !== undefined) parts.push(`opaque=${quote(challenge.opaque)}`);
    if (challenge.algorithm) parts.push(`algorithm=${challenge.algorithm}`);
    return `Digest ${parts.join(', ')}`;
  }

  const api = { md5, parseChallenge, authorization };
  if (typeof module === 'object' && module.exports) module.exports = api;
  else root.cameraDigest = api;
})(this);
