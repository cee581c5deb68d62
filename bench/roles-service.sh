# shellcheck shell=bash disable=SC2034,SC2154  # sourced: the caller sets and reads these
# Sourced by the roles-list benchmarks after bench/bench-database.sh: a signed-in user on a
# database, a token for it, the service started and stopped, and wrk's figures read.
# Needs: root, work, service_port, service_pid (from bench-database.sh).
bench_uuid=6f1c2a3e-0000-4000-8000-00000000bench

# The user 1 and the login record the token names; the statements work on both servers.
signed_in_user_sql="INSERT INTO users (email, nama) VALUES ('bench@bench.test', 'bench');
INSERT INTO login_auths (user_id, auth_uuid) VALUES (1, '$bench_uuid');"

# An access token for user 1, signed with the service's JWT_SECRET, valid for an hour.
bench_token() {
  local head claims signature
  b64url() { openssl base64 -A | tr '+/' '-_' | tr -d '='; }
  head=$(printf '{"alg":"HS256","typ":"JWT"}' | b64url)
  claims=$(printf '{"auth_uuid":"%s","authorized":true,"exp":%d,"user_id":1}' "$bench_uuid" \
    $(($(date +%s) + 3600)) | b64url)
  signature=$(printf '%s.%s' "$head" "$claims" | openssl dgst -sha256 -hmac "$JWT_SECRET" -binary | b64url)
  echo "$head.$claims.$signature"
}

# `rows` roles and the signed-in user in lw_bench; sets token and url (page 3 of 10 roles).
fill_roles() {  # rows
  psql_ -d lw_bench -v rows="$1" <<SQL
$signed_in_user_sql
INSERT INTO m_roles (nama, ket) SELECT 'role ' || g, 'k' FROM generate_series(1, :rows) g;
VACUUM ANALYZE;
SQL
  token=$(bench_token)
  url="http://127.0.0.1:$service_port/api/v1/roles/?page=3&limit=10"
}

start_service() {  # log-file [VAR=value...]: the service in the work folder, so no .env applies
  local log=$1; shift
  (cd "$work" && exec env "$@" "$root/build-bench/lodgeway" >"$log" 2>&1) &
  service_pid=$!
  for _ in $(seq 1 100); do
    curl -s -o /dev/null "http://127.0.0.1:$service_port/api/v1/" && return 0
    kill -0 "$service_pid" 2>/dev/null || break
    sleep 0.1
  done
  echo "the service did not start; its log:" >&2
  cat "$log" >&2
  return 1
}

stop_service() {
  [ -n "$service_pid" ] || return 0
  kill "$service_pid" 2>/dev/null || true
  wait "$service_pid" 2>/dev/null || true
  service_pid=''
}

# One answer of the list, checked for the total it must state.
check_list_answer() {  # url token total
  local answer
  answer=$(curl -s -H "Authorization: Bearer $2" "$1")
  grep -q "\"total_data\":$3," <<<"$answer" || {
    echo "unexpected answer (total $3 expected): ${answer:0:300}" >&2
    return 1
  }
}

# wrk's latency line in milliseconds, whatever unit wrk chose.
wrk_ms() {  # percentile-label (50% or 99%), wrk output on stdin
  awk -v label="$1" '$1 == label {
    v = $2; unit = v; sub(/[0-9.]+/, "", unit); sub(/[a-z]+$/, "", v)
    f = (unit == "us") ? 0.001 : (unit == "s") ? 1000 : (unit == "m") ? 60000 : 1
    printf "%.2f", v * f }'
}

# Two interleaved rounds of wrk against the service ($url, with $token) run with DB_PREPARED
# true and false; the ratio of unnamed to prepared against `goal` and the RESULT line.
compare_unnamed_with_prepared() {  # goal
  local goal=$1 round prepared unnamed prepared_total=0 unnamed_total=0
  for round in 1 2; do
    prepared=$(service_throughput true)
    unnamed=$(service_throughput false)
    echo "round $round: prepared $prepared req/s, unnamed $unnamed req/s" >&2
    prepared_total=$(awk -v a="$prepared_total" -v b="$prepared" 'BEGIN {print a + b}')
    unnamed_total=$(awk -v a="$unnamed_total" -v b="$unnamed" 'BEGIN {print a + b}')
  done
  awk -v a="$unnamed_total" -v b="$prepared_total" -v goal="$goal" 'BEGIN {
    r = a / b; met = r >= goal ? "yes" : "no"
    printf "unnamed %.0f req/s, prepared %.0f req/s, ratio %.2f (goal >= %s, met: %s)\n", a / 2, b / 2, r, goal, met
    printf "RESULT name=unnamed_statements ours=%.0f peer=%.0f ratio=%.2f goal=>=%s met=%s unit=req/s\n", a / 2, b / 2, r, goal, met }'
}

service_throughput() {  # DB_PREPARED value -> requests per second
  start_service /dev/null DB_PREPARED="$1"
  check_list_answer "$url" "$token" "$rows"
  wrk -t1 -c64 -d"${seconds}s" -H "Authorization: Bearer $token" "$url" | awk '/Requests\/sec/ {print $2}'
  stop_service
}
