#!/usr/bin/env bash
# Keep-alive clients create main roles under distinct names against the service on a private
# database, optionally with a database fault half-way; afterwards every answer is matched to
# the rows: lost writes, duplicates, rows stored although refused, 5xx, latency, and the
# service's RSS idle, at the end of the load and a few seconds after it, against its goals.
# Not a test: it prints one table and exits 1 when a run misses the bar.
#   bench/load.sh [seconds] [--db postgres|mariadb|both] [--restart | --stop S | --freeze S]
#                 [--hold-port] [--clients N] [--keep]
#     --restart    pg_ctl restart -m fast (MariaDB: stop and start) half-way through
#     --stop S     the database is down for S seconds half-way through
#     --freeze S   SIGSTOP on the database's processes for S seconds, then SIGCONT
#     --hold-port  while down, keep the database's port bound, as if it were outside the
#                  ephemeral range (see start_again); --restart becomes stop, hold, start
#     --keep       keep the work folder (logs, answers, rows) for a look afterwards
#   LW_BUILD_DIR=DIR   run DIR's lodgeway and load_client as they are instead of building
#                      build-bench
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)

usage() { sed -n '7,16p' "$0" | sed 's/^# \{0,1\}//' >&2; exit 2; }
whole_number() { [[ $2 =~ ^[0-9]+$ ]] || { echo "$1 needs a whole number, not '$2'" >&2; exit 2; }; }

seconds=60 databases=postgres fault=none fault_seconds=0 clients=64 keep=0 hold_port=0
while [ $# -gt 0 ]; do
  case "$1" in
    --db) databases=${2:-}; shift 2 || usage ;;
    --restart) fault=restart; shift ;;
    --stop | --freeze) fault=${1#--}; fault_seconds=${2:-}; whole_number "$1" "$fault_seconds"; shift 2 ;;
    --clients) clients=${2:-}; whole_number "$1" "$clients"; shift 2 ;;
    --keep) keep=1; shift ;;
    --hold-port) hold_port=1; shift ;;
    [0-9]*) seconds=$1; whole_number seconds "$seconds"; shift ;;
    *) usage ;;
  esac
done
case "$databases" in
  postgres | mariadb) runs=("$databases") ;;
  both) runs=(postgres mariadb) ;;
  *) usage ;;
esac

# Free ports unless given: a lingering server on a fixed port would fail the run.
read -r free_pg free_my free_service < <(scripts/free-ports 3)
export LW_PG_PORT=${LW_PG_PORT:-$free_pg} LW_MY_PORT=${LW_MY_PORT:-$free_my}
service_port=${LW_LOAD_PORT:-$free_service}
answer_timeout=60  # seconds a client waits for one answer
build=${LW_BUILD_DIR:-$root/build-bench}
settle_seconds=5  # how long after the load the RSS is read again

work=$(mktemp -d /tmp/lodgeway-load-XXXXXX)
chmod 755 "$work"  # the database servers run as their own users
dbs=$work/dbs
service_pid='' client_pid='' frozen='' holder_pid=''

stop_service() {
  [ -n "$service_pid" ] || return 0
  kill "$service_pid" 2>/dev/null || true
  for _ in $(seq 1 100); do kill -0 "$service_pid" 2>/dev/null || break; sleep 0.1; done
  kill -KILL "$service_pid" 2>/dev/null || true
  wait "$service_pid" 2>/dev/null || true
  service_pid=''
}

release_port() {
  [ -n "$holder_pid" ] || return 0
  kill "$holder_pid" 2>/dev/null || true
  wait "$holder_pid" 2>/dev/null || true
  holder_pid=''
}

cleanup() {
  trap - EXIT INT TERM
  if [ -n "$client_pid" ]; then kill "$client_pid" 2>/dev/null || true; fi
  release_port
  # Thawed first: neither the service's drain nor the server's own stop ends while it is frozen.
  if [ -n "$frozen" ]; then scripts/databases thaw "$dbs" "$frozen"; fi
  stop_service
  if [ -d "$dbs" ]; then scripts/databases stop "$dbs" || true; fi
  if [ "$keep" = 1 ]; then echo "kept $work" >&2; else rm -rf "$work"; fi
}
trap cleanup EXIT
trap 'exit 130' INT TERM

echo "the service and the client from $build" >&2
scripts/install-deps run bench >/dev/null
if [ -z "${LW_BUILD_DIR:-}" ]; then scripts/build bench lodgeway load_client; fi

if ss -ltn "sport = :$service_port" | grep -q LISTEN; then
  echo "port $service_port is taken; set LW_LOAD_PORT" >&2
  exit 1
