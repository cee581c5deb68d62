#!/usr/bin/env bash
# The service under hostile traffic, on SQLite: how long a signed-in client's GET waits while
# others attack, and what the attacks cost in memory. Scenarios (bench/abuse.py):
#   keys    Google sign-ins with crafted tokens while the key server accepts and never answers
#   guesses 150 concurrent wrong-password sign-ins against one account
#   register 150 clients registering new e-mails from 16 addresses for 20 s while a user signs
#           in from another address (its own RESULT: sign-in p99 <= 300 ms, no failure, and
#           no more accounts made than the registration throttle's budget)
#   bodies  40 connections, no token, 32 MiB multipart bodies to a guarded route without files
#   idle    2,000 idle connections from 127.0.0.2 while 127.0.0.1 asks
#   lists   16 clients asking for every one of 100,000 properties (limit=-1), again and again
# The last line is bench/all.sh's RESULT: the worst p99 of the guarded GET under any attack
# (goal <= 250 ms; no guarded GET may fail) and the RSS growth under the lists (goal <= 100 MB).
# Not a test.
#   bench/abuse.sh
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
scripts/install-deps run bench >/dev/null
scripts/build bench lodgeway

read -r service_port keys_port < <(scripts/free-ports 2)
work=$(mktemp -d /tmp/lodgeway-abuse-XXXXXX)
service_pid=
cleanup() {
  [ -n "$service_pid" ] && kill "$service_pid" 2>/dev/null && wait "$service_pid" 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT

cd "$work"
cp "$root/.env.example" .env
cat >>.env <<ENV
MAIN_PORT=$service_port
MAIN_MODE=release
MAIN_DB_IS_PORT=true
MAIN_DB_DRIVER=sqlite
MAIN_DB_NAME=abuse.db
JWT_SECRET=$(openssl rand -hex 32)
GOOGLE_CLIENT_ID=abuse-client
GOOGLE_JWKS_URL=http://127.0.0.1:$keys_port/certs
ENV
set -a
# shellcheck disable=SC1091
source .env
set +a
"$root/build-bench/lodgeway" migrate seed starter-role >/dev/null
"$root/build-bench/lodgeway" >service.log 2>&1 &
service_pid=$!
python3 "$root/bench/abuse.py" "$service_port" "$service_pid" "$keys_port"
