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
