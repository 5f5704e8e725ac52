# Sourced by the scripts that start the simulated camera and rtspd on their
# own: free listening ports for the test seam, and stopping what they started.

# Picks three TCP ports nobody listens on now into `ports` and RTSPD_PORTS.
pick_free_ports() {
  local p
  ports=()
  while [ ${#ports[@]} -lt 3 ]; do
    p=$((20000 + RANDOM % 20000))
    ! (exec 3<>"/dev/tcp/127.0.0.1/$p") 2>/dev/null && [[ " ${ports[*]} " != *" $p "* ]] && ports+=("$p")
  done
  export RTSPD_PORTS="${ports[0]},${ports[1]},${ports[2]}"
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
