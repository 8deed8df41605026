#!/usr/bin/env bash
# Installs what is missing, builds, and runs orvd on the local regtest network. Without
# arguments it prepares the regtest data directory (init) and runs a node in the foreground
# until Ctrl-C; arguments are passed to orvd as one command instead.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
scripts/build.sh
orvd=("${BUILD_DIR:-build}/src/orvd/orvd" --config config/regtest.toml)
if [ $# -gt 0 ]; then
  exec "${orvd[@]}" "$@"
fi
"${orvd[@]}" init
exec "${orvd[@]}" node
