#!/usr/bin/env bash
# Runs a command inside a private desktop session: its own X display (Xvfb),
# its own D-Bus session bus, an unlocked test keyring, and a temporary HOME
# with its own XDG directories, so a test never touches the user's desktop.
#   with-desktop-session.sh CMD [ARGS...]
# SOLVANE_SESSION_WM=1 also starts a window manager (openbox).
set -euo pipefail

if [[ "${1:-}" != "--inner" ]]; then
  exec xvfb-run -a -s "-screen 0 1280x800x24 -nolisten tcp" \
    dbus-run-session -- "$0" --inner "$@"
fi
shift

scratch=$(mktemp -d /tmp/solvane-session.XXXXXX)
export HOME="$scratch/home"
export XDG_CONFIG_HOME="$HOME/.config"
export XDG_DATA_HOME="$HOME/.local/share"
export XDG_CACHE_HOME="$HOME/.cache"
export XDG_RUNTIME_DIR="$scratch/run"
mkdir -p "$HOME" "$XDG_CONFIG_HOME" "$XDG_DATA_HOME" "$XDG_CACHE_HOME" "$XDG_RUNTIME_DIR"
chmod 700 "$XDG_RUNTIME_DIR"
export NO_AT_BRIDGE=1
export GDK_BACKEND=x11
export WEBKIT_DISABLE_COMPOSITING_MODE=1
export LIBGL_ALWAYS_SOFTWARE=1
export SOLVANE_KEYRING_PASSWORD="solvane-test"

pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  pkill -u "$(id -u)" -f "gnome-keyring-daemon.*$scratch" 2>/dev/null || true
  rm -rf "$scratch"
}
trap cleanup EXIT

# An unlocked login keyring for the Secret Service.
eval "$(printf '%s' "$SOLVANE_KEYRING_PASSWORD" | gnome-keyring-daemon --unlock --components=secrets --daemonize)"
export GNOME_KEYRING_CONTROL || true

if [[ "${SOLVANE_SESSION_WM:-0}" == "1" ]] && command -v openbox >/dev/null; then
  openbox >/dev/null 2>&1 &
  pids+=($!)
  sleep 0.5
fi

set +e
"$@"
rc=$?
set -e
exit $rc
