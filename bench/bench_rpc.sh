#!/usr/bin/env bash
# Load on the RPC server against nginx serving the same bytes as a static file, all with
# Connection: close: wrk for DURATION seconds with THREADS threads and CONNECTIONS connections
# per run on the status route of the standalone server (`orvd rpc-api`) and of the node's
# embedded server (`orvd node`, rpc.enabled), in ROUNDS rounds whose order of the three
# alternates, so that drift on a shared machine hits every one. Prints requests per second
# and p99 latency of every run, the answer to a template request sent in the middle of each
# RPC load (409 from the standalone server, a job from the node), and the medians over the
# rounds of each server's requests per second over nginx's and of the p99 latencies. Every
# round's line also gives the load average, since the p99 latencies move with it.
#   bench/bench_rpc.sh [build-dir]     (DURATION=10 THREADS=4 CONNECTIONS=64 ROUNDS=5)
# With BASELINE=<another build dir> both servers of that build run beside those of build-dir
# and take their turns in the same rounds, the order reversed every round, and the medians of
# build-dir's requests per second over the baseline's are printed too (before/after a change).
# Needs wrk and nginx, which it does not install: on Debian, `apt-get install wrk nginx`.
set -euo pipefail
cd "$(dirname "$0")/.."
build_dir=$(cd "${1:-build}" && pwd)
base_dir=${BASELINE:+$(cd "$BASELINE" && pwd)}
duration=${DURATION:-10}
connections=${CONNECTIONS:-64}
rounds=${ROUNDS:-5}
threads=${THREADS:-4}

. bench/http_load.sh
http_load_need_tools bench_rpc.sh

work=$(mktemp -d /tmp/orv-bench-rpc.XXXXXX)
# nginx workers drop to an unprivileged user and must be able to read the served file.
chmod 755 "$work"
pids=()
trap http_load_cleanup EXIT

rpc_port=$(free_port)
node_rpc_port=$(free_port)
node_p2p_port=$(free_port)
nginx_port=$(free_port)
base_rpc_port=$(free_port)
base_node_rpc_port=$(free_port)
base_node_p2p_port=$(free_port)
token=bench-rpc-token-$(head -c 12 /dev/urandom | od -An -tx1 | tr -d ' \n')

# A regtest data directory with a few mined blocks and RPC on, limits opened for the load.
mkdir -p "$work/config"
printf '%s\n' "$token" > "$work/rpc-token"
chmod 600 "$work/rpc-token"
# Writes the config NAME.toml over the data directory DATA with the node's RPC and P2P ports.
write_config() {
  python3 - "$work" "$@" <<'PY'
import re, sys
work, name, data, node_rpc_port, node_p2p_port = sys.argv[1:]
text = open("config/regtest.toml", encoding="utf-8").read()
text = re.sub(r'(?m)^data_dir = ".*"$', f'data_dir = "{work}/{data}"', text)
text = text.replace('bind = "127.0.0.1:19444"', f'bind = "127.0.0.1:{node_p2p_port}"')
head, rpc, tail = re.match(r"(?s)(.*?\[rpc\]\n)(.*?)(\n\[.*)", text).groups()
for key, value in {"enabled": "true", "auth_token_file": f'"{work}/rpc-token"',
                   "bind": f'"127.0.0.1:{node_rpc_port}"',
                   "max_connections": "256", "max_requests_per_minute": "4294967295"}.items():
    rpc = re.sub(rf"(?m)^{key} = .*$", f"{key} = {value}", rpc)
open(f"{work}/config/{name}.toml", "w", encoding="utf-8").write(head + rpc + tail)
PY
}
write_config regtest data "$node_rpc_port" "$node_p2p_port"
config="$work/config/regtest.toml"
export XDG_CONFIG_HOME="$work/xdg"
owner=$(cd "$work" && "$build_dir/src/orvd/orv-regtest-fixture" "$config" 5 | head -1)
if [ -n "$base_dir" ]; then
  # The baseline's node has a copy of the chain of its own; its standalone server reads the
  # same directory as the other one.
  cp -a "$work/data" "$work/data-base"
  write_config base data-base "$base_node_rpc_port" "$base_node_p2p_port"
fi

