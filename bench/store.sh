#!/usr/bin/env bash
# A list request through the store (count and page sent together) against pgbench -M prepared
# running the same two statements with 8 clients, interleaved, on a private PostgreSQL. Not a test.
#   bench/store.sh [seconds]
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-10}
scripts/install-deps run bench
scripts/build bench lodgeway store_list_bench

dbs=$(mktemp -d /tmp/lodgeway-bench-XXXXXX)
root=$(pwd)
trap '"$root/scripts/databases" stop "$dbs"; rm -rf "$dbs"' EXIT
# Free ports unless given: a lingering server on a fixed port would fail the run.
read -r free_pg free_my free_service < <(scripts/free-ports 3)
LW_PG_PORT=${LW_PG_PORT:-$free_pg} LW_MY_PORT=${LW_MY_PORT:-$free_my} scripts/databases start "$dbs"
source "$dbs/env"
psql_() { psql -q -h 127.0.0.1 -p "$LW_TEST_PG_PORT" -U postgres "$@"; }
psql_ -c "DROP DATABASE IF EXISTS lw_bench" -c "CREATE DATABASE lw_bench"
MAIN_DB_DRIVER=postgres MAIN_DB_HOST=127.0.0.1 MAIN_DB_PORT=$LW_TEST_PG_PORT MAIN_DB_USER=postgres \
  MAIN_DB_NAME=lw_bench ./build-bench/lodgeway migrate >/dev/null
psql_ -d lw_bench -c "INSERT INTO m_roles (nama, ket) SELECT 'role ' || g, 'k' FROM generate_series(1, 10000) g"

cat >"$dbs/list.sql" <<'SQL'
SELECT count(*) FROM m_roles;
SELECT m_roles.id, m_roles.nama, m_roles.ket, m_roles.aktif FROM m_roles ORDER BY m_roles.id desc LIMIT 10 OFFSET 20;
SQL

ours_total=0 pg_total=0
for round in 1 2; do
  ours=$(./build-bench/store_list_bench 127.0.0.1 "$LW_TEST_PG_PORT" postgres lw_bench "$seconds")
  pg=$(pgbench -n -M prepared -c 8 -j 2 -T "$seconds" -f "$dbs/list.sql" -h 127.0.0.1 -p "$LW_TEST_PG_PORT" -U postgres lw_bench \
       | awk '/^tps/ {print $3; exit}')
  echo "round $round: store $ours lists/s, pgbench $pg tps" >&2
  ours_total=$(awk -v a="$ours_total" -v b="$ours" 'BEGIN {print a + b}')
  pg_total=$(awk -v a="$pg_total" -v b="$pg" 'BEGIN {print a + b}')
done
awk -v a="$ours_total" -v b="$pg_total" 'BEGIN { printf "ratio store/pgbench: %.2f\n", a / b }'
awk -v a="$ours_total" -v b="$pg_total" -v goal=0.85 'BEGIN { r = a / b
  printf "RESULT name=store ours=%.0f peer=%.0f ratio=%.2f goal=>=%s met=%s unit=lists/s:tps\n", a / 2, b / 2, r, goal, (r >= goal ? "yes" : "no") }'
