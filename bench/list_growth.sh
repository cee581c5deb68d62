#!/usr/bin/env bash
# How the roles list costs as the table grows: GET /api/v1/roles/?limit=10 with a valid token,
# page 3 and the last page (OFFSET reads every row before it), at 16 clients (wrk -t1 -c16
# --latency) on PostgreSQL (after VACUUM ANALYZE) and MariaDB (after ANALYZE TABLE), with
# 10,000, 100,000 and 1,000,000 roles. Every answer still counts exactly; this only measures.
# Prints one table: database, rows, page, req/s, p50, p99, and how many requests they come
# from. Not a test.
#   bench/list_growth.sh [seconds]
#     LW_GROWTH_SIZES="10000 100000"        the row counts, ascending (default up to 1,000,000)
#     LW_GROWTH_DATABASES="postgres"        postgres, mariadb or both (the default)
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
seconds=${1:-5}
read -r -a sizes <<<"${LW_GROWTH_SIZES:-10000 100000 1000000}"
read -r -a databases <<<"${LW_GROWTH_DATABASES:-postgres mariadb}"
[[ $seconds =~ ^[0-9]+$ ]] || { echo "usage: $0 [seconds]" >&2; exit 2; }
previous=29
for size in "${sizes[@]}"; do
  if ! [[ $size =~ ^[0-9]+$ ]] || [ "$size" -le "$previous" ]; then
    echo "LW_GROWTH_SIZES: whole numbers above 29, ascending" >&2
    exit 2
  fi
  previous=$size
done
scripts/install-deps run bench >/dev/null
scripts/build bench lodgeway

# Free ports unless given: a lingering server on a fixed port would fail the run.
read -r free_pg free_my free_service < <(scripts/free-ports 3)
export LW_PG_PORT=${LW_PG_PORT:-$free_pg} LW_MY_PORT=${LW_MY_PORT:-$free_my}
service_port=${LW_GROWTH_PORT:-$free_service}
bench_name=list-growth
# shellcheck source=bench/bench-database.sh
source bench/bench-database.sh
# shellcheck source=bench/roles-service.sh
source bench/roles-service.sh
token=$(bench_token)

maria_() { mariadb --no-defaults -h127.0.0.1 -P"$LW_TEST_MY_PORT" -uroot "$@"; }
maria_env=(MAIN_DB_DRIVER=mysql MAIN_DB_PORT="$LW_TEST_MY_PORT" MAIN_DB_USER=root)
maria_ -e "DROP DATABASE IF EXISTS lw_bench; CREATE DATABASE lw_bench"
(cd "$work" && env "${maria_env[@]}" "$root/build-bench/lodgeway" migrate >/dev/null)
psql_ -d lw_bench -c "$signed_in_user_sql"
maria_ lw_bench -e "$signed_in_user_sql"

# Roles from+1..to, then the statistics the planner needs.
grow_postgres() {  # from to
  psql_ -d lw_bench -v from="$(($1 + 1))" -v to="$2" <<'SQL'
INSERT INTO m_roles (nama, ket) SELECT 'role ' || g, 'k' FROM generate_series(:from, :to) g;
VACUUM ANALYZE m_roles;
SQL
}
# MariaDB's sequence engine when it is there; a recursive CTE otherwise.
grow_mariadb() {  # from to
  local from=$(($1 + 1)) to=$2
  if maria_ lw_bench -e "SELECT 1 FROM seq_1_to_1" >/dev/null 2>&1; then
    maria_ lw_bench -e "INSERT INTO m_roles (nama, ket)
      SELECT CONCAT('role ', seq), 'k' FROM seq_${from}_to_${to}"
  else
    maria_ lw_bench -e "SET SESSION max_recursive_iterations = $((to - from + 1));
      INSERT INTO m_roles (nama, ket) WITH RECURSIVE g (n) AS
        (SELECT $from UNION ALL SELECT n + 1 FROM g WHERE n < $to)
      SELECT CONCAT('role ', n), 'k' FROM g"
  fi
  maria_ lw_bench -e "ANALYZE TABLE m_roles" >/dev/null
}

# Requests wrk leaves unanswered keep running in the database: wait for them to end, so that
# they weigh on no later figure.
settle() {  # database
  local busy
  for _ in $(seq 1 600); do
    if [ "$1" = postgres ]; then
      busy=$(psql_ -At -d lw_bench -c "SELECT count(*) FROM pg_stat_activity
        WHERE datname = 'lw_bench' AND state = 'active' AND pid <> pg_backend_pid()")
    else
      busy=$(maria_ -N -B -e "SELECT count(*) FROM information_schema.processlist
        WHERE db = 'lw_bench' AND command = 'Query' AND id <> CONNECTION_ID()")
    fi
    [ "$busy" = 0 ] && return 0
    sleep 0.2
  done
}

# When a run answers too few requests for its percentiles to mean much (the slowest pages take
# seconds each), it is run again, four times as long, up to a minute.
measure() {  # database url -> "req/s p50 p99 requests"
  local out answered span=$seconds
  wrk -t1 -c1 -d1s --timeout 60s -H "Authorization: Bearer $token" "$2" >/dev/null  # warm-up
  settle "$1"
  while :; do
    out=$(wrk -t1 -c16 -d"${span}s" --timeout 60s --latency -H "Authorization: Bearer $token" "$2")
    settle "$1"
    answered=$(awk '/requests in/ {print $1}' <<<"$out")
    answered=${answered:-0}
    [ "$answered" -ge 64 ] || [ "$span" -ge 60 ] && break
    span=$((span * 4 > 60 ? 60 : span * 4))
  done
  echo "$(awk '/Requests\/sec/ {print $2}' <<<"$out") $(wrk_ms 50% <<<"$out") $(wrk_ms 99% <<<"$out") $answered"
}

row_format='%-10s %9s %8s %10s %9s %9s %9s'
# shellcheck disable=SC2059  # the one format of every row
table=$(printf "$row_format" database rows page req/s p50_ms p99_ms requests)
for db in "${databases[@]}"; do
  case "$db" in
    postgres) env_vars=() ;;
    mariadb) env_vars=("${maria_env[@]}") ;;
    *) echo "LW_GROWTH_DATABASES: postgres or mariadb, not $db" >&2; exit 2 ;;
  esac
  loaded=0
  for size in "${sizes[@]}"; do
    started=$SECONDS
    "grow_$db" "$loaded" "$size"
    loaded=$size
    echo "$db: $size roles loaded in $((SECONDS - started)) s" >&2
    # A fresh service per size, so that no statement prepared on the smaller table stays.
    start_service "$work/service.log" "${env_vars[@]}"
    last=$(((size + 9) / 10))
    for page in 3 "$last"; do
      url="http://127.0.0.1:$service_port/api/v1/roles/?page=$page&limit=10"
      check_list_answer "$url" "$token" "$size"
      read -r rps p50 p99 answered <<<"$(measure "$db" "$url")"
      # shellcheck disable=SC2059
      line=$(printf "$row_format" "$db" "$size" "$page" "$rps" "$p50" "$p99" "$answered")
      echo "$line" >&2
      table+=$'\n'"$line"
    done
    stop_service
  done
done
echo "GET /api/v1/roles/?page=N&limit=10, 16 clients, ${seconds}s each (longer, up to 60s, until"
echo "64 requests are answered) after a 1s warm-up; requests: how many the figures come from"
echo "$table"
