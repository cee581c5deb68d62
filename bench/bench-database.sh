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
LW_PG_PORT=${LW_PG_PORT:-55462} LW_MY_PORT=${LW_MY_PORT:-53336} "$root/scripts/databases" start "$dbs"
source "$dbs/env"
psql_() { psql -q -v ON_ERROR_STOP=1 -h 127.0.0.1 -p "$LW_TEST_PG_PORT" -U postgres "$@"; }
psql_ -c "DROP DATABASE IF EXISTS lw_bench" -c "CREATE DATABASE lw_bench"

export MAIN_DB_DRIVER=postgres MAIN_DB_HOST=127.0.0.1 MAIN_DB_PORT=$LW_TEST_PG_PORT \
  MAIN_DB_USER=postgres MAIN_DB_NAME=lw_bench MAIN_DB_IS_PORT=true JWT_SECRET=bench-key \
  JWT_TIME_TO_LIVE=3600 MAIN_PORT=$service_port MAIN_MODE=release MAIN_CLIENT_ORIGIN=http://app
(cd "$work" && "$root/build-bench/lodgeway" migrate >/dev/null)
