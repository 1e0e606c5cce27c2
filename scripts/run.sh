#!/usr/bin/env bash
# Installs what is missing, builds, and starts the program in the user's
# desktop session.
set -euo pipefail
cd "$(dirname "$0")/.."
./scripts/bootstrap.sh
./scripts/build.sh
exec ./build/morvek-solvane
