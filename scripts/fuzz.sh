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
"build-fuzz/fuzz/fuzz_$name" "build-fuzz/corpus-$name" "fuzz/corpus/$name" "$@"
