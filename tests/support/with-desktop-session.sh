#!/usr/bin/env bash
# Runs a command inside a private desktop session: its own X display (Xvfb),
# its own D-Bus session bus, an unlocked test keyring, and a temporary HOME
# with its own XDG directories, so a test never touches the user's desktop.
#   with-desktop-session.sh CMD [ARGS...]
# SOLVANE_SESSION_WM=1 also starts a window manager (openbox).
# Exits with the command's exit code, or 125 when the session cannot be set
# up (the keyring daemon never takes its bus name).
set -euo pipefail

# How long the session's keyring daemon may take to own its bus name.
keyring_wait_seconds=30

if [[ "${1:-}" != "--inner" ]]; then
  # The session's environment is set before the bus starts: the bus daemon
  # hands its own environment to every service it activates, and the desktop
  # installs gnome-keyring as the activatable org.freedesktop.secrets. A
  # daemon the bus starts (the session's one not yet on the bus, or gone)
  # must open the scratch keyrings, never the user's.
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
  exec xvfb-run -a -s "-screen 0 1280x800x24 -nolisten tcp" \
    dbus-run-session -- "$0" --inner "$scratch" "$@"
fi
scratch=$2
shift 2

# The gnome-keyring daemons of this session: the one started below and any
# the bus activated, told apart from other sessions' by their HOME.
session_keyring_pids() {
  local proc comm
  for proc in /proc/[0-9]*; do
    comm=
    read -r comm 2>/dev/null <"$proc/comm" || true
    [[ "$comm" == gnome-keyring-d ]] || continue
    tr '\0' '\n' <"$proc/environ" 2>/dev/null | grep -qxF "HOME=$HOME" && echo "${proc#/proc/}"
  done
  return 0
}

pids=()
cleanup() {
  for p in "${pids[@]}" $(session_keyring_pids); do kill "$p" 2>/dev/null || true; done
  rm -rf "$scratch"
}
trap cleanup EXIT

# Asks the bus only; unlike a call to the name, this never activates it.
name_has_owner() {
  dbus-send --session --print-reply=literal --dest=org.freedesktop.DBus /org/freedesktop/DBus \
    org.freedesktop.DBus.NameHasOwner "string:$1" 2>/dev/null | grep -q true
}

# An unlocked login keyring for the Secret Service, on the bus before the
# command runs: a command that asked for the Secret Service earlier would
# have the bus start a second daemon, whose keyring is locked.
eval "$(printf '%s' "$SOLVANE_KEYRING_PASSWORD" | gnome-keyring-daemon --unlock --components=secrets --daemonize)"
export GNOME_KEYRING_CONTROL || true
deadline=$((SECONDS + keyring_wait_seconds))
until name_has_owner org.freedesktop.secrets; do
  if ((SECONDS >= deadline)) || [[ -z "$(session_keyring_pids)" ]]; then
    echo "with-desktop-session: the test keyring (gnome-keyring-daemon) did not take org.freedesktop.secrets" \
      "on the session bus (it exited, or took over ${keyring_wait_seconds} s); not running $1" >&2
    exit 125
  fi
  sleep 0.1
done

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
