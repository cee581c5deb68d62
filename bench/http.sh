#!/usr/bin/env bash
# Throughput of GET /api/v1/ against a 15-line Node http server answering the same body,
# with 64 keep-alive connections and with "Connection: close". Not a test.
#   bench/http.sh [seconds]
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-10}
scripts/install-deps
scripts/build release >/dev/null

work=$(mktemp -d)
ours_port=18080 node_port=18081
cleanup() { kill "${ours_pid:-}" "${node_pid:-}" 2>/dev/null || true; rm -rf "$work"; }
trap cleanup EXIT

(cd "$work" && MAIN_PORT=$ours_port MAIN_MODE=release exec "$OLDPWD/build-release/lodgeway" >/dev/null 2>&1) &
ours_pid=$!
node bench/node_index_server.js "$node_port" >/dev/null 2>&1 &
node_pid=$!
sleep 1

run() {  # name port extra-args...
  local name=$1 port=$2; shift 2
  local out
  out=$(wrk -t2 -c64 -d"${seconds}s" --latency "$@" "http://127.0.0.1:$port/api/v1/")
  local rps p99
  rps=$(awk '/Requests\/sec/ {print $2}' <<<"$out")
  p99=$(awk '$1 == "99%" {print $2}' <<<"$out")
  printf '%-28s %12s req/s   p99 %s\n' "$name" "$rps" "$p99" >&2
  echo "$rps"
}

echo "GET /api/v1/, 64 connections, ${seconds}s each" >&2
a=$(run "lodgeway keep-alive" $ours_port)
b=$(run "node keep-alive" $node_port)
c=$(run "lodgeway Connection: close" $ours_port -H "Connection: close")
d=$(run "node Connection: close" $node_port -H "Connection: close")
awk -v a="$a" -v b="$b" -v c="$c" -v d="$d" 'BEGIN {
  printf "ratio lodgeway/node keep-alive: %.2f\n", a / b
  printf "ratio lodgeway/node close:      %.2f\n", c / d }'
