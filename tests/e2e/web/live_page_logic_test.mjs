// The live page's pure parts under node's test runner: its MD5 and digest
// answer, and its decisions (the address, the camera's answers, the
// back-off, the live edge).
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { createHash } from 'node:crypto';
import { createRequire } from 'node:module';

const require = createRequire(import.meta.url);
const digest = require('../../../tools/web/digest.js');
const rules = require('../../../tools/web/live_rules.js');

test('MD5 agrees with node across block boundaries and UTF-8', () => {
  const texts = ['', 'a', 'abc', 'x'.repeat(55), 'x'.repeat(56), 'x'.repeat(63), 'x'.repeat(64),
    'x'.repeat(119), 'x'.repeat(1000), 'pässwörd €', '\u{1F600}'];
  for (const t of texts) {
    assert.equal(digest.md5(t), createHash('md5').update(Buffer.from(t, 'utf8')).digest('hex'), `length ${t.length}`);
  }
});

test('digest answers: without qop as the camera asks, with qop as RFC 2617 shows', () => {
  const camera = digest.parseChallenge('Digest realm="/", nonce="20eccc0239ae9a11c470ced6de1335bd"');
  assert.deepEqual(camera, { realm: '/', nonce: '20eccc0239ae9a11c470ced6de1335bd' });
  const md5 = (s) => createHash('md5').update(s).digest('hex');
  const uri = 'rtsp://127.0.0.1:8554/ch0.h264';
  const expected = md5(`${md5('admin:/:s3cret+x')}:${camera.nonce}:${md5(`DESCRIBE:${uri}`)}`);
  assert.equal(digest.authorization(camera, 'admin', 's3cret+x', 'DESCRIBE', uri, 1, 'ab'),
    `Digest username="admin", realm="/", nonce="${camera.nonce}", uri="${uri}", response="${expected}"`);

  const rfc = digest.parseChallenge('Digest realm="testrealm@host.com", qop="auth,auth-int", ' +
    'nonce="dcd98b7102dd2f0e8b11d0f600bfb0c093", opaque="5ccc069c403ebaf9f0171e9517f40e41"');
  const answer = digest.authorization(rfc, 'Mufasa', 'Circle Of Life', 'GET', '/dir/index.html', 1, '0a4f113b');
  assert.match(answer, /response="6629fae49393a05397450978507c4ef1", qop=auth, nc=00000001, cnonce="0a4f113b"/);
  assert.match(answer, /opaque="5ccc069c403ebaf9f0171e9517f40e41"$/);
  // A quote in the user name cannot end the parameter early.
  assert.match(digest.authorization(camera, 'a"b', 'p', 'PLAY', uri, 1, 'c'), /^Digest username="a\\"b", /);
});

test('challenges the page does not answer', () => {
  for (const value of ['Basic realm="/"', 'Digest realm="/"', 'Digest nonce="n"', '',
    'Digest realm="/", nonce="n", algorithm=SHA-256']) {
    assert.equal(digest.parseChallenge(value), null, value);
  }
  assert.deepEqual(digest.parseChallenge('digest  REALM="a, b" ,nonce=xyz, stale=TRUE'),
    { realm: 'a, b', nonce: 'xyz', stale: 'TRUE' });
});

test('credentials come from the fragment only, decoded as written', () => {
  const cases = [
    ['#user=admin&password=s3cret+x', { user: 'admin', password: 's3cret+x' }],
    ['#password=a%26b%23c&user=ad%20min', { user: 'ad min', password: 'a&b#c' }],
    ['#user=admin&password=', { user: 'admin', password: '' }],
    ['#user=admin&password=100%', { user: 'admin', password: '100%' }],
    ['#user=admin', null],
    ['', null],
  ];
  for (const [fragment, expected] of cases) assert.deepEqual(rules.credentialsFromFragment(fragment), expected, fragment);
});

test('the camera is reached as the page was served', () => {
  const at = (protocol, hostname, search) => rules.cameraEndpoint(protocol, hostname, new URLSearchParams(search));
  const cases = [
    ['http:', 'cam.local', '', 'ws://cam.local:8554/'],
    ['http:', 'cam.local', '?port=554&tlsPort=999', 'ws://cam.local:554/'],
    ['https:', 'cam.local', '?port=554', 'wss://cam.local:322/'],
    ['https:', 'cam.local', '?tlsPort=8322&host=10.0.0.9', 'wss://10.0.0.9:8322/'],
    ['http:', '', '?host=[::1]', 'ws://[::1]:8554/'],
    ['http:', '::1', '', 'ws://[::1]:8554/'],
  ];
  for (const [protocol, hostname, search, uri] of cases) {
    assert.equal(at(protocol, hostname, search).wsUri, uri, `${protocol} ${hostname} ${search}`);
  }
  for (const search of ['?host=evil.com/x', '?host=user@cam', '?port=0', '?port=65536', '?port=80a']) {
    assert.ok(at('http:', 'cam', search).error, search);
  }
});

test('stream names that cannot be a request line of their own', () => {
  for (const name of ['ch0.h264', 'ch1.h264', 'ch3.aud', 'ch9.h264', 'ch0_1_20240101T120000.h264']) {
    assert.ok(rules.validStreamName(name), name);
  }
  for (const name of ['', 'ch0.h264 RTSP/1.0\r\nX: y', '../ch0', 'ch0.h264?x', 'x'.repeat(65), '.hidden']) {
    assert.ok(!rules.validStreamName(name), JSON.stringify(name));
  }
});

test('the camera\'s answers in words: its status line, never its headers', () => {
  const text = 'RTSP/1.0 401 Unauthorized\r\nCSeq: 3\r\nWWW-Authenticate: Digest realm="/", nonce="abc"\r\n\r\n';
  assert.deepEqual(rules.statusLine(text), { code: 401, reason: 'Unauthorized' });
  assert.equal(rules.header(text, 'cseq'), '3');
  assert.equal(rules.header(text, 'WWW-Authenticate'), 'Digest realm="/", nonce="abc"');
  assert.equal(rules.header('RTSP/1.0 200 OK\r\n\r\nCSeq: 9\r\n', 'CSeq'), null, 'a body is not a header');
  assert.equal(rules.statusLine('HTTP/1.1 200 OK\r\n'), null);
  assert.equal(rules.statusLine(`RTSP/1.0 500 ${'\x07x'.repeat(100)}`).reason, 'x'.repeat(60));

  const cases = [  // code, reason, tried credentials -> retry, login, words
    [404, 'Stream Not Found', false, false, false, /no such stream \(404 Stream Not Found\)$/],
    [401, 'Unauthorized', false, false, true, /asks for a user name and password/],
    [401, 'Unauthorized', true, false, true, /refused this user name and password/],
    [503, 'Service Unavailable', false, true, false, /cannot serve this stream now \(503 Service Unavailable\)/],
    [453, 'Not Enough Bandwidth', false, true, false, /as many viewers as it can/],
    [403, '', false, false, false, /does not allow this stream \(403\)$/],
    [400, 'Bad Request', false, false, false, /refused this stream \(400 Bad Request\)/],
  ];
  for (const [code, reason, tried, retry, login, words] of cases) {
    const r = rules.refusal(code, reason, tried);
    assert.equal(r.retry, retry, `${code} retry`);
    assert.equal(r.login, login, `${code} login`);
    assert.match(r.text, words);
  }
});

test('back-off: 1, 2, 4, 8, then 10 s', () => {
  assert.deepEqual([0, 1, 2, 3, 4, 5, 50].map(rules.backoffSeconds), [1, 2, 4, 8, 10, 10, 10]);
});

test('the live edge: a jump when more than 1.5 s behind or stuck before the newest media', () => {
  const cases = [  // ranges, playhead -> target (null: stay)
    [[], 0, null],
    [[[0, 10]], 9.0, null],
    [[[0, 10]], 8.6, null],
    [[[0, 10]], 8.4, 9.7],
    [[[0, 10]], 0, 9.7],
    [[[0, 3.6], [13.9, 14.3]], 3.6, 14.0],  // a gap: the camera sent nothing for 10 s
    [[[0, 3.6], [13.9, 14.0]], 3.6, 13.9],  // never before the last range's start
    [[[5, 6]], 7, null],                     // ahead of the buffer: waiting for media
  ];
  for (const [ranges, current, target] of cases) {
    const got = rules.liveEdgeJump(ranges, current);
    if (target === null) assert.equal(got, null, JSON.stringify([ranges, current]));
    else assert.ok(Math.abs(got - target) < 1e-9, `${JSON.stringify([ranges, current])}: ${got}`);
  }
});
