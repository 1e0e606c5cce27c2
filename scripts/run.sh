#!/usr/bin/env bash
# The README's run command. Installs what is missing, builds the program and
# the development backend (the test command builds the rest), starts the
# backend on the build's development origin, then runs the program against it
# in the current desktop session. The backend stops when the program ends (or
# when this script is interrupted).
#   scripts/run.sh                 backend + program
#   scripts/run.sh --backend-only  only the backend, until Ctrl+C
set -euo pipefail
cd "$(dirname "$0")/.."

backend_only=0
case "${1:-}" in
  "") ;;
  --backend-only) backend_only=1 ;;
  *) echo "usage: scripts/run.sh [--backend-only]" >&2; exit 2 ;;
esac

say() { echo "run: $*" >&2; }

if ((!backend_only)) && [[ -z "${DISPLAY:-}" && -z "${WAYLAND_DISPLAY:-}" ]]; then
  say "no desktop session here (neither DISPLAY nor WAYLAND_DISPLAY is set)."
  say "run it from a terminal inside your desktop, or use --backend-only."
  exit 1
fi

./scripts/bootstrap.sh

# The register script acts only on the build's development origin, so the
# backend must listen exactly there: the origin of an earlier configure, or
# the default that the first one will take.
if [[ -f build/CMakeCache.txt ]]; then
  origin=$(sed -n 's/^DEV_BACKEND_ORIGIN:STRING=//p' build/CMakeCache.txt)
else
  origin=$(sed -n 's/^set(DEV_BACKEND_ORIGIN "\([^"]*\)".*/\1/p' CMakeLists.txt)
fi
if [[ ! "$origin" =~ ^http://127\.0\.0\.1:([0-9]+)$ ]]; then
  say "DEV_BACKEND_ORIGIN '$origin' is not of the form http://127.0.0.1:PORT"
  exit 1
fi
port=${BASH_REMATCH[1]}

# Checked before the build, which takes minutes the first time.
holders=$(./scripts/port-holders.sh "$port")
if [[ -n "$holders" ]]; then
  say "port $port is in use, so the development backend cannot listen on $origin. It is held by:"
  sed 's/^/run:   /' <<<"$holders" >&2
  say "stop that (a development backend from an earlier run?), or build for another development origin:"
  say "  cmake -S . -B build -DDEV_BACKEND_ORIGIN=http://127.0.0.1:5001 && scripts/run.sh"
  exit 1
fi

if ((backend_only)); then
  ./scripts/build.sh solvane-dev-backend
else
  ./scripts/build.sh morvek-solvane solvane-dev-backend
fi

backend_pid=""
stop_backend() {
  if [[ -n "$backend_pid" ]] && kill -0 "$backend_pid" 2>/dev/null; then
    kill -TERM "$backend_pid" 2>/dev/null || true
    wait "$backend_pid" 2>/dev/null || true
  fi
  backend_pid=""
}
trap stop_backend EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

./build/solvane-dev-backend --port "$port" &
backend_pid=$!

for _ in $(seq 100); do
  if curl -s -o /dev/null --max-time 1 "$origin/framework"; then break; fi
  if ! kill -0 "$backend_pid" 2>/dev/null; then
    say "the development backend did not start"
    exit 1
  fi
  sleep 0.1
done

if ((backend_only)); then
  say "development backend at $origin; admin state at $origin/__admin/state. Ctrl+C stops it."
  wait "$backend_pid"
  exit $?
fi

say "starting morvek-solvane with MORVEK_SOLVANE_BACKEND=$origin"
set +e
MORVEK_SOLVANE_BACKEND="$origin" ./build/morvek-solvane
rc=$?
set -e
say "morvek-solvane exited with code $rc; stopping the development backend"
exit "$rc"
