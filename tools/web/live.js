// Plays one of the camera's streams in the <video> element: RTSP over
// WebSocket (subprotocol rtsp.onvif.org) to the camera's RTSP port, H.264 and
// AAC into Media Source Extensions by media-stream-library.
// Query: ?host=<camera>&port=<RTSP port, 8554>&stream=<ch0.h264|ch1.h264|ch3.aud>
'use strict';

(function () {
  const query = new URLSearchParams(location.search);
  const host = query.get('host') || location.hostname || '127.0.0.1';
  const port = query.get('port') || '8554';
  const video = document.getElementById('video');
  const choice = document.getElementById('stream');
  const state = document.getElementById('state');
  let pipeline = null;

  function show(text) {
    state.textContent = text;
  }

  function play(stream) {
    if (pipeline) {
      pipeline.close();
      pipeline = null;
    }
    const camera = host.includes(':') ? `[${host}]:${port}` : `${host}:${port}`;
    show(`connecting to ws://${camera}/ for ${stream}`);
    pipeline = new mediaStreamLibrary.pipelines.Html5VideoPipeline({
      ws: { uri: `ws://${camera}/`, protocol: 'rtsp.onvif.org' },
      rtsp: { uri: `rtsp://${camera}/${stream}` },
      mediaElement: video,
    });
    pipeline.onServerClose = () => show(`${stream}: the camera closed the connection`);
    pipeline.rtsp.onError = (err) => show(`${stream}: ${err.message}`);
    pipeline.ready
      .then(() => {
        pipeline.rtsp.play();
        show(`${stream}: playing`);
      })
      .catch((err) => show(`${stream}: ${err && err.message ? err.message : 'cannot connect'}`));
  }

  // A stream that was not running starts at the camera's newest key frame,
  // up to a key-frame interval old, which arrives at once: play a little
  // faster until the playhead is close to the live edge rather than stay
  // that far behind it.
  setInterval(() => {
    if (video.paused || video.buffered.length === 0) return;
    const behind = video.buffered.end(video.buffered.length - 1) - video.currentTime;
    if (behind > 0.8) video.playbackRate = 1.5;
    else if (behind < 0.4) video.playbackRate = 1;
  }, 250);

  const first = query.get('stream');
  if (first && [...choice.options].some((o) => o.value === first)) choice.value = first;
  choice.addEventListener('change', () => {
    // A choice is a user's gesture: sound may play from now on.
    video.muted = false;
    play(choice.value);
  });
  window.livePage = { play, get pipeline() { return pipeline; } };
  play(choice.value);
})();
