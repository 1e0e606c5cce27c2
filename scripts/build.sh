#!/usr/bin/env bash
# Configures and builds the program, the tests and the benchmarks in build/.
set -euo pipefail
cd "$(dirname "$0")/.."
cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo -DSOLVANE_WERROR=ON "$@" >/dev/null
cmake --build build -j"$(nproc)"
