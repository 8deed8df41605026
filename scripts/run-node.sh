#!/usr/bin/env bash
# Installs what is missing, builds, and runs orvd on the local regtest network.
# Extra arguments are passed to orvd as its command (default: help).
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
scripts/build.sh
if [ $# -eq 0 ]; then set -- help; fi
exec "${BUILD_DIR:-build}/src/orvd/orvd" --config config/regtest.toml "$@"
