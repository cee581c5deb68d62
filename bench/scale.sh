#!/usr/bin/env bash
# The scale-out drill: three service instances behind HAProxy, on PgBouncer (transaction
# pooling) in front of a PostgreSQL primary with a synchronous standby, all private on
# loopback. Keep-alive clients create main roles and read lists through the balancer while
# three faults come in turn: an instance is killed (SIGKILL) and started again; the primary
# is stopped, the standby promoted and PgBouncer pointed at it; PgBouncer is stopped and
# started. Afterwards every create is matched to the rows of the new primary, and a sign-in
# through the balancer is used on each instance and ended through one.
# Not a test: it prints a time line, each fault's failures and the goals, and exits 1 when a
# goal is missed.
#   bench/scale.sh [seconds] [--clients N] [--reads N] [--keep]
#     seconds      length of the load (default 60, at least 30); the faults come at 1/6, 5/12
#                  and 3/4 of it (10 s, 25 s and 45 s of 60)
#     --clients N  keep-alive clients (default 64)
#     --reads N    list reads after each create (default 1)
#     --keep       keep the work folder (settings, logs, answers, rows) for a look afterwards
#   LW_BUILD_DIR=DIR   run DIR's lodgeway and load_client as they are instead of building
#                      build-bench
# HAProxy runs deploy/haproxy.cfg as it is; PgBouncer runs the [pgbouncer] settings of
# deploy/pgbouncer.ini and PostgreSQL includes deploy/postgresql-{primary,standby}.conf, with
# only addresses, files and authentication (trust, loopback only) replaced.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)

usage() { sed -n '11,18p' "$0" | sed 's/^# \{0,1\}//' >&2; exit 2; }
whole_number() { [[ $2 =~ ^[0-9]+$ ]] || { echo "$1 needs a whole number, not '$2'" >&2; exit 2; }; }

seconds=60 clients=64 reads=1 keep=0
while [ $# -gt 0 ]; do
  case "$1" in
    --clients) clients=${2:-}; whole_number "$1" "$clients"; shift 2 ;;
    --reads) reads=${2:-}; whole_number "$1" "$reads"; shift 2 ;;
    --keep) keep=1; shift ;;
    [0-9]*) seconds=$1; whole_number seconds "$seconds"; shift ;;
    *) usage ;;
  esac
done
[ "$seconds" -ge 30 ] || { echo "the faults need at least 30 s" >&2; exit 2; }
kill_at=$((seconds * 10 / 60)) failover_at=$((seconds * 25 / 60)) bouncer_at=$((seconds * 45 / 60))

pg_bin=/usr/lib/postgresql/15/bin
for tool in "$pg_bin/initdb" "$pg_bin/pg_basebackup" /usr/sbin/pgbouncer haproxy psql curl jq; do
  command -v "$tool" >/dev/null ||
    { echo "$tool is missing (apt-get install postgresql-15 pgbouncer haproxy curl jq)" >&2; exit 1; }
done

build=${LW_BUILD_DIR:-$root/build-bench}
answer_timeout=60  # seconds a client waits for one answer
database=lw_scale
standby_name=lodgeway_standby  # as deploy/postgresql-primary.conf names it

# Free ports below the ephemeral range (see scripts/free-ports): a connection attempt to a
# server that is down can then never be given its port.
read -r primary_port standby_port bouncer_port lb_port app1_port app2_port app3_port \
  < <(scripts/free-ports 7)
app_ports=("$app1_port" "$app2_port" "$app3_port")

work=$(mktemp -d /tmp/lodgeway-scale-XXXXXX)
chmod 755 "$work"  # the servers run as postgres
run=$work/run
mkdir -p "$run" "$work/pg" "$work/bouncer" "$work/lb" "$work"/app{1,2,3}
app_pids=('' '' '') bouncer_pid='' lb_pid='' client_pid=''

as_postgres() {  # PostgreSQL and PgBouncer refuse to run as root
  if [ "$(id -u)" -eq 0 ]; then runuser -u postgres -- "$@"; else "$@"; fi
}
[ "$(id -u)" -eq 0 ] && chown postgres "$work/pg" "$work/bouncer"

