#!/usr/bin/env bash
# Load on the explorer API (`orvd explorer-api`) against nginx serving the same bytes as
# static files, all with Connection: close, on a regtest chain of BLOCKS blocks carrying
# SPENDERS signed spends each (10,000 and 10 by default: 100,000 transactions): wrk for
# DURATION seconds with THREADS threads and CONNECTIONS connections per run on a
# transaction, an address and a block endpoint, in ROUNDS rounds whose order of the six runs
# alternates, so that drift on a shared machine hits every one. Prints requests per second of
# every run and, per endpoint, the median over the rounds of the explorer's rate over nginx's.
# Then what a new block costs the explorer's cache beside what connecting it costs the node
# (BLOCK_ROUNDS blocks, the cache in a process of its own); ONLY=block-cost measures that
# alone, without the load runs.
#   bench/bench_explorer.sh [build-dir]
#   (BLOCKS=10000 SPENDERS=10 DURATION=10 THREADS=4 CONNECTIONS=16 ROUNDS=5 BLOCK_ROUNDS=9)
# Needs wrk and nginx for the load runs, which it does not install: on Debian,
# `apt-get install wrk nginx`.
set -euo pipefail
cd "$(dirname "$0")/.."
build_dir=$(cd "${1:-build}" && pwd)
blocks=${BLOCKS:-10000}
spenders=${SPENDERS:-10}
duration=${DURATION:-10}
threads=${THREADS:-4}
# The explorer admits 40 connections at a time and serves only its status paths from the 33rd;
# a closed connection holds its place until its thread ends, so wrk stays well below that.
connections=${CONNECTIONS:-16}
rounds=${ROUNDS:-5}
block_rounds=${BLOCK_ROUNDS:-9}
only=${ONLY:-}
case $only in
  ''|block-cost) ;;
  *) echo "ONLY must be block-cost or unset" >&2; exit 2 ;;
esac

. bench/http_load.sh
[ "$only" = block-cost ] || http_load_need_tools bench_explorer.sh

work=$(mktemp -d /tmp/orv-bench-explorer.XXXXXX)
# nginx workers drop to an unprivileged user and must be able to read the served files.
chmod 755 "$work"
pids=()
trap http_load_cleanup EXIT

explorer_port=$(free_port)
nginx_port=$(free_port)

mkdir -p "$work/config"
sed "s|^data_dir = \".*\"$|data_dir = \"$work/data\"|" config/regtest.toml > "$work/config/regtest.toml"
config="$work/config/regtest.toml"
export XDG_CONFIG_HOME="$work/xdg"
echo "building a chain of $blocks blocks with $spenders spends each"
mapfile -t ids < <(cd "$work" && "$build_dir/bench/explorer_bench_chain" "$config" "$blocks" "$spenders")
if [ "$only" != block-cost ]; then
  txid=${ids[0]}
  address=${ids[1]}
  height=${ids[2]}
  declare -A paths=(
    [tx]="/api/v1/tx/$txid"
    [address]="/api/v1/address/$address"
    [block]="/api/v1/block/$height"
  )
  endpoints=(tx address block)

  (cd "$work" && exec "$build_dir/src/orvd/orvd" --config "$config" explorer-api "127.0.0.1:$explorer_port") \
    > "$work/explorer.out" 2> "$work/explorer.err" &
  pids+=($!)
  for _ in $(seq 1 600); do
    grep -q 'listening' "$work/explorer.out" 2>/dev/null && break
    sleep 0.1
  done

  # nginx serves the exact body the explorer gives for each endpoint (the first request also
  # fills the explorer's cache).
  mkdir -p "$work/www"
  for e in "${endpoints[@]}"; do
    curl -sf "http://127.0.0.1:$explorer_port${paths[$e]}" > "$work/www/$e.json"
    echo "$e: ${paths[$e]} ($(wc -c < "$work/www/$e.json") bytes)"
  done
  http_load_nginx "$nginx_port" /tx.json
  for e in "${endpoints[@]}"; do
    cmp -s <(curl -sf "http://127.0.0.1:$nginx_port/$e.json") "$work/www/$e.json"
  done

  # One wrk run; prints requests/s and fails on any error or non-2xx answer.
  run_wrk() {
    local out
    out=$(wrk -t"$threads" -c"$connections" -d"${duration}s" -H 'Connection: close' "$1")
    if grep -q 'Non-2xx' <<<"$out"; then echo "$out" >&2; return 1; fi
    awk '/^Requests\/sec:/ {print $2}' <<<"$out"
  }

  runs=()
  for e in "${endpoints[@]}"; do runs+=("nginx:$e" "explorer:$e"); : > "$work/$e.ratios"; done
  declare -A rps
  for round in $(seq 1 "$rounds"); do
    # Odd rounds in order, even rounds reversed: nginx and the explorer swap places too.
    order=("${runs[@]}")
    if ! (( round % 2 )); then
      order=(); for (( i = ${#runs[@]} - 1; i >= 0; i-- )); do order+=("${runs[i]}"); done
    fi
    for run in "${order[@]}"; do
      side=${run%%:*}
      e=${run#*:}
      if [ "$side" = nginx ]; then
        rps[$run]=$(run_wrk "http://127.0.0.1:$nginx_port/$e.json")
      else
        rps[$run]=$(run_wrk "http://127.0.0.1:$explorer_port${paths[$e]}")
      fi
    done
    line="round $round:"
    for e in "${endpoints[@]}"; do
      line+=" | $e nginx ${rps[nginx:$e]} explorer ${rps[explorer:$e]} req/s"
      ratio "${rps[explorer:$e]}" "${rps[nginx:$e]}" >> "$work/$e.ratios"; echo >> "$work/$e.ratios"
    done
    echo "$line"
  done
  line="median requests per second over nginx:"
  for e in "${endpoints[@]}"; do line+=" $e $(median < "$work/$e.ratios")"; done
  echo "$line (target >= 0.3)"

  # The block cost needs the chain to itself.
  kill "${pids[0]}" 2>/dev/null || true
fi
echo "a new block: connecting it (node) and the explorer's next view of it, $block_rounds blocks"
(cd "$work" && "$build_dir/bench/explorer_bench_chain" "$config" --block-cost "$block_rounds" "$spenders")
echo "(target: explorer over connect <= 2)"
