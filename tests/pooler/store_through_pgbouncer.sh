#!/usr/bin/env bash
# The PostgreSQL store's tests once more, through PgBouncer in transaction pooling in front of
# the private server (LW_TEST_PG_*), with statements sent unnamed as DB_PREPARED=false does:
# every transaction may get another server session. Skipped (exit 77) without PgBouncer or the
# server, unless LW_REQUIRE_ALL_DATABASES is set.
#   store_through_pgbouncer.sh STORE_TESTS_BINARY REPOSITORY
set -euo pipefail
tests=${1:?the store tests binary}
repo=${2:?repository folder}
skip() {
  if [ -n "${LW_REQUIRE_ALL_DATABASES:-}" ]; then echo "required: $*"; exit 1; fi
  echo "skipped: $*"; exit 77
}
pgbouncer=$(command -v pgbouncer || echo /usr/sbin/pgbouncer)
[ -x "$pgbouncer" ] || skip "PgBouncer is not installed (scripts/install-deps test)"
[ -n "${LW_TEST_PG_PORT:-}" ] || skip "no PostgreSQL server (scripts/databases start)"

# PgBouncer refuses to run as root; its folder must be readable by the user it runs as.
work=$(mktemp -d "${TMPDIR:-/tmp}/lodgeway-pgbouncer-XXXXXX")
chmod 755 "$work"
if [ "$(id -u)" -eq 0 ]; then chown postgres "$work"; fi
pid=
cleanup() {
  if [ -n "$pid" ]; then kill "$pid" 2>/dev/null || true; wait "$pid" 2>/dev/null || true; fi
  rm -rf "$work"
}
trap cleanup EXIT

port=$("$repo/scripts/free-ports" 1)
user=${LW_TEST_PG_USER:-postgres}
# Every database on the server, as the one user the tests connect as; no password on loopback.
cat >"$work/pgbouncer.ini" <<INI
[databases]
* = host=${LW_TEST_PG_HOST:-127.0.0.1} port=$LW_TEST_PG_PORT user=$user

[pgbouncer]
listen_addr = 127.0.0.1
listen_port = $port
unix_socket_dir =
auth_type = trust
auth_file = $work/users.txt
pool_mode = transaction
; the service sets its statement limit and zone at connect time; here they cannot hold
ignore_startup_parameters = options
max_client_conn = 1000
default_pool_size = 20
logfile = $work/pgbouncer.log
INI
echo "\"$user\" \"\"" >"$work/users.txt"
run_as=()
if [ "$(id -u)" -eq 0 ]; then run_as=(-u postgres); fi
# Its log goes to the file named above; in the foreground it also writes it to standard error.
"$pgbouncer" "${run_as[@]}" "$work/pgbouncer.ini" 2>/dev/null &
pid=$!
for _ in $(seq 1 100); do
  if (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null; then break; fi
  kill -0 "$pid" 2>/dev/null || { cat "$work/pgbouncer.log" 2>/dev/null; echo "PgBouncer did not start"; exit 1; }
  sleep 0.1
done

# The session's own settings cannot hold through the pooler: the test of the server-side
# statement limit is left out (the store's own timers keep that limit, tested above it).
status=0
LW_TEST_PG_POOLER_PORT=$port "$tests" --gtest_filter='*/postgres:-*LimitSetting*' || status=$?
if [ "$status" -ne 0 ]; then
  echo "--- PgBouncer's log"
  tail -n 50 "$work/pgbouncer.log" || true
fi
exit "$status"