stop_pid() {  # pid [signal]: signals it and waits up to 10 s, then kills it
  local pid=$1
  [ -n "$pid" ] || return 0
  kill "-${2:-TERM}" "$pid" 2>/dev/null || true
  for _ in $(seq 1 100); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
  kill -KILL "$pid" 2>/dev/null || true
  wait "$pid" 2>/dev/null || true
}

stop_postgres() {  # data folder
  [ -f "$1/postmaster.pid" ] || return 0
  as_postgres "$pg_bin/pg_ctl" -D "$1" -m fast -w stop >/dev/null 2>&1 || true
}

cleanup() {
  trap - EXIT INT TERM
  stop_pid "$client_pid"
  stop_pid "$lb_pid"
  for pid in "${app_pids[@]}"; do stop_pid "$pid"; done
  stop_pid "$bouncer_pid"
  stop_postgres "$work/pg/primary"
  stop_postgres "$work/pg/standby"
  if [ "$keep" = 1 ]; then echo "kept $work" >&2; else rm -rf "$work"; fi
}
trap cleanup EXIT
trap 'exit 130' INT TERM

echo "the service and the client from $build" >&2
if [ -z "${LW_BUILD_DIR:-}" ]; then scripts/build bench lodgeway load_client; fi

now_ms() { date +%s%3N; }
# Ctrl-C or kill cuts these short: the shell runs its traps during `wait` at once.
cut_short() { "$@" & wait $!; }
pause() { cut_short sleep "$1"; }
wait_until() {  # tenths of a second, then the command to try
  local tenths=$1; shift
  for _ in $(seq 1 "$tenths"); do "$@" >/dev/null 2>&1 && return 0; sleep 0.1; done
  return 1
}
sql() {  # port, then psql's arguments
  local port=$1; shift
  psql -X -q -At -v ON_ERROR_STOP=1 -h 127.0.0.1 -p "$port" -U postgres "$@"
}

# ---- PostgreSQL: a primary and a synchronous standby copied from it ----

start_postgres() {  # data folder, port
  # fsync off: the faults stop processes, never the machine, and the machine is shared.
  as_postgres "$pg_bin/pg_ctl" -D "$1" -l "$1.log" -w \
    -o "-p $2 -k $work/pg -c listen_addresses=127.0.0.1 -c fsync=off" start >/dev/null
}

echo "PostgreSQL primary on $primary_port, standby on $standby_port" >&2
as_postgres "$pg_bin/initdb" -D "$work/pg/primary" -U postgres --auth=trust -E UTF8 \
  --locale=C.UTF-8 --no-sync >"$work/pg/initdb.log"
install -m 644 -o "$(stat -c %U "$work/pg")" deploy/postgresql-primary.conf "$work/pg/primary/replication.conf"
echo "include 'replication.conf'" >>"$work/pg/primary/postgresql.conf"
start_postgres "$work/pg/primary" "$primary_port"

# The copy carries the primary's replication.conf; the standby's own replaces it.
as_postgres "$pg_bin/pg_basebackup" -h 127.0.0.1 -p "$primary_port" -U postgres \
  -D "$work/pg/standby" -R -X stream -c fast --no-sync
install -m 644 -o "$(stat -c %U "$work/pg")" deploy/postgresql-standby.conf "$work/pg/standby/replication.conf"
start_postgres "$work/pg/standby" "$standby_port"
standby_in_sync() {
  [ "$(sql "$primary_port" -c "SELECT sync_state FROM pg_stat_replication
    WHERE application_name = '$standby_name'")" = sync ]
}
wait_until 300 standby_in_sync || { echo "the standby is not synchronous; see $work" >&2; keep=1; exit 1; }
sql "$primary_port" -c "CREATE DATABASE $database"

# ---- the schema and the load's token, straight on the primary ----

