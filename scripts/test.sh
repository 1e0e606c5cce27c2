#!/usr/bin/env bash
# Installs what is missing, builds, and runs every test tier (unit,
# integration, e2e). The integration and e2e tiers start their own private
# desktop session (Xvfb, D-Bus, keyring) and need no display of their own.
set -euo pipefail
cd "$(dirname "$0")/.."
./scripts/bootstrap.sh
./scripts/build.sh
ctest --test-dir build --output-on-failure -j"$(nproc)" -L unit
ctest --test-dir build --output-on-failure -L 'integration|e2e'
