# Sourced by the scripts that start the simulated camera and rtspd on their
# own: free listening ports for the test seam, and stopping what they started.

# Picks four TCP ports nobody listens on now into `ports`: the three RTSP
# ports (RTSPD_PORTS) and the TLS port (RTSPD_TLS_PORT). The TLS key and
# certificate go under the caller's work folder `dir` (made at rtspd's first
# start there), never the host's own.
pick_free_ports() {
  local p
  ports=()
  while [ ${#ports[@]} -lt 4 ]; do
    p=$((20000 + RANDOM % 20000))
    ! (exec 3<>"/dev/tcp/127.0.0.1/$p") 2>/dev/null && [[ " ${ports[*]} " != *" $p "* ]] && ports+=("$p")
  done
  export RTSPD_PORTS="${ports[0]},${ports[1]},${ports[2]}" RTSPD_TLS_PORT="${ports[3]}"
  tls_files_in "${dir:?pick_free_ports: no work folder in dir}"
}

# The TLS key and certificate in folder $1 (RTSPD_TLS_CERT, RTSPD_TLS_KEY).
tls_files_in() {
  export RTSPD_TLS_CERT="$1/tls/cert.pem" RTSPD_TLS_KEY="$1/tls/key.pem"
}

# Stops and reaps the given processes (empty arguments are skipped).
stop_and_reap() {
  local pid
  for pid in "$@"; do
    [ -n "$pid" ] || continue
    kill "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
  done
}
