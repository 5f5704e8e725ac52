#!/usr/bin/env bash
# Installs what building and testing rtspd needs on a fresh Debian machine
# (run as root) and the live page's npm packages, and raises the
# message-queue depth limit the camera's 128-message queues need. Extra
# arguments name more Debian packages. Exits 3 when all is done but the npm
# packages, whose registry was not reachable.
set -euo pipefail

# A package may name another architecture (libmbedtls-dev:armhf, for the
# ARM build): that architecture is added to dpkg first. A name without one
# means the machine's own (or an architecture-independent package).
native=$(dpkg --print-architecture)
need=()
want() {
  local name=${1%%:*} arch=$native
  [[ $1 == *:* ]] && arch=${1#*:}
  if [ "$arch" != "$native" ] && ! dpkg --print-foreign-architectures | grep -qx "$arch"; then
    echo "setup: adding the $arch architecture"
    dpkg --add-architecture "$arch"
  fi
  dpkg-query -W -f '${Architecture} ${db:Status-Abbrev}\n' "$name" 2>/dev/null | grep -Eq "^($arch|all) ii" ||
    need+=("$1")
}
for pkg in cmake make g++ googletest libgtest-dev libbenchmark-dev libmbedtls-dev "$@"; do want "$pkg"; done

if [ "${#need[@]}" -gt 0 ]; then
  echo "setup: installing ${need[*]}"
  apt-get update -qq
  DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends "${need[@]}" >/dev/null
fi

# The live page (tools/web) and its browser test: npm packages pinned in
# package.json and package-lock.json, installed into tools/web/node_modules
# when the lock file changed. Debian's npm (and with it Debian's node) only
# where no npm exists: a node installed otherwise brings its own npm, and
# Debian's would conflict with it.
if ! command -v npm >/dev/null; then
  echo "setup: installing npm"
  apt-get update -qq
  DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends npm >/dev/null
fi

# The tests' UDP viewers ask for 4 MiB receive buffers, which the kernel
# caps at rmem_max: raise a smaller limit so a burst of a large key frame
# fits.
if [ -w /proc/sys/net/core/rmem_max ] && [ "$(cat /proc/sys/net/core/rmem_max)" -lt 4194304 ]; then
  echo 4194304 > /proc/sys/net/core/rmem_max
fi

# Queues of 128 messages are above the kernel's default limit of 10 unless
# the process may override it; raise the limit instead of shrinking them.
if [ -w /proc/sys/fs/mqueue/msg_max ] && [ "$(cat /proc/sys/fs/mqueue/msg_max)" -lt 128 ]; then
  echo 128 > /proc/sys/fs/mqueue/msg_max
fi

# Last, so that a machine without the npm registry is set up for all the
# rest. npm waits minutes for an unreachable registry, saying nothing (its
# output is hidden, as it is long): a ping of the registry comes first (10
# s), the fetches are bounded and so is the whole install (npm may outlive a
# SIGTERM: killed 10 s later), and a failure says what is missing and where
# it comes from. Exit status 3 means only the live page's packages are
# missing.
web=$(dirname "$0")/../tools/web
if ! cmp -s "$web/package-lock.json" "$web/node_modules/.package-lock.json.installed"; then
  registry=$(npm config get registry)
  echo "setup: installing the live page's npm packages from $registry (at most 5 minutes)"
  npm_log=$(mktemp /tmp/rtspd-npm-XXXXXX.log)
  if ! timeout -k 5 20 npm ping --fetch-timeout=10000 --fetch-retries=0 >"$npm_log" 2>&1 ||
    ! (cd "$web" && timeout -k 10 300 npm ci --no-audit --no-fund --loglevel=error --fetch-timeout=30000 \
      --fetch-retries=1 --fetch-retry-mintimeout=2000 --fetch-retry-maxtimeout=5000) >>"$npm_log" 2>&1; then
    grep -v "complete log of this run" "$npm_log" | tail -n 3 | sed 's/^/setup: /' >&2
    echo "setup: the live page's npm packages (tools/web/package-lock.json) could not be installed from" \
      "the npm registry $registry; the first run needs it: run again once it is reachable" >&2
    rm -f "$npm_log"
    exit 3
  fi
  rm -f "$npm_log"
  cp "$web/package-lock.json" "$web/node_modules/.package-lock.json.installed"
fi
