# Sourced by the HTTP benchmarks: a scratch folder, a private PostgreSQL with an empty, migrated
# lw_bench database, the service's settings for it, and a cleanup that also stops the service
# whose pid the caller puts in service_pid. Needs: root, bench_name, service_port.
work=$(mktemp -d "/tmp/lodgeway-$bench_name-XXXXXX")
chmod 755 "$work"  # the database servers run as their own users
dbs=$work/dbs
service_pid=''
cleanup() {
  if [ -n "$service_pid" ]; then kill "$service_pid" 2>/dev/null || true; wait "$service_pid" 2>/dev/null || true; fi
  "$root/scripts/databases" stop "$dbs" >/dev/null 2>&1 || true
  rm -rf "$work"
}
trap cleanup EXIT
LW_PG_PORT=${LW_PG_PORT:-$free_pg} LW_MY_PORT=${LW_MY_PORT:-$free_my} "$root/scripts/databases" start "$dbs"
source "$dbs/env"
psql_() { psql -q -v ON_ERROR_STOP=1 -h 127.0.0.1 -p "$LW_TEST_PG_PORT" -U postgres "$@"; }
psql_ -c "DROP DATABASE IF EXISTS lw_bench" -c "CREATE DATABASE lw_bench"

export MAIN_DB_DRIVER=postgres MAIN_DB_HOST=127.0.0.1 MAIN_DB_PORT=$LW_TEST_PG_PORT \
  MAIN_DB_USER=postgres MAIN_DB_NAME=lw_bench MAIN_DB_IS_PORT=true JWT_SECRET=bench-key \
  JWT_TIME_TO_LIVE=3600 MAIN_PORT=$service_port MAIN_MODE=release MAIN_CLIENT_ORIGIN=http://app
(cd "$work" && "$root/build-bench/lodgeway" migrate >/dev/null)

# Two interleaved rounds: wrk against the service ($url, with $token) and pgbench running the
# same statements ($work/request.sql); then the ratio against `goal` and the RESULT line that
# bench/all.sh reads.
compare_with_pgbench() {  # name goal
  local name=$1 goal=$2 round ours pg ours_total=0 pg_total=0
  for round in 1 2; do
    ours=$(wrk -t1 -c64 -d"${seconds}s" -H "Authorization: Bearer $token" "$url" | awk '/Requests\/sec/ {print $2}')
    pg=$(pgbench -n -M prepared -c 16 -j 2 -T "$seconds" -f "$work/request.sql" -h 127.0.0.1 \
         -p "$LW_TEST_PG_PORT" -U postgres lw_bench | awk '/^tps/ {print $3; exit}')
    echo "round $round: service $ours req/s, pgbench $pg tps" >&2
    ours_total=$(awk -v a="$ours_total" -v b="$ours" 'BEGIN {print a + b}')
    pg_total=$(awk -v a="$pg_total" -v b="$pg" 'BEGIN {print a + b}')
  done
  awk -v a="$ours_total" -v b="$pg_total" -v goal="$goal" -v name="$name" 'BEGIN {
    r = a / b; met = r >= goal ? "yes" : "no"
    printf "req/s %.0f, tps %.0f, ratio service/pgbench: %.2f (goal >= %s, met: %s)\n", a / 2, b / 2, r, goal, met
    printf "RESULT name=%s ours=%.0f peer=%.0f ratio=%.2f goal=>=%s met=%s unit=req/s:tps\n", name, a / 2, b / 2, r, goal, met }'
}

# The statements a request added to the service's debug log after its first `before` lines,
# without their log prefix, into $work/statements.txt; sets per_request to their number.
take_logged_statements() {  # log before
  grep '^\[SQL\]' "$1" | tail -n +$(($2 + 1)) | sed 's/^\[SQL\] [^ ]* \[rows:[0-9]*\] //' >"$work/statements.txt"
  per_request=$(wc -l <"$work/statements.txt")
}

# An awk function for those statements: fill(line, "a,b,...") puts the n-th value for $n.
awk_fill='
  function fill(line, values,    v, out) {
    split(values, v, ",")
    out = ""
    while (match(line, /\$[0-9]+/)) {
      out = out substr(line, 1, RSTART - 1) v[substr(line, RSTART + 1, RLENGTH - 1) + 0]
      line = substr(line, RSTART + RLENGTH)
    }
    return out line
  }'
