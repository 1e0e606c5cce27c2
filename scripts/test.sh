#!/usr/bin/env bash
# Installs what is missing, builds, and runs every test tier (unit,
# integration, e2e), then the unit tier once more under AddressSanitizer and
# UndefinedBehaviorSanitizer (scripts/test-asan.sh). The integration and e2e
# tiers start their own private desktop session (Xvfb, D-Bus, keyring) and
# need no display of their own; they run in a private network too, so a
# development backend already running on the development origin
# (scripts/run.sh) is not in their way.
set -euo pipefail
cd "$(dirname "$0")/.."
./scripts/bootstrap.sh
./scripts/build.sh
ctest --test-dir build --output-on-failure -j"$(nproc)" -L unit
./scripts/test-asan.sh
dev_port=$(sed -n 's|^DEV_BACKEND_ORIGIN:STRING=.*:\([0-9]*\)$|\1|p' build/CMakeCache.txt)
tests/support/private-network.sh --port "$dev_port" -- ctest --test-dir build --output-on-failure -L 'integration|e2e'
