// Plays one of the camera's streams in the <video> element: RTSP over
// WebSocket (subprotocol rtsp.onvif.org) to the camera's RTSP port, H.264 and
// AAC into Media Source Extensions through media-stream-library's components.
// Address: ?host=<camera>&port=<RTSP port, 8554>&stream=<ch0.h264|ch1.h264|ch3.aud>
// and, served over https, &tlsPort=<the camera's TLS port, 322> for wss://;
// a kiosk's credentials in the fragment: #user=<name>&password=<password>.
// The page logs in with digest when the camera asks, says what the camera
// answered, connects again after a drop, tells when no picture comes, and
// keeps to the live edge.
'use strict';

(function () {
  if (!window.mediaStreamLibrary || !window.liveRules || !window.cameraDigest) {
    document.getElementById('state').textContent =
      'the page is missing its scripts (media-stream-library: npm ci in tools/web)';
    return;
  }
  const { components, pipelines } = window.mediaStreamLibrary;
  const { MessageType } = components;
  const rules = window.liveRules;
  const digest = window.cameraDigest;
  const byId = (id) => document.getElementById(id);
  const video = byId('video');
  const choice = byId('stream');
  const state = byId('state');
  const sound = byId('sound');
  const login = byId('login');
  const userField = byId('user');
  const passwordField = byId('password');
  const now = () => performance.now();

  const kNoPictureMs = 3000;   // no frame for this long: "no picture", not "playing"
  const kProbeMs = 3000;       // while nothing plays, ask the camera this often whether it is there
  const kSilenceMs = 10000;    // not a byte from the camera for this long: the connection is gone
  const kOpenTimeoutMs = 10000;
  const kProbeSeqBase = 1000000;  // CSeq of the page's own OPTIONS, far from the session's

  // Credentials live in this closure only: never in the address bar, the
  // page's text, the console or window.livePage.
  let credentials = null;
  const query = new URLSearchParams(location.search);
  let warning = '';
  if (query.has('user') || query.has('password')) {
    // The query reaches every server and log on the way: it is not read.
    warning = 'user and password are read only after # in the address, never from its query; ';
  }
  function takeCredentialsFromAddress() {
    const found = rules.credentialsFromFragment(location.hash);
    if (found) credentials = found;
    if (location.hash || query.has('user') || query.has('password')) {
      query.delete('user');
      query.delete('password');
      const rest = query.toString();
      history.replaceState(null, '', location.pathname + (rest ? `?${rest}` : ''));
    }
    return found !== null;
  }
  takeCredentialsFromAddress();

  const camera = rules.cameraEndpoint(location.protocol, location.hostname, query);
  const { wsUri, hostPort } = camera;
  const addressError = camera.error || '';

  let stream = choice.value;
  const named = query.get('stream');
  let streamError = '';
  if (named !== null) {
    if (!rules.validStreamName(named)) {
      streamError = 'the address names no stream the camera could have (stream=)';
    } else {
      if (![...choice.options].some((o) => o.value === named)) choice.add(new Option(named, named));
      stream = named;
    }
  }
  choice.value = stream;

  function show(text) {
    if (state.textContent !== warning + text) state.textContent = warning + text;
  }

  // --- one connection to the camera and what it carries ---------------------

  let attempt = null;  // the connection being made or playing
  let failures = 0;    // connections in a row that ended before a picture came
  let retry = null;    // { timer, ticker } while waiting to connect again
  let connections = 0;
  let jumps = 0;

  function connect() {
    clearRetry();
    const att = {
      stream, opened: false, playing: false, openedAt: 0, heardAt: 0, progressAt: 0,
      lastTime: -1, lastFrames: -1, probeAt: 0, probeSeq: kProbeSeqBase,
    };
    attempt = att;
    connections++;
    show(`${stream}: connecting to ${wsUri}`);
    let socket;
    try {
      socket = new WebSocket(wsUri, 'rtsp.onvif.org');
    } catch (e) {
      end(att, { text: `cannot connect to ${wsUri}`, retry: false });
      return;
    }
    socket.binaryType = 'arraybuffer';
    att.socket = socket;
    att.openTimer = setTimeout(() => end(att, { text: `no answer from ${wsUri}`, retry: true }), kOpenTimeoutMs);
    socket.addEventListener('open', () => {
      clearTimeout(att.openTimer);
      if (attempt !== att) return;
      att.opened = true;
      att.openedAt = att.heardAt = att.progressAt = now();
      startSession(att);
    });
    socket.addEventListener('close', (e) => {
      if (!att.opened) {
        end(att, { text: `cannot reach the camera at ${wsUri}`, retry: true });
        return;
      }
      // The pipeline ends the attempt once it has taken in what came before
      // the close (a refusal, say); this is for a pipeline that stopped taking.
      att.closed = att.brokenMedia ? `the page could not take the camera's media (${att.brokenMedia})`
        : e.wasClean ? 'the camera closed the connection' : 'the connection to the camera was lost';
      setTimeout(() => att.ended(), 1000);
    });
  }

  function startSession(att) {
    const session = new components.RtspSession({ uri: `rtsp://${hostPort}/${att.stream}` });
    att.session = session;
    att.gate = cameraGate(att);
    att.ended = () => end(att, att.outcome || { text: att.closed || 'the connection ended', retry: true });
    att.gate.incoming.on('finish', att.ended);
    att.source = new components.WSSource(att.socket);
    // An error anywhere down the pipeline comes up to the source, which then
    // closes the socket itself: the close is the page's, not the camera's
    // (media the library cannot take, such as timestamps going back).
    att.source.incoming.on('error', (e) => {
      att.brokenMedia = String((e && e.message) || e).replace(/[^\x20-\x7e]/g, '').slice(0, 80);
    });
    att.pipeline = new pipelines.Pipeline(att.source, new components.RtspParser(), att.gate, session,
      new components.H264Depay(), new components.AACDepay(), new components.Mp4Muxer(),
      new components.MseSink(video));
    session.play();
  }

  // Ends `att` unless it has ended already, then says why and, for
  // `outcome.retry`, connects again after the back-off; `outcome.login`
  // shows the login form.
  function end(att, outcome) {
    if (attempt !== att) return;
    attempt = null;
    clearTimeout(att.openTimer);
    if (att.session) att.session.stop();
    // After the TEARDOWN (when there is a session) has gone down the pipeline.
    setTimeout(() => att.socket && att.socket.close(), 50);
    const text = `${att.stream}: ${outcome.text}`;
    if (outcome.login) {
      showLogin(text);
    } else if (outcome.retry) {
      const seconds = rules.backoffSeconds(failures++);
      const at = now() + seconds * 1000;
      const tell = () => show(`${text}; connecting again in ${Math.max(1, Math.ceil((at - now()) / 1000))} s`);
      tell();
      retry = { timer: setTimeout(connect, seconds * 1000), ticker: setInterval(tell, 1000) };
    } else {
      show(text);
    }
  }

  function clearRetry() {
    if (!retry) return;
    clearTimeout(retry.timer);
    clearInterval(retry.ticker);
    retry = null;
  }

  function restart() {
    if (attempt) {
      const att = attempt;
      end(att, { text: 'stopped', retry: false });
    }
    clearRetry();
    failures = 0;
    login.hidden = true;
    if (addressError || streamError) show(addressError || streamError);
    else connect();
  }

  // The text of the head of an RTSP answer.
  function answerText(data) {
    const n = Math.min(data.length, 4096);
    let text = '';
    for (let i = 0; i < n; i += 1024) text += String.fromCharCode.apply(null, data.subarray(i, Math.min(n, i + 1024)));
    return text;
  }

  // The page's own tube between the RTSP parser and the session: it answers
  // the camera's digest challenge (once per request: a second 401 means the
  // credentials are wrong), turns refusals into words instead of passing the
  // raw answer on, notes when the camera was last heard from and sends the
  // page's OPTIONS probes, whose answers it keeps to itself.
  function cameraGate(att) {
    const sent = new Map();  // CSeq -> { msg, retried } of the session's requests awaiting an answer
    const probes = new Set();
    let challenge = null;
    let count = 0;
    const cnonce = [...crypto.getRandomValues(new Uint8Array(8))].map((b) => b.toString(16).padStart(2, '0')).join('');
    const outgoing = components.createTransform((msg, _, done) => {
      if (msg.type === MessageType.RTSP && msg.headers) {
        const cseq = String(msg.headers.CSeq);
        if (!probes.has(cseq) && !sent.has(cseq)) sent.set(cseq, { msg, retried: false });
        if (challenge && credentials) {
          msg.headers.Authorization = digest.authorization(challenge, credentials.user, credentials.password,
            msg.method, msg.uri, ++count, cnonce);
        }
      }
      done(null, msg);
    });
    const incoming = components.createTransform((msg, _, done) => {
      if (attempt !== att) return done();  // a connection the page has left
      att.heardAt = now();
      if (msg.type !== MessageType.RTSP) return done(null, msg);
      const text = answerText(msg.data);
      const status = rules.statusLine(text);
      const cseq = rules.header(text, 'CSeq');
      if (cseq !== null && probes.delete(cseq)) return done();
      const asked = cseq !== null ? sent.get(cseq) : undefined;
      if (asked) sent.delete(cseq);
      if (status && status.code === 401 && credentials && asked && !asked.retried) {
        const c = digest.parseChallenge(rules.header(text, 'WWW-Authenticate') || '');
        if (c) {
          challenge = c;
          count = 0;
          asked.retried = true;
          sent.set(cseq, asked);
          outgoing.write(asked.msg);
          return done();
        }
      }
      if (status && status.code >= 300) {
        att.outcome = rules.refusal(status.code, status.reason, Boolean(asked && asked.retried));
        setTimeout(att.ended, 0);
        return done();
      }
      done(null, msg);
    });
    const gate = new components.Tube(incoming, outgoing);
    gate.probe = () => {
      const cseq = String(att.probeSeq++);
      probes.add(cseq);
      outgoing.write({ type: MessageType.RTSP, method: 'OPTIONS', uri: `rtsp://${hostPort}/${att.stream}`,
        headers: { CSeq: cseq } });
    };
    return gate;
  }

  // --- what the page shows, four times a second ------------------------------

  function watch() {
    const att = attempt;
    if (!att || !att.session) return;
    const t = now();
    keepToLiveEdge();
    const frames = video.getVideoPlaybackQuality().totalVideoFrames;
    // A picture decoded; for the audio stream, sound played.
    const moved = frames !== att.lastFrames && att.lastFrames >= 0 ||
      video.videoWidth === 0 && !video.paused && video.currentTime > att.lastTime + 0.05 && att.lastTime >= 0;
    att.lastFrames = frames;
    att.lastTime = video.currentTime;
    if (moved) att.progressAt = t;
    const what = att.stream.endsWith('.aud') ? 'sound' : 'picture';
    if (t - att.progressAt < kNoPictureMs && (moved || att.playing)) {
      if (!att.playing) {
        att.playing = true;
        failures = 0;
      }
      show(`${att.stream}: playing`);
    } else if (t - att.progressAt >= kNoPictureMs) {
      show(`${att.stream}: no ${what} for ${Math.floor((t - att.progressAt) / 1000)} s`);
      if (t - att.probeAt >= kProbeMs) {
        att.probeAt = t;
        att.gate.probe();
      }
    }
    if (t - att.heardAt >= kSilenceMs) end(att, { text: 'the camera stopped answering', retry: true });
    if (video.paused && video.readyState >= 2) {
      video.play().catch(() => {
        // Sound without a gesture may not start on its own: play muted.
        video.muted = true;
        video.play().catch(() => {});
      });
    }
  }

  // A seek inside the buffered media ends in a moment; one whose media was
  // taken away meanwhile (the sink drops old media up to the next key frame)
  // would wait for good: it is replaced by a new jump.
  let seekStartedAt = 0;
  video.addEventListener('seeking', () => { seekStartedAt = now(); });

  function keepToLiveEdge() {
    if (video.buffered.length === 0) return;
    const ranges = [];
    for (let i = 0; i < video.buffered.length; i++) ranges.push([video.buffered.start(i), video.buffered.end(i)]);
    const inside = ranges.some(([start, end]) => video.currentTime >= start && video.currentTime <= end);
    if (video.seeking && inside && now() - seekStartedAt < 1000) return;
    const target = rules.liveEdgeJump(ranges, video.currentTime);
    if (target !== null) {
      video.currentTime = target;
      jumps++;
    }
  }

  // --- controls --------------------------------------------------------------

  function showSound() {
    sound.textContent = video.muted ? 'Sound: off' : 'Sound: on';
    sound.setAttribute('aria-pressed', String(!video.muted));
  }
  sound.addEventListener('click', () => {
    video.muted = !video.muted;
    showSound();
    if (!video.muted && video.paused) video.play().catch(() => {});
  });
  video.addEventListener('volumechange', showSound);
  showSound();

  function showLogin(text) {
    show(text);
    login.hidden = false;
    if (credentials) userField.value = credentials.user;
    passwordField.value = '';
    (userField.value ? passwordField : userField).focus();
  }
  login.addEventListener('submit', (e) => {
    e.preventDefault();
    credentials = { user: userField.value, password: passwordField.value };
    passwordField.value = '';
    restart();
  });

  choice.addEventListener('change', () => {
    stream = choice.value;
    streamError = '';
    restart();
  });
  window.addEventListener('hashchange', () => {
    if (takeCredentialsFromAddress()) restart();
  });

  setInterval(watch, 250);
  window.livePage = {
    play(name) {
      if (!rules.validStreamName(name)) return;
      if (![...choice.options].some((o) => o.value === name)) choice.add(new Option(name, name));
      choice.value = stream = name;
      streamError = '';
      restart();
    },
    get connections() { return connections; },
    get jumps() { return jumps; },
    get pipeline() { return attempt && attempt.pipeline; },
  };
  restart();
})();