# Starts orvd of build dir BIN with config CONF and `words` as NAME (output in NAME.out /
# NAME.err) and waits for PATTERN.
start_orvd_of() {
  local bin=$1 conf=$2 name=$3 pattern=$4
  shift 4
  (cd "$work" && exec "$bin/src/orvd/orvd" --config "$conf" "$@") \
    > "$work/$name.out" 2> "$work/$name.err" &
  pids+=($!)
  for _ in $(seq 1 600); do
    grep -q "$pattern" "$work/$name.out" 2>/dev/null && return 0
    sleep 0.1
  done
  cat "$work/$name.err" >&2
  return 1
}
start_orvd() { start_orvd_of "$build_dir" "$config" "$@"; }
start_orvd rpc 'listening' rpc-api "127.0.0.1:$rpc_port"
start_orvd node '^p2p status' node
if [ -n "$base_dir" ]; then
  start_orvd_of "$base_dir" "$config" base-rpc 'listening' rpc-api "127.0.0.1:$base_rpc_port"
  start_orvd_of "$base_dir" "$work/config/base.toml" base-node '^p2p status' node
fi

# nginx serves the exact body the RPC server gives for /rpc/v1/status.
mkdir -p "$work/www/rpc/v1"
curl -sf -H "R-IVI-VIR-Urevi: $token" "http://127.0.0.1:$rpc_port/rpc/v1/status" \
  > "$work/www/rpc/v1/status"
http_load_nginx "$nginx_port" /rpc/v1/status
cmp -s <(curl -sf "http://127.0.0.1:$nginx_port/rpc/v1/status") "$work/www/rpc/v1/status"

# One wrk run; prints "requests/s p99" and fails on any error or non-2xx answer.
run_wrk() {
  local out
  out=$(wrk -t"$threads" -c"$connections" -d"${duration}s" --latency -H 'Connection: close' \
        -H "R-IVI-VIR-Urevi: $token" "$1")
  if grep -q 'Non-2xx' <<<"$out"; then echo "$out" >&2; return 1; fi
  local rps p99
  rps=$(awk '/^Requests\/sec:/ {print $2}' <<<"$out")
  p99=$(awk '$1 == "99%" {print $2}' <<<"$out")
  echo "$rps $p99"
}

# A template request in the middle of a load on `port`: answered within the deadline instead
# of queueing behind the load (409 from the standalone server, a job from the node).
probe_template() {
  sleep $((duration / 2))
  curl -s -o "$work/probe.body" -m 5 -w '%{http_code} %{time_total}s' \
    -H "R-IVI-VIR-Urevi: $token" \
    "http://127.0.0.1:$1/rpc/v1/mining/template?address=$owner" > "$work/probe" || true
  if grep -q '"job_id"' "$work/probe.body" 2>/dev/null; then echo -n " job" >> "$work/probe"; fi
}

# One RPC run on `port` with its template probe: "requests/s p99 | probe".
run_rpc() {
  probe_template "$1" &
  local probe=$! rps p99
  read -r rps p99 < <(run_wrk "http://127.0.0.1:$1/rpc/v1/status")
  wait "$probe"
  echo "$rps $p99 $(cat "$work/probe")"
}

# wrk's latency text (850.00us, 1.23ms, 2.01s) in milliseconds.
millis() {
  awk -v t="$1" 'BEGIN {
    v = t + 0
    if (t ~ /us$/) v /= 1000; else if (t ~ /ms$/) v += 0; else if (t ~ /s$/) v *= 1000
    printf "%.3f", v
  }'
}

