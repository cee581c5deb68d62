#!/usr/bin/env bash
# The orders list through the store (count, a page of 50, the four names read in one batched
# statement each; 8 threads) against pgbench -M prepared running the count and the joined
# page with 8 clients, interleaved, on a private PostgreSQL: 10,000 orders over 2,000 users,
# 500 properties and 2,000 rooms. Not a test.
#   bench/orders_list.sh [seconds]
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-10}
scripts/install-deps run bench
scripts/build bench lodgeway orders_list_bench

dbs=$(mktemp -d /tmp/lodgeway-orders-XXXXXX)
root=$(pwd)
trap '"$root/scripts/databases" stop "$dbs"; rm -rf "$dbs"' EXIT
# Free ports unless given: a lingering server on a fixed port would fail the run.
read -r free_pg free_my free_service < <(scripts/free-ports 3)
LW_PG_PORT=${LW_PG_PORT:-$free_pg} LW_MY_PORT=${LW_MY_PORT:-$free_my} scripts/databases start "$dbs"
source "$dbs/env"
psql_() { psql -q -v ON_ERROR_STOP=1 -h 127.0.0.1 -p "$LW_TEST_PG_PORT" -U postgres "$@"; }
psql_ -c "DROP DATABASE IF EXISTS lw_bench" -c "CREATE DATABASE lw_bench"
MAIN_DB_DRIVER=postgres MAIN_DB_HOST=127.0.0.1 MAIN_DB_PORT=$LW_TEST_PG_PORT MAIN_DB_USER=postgres \
  MAIN_DB_NAME=lw_bench ./build-bench/lodgeway migrate >/dev/null
psql_ -d lw_bench <<'SQL'
INSERT INTO users (email, nama) SELECT 'u' || g || '@bench.test', 'user ' || g FROM generate_series(1, 2000) g;
INSERT INTO properties (owner_id, title) SELECT 1 + g % 2000, 'Villa ' || g FROM generate_series(1, 500) g;
INSERT INTO rooms (property_id, room_number) SELECT 1 + g % 500, 'r' || g FROM generate_series(1, 2000) g;
INSERT INTO orders (user_nama, user_id, property_id, tenant_id, room_id, hrg_value, status)
  SELECT 'own ' || g, 1 + g % 2000, 1 + g % 500, 1 + (g * 7) % 2000, 1 + g % 2000, 100, 'new'
  FROM generate_series(1, 10000) g;
ANALYZE;
SQL

cat >"$dbs/list.sql" <<'SQL'
SELECT COUNT(orders.id) FROM orders;
SELECT orders.id, orders.user_nama, orders.user_email, orders.user_id, orders.property_id, orders.tenant_id, orders.room_id, orders.hrg_value, orders.hrg_type, orders.start_date, orders.end_date, orders.status, orders.created_at, orders.updated_at, u.nama AS user_nama, p.title AS property_title, r.room_number AS room_number, t.nama AS tenant_nama FROM orders LEFT JOIN users u ON orders.user_id = u.id LEFT JOIN properties p ON orders.property_id = p.id LEFT JOIN rooms r ON orders.room_id = r.id LEFT JOIN users t ON orders.tenant_id = t.id ORDER BY orders.id desc LIMIT 50 OFFSET 0;
SQL

client() { ./build-bench/orders_list_bench 127.0.0.1 "$LW_TEST_PG_PORT" postgres lw_bench "$1"; }
per_request=$(client once | grep -c '\[SQL\]')
ours_total=0 pg_total=0
for round in 1 2; do
  ours=$(client "$seconds")
  pg=$(pgbench -n -M prepared -c 8 -j 2 -T "$seconds" -f "$dbs/list.sql" -h 127.0.0.1 -p "$LW_TEST_PG_PORT" -U postgres lw_bench \
       | awk '/^tps/ {print $3; exit}')
  echo "round $round: store $ours lists/s, pgbench $pg tps" >&2
  ours_total=$(awk -v a="$ours_total" -v b="$ours" 'BEGIN {print a + b}')
  pg_total=$(awk -v a="$pg_total" -v b="$pg" 'BEGIN {print a + b}')
done
echo "statements per request: $per_request (pgbench: 2)"
awk -v a="$ours_total" -v b="$pg_total" 'BEGIN { printf "ratio store/pgbench: %.2f (goal >= 0.7)\n", a / b }'
awk -v a="$ours_total" -v b="$pg_total" -v goal=0.7 'BEGIN { r = a / b
  printf "RESULT name=orders_list ours=%.0f peer=%.0f ratio=%.2f goal=>=%s met=%s unit=lists/s:tps\n", a / 2, b / 2, r, goal, (r >= goal ? "yes" : "no") }'
