#!/usr/bin/env bash
# Checks of the private desktop session (tests/support/with-desktop-session.sh).
#   session_test.sh activated-keyring
#     Run inside the session: a Secret Service that the session's bus starts
#     on demand (its own keyring daemon gone) runs in the session's HOME and
#     XDG directories, not the user's.
#   session_test.sh no-keyring SESSION_SCRIPT
#     Run outside: the session refuses to run its command when no keyring
#     daemon takes org.freedesktop.secrets, and does not have the bus start
#     one while it waits.
set -euo pipefail

fail() {
  echo "FAIL: $*" >&2
  exit 1
}

bus() {
  gdbus call --session --timeout 30 --dest org.freedesktop.DBus --object-path /org/freedesktop/DBus \
    --method "org.freedesktop.DBus.$1" "${@:2}"
}

secrets_owner_pid() {
  bus GetConnectionUnixProcessID org.freedesktop.secrets 2>/dev/null | sed -n 's/^(uint32 \([0-9]*\),)$/\1/p'
}

activated_keyring() {
  local first
  first=$(secrets_owner_pid)
  [[ -n "$first" ]] || fail "the session's keyring daemon does not own org.freedesktop.secrets"
  kill "$first"
  local tries=0
  until [[ "$(bus NameHasOwner org.freedesktop.secrets)" == "(false,)" ]]; do
    ((++tries < 100)) || fail "org.freedesktop.secrets still owned after its daemon $first was ended"
    sleep 0.1
  done

  # Starting the service needs no unlocked keyring and shows no prompt.
  [[ "$(bus StartServiceByName org.freedesktop.secrets 0)" == "(uint32 1,)" ]] ||
    fail "the bus did not start org.freedesktop.secrets"
  local started
  started=$(secrets_owner_pid)
  [[ -n "$started" && "$started" != "$first" ]] || fail "no new owner of org.freedesktop.secrets"

  local environ var want got bad=0
  environ=$(tr '\0' '\n' <"/proc/$started/environ")
  for var in HOME XDG_RUNTIME_DIR XDG_DATA_HOME XDG_CONFIG_HOME XDG_CACHE_HOME; do
    want="${!var}"
    got=$(sed -n "s/^$var=//p" <<<"$environ")
    if [[ "$got" != "$want" ]]; then
      echo "FAIL: the activated keyring daemon $started has $var='$got', the session '$want'" >&2
      bad=1
    fi
  done
  ((bad == 0)) || exit 1
  echo "PASS: activated keyring daemon $started runs in the session's HOME and XDG directories"
}

no_keyring() {
  local session=$1 dir rc=0
  dir=$(mktemp -d /tmp/solvane-session-test.XXXXXX)
  trap "rm -rf '$dir'" EXIT
  # A keyring daemon that starts nothing.
  mkdir "$dir/bin"
  printf '#!/bin/sh\nexit 0\n' >"$dir/bin/gnome-keyring-daemon"
  chmod +x "$dir/bin/gnome-keyring-daemon"
  PATH="$dir/bin:$PATH" timeout 100 "$session" touch "$dir/ran" 2>"$dir/stderr" || rc=$?
  ((rc == 125)) || fail "the session exited with $rc, not 125; stderr: $(cat "$dir/stderr")"
  grep -q "did not take org.freedesktop.secrets" "$dir/stderr" ||
    fail "no message about the keyring on stderr: $(cat "$dir/stderr")"
  [[ ! -e "$dir/ran" ]] || fail "the command ran without a keyring"
  echo "PASS: no command without a keyring on the bus"
}

case "${1:-}" in
  activated-keyring) activated_keyring ;;
  no-keyring) no_keyring "$2" ;;
  *)
    echo "usage: session_test.sh activated-keyring | no-keyring SESSION_SCRIPT" >&2
    exit 2
    ;;
esac
