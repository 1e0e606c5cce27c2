#!/usr/bin/env bash
# The default browser of the end-to-end session. Given a URL (as the desktop
# hands one to a browser), it does what a user does on the development
# backend's consent page: loads it, presses "Approve" (submits the page's form)
# and follows the redirect back to the program's loopback listener. Any other
# page is just loaded.
#
# It writes one line per step to $SOLVANE_E2E_BROWSER_LOG, without query
# strings, and keeps the one-time code it carried in $SOLVANE_E2E_SECRETS/code,
# so the test can check that no log line of the program carries it.
set -uo pipefail

url=${1:?usage: fake-browser URL}
log=${SOLVANE_E2E_BROWSER_LOG:-/dev/null}
note() { printf '%s\n' "$*" >>"$log"; }
exec 2>>"$log"  # its own complaints stay out of the program's standard error

without_query=${url%%\?*}
note "launched for $without_query"
origin=$(sed -E 's#^(https?://[^/]+).*#\1#' <<<"$url")
jar=$(mktemp)
trap 'rm -f "$jar"' EXIT
fetch() { curl -sS --max-time 15 -b "$jar" -c "$jar" "$@"; }

if ! page=$(fetch "$url"); then
  note "failed to open $without_query"
  exit 1
fi
note "opened $without_query"

action=$(grep -o '<form method="post" action="[^"]*"' <<<"$page" | head -n1 | sed 's/.*action="//; s/"$//')
consent=$(grep -o 'name="consent" value="[^"]*"' <<<"$page" | head -n1 | sed 's/.*value="//; s/"$//')
if [[ -z "$action" || -z "$consent" ]]; then
  note "no consent form on $without_query"
  exit 0
fi

location=$(fetch -o /dev/null -w '%{redirect_url}' --data-urlencode "consent=$consent" "$origin$action")
if [[ "$location" != http://127.0.0.1:*/cb\?code=* ]]; then
  note "approval did not lead back to a loopback callback"
  exit 1
fi
note "approved; redirected to ${location%%\?*}"
if [[ -n "${SOLVANE_E2E_SECRETS:-}" ]]; then
  printf '%s\n' "${location#*\?code=}" >>"$SOLVANE_E2E_SECRETS/codes"
fi

status=$(fetch -o /dev/null -w '%{http_code}' "$location")
note "callback answered $status"
