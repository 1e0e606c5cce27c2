#!/usr/bin/env bash
# Configures and builds in build/: every target (the program, the development
# backend, the tests and the benchmarks), or only the targets named.
#   scripts/build.sh [-DNAME=VALUE]... [TARGET]...
# -D arguments go to the configure step, e.g. -DDEV_BACKEND_ORIGIN=http://127.0.0.1:5001.
set -euo pipefail
cd "$(dirname "$0")/.."
configure=()
targets=()
for arg in "$@"; do
  case "$arg" in
    -D*) configure+=("$arg") ;;
    *) targets+=(--target "$arg") ;;
  esac
done
cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo -DSOLVANE_WERROR=ON "${configure[@]}" >/dev/null
cmake --build build -j"$(nproc)" "${targets[@]}"