: > "$work/rpc.ratios"; : > "$work/node.ratios"
: > "$work/nginx.p99"; : > "$work/rpc.p99"; : > "$work/node.p99"
: > "$work/base-rpc.ratios"; : > "$work/base-node.ratios"
: > "$work/base-rpc.p99"; : > "$work/base-node.p99"
: > "$work/rpc-over-base.ratios"; : > "$work/node-over-base.ratios"
# One side's run: sets <side>_rps, <side>_p99 and <side>_probe.
run_side() {
  local rps p99 probe
  case $1 in
    nginx) read -r rps p99 < <(run_wrk "http://127.0.0.1:$nginx_port/rpc/v1/status"); probe= ;;
    rpc) read -r rps p99 probe < <(run_rpc "$rpc_port") ;;
    node) read -r rps p99 probe < <(run_rpc "$node_rpc_port") ;;
    base_rpc) read -r rps p99 probe < <(run_rpc "$base_rpc_port") ;;
    base_node) read -r rps p99 probe < <(run_rpc "$base_node_rpc_port") ;;
  esac
  printf -v "$1_rps" '%s' "$rps"; printf -v "$1_p99" '%s' "$p99"; printf -v "$1_probe" '%s' "$probe"
}
sides=(nginx rpc node)
if [ -n "$base_dir" ]; then sides=(nginx base_rpc rpc base_node node); fi
for round in $(seq 1 "$rounds"); do
  # Odd rounds run the sides in order, even rounds in reverse.
  order=("${sides[@]}")
  if ! (( round % 2 )); then
    order=(); for (( i = ${#sides[@]} - 1; i >= 0; i-- )); do order+=("${sides[i]}"); done
  fi
  for side in "${order[@]}"; do run_side "$side"; done
  # The one-minute load average as the round ends: other work on the machine shows in the tail.
  line="round $round (load $(cut -d' ' -f1 /proc/loadavg)): nginx ${nginx_rps} req/s p99 ${nginx_p99}"
  if [ -n "$base_dir" ]; then
    line+=" | base rpc-api ${base_rpc_rps} req/s p99 ${base_rpc_p99} template ${base_rpc_probe}"
  fi
  line+=" | rpc-api ${rpc_rps} req/s p99 ${rpc_p99} template ${rpc_probe}"
  if [ -n "$base_dir" ]; then
    line+=" | base node ${base_node_rps} req/s p99 ${base_node_p99} template ${base_node_probe}"
  fi
  line+=" | node ${node_rps} req/s p99 ${node_p99} template ${node_probe}"
  echo "$line"
  ratio "$rpc_rps" "$nginx_rps" >> "$work/rpc.ratios"; echo >> "$work/rpc.ratios"
  ratio "$node_rps" "$nginx_rps" >> "$work/node.ratios"; echo >> "$work/node.ratios"
  millis "$nginx_p99" >> "$work/nginx.p99"; echo >> "$work/nginx.p99"
  millis "$rpc_p99" >> "$work/rpc.p99"; echo >> "$work/rpc.p99"
  millis "$node_p99" >> "$work/node.p99"; echo >> "$work/node.p99"
  if [ -n "$base_dir" ]; then
    ratio "$base_rpc_rps" "$nginx_rps" >> "$work/base-rpc.ratios"; echo >> "$work/base-rpc.ratios"
    ratio "$base_node_rps" "$nginx_rps" >> "$work/base-node.ratios"; echo >> "$work/base-node.ratios"
    ratio "$rpc_rps" "$base_rpc_rps" >> "$work/rpc-over-base.ratios"; echo >> "$work/rpc-over-base.ratios"
    ratio "$node_rps" "$base_node_rps" >> "$work/node-over-base.ratios"; echo >> "$work/node-over-base.ratios"
    millis "$base_rpc_p99" >> "$work/base-rpc.p99"; echo >> "$work/base-rpc.p99"
    millis "$base_node_p99" >> "$work/base-node.p99"; echo >> "$work/base-node.p99"
  fi
done
echo "median requests per second over nginx: rpc-api $(median < "$work/rpc.ratios")," \
     "node $(median < "$work/node.ratios")"
echo "median p99 (ms): nginx $(median < "$work/nginx.p99"), rpc-api $(median < "$work/rpc.p99")," \
     "node $(median < "$work/node.p99")"
if [ -n "$base_dir" ]; then
  echo "baseline: median requests per second over nginx: rpc-api $(median < "$work/base-rpc.ratios")," \
       "node $(median < "$work/base-node.ratios");" \
       "median p99 (ms): rpc-api $(median < "$work/base-rpc.p99"), node $(median < "$work/base-node.p99")"
  echo "median requests per second over the baseline: rpc-api $(median < "$work/rpc-over-base.ratios")," \
       "node $(median < "$work/node-over-base.ratios")"
fi
