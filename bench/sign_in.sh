#!/usr/bin/env bash
# Password sign-ins against the bound the CPU sets. One VerifyPassword alone on one thread
# takes t, so nproc cores allow at most nproc / t sign-ins/s. wrk, 64 connections, signs in
# 64 distinct users (POST /api/v1/auth/login) on a private PostgreSQL while a light GET
# /api/v1/ load (4 connections, one request each per 50 ms) records its latency: its p99
# shows whether the hashing leaves the I/O thread free. Rounds alternate: t, then the load.
# Beside each round: the CPU the service got and spent per sign-in, and the machine's idle
# share, since on a shared machine the bound assumes cores the service may not get.
# Not a test.
#   bench/sign_in.sh [seconds] [rounds]
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
seconds=${1:-10}
rounds=${2:-2}
users=64
password='bench-password-1'
scripts/install-deps run bench >/dev/null
scripts/build bench lodgeway password_time

# Free ports unless given: a lingering server on a fixed port would fail the run.
read -r free_pg free_my free_service < <(scripts/free-ports 3)
service_port=${LW_SIGN_IN_PORT:-$free_service}
bench_name=sign-in
# shellcheck source=bench/bench-database.sh
source bench/bench-database.sh

# A password sign-in needs the user's access-level row and its role.
hash=$(build-bench/password_time hash "$password")
psql_ -d lw_bench -v hash="$hash" -v users="$users" <<'SQL'
INSERT INTO m_roles (nama, ket) VALUES ('Admin', 'bench');
INSERT INTO users (email, nama, password, akses_level_id)
  SELECT 'signer' || g || '@bench.test', 'signer ' || g, :'hash', g FROM generate_series(1, :users) g;
INSERT INTO akses_level (user_id, role_id, tipe_akses, created_by)
  SELECT g, (SELECT min(id) FROM m_roles), 1, g FROM generate_series(1, :users) g;
ANALYZE;
SQL

# Each request signs in the next of the users, so the 64 connections hold 64 distinct users.
cat >"$work/sign_in.lua" <<LUA
wrk.method = "POST"
wrk.headers["Content-Type"] = "application/json"
local n = 0
function request()
  n = n % $users + 1
  return wrk.format(nil, "/api/v1/auth/login", nil,
    '{"email":"signer' .. n .. '@bench.test","password":"$password"}')
end
LUA
cat >"$work/light.lua" <<'LUA'
function delay() return 50 end
LUA

(cd "$work" && exec "$root/build-bench/lodgeway" >"$work/requests.log" 2>"$work/service.err") &
service_pid=$!
for _ in $(seq 1 100); do curl -s -o /dev/null "http://127.0.0.1:$service_port/api/v1/" && break; sleep 0.1; done
answer=$(curl -s -H 'Content-Type: application/json' \
  -d "{\"email\":\"signer1@bench.test\",\"password\":\"$password\"}" \
  "http://127.0.0.1:$service_port/api/v1/auth/login")
grep -q '"Login Success"' <<<"$answer" || { echo "sign-in refused: ${answer:0:300}" >&2; cat "$work/service.err" >&2; exit 1; }

light() {  # seconds -> p99 of GET /api/v1/
  wrk -t1 -c4 -d"$1s" --latency -s "$work/light.lua" "http://127.0.0.1:$service_port/api/v1/" |
    awk '$1 == "99%" {print $2}'
}
cores=$(nproc)
ticks=$(getconf CLK_TCK)
# Where a miss comes from on a shared machine: the CPU the service got in the window, and
# how much of the machine was idle.
service_cpu() { awk -v hz="$ticks" '{print ($14 + $15) / hz}' "/proc/$service_pid/stat"; }
machine() { awk '/^cpu / {print $5 + $6, $2 + $3 + $4 + $5 + $6 + $7 + $8 + $9}' /proc/stat; }
performed() { grep -c ' 200 .*auth/login' "$work/requests.log" || true; }
# Sign-ins read before wrk closed its connections still run afterwards: wait until the
# service is idle again, so that they weigh on neither the next t nor the next round.
drain() {
  local before after
  for _ in $(seq 1 120); do
    before=$(service_cpu)
    sleep 0.5
    after=$(service_cpu)
    awk -v a="$before" -v b="$after" 'BEGIN { exit !(b - a < 0.03) }' && return 0
  done
}
echo "nproc $cores; GET /api/v1/ alone, light load: p99 $(light "$seconds")" >&2

ratio_sum=0
for round in $(seq 1 "$rounds"); do
  t=$(build-bench/password_time verify "$password" 20)
  light "$seconds" >"$work/p99" &
  light_pid=$!
  cpu_before=$(service_cpu)
  performed_before=$(performed)
  read -r idle_before all_before < <(machine)
  out=$(wrk -t1 -c"$users" -d"${seconds}s" --timeout 30s --latency -s "$work/sign_in.lua" \
    "http://127.0.0.1:$service_port")
  cpu_after=$(service_cpu)
  read -r idle_after all_after < <(machine)
  wait "$light_pid"
  drain
  cpu_drained=$(service_cpu)
  performed_after=$(performed)
  # Only answered sign-ins count: wrk's total less its non-2xx answers.
  read -r done_ took < <(awk '/requests in/ {sub(/s,$/, "", $4); print $1, $4}' <<<"$out")
  refused=$(awk '/Non-2xx/ {print $NF}' <<<"$out")
  errors=$(awk '/Socket errors/' <<<"$out")
  awk -v n="$done_" -v bad="${refused:-0}" -v s="$took" -v t="$t" -v c="$cores" -v p99="$(cat "$work/p99")" \
    -v r="$round" -v e="$errors" -v figures="$work/figures" 'BEGIN {
      rate = (n - bad) / s; bound = c / t
      printf "round %d: t %.4f s, bound nproc/t %.1f/s, sign-ins %.1f/s (%d refused), ratio %.2f; GET /api/v1/ p99 %s%s\n",
        r, t, bound, rate, bad, rate / bound, p99, (e == "" ? "" : "; " e) > "/dev/stderr"
      print rate, bound >>figures
      print rate / bound }' >"$work/ratio"
  awk -v a="$cpu_before" -v b="$cpu_after" -v d="$cpu_drained" -v s="$took" -v c="$cores" \
    -v n="$((performed_after - performed_before))" -v i="$((idle_after - idle_before))" \
    -v all="$((all_after - all_before))" 'BEGIN {
      printf "  service CPU %.2f of %d cores in the window (machine idle %.0f%%); %d sign-ins performed up to idle, %.3f s CPU each\n",
        (b - a) / s, c, 100 * i / all, n, (n > 0 ? (d - a) / n : 0) }' >&2
  ratio_sum=$(awk -v a="$ratio_sum" -v b="$(cat "$work/ratio")" 'BEGIN {print a + b}')
done
awk -v a="$ratio_sum" -v n="$rounds" 'BEGIN {
  printf "ratio sign-ins/s to nproc/t, mean of %d rounds: %.2f (goal >= 0.8)\n", n, a / n }'
awk -v a="$ratio_sum" -v n="$rounds" -v goal=0.8 '{ rate += $1; bound += $2 } END { r = a / n
  printf "RESULT name=sign_in ours=%.1f peer=%.1f ratio=%.2f goal=>=%s met=%s unit=sign-ins/s:nproc/t\n", rate / n, bound / n, r, goal, (r >= goal ? "yes" : "no") }' "$work/figures"
