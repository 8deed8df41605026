#!/usr/bin/env bash
# Builds the fuzz harnesses with libFuzzer (clang) into build-fuzz/ and fuzzes one of them:
#   scripts/fuzz.sh NAME [libFuzzer options...]
set -euo pipefail
cd "$(dirname "$0")/.."
name=${1:?usage: scripts/fuzz.sh NAME [options]}
shift
scripts/setup.sh
BUILD_DIR=build-fuzz scripts/build.sh -DCMAKE_C_COMPILER=clang-14 -DCMAKE_CXX_COMPILER=clang++-14 \
  -DORV_LIBFUZZER=ON -DORV_BUILD_BENCH=OFF -DCMAKE_BUILD_TYPE=RelWithDebInfo
mkdir -p "build-fuzz/corpus-$name"
# The harnesses are built to stop on a UBSan report; this keeps it so when UBSAN_OPTIONS is set.
export UBSAN_OPTIONS="${UBSAN_OPTIONS:+$UBSAN_OPTIONS:}halt_on_error=1:print_stacktrace=1"
# Peer frames run far past libFuzzer's default of the largest seed: 256 KiB covers the 64 KiB
# list and probe frames with room to spare and several blocks in one chain message, and keeps
# a ten-minute run fast. Options given on the command line come later and win.
defaults=()
case $name in
  dispatcher|wire_message) defaults=(-max_len=262144) ;;
esac
"build-fuzz/fuzz/fuzz_$name" "${defaults[@]}" "build-fuzz/corpus-$name" "fuzz/corpus/$name" "$@"