fi
# A socket left by an earlier run or by the service (see start_again) may hold a port.
wait_port_free() {  # port
  local waited=0
  while [ -n "$(ss -Htan "sport = :$1")" ] && [ "$waited" -lt 70 ]; do
    if [ "$waited" = 0 ]; then echo "waiting for port $1 to be released" >&2; fi
    sleep 1
    waited=$((waited + 1))
  done
}
wait_port_free "$LW_PG_PORT"
wait_port_free "$LW_MY_PORT"
echo "starting PostgreSQL and MariaDB on $LW_PG_PORT and $LW_MY_PORT" >&2
scripts/databases start "$dbs"

now() { date +%s.%N; }
# Ctrl-C or kill cuts these short: the shell runs its traps during `wait` at once.
cut_short() { "$@" & wait $!; }
pause() { cut_short sleep "$1"; }
since() { awk -v a="$1" -v b="$(now)" 'BEGIN { printf "%.1f", b - a }'; }

fresh_database() {  # database
  if [ "$1" = postgres ]; then
    PGOPTIONS='-c client_min_messages=warning' psql -q -h 127.0.0.1 -p "$LW_PG_PORT" -U postgres \
      -c "DROP DATABASE IF EXISTS lw_load" -c "CREATE DATABASE lw_load"
  else
    mariadb --no-defaults -h127.0.0.1 -P"$LW_MY_PORT" -uroot \
      -e "DROP DATABASE IF EXISTS lw_load; CREATE DATABASE lw_load"
  fi
}

dump_rows() {  # database file
  if [ "$1" = postgres ]; then
    psql -At -F $'\t' -h 127.0.0.1 -p "$LW_PG_PORT" -U postgres -d lw_load \
      -c "SELECT id, nama FROM m_role_utama" >"$2"
  else
    mariadb --no-defaults -N -B -h127.0.0.1 -P"$LW_MY_PORT" -uroot lw_load \
      -e "SELECT id, nama FROM m_role_utama" >"$2"
  fi
}

db_port() { if [ "$1" = postgres ]; then echo "$LW_PG_PORT"; else echo "$LW_MY_PORT"; fi; }

database_up() {  # database
  if [ "$1" = postgres ]; then
    pg_isready -q -h 127.0.0.1 -p "$LW_PG_PORT"
  else
    mariadb-admin --no-defaults -h127.0.0.1 -P"$LW_MY_PORT" -uroot ping >/dev/null 2>&1
  fi
}

# While the database is down, the service's connection attempts can take its port: a
# loopback connect to a closed port in the ephemeral range may meet itself, and that socket
# holds the port while open and in TIME-WAIT. So starting is retried until `limit` seconds
# have passed, and fault_detail says what held the port.
start_again() {  # database limit
  local deadline=$((SECONDS + $2)) tries=0 holder
  until cut_short scripts/databases "start-$1" "$dbs" >>"$work/fault.log" 2>&1; do
    tries=$((tries + 1))
    if [ "$SECONDS" -ge "$deadline" ]; then
      holder=$(ss -Htanp "sport = :$(db_port "$1")" | awk 'NR == 1 {print $1, $4, "->", $5, $6}')
      fault_detail+="not back within $2 s, port $(db_port "$1") held by: ${holder:-nothing}. "
      return 1
    fi
    pause 1
  done
  if [ "$tries" -gt 0 ]; then
    fault_detail+="start retried $tries times, port $(db_port "$1") taken. "
  fi
}

# Started before the database stops: the holder binds the port the moment it is free and
# keeps it until the database listens again (see load_client hold-port).
hold_database_port() {  # database
  "$build/load_client" hold-port "$(db_port "$1")" 2>>"$work/fault.log" &
  holder_pid=$!
}

release_database_port() {
  if [ -n "$holder_pid" ] && kill -0 "$holder_pid" 2>/dev/null; then
    fault_note+=", port held"
  elif [ -n "$holder_pid" ]; then
    fault_note+=", port could not be held"
  fi
  release_port
}

at_least_10() { if [ "$1" -lt 10 ]; then echo 10; else echo "$1"; fi; }

