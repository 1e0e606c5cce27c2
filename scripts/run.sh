#!/usr/bin/env bash
# The README's run command. Installs what is missing, builds, starts the
# development backend on the build's development origin, then runs the program
# against it in the current desktop session. The backend stops when the
# program ends (or when this script is interrupted).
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
./scripts/build.sh

# The register script acts only on the build's development origin, so the
# backend must listen exactly there.
origin=$(sed -n 's/^DEV_BACKEND_ORIGIN:STRING=//p' build/CMakeCache.txt)
port=${origin##*:}
if [[ ! "$origin" =~ ^http://127\.0\.0\.1:[0-9]+$ ]]; then
  say "DEV_BACKEND_ORIGIN '$origin' is not of the form http://127.0.0.1:PORT"
  exit 1
fi
if curl -s -o /dev/null --max-time 2 "$origin/"; then
  say "something already answers on $origin; stop it first (a development backend from an earlier run?)"
  exit 1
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
