#!/usr/bin/env bash
# What sending PostgreSQL statements unnamed costs (DB_PREPARED=false, as behind a pooler in
# transaction mode) against preparing each once per connection: GET
# /api/v1/roles/?page=3&limit=10 with a valid token (wrk -t1 -c64, keep-alive) on a private
# PostgreSQL holding `rows` roles, the service run each way in turn, two interleaved rounds.
# Not a test. Goal: unnamed keeps at least 0.8 of the prepared throughput.
#   bench/unnamed_statements.sh [seconds] [rows]
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
seconds=${1:-10}
rows=${2:-10000}
[[ $seconds =~ ^[0-9]+$ && $rows =~ ^[0-9]+$ ]] || { echo "usage: $0 [seconds] [rows]" >&2; exit 2; }
[ "$rows" -ge 30 ] || { echo "page 3 needs at least 30 rows" >&2; exit 2; }
scripts/install-deps run bench >/dev/null
scripts/build bench lodgeway

read -r free_pg free_my free_service < <(scripts/free-ports 3)
service_port=$free_service
bench_name=unnamed-statements
# shellcheck source=bench/bench-database.sh
source bench/bench-database.sh
# shellcheck source=bench/roles-service.sh
source bench/roles-service.sh
psql_ -d lw_bench -v rows="$rows" <<SQL
$signed_in_user_sql
INSERT INTO m_roles (nama, ket) SELECT 'role ' || g, 'k' FROM generate_series(1, :rows) g;
VACUUM ANALYZE;
SQL
token=$(bench_token)
url="http://127.0.0.1:$service_port/api/v1/roles/?page=3&limit=10"

throughput() {  # DB_PREPARED value -> requests per second
  start_service /dev/null DB_PREPARED="$1"
  check_list_answer "$url" "$token" "$rows"
  wrk -t1 -c64 -d"${seconds}s" -H "Authorization: Bearer $token" "$url" | awk '/Requests\/sec/ {print $2}'
  stop_service
}

prepared_total=0 unnamed_total=0
for round in 1 2; do
  prepared=$(throughput true)
  unnamed=$(throughput false)
  echo "round $round: prepared $prepared req/s, unnamed $unnamed req/s" >&2
  prepared_total=$(awk -v a="$prepared_total" -v b="$prepared" 'BEGIN {print a + b}')
  unnamed_total=$(awk -v a="$unnamed_total" -v b="$unnamed" 'BEGIN {print a + b}')
done
awk -v a="$unnamed_total" -v b="$prepared_total" 'BEGIN {
  r = a / b; met = r >= 0.8 ? "yes" : "no"
  printf "unnamed %.0f req/s, prepared %.0f req/s, ratio %.2f (goal >= 0.8, met: %s)\n", a / 2, b / 2, r, met
  printf "RESULT name=unnamed_statements ours=%.0f peer=%.0f ratio=%.2f goal=>=0.8 met=%s unit=req/s\n", a / 2, b / 2, r, met }'