jwt_secret=$(head -c 32 /dev/urandom | base64 | tr -d '\n')
service_env() {  # database port, instance port
  echo MAIN_DB_DRIVER=postgres MAIN_DB_USER=postgres MAIN_DB_PORT="$1" MAIN_DB_IS_PORT=true \
    MAIN_DB_HOST=127.0.0.1 MAIN_DB_NAME=$database JWT_TIME_TO_LIVE=$((seconds + 3600)) \
    MAIN_PORT="$2" MAIN_MODE=release
}
# Schema changes go to the primary itself: a pooler in transaction mode is no place for them.
# The secret reaches only the service and the client, through their environment.
# shellcheck disable=SC2046
(cd "$run" && JWT_SECRET=$jwt_secret exec env $(service_env "$primary_port" 0) \
  "$build/lodgeway" migrate >"$run/migrate.log")
# shellcheck disable=SC2046
token=$(cd "$run" && JWT_SECRET=$jwt_secret exec env $(service_env "$primary_port" 0) \
  "$build/load_client" token)

# ---- PgBouncer ----

# deploy/pgbouncer.ini's [pgbouncer] settings, with loopback addresses, private files and
# trust (no password exists anywhere); [databases] points at the given server.
write_bouncer_config() {  # PostgreSQL port
  local cfg=$work/bouncer/pgbouncer.ini
  {
    echo "[databases]"
    echo "$database = host=127.0.0.1 port=$1 dbname=$database"
    echo "[pgbouncer]"
    awk -F '=' '
      /^\[/ { section = $0; next }
      section != "[pgbouncer]" { next }
      { key = $1; gsub(/[ \t]/, "", key) }
      key ~ /^(listen_addr|listen_port|unix_socket_dir|auth_type|auth_file|admin_users|logfile|pidfile)$/ { next }
      { print }' deploy/pgbouncer.ini
    echo "listen_addr = 127.0.0.1"
    echo "listen_port = $bouncer_port"
    echo "unix_socket_dir = $work/bouncer"
    echo "auth_type = trust"
    echo "auth_file = $work/bouncer/userlist.txt"
    echo "admin_users = lw_admin"
    echo "logfile = $work/bouncer/pgbouncer.log"
    echo "pidfile = $work/bouncer/pgbouncer.pid"
  } >"$cfg.new"
  mv "$cfg.new" "$cfg"
}
printf '"postgres" ""\n"lw_admin" ""\n' >"$work/bouncer/userlist.txt"

bouncer_console() {  # command
  psql -X -q -At -h 127.0.0.1 -p "$bouncer_port" -U lw_admin -d pgbouncer -c "$1"
}
start_bouncer() {
  local as_user=()
  [ "$(id -u)" -eq 0 ] && as_user=(-u postgres)
  /usr/sbin/pgbouncer "${as_user[@]}" "$work/bouncer/pgbouncer.ini" >>"$work/bouncer/stderr" 2>&1 &
  bouncer_pid=$!
  wait_until 100 bouncer_console "SHOW VERSION"
}

echo "PgBouncer on $bouncer_port" >&2
write_bouncer_config "$primary_port"
[ "$(id -u)" -eq 0 ] && chown -R postgres "$work/bouncer"
start_bouncer || { echo "PgBouncer did not start; see $work/bouncer" >&2; keep=1; exit 1; }

# ---- three instances on PgBouncer, HAProxy in front ----

ready() { [ "$(curl -s -o /dev/null -m 2 -w '%{http_code}' "http://127.0.0.1:$1/readyz")" = 200 ]; }
start_instance() {  # 1, 2 or 3
  local dir=$work/app$1 port=${app_ports[$1 - 1]}
  # shellcheck disable=SC2046
  (cd "$dir" && JWT_SECRET=$jwt_secret exec env $(service_env "$bouncer_port" "$port") DB_PREPARED=false \
    "$build/lodgeway" >>"$dir/service.log" 2>>"$dir/service.err") &
  app_pids[$1 - 1]=$!
  wait_until 100 ready "$port"
}
for i in 1 2 3; do
  start_instance "$i" || { echo "instance $i is not ready; see $work/app$i" >&2; keep=1; exit 1; }
done
echo "instances on ${app_ports[*]}, HAProxy on $lb_port" >&2

LW_LB_BIND=127.0.0.1:$lb_port LW_APP1=127.0.0.1:$app1_port LW_APP2=127.0.0.1:$app2_port \
  LW_APP3=127.0.0.1:$app3_port LW_LB_LOG=stdout LW_LB_SOCKET=$work/lb/admin.sock \
  haproxy -db -f deploy/haproxy.cfg >"$work/lb/haproxy.log" 2>&1 &
lb_pid=$!
wait_until 100 ready "$lb_port" || { echo "HAProxy does not answer; see $work/lb" >&2; keep=1; exit 1; }
pause 1  # a round of health checks on every instance

# ---- the load and the faults ----

event() { echo "event_$1=$(now_ms)" >>"$run/info"; }
note() { echo "$(date +%T.%3N) $*" >>"$work/faults.log"; }
until_second() {  # seconds since the load began
  local left=$((begin_ms + $1 * 1000 - $(now_ms)))
  if [ "$left" -gt 0 ]; then pause "$(awk -v ms="$left" 'BEGIN { printf "%.3f", ms / 1000 }')"; fi
}

kill_instance() {
  event kill
  note "SIGKILL instance 2 (pid ${app_pids[1]})"
  kill -KILL "${app_pids[1]}"
  wait "${app_pids[1]}" 2>/dev/null || true
  if start_instance 2; then event instance_back; note "instance 2 ready again"; else note "instance 2 not ready"; fi
}

fail_over() {
  event primary_stop
  note "stopping the primary"
  as_postgres "$pg_bin/pg_ctl" -D "$work/pg/primary" -m fast -w stop >>"$work/faults.log" 2>&1 || note "stop failed"
  event primary_stopped
  if as_postgres "$pg_bin/pg_ctl" -D "$work/pg/standby" -w promote >>"$work/faults.log" 2>&1; then
    event promoted
    note "standby promoted"
  else
    note "promotion failed"
  fi
  write_bouncer_config "$standby_port"
  if bouncer_console RELOAD >>"$work/faults.log" 2>&1; then event reloaded; note "PgBouncer reloaded"; else note "RELOAD failed"; fi
}

# A plain stop and start, as `systemctl restart pgbouncer` does (SIGINT: it lets running
# queries finish, then closes every connection), so the instances must reconnect. An online
# restart (-R) would hand the open sockets over and hide the fault from them.
restart_bouncer() {
  event bouncer_stop
  note "stopping PgBouncer (SIGINT)"
  stop_pid "$bouncer_pid" INT
  if start_bouncer; then event bouncer_started; note "PgBouncer started"; else note "PgBouncer did not start"; fi
}

cat >"$run/info" <<INFO
database=postgres
clients=$clients
seconds=$seconds
reads_per_create=$reads
bouncer_restart=plain stop (SIGINT) and start
INFO

echo "$clients clients for $seconds s; faults at $kill_at s, $failover_at s and $bouncer_at s" >&2
"$build/load_client" mixed "$lb_port" "$token" "$clients" "$seconds" "$answer_timeout" \
  "$run/answers.tsv" "$reads" >"$run/client.out" 2>"$run/client.err" &
client_pid=$!
wait_until 50 grep -q '^begin_unix_ms=' "$run/client.out" || { echo "the client did not start" >&2; exit 1; }
begin_ms=$(sed -n 's/^begin_unix_ms=//p' "$run/client.out")
echo "begin_unix_ms=$begin_ms" >>"$run/info"

until_second "$kill_at"
kill_instance
until_second "$failover_at"
fail_over
until_second "$bouncer_at"
restart_bouncer
wait "$client_pid" || true
client_pid=''

# ---- afterwards: the instances, the rows, a sign-in ----

ready_count=0
for i in 1 2 3; do
  if kill -0 "${app_pids[$i - 1]}" 2>/dev/null && ready "${app_ports[$i - 1]}"; then
    ready_count=$((ready_count + 1))
  fi
done
echo "instances_end=$ready_count of 3 running and ready" >>"$run/info"
# Once the load is over each instance should be idle: a request still in flight or a pool
# connection still leased would be one that never ended.
idle=''
for i in 1 2 3; do
  curl -s -m 2 "http://127.0.0.1:${app_ports[$i - 1]}/metrics" >"$work/app$i/metrics.txt" || true
  idle+="$(awk '$1 == "lodgeway_http_requests_in_flight" { f = $2 } $1 == "lodgeway_db_pool_in_use" { u = $2 }
    $1 == "lodgeway_db_pool_waiting" { w = $2 } END { printf "%s/%s/%s", f, u, w }' "$work/app$i/metrics.txt")"
  [ "$i" = 3 ] || idle+=', '
done
echo "instances_idle=$idle (the metrics request counts itself)" >>"$run/info"

sql "$standby_port" -d $database -F $'\t' -c "SELECT id, nama FROM m_role_utama" >"$run/rows.tsv"

# A user of its own with a throwaway password, signed in through the balancer. The password
# and the token travel on stdin and in pipes, never in argument lists or files.
password=$(head -c 18 /dev/urandom | base64 | tr -d '/+=\n')
hash=$("$build/load_client" hash <<<"$password")
sql "$standby_port" -d $database -v hash="$hash" >/dev/null <<'SQL'
INSERT INTO m_roles (nama, ket) VALUES ('Admin', 'scale drill');
INSERT INTO users (email, nama, password, akses_level_id)
  VALUES ('drill@scale.test', 'scale drill', :'hash', 1) RETURNING id \gset
INSERT INTO akses_level (user_id, role_id, tipe_akses, created_by)
  VALUES (:id, (SELECT min(id) FROM m_roles), 1, :id);
SQL
status_of() {  # method, port, path; the token on stdin
  curl -s -o /dev/null -w '%{http_code}' -X "$1" -H @<(sed 's/^/Authorization: Bearer /') \
    "http://127.0.0.1:$2$3"
}
guarded='/api/v1/role_utama/?limit=1'
login=$(printf '{"email":"drill@scale.test","password":"%s"}' "$password" |
  curl -s -H 'Content-Type: application/json' --data-binary @- "http://127.0.0.1:$lb_port/api/v1/auth/login")
user_token=$(jq -r '.data.access_token // empty' <<<"$login" 2>/dev/null || true)
sign_in=met detail=''
if [ -z "$user_token" ]; then
  sign_in=missed detail="sign-in through the balancer refused: $(jq -c '.meta // .' <<<"$login" 2>/dev/null | head -c 160)"
else
  detail="sign-in via balancer ok; guarded GET on instances 1 2 3:"
  for port in "${app_ports[@]}"; do
    code=$(status_of GET "$port" "$guarded" <<<"$user_token")
    detail+=" $code"
    [ "$code" = 200 ] || sign_in=missed
  done
  code=$(status_of POST "$app1_port" /api/v1/auth/logout <<<"$user_token")
  detail+="; logout on 1: $code; then on 1 2 3:"
  [ "$code" = 200 ] || sign_in=missed
  for port in "${app_ports[@]}"; do
    code=$(status_of GET "$port" "$guarded" <<<"$user_token")
    detail+=" $code"
    [ "$code" = 401 ] || sign_in=missed
  done
fi
{
  echo "sign_in=$sign_in"
  echo "sign_in_detail=$detail"
} >>"$run/info"

# What the balancer did: requests it retried, and those it sent to another instance (+).
# In its log line the retries end the connection counts, two fields before the request.
awk '{ for (i = 1; i <= NF; i++) if (substr($i, 1, 1) == "\"") break
       if (i > 2 && split($(i - 2), f, "/") == 5 && f[5] != "0") { retried++; if (f[5] ~ /^\+/) moved++ } }
  END { printf "balancer_retries=%d requests retried, %d of them on another instance\n", retried, moved }' \
  "$work/lb/haproxy.log" >>"$run/info"
echo "fault steps:" >&2
sed 's/^/  /' "$work/faults.log" >&2
echo >&2
"$build/load_client" scale-report "$run"