# Runs the fault half-way through the load; fault_note says what happened and recovered
# whether the database served again before the load ended.
apply_fault() {  # database
  local db=$1 half=$((seconds / 2)) started
  fault_note=none fault_detail='' recovered=-
  [ "$fault" = none ] && return 0
  pause "$half"
  started=$(now)
  case "$fault" in
    restart)
      fault_note="restarted at $half s"
      if [ "$hold_port" = 1 ]; then
        # What pg_ctl restart does, with the port held in between.
        hold_database_port "$db"
        cut_short scripts/databases "stop-$db" "$dbs"
        start_again "$db" "$(at_least_10 $((half - 5)))" || true
        release_database_port
      else
        cut_short scripts/databases "restart-$db" "$dbs" >>"$work/fault.log" 2>&1 ||
          start_again "$db" "$(at_least_10 $((half - 5)))" || true
      fi
      ;;
    stop)
      fault_note="stopped for $fault_seconds s at $half s"
      if [ "$hold_port" = 1 ]; then hold_database_port "$db"; fi
      cut_short scripts/databases "stop-$db" "$dbs"
      pause "$fault_seconds"
      start_again "$db" "$(at_least_10 $((half - fault_seconds - 5)))" || true
      release_database_port
      ;;
    freeze)
      fault_note="frozen for $fault_seconds s at $half s"
      frozen=$db
      scripts/databases freeze "$dbs" "$db"
      pause "$fault_seconds"
      scripts/databases thaw "$dbs" "$db"
      frozen=''
      ;;
  esac
  recovered=no
  if database_up "$db"; then
    recovered=yes
    fault_note="$fault_note, back after $(since "$started") s"
  fi
}

wait_until_serving() {
  for _ in $(seq 1 100); do
    [ "$(curl -s -o /dev/null -w '%{http_code}' "http://127.0.0.1:$service_port/api/v1/")" = 200 ] &&
      return 0
    kill -0 "$service_pid" 2>/dev/null || break
    sleep 0.1
  done
  echo "the service did not start; its log:" >&2
  cat "$run/service.err" "$run/service.log" >&2
  return 1
}

# The service's resident set in kB; its whole memory map is kept beside it (see --keep).
service_rss() {  # moment
  cat "/proc/$service_pid/smaps" >"$run/smaps-$1" 2>/dev/null || true
  awk '/^VmRSS/ {print $2}' "/proc/$service_pid/status" 2>/dev/null || true
}

run_once() {  # database
  local db=$1 env_vars peak state rss_idle rss_end rss_settled
  run=$work/$db
  mkdir -p "$run"
  fresh_database "$db"
  if [ "$db" = postgres ]; then
    env_vars=(MAIN_DB_DRIVER=postgres MAIN_DB_USER=postgres MAIN_DB_PORT="$LW_PG_PORT")
  else
    env_vars=(MAIN_DB_DRIVER=mysql MAIN_DB_USER=root MAIN_DB_PORT="$LW_MY_PORT")
  fi
  env_vars+=(MAIN_DB_IS_PORT=true MAIN_DB_HOST=127.0.0.1 MAIN_DB_NAME=lw_load
    JWT_SECRET="load-$RANDOM$RANDOM$RANDOM" JWT_TIME_TO_LIVE=$((seconds + 3600))
    MAIN_PORT="$service_port" MAIN_MODE=release)

  # The service's working folder is the run folder, so no .env of the checkout applies.
  (cd "$run" && env "${env_vars[@]}" "$build/lodgeway" migrate >"$run/migrate.log")
  token=$(cd "$run" && env "${env_vars[@]}" "$build/load_client" token)
  (cd "$run" && exec env "${env_vars[@]}" "$build/lodgeway" >"$run/service.log" 2>"$run/service.err") &
  service_pid=$!
  wait_until_serving
  pause 1
  rss_idle=$(service_rss idle)

  echo "$db: $clients clients for $seconds s, fault: $fault" >&2
  "$build/load_client" run "$service_port" "$token" "$clients" "$seconds" "$answer_timeout" \
    "$run/answers.tsv" &
  client_pid=$!
  apply_fault "$db"
  wait "$client_pid"
  client_pid=''

  peak=$(awk '/^VmHWM/ {print $2 " " $3}' "/proc/$service_pid/status" 2>/dev/null || true)
  rss_end=$(service_rss end)
  pause "$settle_seconds"
  rss_settled=$(service_rss settled)
  if kill -0 "$service_pid" 2>/dev/null; then state=running; else state="exited: see $run/service.err"; fi
  if [ "$recovered" = no ]; then
    # The service's connection attempts may be what holds the port; the rows are read anyway.
    stop_service
    wait_port_free "$(db_port "$db")"
    start_again "$db" 90 || { echo "$db does not start again; see $work" >&2; keep=1; exit 1; }
  fi
  dump_rows "$db" "$run/rows.tsv"
  stop_service
  cat >"$run/info" <<INFO
database=$db
fault=$fault_note
recovered=$recovered
fault_detail=$fault_detail
clients=$clients
seconds=$seconds
peak_rss=${peak:-?}
rss_idle_kb=${rss_idle:-?}
rss_end_kb=${rss_end:-?}
rss_settled_kb=${rss_settled:-?}
settle_seconds=$settle_seconds
service=$state
INFO
}

run_dirs=()
for db in "${runs[@]}"; do
  run_once "$db"
  run_dirs+=("$run")
done
echo >&2
"$build/load_client" match "${run_dirs[@]}"
