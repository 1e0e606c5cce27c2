#!/usr/bin/env bash
# Prints what listens on TCP port PORT of this machine's network, one line per
# holder (process and command where the system tells), and nothing when the
# port is free. Used by the run command and the test tiers before they start
# a server on a fixed port.
#   port-holders.sh PORT
set -euo pipefail
port=${1:?usage: port-holders.sh PORT}

holders=""
if command -v ss >/dev/null; then
  holders=$(ss -Hltnp "sport = :$port" 2>/dev/null || true)
elif pids=$(fuser -n tcp "$port" 2>/dev/null) && [[ -n "${pids// /}" ]]; then
  # shellcheck disable=SC2086 # one argument per pid
  holders=$(ps -o pid=,args= -p $pids 2>/dev/null || echo "pids$pids")
fi
if [[ -z "$holders" ]] && (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null; then
  holders="(a program that accepts connections on 127.0.0.1:$port)"
fi
if [[ -n "$holders" ]]; then printf '%s\n' "$holders"; fi
