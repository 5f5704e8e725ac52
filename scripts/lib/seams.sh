# Sourced by the scripts that start the simulated camera and rtspd on their
# own: free listening ports for the test seam, the TLS key's place, and
# stopping what they started.

# Picks four TCP ports nobody listens on now into `ports`: the three of
# RTSPD_PORTS and the TLS port, RTSPD_TLS_PORT (a server built without TLS
# leaves it alone). They lie below the kernel's ephemeral range, where an
# outgoing connection could take one before the server binds it, and each is
# reserved, as the tests' own are, by a lock on /tmp/rtspd-test-ports/<port>
# held until the script exits.
pick_free_ports() {
  local p fd high low
  high=$(cut -f1 /proc/sys/net/ipv4/ip_local_port_range 2>/dev/null || echo 32768)
  low=$((high > 14000 ? high - 12000 : 2000))
  mkdir -p /tmp/rtspd-test-ports
  ports=()
  while [ ${#ports[@]} -lt 4 ]; do
    p=$((low + (RANDOM * 32768 + RANDOM) % (high - low)))
    exec {fd}<>"/tmp/rtspd-test-ports/$p"
    if flock -n "$fd" && ! (exec 3<>"/dev/tcp/127.0.0.1/$p") 2>/dev/null; then
      ports+=("$p")
    else
      exec {fd}<&-
    fi
  done
  export RTSPD_PORTS="${ports[0]},${ports[1]},${ports[2]}" RTSPD_TLS_PORT="${ports[3]}"
}

# Puts the TLS certificate and key in DIR/tls (RTSPD_TLS_CERT, RTSPD_TLS_KEY),
# where a server built with TLS makes them on its first start, rather than
# in the camera's /etc/rtspd.
use_tls_files() {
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
