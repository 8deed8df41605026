#!/usr/bin/env bash
# Builds the threaded areas (peer layer, sync, RPC, storage, mempool) with ThreadSanitizer
# (clang) into build-tsan/ and runs their tests; any report fails the test that made it.
#   scripts/tsan.sh [ctest options...]      JOBS sets the build and test parallelism.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
build_dir=${BUILD_DIR:-build-tsan}
jobs=${JOBS:-$(nproc)}
export CCACHE_BASEDIR=${CCACHE_BASEDIR:-$PWD}
if [ ! -f "$build_dir/build.ninja" ]; then
  cmake -S . -B "$build_dir" -G Ninja -DCMAKE_C_COMPILER=clang-14 -DCMAKE_CXX_COMPILER=clang++-14 \
    -DCMAKE_BUILD_TYPE=RelWithDebInfo -DORV_TSAN=ON -DORV_BUILD_BENCH=OFF
fi
areas=(p2p sync rpc storage mempool)
targets=()
for area in "${areas[@]}"; do targets+=("orv_${area}_tests"); done
cmake --build "$build_dir" -j "$jobs" --target "${targets[@]}"
# Death tests and the daemon's forked children go on after a fork of a threaded process, which
# TSan would otherwise refuse. A forked test child ends with _exit while the background threads
# of its work (post-commit, flush) still wind down, which TSan counts as a leaked thread; the
# daemon joins them at exit. The first report ends the process with a failure.
export TSAN_OPTIONS="${TSAN_OPTIONS:+$TSAN_OPTIONS:}die_after_fork=0:report_thread_leaks=0:halt_on_error=1:second_deadlock_stack=1"
label=$(IFS='|'; echo "^orv_(${areas[*]})_tests\$")
ctest --test-dir "$build_dir" -L "$label" --output-on-failure -j "$jobs" --timeout 900 "$@"
