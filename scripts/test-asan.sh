#!/usr/bin/env bash
# Builds the unit tier with AddressSanitizer and UndefinedBehaviorSanitizer in
# build-asan/ and runs it with leak checking on. Any report fails its test and
# so the run. Warnings are left to the ordinary build: gcc warns falsely under
# the sanitizers.
set -euo pipefail
cd "$(dirname "$0")/.."
cmake -S . -B build-asan -DCMAKE_BUILD_TYPE=RelWithDebInfo -DSOLVANE_WERROR=OFF -DSOLVANE_BUILD_BENCH=OFF \
  -DSOLVANE_SANITIZE=address,undefined >/dev/null
cmake --build build-asan -j"$(nproc)" --target solvane_unit_tests
export ASAN_OPTIONS=detect_leaks=1:halt_on_error=1:abort_on_error=1:detect_stack_use_after_return=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
ctest --test-dir build-asan --output-on-failure -j"$(nproc)" -L unit
