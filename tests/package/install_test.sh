#!/usr/bin/env bash
# Installs the Debian package that scripts/package built, checks its systemd unit, runs the
# installed binary as the unit would (its env file, a state folder, an unprivileged user) and
# asks it for /healthz and /docs; then purges the package. It changes the machine, so it runs
# only as root with LW_PACKAGE_TEST=1 (.ci/run sets it) and when the package is not already
# installed; otherwise it is skipped (exit 77).
set -euo pipefail
repo=${1:?repository folder}
skip() { echo "skipped: $*"; exit 77; }
[ "${LW_PACKAGE_TEST:-}" = 1 ] || skip "set LW_PACKAGE_TEST=1 to install the package here"
[ "$(id -u)" -eq 0 ] || skip "installing a package needs root"
dpkg-query -W -f='${Status}' lodgeway 2>/dev/null | grep -q "install ok installed" &&
  skip "a lodgeway package is already installed on this machine"
shopt -s nullglob
debs=("$repo"/build-release/lodgeway_*.deb)
[ ${#debs[@]} -eq 1 ] || { echo "expected one package in build-release, found ${#debs[@]}: run scripts/package"; exit 1; }

# Not under LW_TEST_TMPDIR: the unprivileged user must reach the folder, and that one is
# root's alone. The trap removes it.
state=$(mktemp -d "${TMPDIR:-/tmp}/lodgeway-package-XXXXXX")
pid=
cleanup() {
  [ -n "$pid" ] && kill "$pid" 2>/dev/null && wait "$pid" 2>/dev/null || true
  dpkg -P lodgeway >/dev/null 2>&1 || true
  rm -rf "$state"
}
trap cleanup EXIT

dpkg -i "${debs[0]}" >/dev/null
for f in /usr/bin/lodgeway /lib/systemd/system/lodgeway.service /etc/lodgeway/lodgeway.env \
         /usr/share/lodgeway/docs-assets/swagger-ui-bundle.js; do
  [ -e "$f" ] || { echo "not installed: $f"; exit 1; }
done
[ "$(stat -c %a /etc/lodgeway/lodgeway.env)" = 600 ] || { echo "the env file is readable by others"; exit 1; }
/usr/bin/lodgeway --version
systemd-analyze verify /lib/systemd/system/lodgeway.service

# As the unit runs it: settings from the env file, the state folder as working directory,
# an unprivileged user (the unit's DynamicUser); the first role made as the README says.
port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
chown nobody "$state"
as_unit() {
  (cd "$state" && set -a && . /etc/lodgeway/lodgeway.env && MAIN_PORT=$port &&
    JWT_SECRET=package-test-signing-key-of-32-bytes && set +a &&
    exec runuser -u nobody -- /usr/bin/lodgeway "$@")
}
as_unit migrate seed starter-role
as_unit >"$state/out.log" 2>&1 &
pid=$!
status() { curl -s -o /dev/null -w '%{http_code}' "http://127.0.0.1:$port$1" || true; }
for _ in $(seq 100); do [ "$(status /healthz)" = 200 ] && break; sleep 0.1; done
for path in /healthz /docs /api/v1/; do
  got=$(status "$path")
  [ "$got" = 200 ] || { echo "GET $path answered $got"; cat "$state/out.log"; exit 1; }
done
[ -f "$state/lodgeway.db" ] || { echo "the database file is not in the state folder"; exit 1; }
echo "package installed, verified and served"
