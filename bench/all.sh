#!/usr/bin/env bash
# Every benchmark of bench/, one after another (so they may share ports), then one table:
# benchmark, our figure, the peer's figure, ratio, goal, met. Each script's output streams to
# stderr as it runs and stays in a log. A script's figures come from its last line
#   RESULT name=<bench> ours=<x> peer=<y> ratio=<r> goal=<op><g> met=<yes|no> [unit=<u>]
# or, for a script that prints none, from its usual output. Not a test.
#   bench/all.sh [seconds]                 seconds: passed to every script that takes a duration
#     LW_BENCH_ONLY="store roles_list"     only these (names as in the table)
#     LW_BENCH_UPLOADS=N                   uploads per thread for bench/upload.sh
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-}
if [ -n "$seconds" ] && ! [[ $seconds =~ ^[0-9]+$ ]]; then
  echo "usage: $0 [seconds]" >&2
  exit 2
fi
logs=$(mktemp -d /tmp/lodgeway-all-XXXXXX)
duration=()
[ -n "$seconds" ] && duration=("$seconds")
uploads=()
[ -n "${LW_BENCH_UPLOADS:-}" ] && uploads=("$LW_BENCH_UPLOADS")

# name, then the command
benches=(
  "http bench/http.sh"
  "store bench/store.sh"
  "roles_list bench/roles_list.sh"
  "unnamed_statements bench/unnamed_statements.sh"
  "catalog bench/catalog.sh"
  "orders_list bench/orders_list.sh"
  "sign_in bench/sign_in.sh"
  "upload bench/upload.sh"
  "load bench/load.sh"
  "abuse bench/abuse.sh"
)

field() {  # key, a RESULT line on stdin -> its value, or -
  awk -v key="$1" '{ for (i = 2; i <= NF; i++) if (index($i, key "=") == 1) { print substr($i, length(key) + 2); found = 1 } }
    END { if (!found) print "-" }'
}

# Figures from the output of a script that prints no RESULT line yet.
fallback_http() {  # log: CPU per request by round if there, else the keep-alive rates
  awk '/server CPU per request/ { cpu = 1 }
    cpu && $1 ~ /^[0-9]+$/ && NF >= 6 { ours += $2; node += $3; rounds++ }
    /^lodgeway keep-alive/ { o = $3 } /^node keep-alive/ { p = $3 }
    END {
      if (rounds > 0) {
        r = ours / node
        printf "RESULT name=http ours=%.2f peer=%.2f ratio=%.2f goal=<=0.5 met=%s unit=us_cpu/req\n",
          ours / rounds, node / rounds, r, (r <= 0.5 ? "yes" : "no")
      } else if (o != "" && p != "") {
        printf "RESULT name=http ours=%s peer=%s ratio=%.2f goal=cpu/req<=0.5xnode met=? unit=req/s\n", o, p, o / p
      } else exit 1 }' "$1"
}
fallback_load() {  # log: peak RSS of the first run and its verdict against the no-loss bar
  awk '/^server peak RSS/ { kb = $5 } /^verdict/ { verdict = $2 }
    END { if (kb == "" || verdict == "") exit 1
      mb = kb / 1024; met = (mb <= 40 && verdict == "PASS") ? "yes" : "no"
      printf "RESULT name=load ours=%.1f peer=- ratio=- goal=rss<=40MB,no-loss met=%s unit=MB\n", mb, met }' "$1"
}

rows=()
failed=0
for bench in "${benches[@]}"; do
  read -r name script <<<"$bench"
  if [ -n "${LW_BENCH_ONLY:-}" ] && ! [[ " $LW_BENCH_ONLY " == *" $name "* ]]; then continue; fi
  args=("${duration[@]}")
  [ "$name" = upload ] && args=("${uploads[@]}")
  log=$logs/$name.log
  echo "=== $name: $script ${args[*]}" >&2
  status=0
  "$script" "${args[@]}" 2>&1 | tee "$log" >&2 || status=$?
  # A script may print several RESULT lines (one per goal): a row each, named by the line.
  results=$(grep '^RESULT ' "$log" || true)
  if [ -z "$results" ]; then
    case "$name" in
      http) results=$(fallback_http "$log" || true) ;;
      load) results=$(fallback_load "$log" || true) ;;
    esac
  fi
  if [ -z "$results" ]; then
    rows+=("$name - - - - failed(exit:$status) -")
    failed=1
    continue
  fi
  while read -r result; do
    row=$(field name <<<"$result")
    for key in ours peer ratio goal met unit; do row+=" $(field "$key" <<<"$result")"; done
    rows+=("$row")
  done <<<"$results"
done

echo
printf '%-12s %10s %10s %6s %-22s %-6s %s\n' benchmark ours peer ratio goal met unit
for row in "${rows[@]}"; do
  read -r -a cells <<<"$row"
  printf '%-12s %10s %10s %6s %-22s %-6s %s\n' "${cells[@]}"
done
echo "logs: $logs"
exit "$failed"
