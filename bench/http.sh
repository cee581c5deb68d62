#!/usr/bin/env bash
# GET /api/v1/ against a 15-line Node http server answering the same body. Not a test.
# The goal is server CPU per request: utime+stime of the server process (/proc/PID/stat)
# over the requests wrk counted, 64 keep-alive connections from one wrk thread, in
# interleaved rounds (ours, node, ours, node) so that a busy machine hurts both alike.
# Then throughput with 64 keep-alive connections and with "Connection: close".
#   bench/http.sh [seconds per run] [rounds]
# LW_BUILD_DIR: a configured build to use instead of build-release (built here);
# LW_HTTP_PORT, LW_NODE_PORT: the two servers' ports (free ones unless given).
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-8}
rounds=${2:-2}
goal=0.5  # our CPU per request over Node's
build=${LW_BUILD_DIR:-}
scripts/install-deps run bench
if [ -z "$build" ]; then
  scripts/build release >/dev/null
  build=$PWD/build-release
fi
build=$(cd "$build" && pwd)

work=$(mktemp -d)
read -r free_ours free_node < <(scripts/free-ports 2)
ours_port=${LW_HTTP_PORT:-$free_ours} node_port=${LW_NODE_PORT:-$free_node}
cleanup() { kill "${ours_pid:-}" "${node_pid:-}" 2>/dev/null || true; rm -rf "$work"; }
trap cleanup EXIT

(cd "$work" && MAIN_PORT=$ours_port MAIN_MODE=release exec "$build/lodgeway" >/dev/null 2>&1) &
ours_pid=$!
node bench/node_index_server.js "$node_port" >/dev/null 2>&1 &
node_pid=$!
sleep 1
ticks_per_second=$(getconf CLK_TCK)

# utime + stime of a process, in clock ticks.
cpu_ticks() { awk '{print $14 + $15}' "/proc/$1/stat"; }

# Prints "µs-per-request requests-per-second" for one wrk run against a server.
cpu_per_request() {  # pid port
  local before after out requests rps
  before=$(cpu_ticks "$1")
  out=$(wrk -t1 -c64 -d"${seconds}s" "http://127.0.0.1:$2/api/v1/")
  after=$(cpu_ticks "$1")
  requests=$(awk '/requests in/ {print $1}' <<<"$out")
  rps=$(awk '/Requests\/sec/ {print $2}' <<<"$out")
  awk -v t=$((after - before)) -v hz="$ticks_per_second" -v n="$requests" -v r="$rps" \
    'BEGIN { printf "%.2f %.0f\n", t / hz * 1e6 / n, r }'
}

echo "GET /api/v1/, server CPU per request, wrk -t1 -c64 keep-alive, ${seconds}s per run"
printf '%-6s %12s %12s %10s %10s %7s %s\n' round "lodgeway µs" "node µs" "lodgeway/s" "node/s" ratio "goal ≤ $goal"
for round in $(seq 1 "$rounds"); do
  read -r ours_us ours_rps < <(cpu_per_request "$ours_pid" "$ours_port")
  read -r node_us node_rps < <(cpu_per_request "$node_pid" "$node_port")
  awk -v r="$round" -v a="$ours_us" -v b="$node_us" -v ar="$ours_rps" -v br="$node_rps" -v g="$goal" \
    'BEGIN { q = a / b; printf "%-6s %12.2f %12.2f %10s %10s %7.2f %s\n", r, a, b, ar, br, q, q <= g ? "met" : "not met" }'
done

throughput() {  # name port extra-args...
  local name=$1 port=$2; shift 2
  local out
  out=$(wrk -t2 -c64 -d"${seconds}s" --latency "$@" "http://127.0.0.1:$port/api/v1/")
  local rps p99
  rps=$(awk '/Requests\/sec/ {print $2}' <<<"$out")
  p99=$(awk '$1 == "99%" {print $2}' <<<"$out")
  printf '%-28s %12s req/s   p99 %s\n' "$name" "$rps" "$p99" >&2
  echo "$rps"
}

echo "GET /api/v1/ throughput, wrk -t2 -c64, ${seconds}s each" >&2
a=$(throughput "lodgeway keep-alive" "$ours_port")
b=$(throughput "node keep-alive" "$node_port")
c=$(throughput "lodgeway Connection: close" "$ours_port" -H "Connection: close")
d=$(throughput "node Connection: close" "$node_port" -H "Connection: close")
awk -v a="$a" -v b="$b" -v c="$c" -v d="$d" 'BEGIN {
  printf "ratio lodgeway/node keep-alive: %.2f\n", a / b
  printf "ratio lodgeway/node close:      %.2f\n", c / d }'
