#!/usr/bin/env bash
# GET /api/v1/prop/?limit=10 (owner, images and prices embedded) with wrk against pgbench
# -M prepared running the statements of that request with the same values, taken from the
# service's statement log, on a private PostgreSQL: 1,000 users, 10,000 properties with 3
# images and 3 prices each. Two interleaved rounds. Not a test.
#   bench/catalog.sh [seconds]
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
seconds=${1:-10}
scripts/install-deps run bench
scripts/build bench lodgeway

# Free ports unless given: a lingering server on a fixed port would fail the run.
read -r free_pg free_my free_service < <(scripts/free-ports 3)
service_port=${LW_CATALOG_PORT:-$free_service}
bench_name=catalog
# shellcheck source=bench/bench-database.sh
source bench/bench-database.sh
uuid=6f1c2a3e-0000-4000-8000-00000000bench
psql_ -d lw_bench <<SQL
INSERT INTO users (email, nama) SELECT 'u' || g || '@bench.test', 'user ' || g FROM generate_series(1, 1000) g;
INSERT INTO properties (owner_id, title, availability) SELECT 1 + g % 1000, 'Villa ' || g, 'yes' FROM generate_series(1, 10000) g;
INSERT INTO gambars (property_id, room_id, path) SELECT p, k, 'img' || p || '-' || k FROM generate_series(1, 10000) p, generate_series(0, 2) k;
INSERT INTO pricing (property_id, room_id, price_type, price_value) SELECT p, k, 'monthly', 100 * k FROM generate_series(1, 10000) p, generate_series(0, 2) k;
INSERT INTO login_auths (user_id, auth_uuid) VALUES (1, '$uuid');
ANALYZE;
SQL

b64url() { openssl base64 -A | tr '+/' '-_' | tr -d '='; }
head=$(printf '{"alg":"HS256","typ":"JWT"}' | b64url)
claims=$(printf '{"auth_uuid":"%s","authorized":true,"exp":%d,"user_id":1}' "$uuid" $(($(date +%s) + 3600)) | b64url)
signature=$(printf '%s.%s' "$head" "$claims" | openssl dgst -sha256 -hmac bench-key -binary | b64url)
token=$head.$claims.$signature
url="http://127.0.0.1:$service_port/api/v1/prop/?limit=10"

# One request with the statement log on: its statement texts, with their values put in.
(cd "$work" && DB_DEBUG_MODE=true exec "$root/build-bench/lodgeway" >"$work/debug.log" 2>&1) &
service_pid=$!
for _ in $(seq 1 100); do curl -s -o /dev/null "http://127.0.0.1:$service_port/api/v1/" && break; sleep 0.1; done
before=$(grep -c '^\[SQL\]' "$work/debug.log" || true)
curl -s -H "Authorization: Bearer $token" "$url" >"$work/answer.json"
grep -q '"gambar":\[{' "$work/answer.json" || { echo "unexpected answer: $(head -c 300 "$work/answer.json")" >&2; exit 1; }
kill "$service_pid"; wait "$service_pid" 2>/dev/null || true; service_pid=''
take_logged_statements "$work/debug.log" "$before"

# The values of this page: properties 10000..9991, their owners, ids padded as the service pads.
pad() { # ids... -> sorted distinct, repeated last to a power of two, comma-separated
  printf '%s\n' "$@" | sort -n -u | awk '{ v[NR] = $1 } END { n = 1; while (n < NR) n *= 2;
    for (i = 1; i <= n; i++) printf "%s%s", (i > 1 ? "," : ""), v[i <= NR ? i : NR] }'
}
properties=$(pad $(seq 9991 10000))
owners=$(pad $(for p in $(seq 9991 10000); do echo $((1 + p % 1000)); done))
awk -v uuid="$uuid" -v props="$properties" -v owners="$owners" "$awk_fill"'
  /login_auths/ { print fill($0, "1,\x27" uuid "\x27,1") ";"; next }  # LIMIT 1
  /count\(\*\)/ { print $0 ";"; next }
  /FROM properties/ { print fill($0, "10") ";"; next }
  /FROM users/ { print fill($0, owners) ";"; next }
  { print fill($0, props) ";" }' "$work/statements.txt" >"$work/request.sql"

(cd "$work" && exec "$root/build-bench/lodgeway" >/dev/null 2>&1) &
service_pid=$!
for _ in $(seq 1 100); do curl -s -o /dev/null "http://127.0.0.1:$service_port/api/v1/" && break; sleep 0.1; done

echo "statements per request: $per_request (the login-record read included)"
compare_with_pgbench catalog 0.7
