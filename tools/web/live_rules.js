// The live page's decisions, apart from the browser: what the page's address
// asks for, what a camera's answer means to a person, how long to wait before
// connecting again and where the live edge is. Pure logic: no I/O. A plain
// script in the page (window.liveRules) and a module under node, for its unit
// test.
'use strict';

(function (root) {
  // Stream names as the camera's URLs spell them (ch0.h264,
  // ch0_1_20240101T120000.h264, ch3.aud): nothing that could end a request
  // line or add a header.
  function validStreamName(name) {
    return typeof name === 'string' && /^[A-Za-z0-9][A-Za-z0-9._-]{0,63}$/.test(name);
  }

  // A host name, an IPv4 address or an IPv6 address (without brackets):
  // nothing that could add a user, a path or another port to a URL.
  function validHost(text) {
    return /^[A-Za-z0-9.-]{1,253}$/.test(text) || /^[0-9A-Fa-f:.]{2,45}$/.test(text) && text.includes(':');
  }

  function validPort(text) {
    return /^[0-9]{1,5}$/.test(text) && Number(text) >= 1 && Number(text) <= 65535;
  }

  // Where the camera is, from the page's own address: `protocol` and
  // `hostname` of the page, `query` its URLSearchParams. Over https the
  // page may only open wss://, to the camera's TLS port (tlsPort=, 322);
  // otherwise ws:// to its RTSP port (port=, 8554). The host (host=) is the
  // page's own unless named. Returns { wsUri, hostPort } or { error }.
  function cameraEndpoint(protocol, hostname, query) {
    const secure = protocol === 'https:';
    const host = (query.get('host') || hostname || '127.0.0.1').replace(/^\[(.*)\]$/, '$1');
    const portName = secure ? 'tlsPort' : 'port';
    const port = query.get(portName) || (secure ? '322' : '8554');
    if (!validHost(host)) return { error: 'the address names no camera host (host=)' };
    if (!validPort(port)) return { error: `the address names no port (${portName}=)` };
    const hostPort = host.includes(':') ? `[${host}]:${port}` : `${host}:${port}`;
    return { wsUri: `${secure ? 'wss' : 'ws'}://${hostPort}/`, hostPort };
  }

  // `user` and `password` from an address's fragment (`#user=...&password=...`,
  // the part no server sees), percent-decoded as written (a '+' stays a
  // '+'); null unless both are there.
  function credentialsFromFragment(fragment) {
    const found = {};
    for (const part of fragment.replace(/^#/, '').split('&')) {
      const eq = part.indexOf('=');
      if (eq <= 0) continue;
      const key = part.slice(0, eq);
      if (key !== 'user' && key !== 'password') continue;
      let value = part.slice(eq + 1);
      try {
        value = decodeURIComponent(value);
      } catch (e) {
        // a lone '%' is taken as written
      }
      found[key] = value;
    }
    return found.user !== undefined && found.password !== undefined ? found : null;
  }

  // The status line of an RTSP answer (its text up to the first line end):
  // { code, reason }, the reason cut to 60 printable characters; null when it
  // is not an RTSP status line.
  function statusLine(text) {
    const m = /^RTSP\/\d\.\d ([1-5]\d\d)(?: ([^\r\n]*))?/.exec(text);
    if (!m) return null;
    const reason = (m[2] || '').replace(/[^\x20-\x7e]/g, '').trim().slice(0, 60);
    return { code: Number(m[1]), reason };
  }

  // The value of header `name` in an RTSP answer's head, or null.
  function header(text, name) {
    const head = text.split(/\r?\n\r?\n/, 1)[0];
    for (const line of head.split(/\r?\n/).slice(1)) {
      const colon = line.indexOf(':');
      if (colon > 0 && line.slice(0, colon).trim().toLowerCase() === name.toLowerCase()) {
        return line.slice(colon + 1).trim();
      }
    }
    return null;
  }

  // What a refusal (status 300 and up) means to a person: { text, retry,
  // login }. `triedCredentials`: the refused request carried the user's
  // credentials. 5xx answers (and 453, all viewer slots taken) are the
  // camera's trouble of the moment: connect again later. Other 4xx answers
  // stay until something changes; 401 asks for a login. The camera's own
  // status line follows in brackets; its headers (the challenge's nonce
  // among them) are never shown.
  function refusal(code, reason, triedCredentials) {
    const answer = `(${code}${reason ? ` ${reason}` : ''})`;
    const say = (text, retry = false, login = false) => ({ text: `${text} ${answer}`, retry, login });
    if (code === 401) {
      return triedCredentials ? say('the camera refused this user name and password', false, true)
        : say('the camera asks for a user name and password', false, true);
    }
    if (code === 404) return say('the camera has no such stream');
    if (code === 403) return say('the camera does not allow this stream');
    if (code === 453) return say('the camera serves as many viewers as it can', true);
    if (code >= 500) return say('the camera cannot serve this stream now', true);
    return say('the camera refused this stream');
  }

  // Seconds to wait before connecting again after `failures` attempts in a
  // row that did not play: 1, 2, 4, 8, then 10 for good.
  function backoffSeconds(failures) {
    return Math.min(10, 2 ** Math.max(0, failures));
  }

  const kMaxBehind = 1.5;  // s behind the newest buffered media before a jump
  const kLiveMargin = 0.3; // s kept buffered ahead of the playhead after a jump

  // Where the playhead should jump to, or null to leave it: `ranges` are
  // the buffered [start, end] pairs in order (s), `current` the playhead.
  // More than kMaxBehind behind the newest media, or stuck before the last
  // range (the camera's clock ran on while it sent nothing), the playhead
  // goes to kLiveMargin before the newest media, never before the last
  // range's start.
  function liveEdgeJump(ranges, current) {
    if (ranges.length === 0) return null;
    const [start, end] = ranges[ranges.length - 1];
    const behind = end - current;
    if (behind <= kMaxBehind && current >= start) return null;
    const target = Math.max(start, end - kLiveMargin);
    return Math.abs(target - current) < 0.05 ? null : target;
  }

  const api = {
    validStreamName, validHost, validPort, cameraEndpoint, credentialsFromFragment, statusLine, header, refusal, backoffSeconds,
    liveEdgeJump, kMaxBehind,
  };
  if (typeof module === 'object' && module.exports) module.exports = api;
  else root.liveRules = api;
})(this);
