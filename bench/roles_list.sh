#!/usr/bin/env bash
# GET /api/v1/roles/?page=3&limit=10 with a valid token (wrk -t1 -c64, keep-alive) against
# pgbench -M prepared -c 16 -j 2 running the statements of that request (the login-record
# read, the count, the page) with the same values, taken from the service's statement log, on
# a private PostgreSQL holding `rows` roles. Two interleaved rounds. Not a test.
# With --unnamed, the same requests against the service itself run with DB_PREPARED=false (as
# behind a pooler in transaction mode) instead of pgbench: what unnamed statements cost.
#   bench/roles_list.sh [--unnamed] [seconds] [rows]
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
against=pgbench
if [ "${1:-}" = --unnamed ]; then against=unnamed; shift; fi
seconds=${1:-10}
rows=${2:-10000}
[[ $seconds =~ ^[0-9]+$ && $rows =~ ^[0-9]+$ ]] || { echo "usage: $0 [--unnamed] [seconds] [rows]" >&2; exit 2; }
[ "$rows" -ge 30 ] || { echo "page 3 needs at least 30 rows" >&2; exit 2; }
scripts/install-deps run bench >/dev/null
scripts/build bench lodgeway

# Free ports unless given: a lingering server on a fixed port would fail the run.
read -r free_pg free_my free_service < <(scripts/free-ports 3)
export LW_PG_PORT=${LW_PG_PORT:-$free_pg} LW_MY_PORT=${LW_MY_PORT:-$free_my}
service_port=${LW_ROLES_LIST_PORT:-$free_service}
bench_name=roles-list
# shellcheck source=bench/bench-database.sh
source bench/bench-database.sh
# shellcheck source=bench/roles-service.sh
source bench/roles-service.sh
fill_roles "$rows"
if [ "$against" = unnamed ]; then
  compare_unnamed_with_prepared 0.8
  exit
fi

# One request with the statement log on: its statement texts, with their values put in.
start_service "$work/debug.log" DB_DEBUG_MODE=true
before=$(grep -c '^\[SQL\]' "$work/debug.log" || true)
check_list_answer "$url" "$token" "$rows"
stop_service
take_logged_statements "$work/debug.log" "$before"
awk -v uuid="$bench_uuid" "$awk_fill"'
  /login_auths/ { print fill($0, "1,\x27" uuid "\x27,1") ";"; next }  # LIMIT 1
  /FROM m_roles ORDER BY/ { print fill($0, "10,20") ";"; next }      # LIMIT 10 OFFSET 20
  { print fill($0, "") ";" }' "$work/statements.txt" >"$work/request.sql"
grep -q '\$[0-9]' "$work/request.sql" && { echo "a statement kept a placeholder:" >&2; cat "$work/request.sql" >&2; exit 1; }

start_service /dev/null
echo "$rows roles; statements per request: $per_request (pgbench: the same $per_request)"
compare_with_pgbench roles_list 1.0
