#!/usr/bin/env bash
# Runs a command in a network namespace of its own whose only interface is
# loopback, so that the servers its tests start on fixed ports (the
# development backend on the build's development origin) never meet a server
# that already runs on this machine (scripts/run.sh, another test run), nor
# serve its clients.
#   private-network.sh [--port N]... [--] CMD [ARGS...]
# As root this is `unshare -n`; otherwise an unprivileged user namespace is
# used, and the command runs as the caller's own uid inside it (the keyring,
# D-Bus and file ownership behave as outside). Where the system allows
# neither, the command runs in the shared network after checking that every
# --port is free, and fails at once with what holds one that is not.
set -euo pipefail

case "${1:-}" in
  --inner-root)  # in the new namespace, as root there
    shift
    ip link set lo up
    exec "$@"
    ;;
  --inner-user)  # in the new namespace, mapped to root: back to the caller's uid
    uid=$2 gid=$3
    shift 3
    ip link set lo up
    exec unshare --map-user="$uid" --map-group="$gid" -- "$@"
    ;;
esac

ports=()
while (($#)); do
  case "$1" in
    --port) ports+=("$2"); shift 2 ;;
    --) shift; break ;;
    *) break ;;
  esac
done
if (($# == 0)); then
  echo "usage: private-network.sh [--port N]... [--] CMD [ARGS...]" >&2
  exit 2
fi

self=$(readlink -f "$0")
if command -v ip >/dev/null && command -v unshare >/dev/null; then
  if [[ $(id -u) -eq 0 ]]; then
    if unshare -n "$self" --inner-root true 2>/dev/null; then
      exec unshare -n "$self" --inner-root "$@"
    fi
  elif unshare -rn "$self" --inner-user "$(id -u)" "$(id -g)" true 2>/dev/null; then
    exec unshare -rn "$self" --inner-user "$(id -u)" "$(id -g)" "$@"
  fi
fi

busy=0
for port in "${ports[@]}"; do
  holders=$("$(dirname "$self")/../../scripts/port-holders.sh" "$port")
  if [[ -n "$holders" ]]; then
    echo "private-network: no private network namespace here (needs root or unprivileged user namespaces)," >&2
    echo "private-network: and port $port, which these tests listen on, is held by:" >&2
    sed 's/^/private-network:   /' <<<"$holders" >&2
    busy=1
  fi
done
if ((busy)); then
  echo "private-network: stop it (scripts/run.sh? another test run?) and run the tests again." >&2
  exit 1
fi
exec "$@"
