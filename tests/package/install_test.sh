#!/usr/bin/env bash
# The Debian package that scripts/package built, as an operator meets it: lintian finds
# nothing, the unit scores 2.0 or better in systemd's security review, and the installed
# binary runs as the unit would (its env file with its own signing key, a state folder, an
# unprivileged user, a policy file readable by that user only). Then, under a stand-in for
# systemd (below), the package is upgraded by a second build while it serves (the new binary
# must serve) and removed while it serves (it must stop before its binary goes); last it is
# purged. It changes the machine, so it runs only as root with LW_PACKAGE_TEST=1 (.ci/run sets
# it) and when the package is not already installed; otherwise it is skipped (exit 77).
set -euo pipefail
repo=${1:?repository folder}
skip() { echo "skipped: $*"; exit 77; }
fail() { echo "FAILED: $*"; exit 1; }
[ "${LW_PACKAGE_TEST:-}" = 1 ] || skip "set LW_PACKAGE_TEST=1 to install the package here"
[ "$(id -u)" -eq 0 ] || skip "installing a package needs root"
dpkg-query -W -f='${Status}' lodgeway 2>/dev/null | grep -q "install ok installed" &&
  skip "a lodgeway package is already installed on this machine"
shopt -s nullglob
debs=("$repo"/build-release/lodgeway_*.deb)
[ ${#debs[@]} -eq 1 ] || fail "expected one package in build-release, found ${#debs[@]}: run scripts/package"
deb=${debs[0]}

# Not under LW_TEST_TMPDIR: the unprivileged user must reach the folder, and that one is
# root's alone. The trap removes it.
work=$(mktemp -d "${TMPDIR:-/tmp}/lodgeway-package-XXXXXX")
chmod 755 "$work"
state=$work/state
mkdir "$state"
pid_file=$work/service.pid
cleanup() {
  if [ -s "$pid_file" ]; then kill "$(cat "$pid_file")" 2>/dev/null || true; fi
  dpkg -P lodgeway >/dev/null 2>&1 || true
  rm -rf "$work"
}
trap cleanup EXIT

# --- The .deb itself ---
lintian --fail-on error,warning --tag-display-limit 0 "$deb" ||
  fail "lintian reports the tags above"
dpkg-deb --field "$deb" Description | sed -n 2p | grep -q . || fail "no extended description"

# --- Install where systemd does not run: the scripts make the links and start nothing ---
dpkg -i "$deb" >/dev/null
for f in /usr/bin/lodgeway /lib/systemd/system/lodgeway.service /etc/lodgeway/lodgeway.env \
         /usr/share/lodgeway/docs-assets/swagger-ui-bundle.js /usr/share/man/man8/lodgeway.8.gz \
         /usr/share/doc/lodgeway/copyright /usr/share/doc/lodgeway/changelog.gz; do
  [ -e "$f" ] || fail "not installed: $f"
done
[ -L /etc/systemd/system/multi-user.target.wants/lodgeway.service ] ||
  fail "the unit is not enabled"
[ "$(stat -c %a /etc/lodgeway/lodgeway.env)" = 600 ] || fail "the env file is readable by others"
secret=$(sed -n 's/^JWT_SECRET=//p' /etc/lodgeway/lodgeway.env)
[ "$(printf '%s' "$secret" | base64 -d | wc -c)" = 48 ] ||
  fail "JWT_SECRET is not 48 random bytes in base64: '$secret'"
readelf -S /usr/bin/lodgeway | grep -q '\.symtab' && fail "the binary is not stripped"
zcat /usr/share/man/man8/lodgeway.8.gz | grep -q JWT_SECRET ||
  fail "the man page does not list the settings"
/usr/bin/lodgeway --version

# --- The unit ---
unit=/lib/systemd/system/lodgeway.service
systemd-analyze verify "$unit"
systemd-analyze security --offline=true "$unit" | tail -n 1
# The threshold is the exposure times ten: 20 is 2.0.
systemd-analyze security --offline=true --threshold=20 "$unit" >/dev/null ||
  fail "the unit's exposure is above 2.0"
grep -q '^Type=notify' "$unit" || fail "the unit does not wait for READY=1"

# --- Served as the unit runs it: the env file, the state folder as working directory, an
# unprivileged user (the unit's DynamicUser), the umask of the unit, and an access policy
# handed over as LoadCredential= does: a file in $CREDENTIALS_DIRECTORY that only the
# service's user can read. The first role is made as the README says. ---
port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
chown nobody "$state"
credentials=$work/credentials
mkdir -m 0500 "$credentials"
printf '%s\n' '{"register_role":"Admin","register_access_type":1,"roles":{"Admin":["*"]}}' \
  >"$credentials/access-policy.json"
chmod 0400 "$credentials/access-policy.json"
chown -R nobody "$credentials"
# Replaces the (sub)shell it runs in with the binary; setpriv does not fork (runuser would).
exec_as_unit() {
  cd "$state" && umask 0027 && set -a && . /etc/lodgeway/lodgeway.env && MAIN_PORT=$port &&
    CREDENTIALS_DIRECTORY=$credentials && ACCESS_POLICY_FILE=$credentials/access-policy.json &&
    set +a && exec setpriv --reuid=nobody --regid=nogroup --clear-groups -- /usr/bin/lodgeway "$@"
}
as_unit() { (exec_as_unit "$@"); }
serve() {
  (exec_as_unit) >>"$work/out.log" 2>&1 &
  echo $! >"$pid_file"
  for _ in $(seq 100); do [ "$(status /healthz)" = 200 ] && break; sleep 0.1; done
  [ "$(readlink "/proc/$!/exe")" = /usr/bin/lodgeway ] ||
    { cat "$work/out.log"; fail "the service did not come up"; }
}
status() { curl -s -o /dev/null -w '%{http_code}' "http://127.0.0.1:$port$1" || true; }
# The service's pid while it runs (a zombie not yet collected does not count).
service_pid() {
  local pid s
  pid=$(cat "$pid_file" 2>/dev/null || true)
  [ -n "$pid" ] || return 0
  s=$(cut -d' ' -f3 "/proc/$pid/stat" 2>/dev/null || true)
  if [ -n "$s" ] && [ "$s" != Z ]; then echo "$pid"; fi
}
as_unit migrate seed starter-role
serve
for path in /healthz /docs /api/v1/; do
  got=$(status "$path")
  [ "$got" = 200 ] || { cat "$work/out.log"; fail "GET $path answered $got"; }
done
grep -q "Access policy .*access-policy.json loaded" "$work/out.log" ||
  fail "the policy in the credentials folder was not loaded"
[ -f "$state/lodgeway.db" ] || fail "the database file is not in the state folder"
[ "$(stat -c %a "$state/lodgeway.db")" = 640 ] || fail "the database file is readable by others"

# --- A stand-in for systemd: in a mount namespace of its own, /run/systemd/system exists (so
# the maintainer scripts take the systemd branch) and deb-systemd-invoke and systemctl are
# scripts that log what they are asked and act on the service started above, as systemd
# would on the unit's main process. Nothing outside the namespace sees the folder. ---
fake=$work/fake-systemd
mkdir -p "$fake/bin"
cat >"$fake/bin/deb-systemd-invoke" <<EOF
#!/bin/sh
echo "deb-systemd-invoke \$* binary=\$([ -e /usr/bin/lodgeway ] && echo present || echo gone)" >>"$fake/calls"
# Running: neither gone nor a zombie that the test's shell has yet to collect.
alive() { s=\$(cut -d' ' -f3 "/proc/\$1/stat" 2>/dev/null); [ -n "\$s" ] && [ "\$s" != Z ]; }
main=\$(cat "$pid_file" 2>/dev/null || true)
[ -n "\$main" ] && alive "\$main" || exit 0
case "\$1" in
  stop|try-restart)
    kill "\$main"
    while alive "\$main"; do sleep 0.1; done
    [ "\$1" = stop ] || touch "$fake/restart" ;;
esac
EOF
cat >"$fake/bin/systemctl" <<EOF
#!/bin/sh
echo "systemctl \$*" >>"$fake/calls"
EOF
chmod +x "$fake/bin/"*
under_systemd() {
  unshare --mount --propagation private sh -c \
    'mount -t tmpfs lodgeway-test /run/systemd && mkdir /run/systemd/system && exec "$@"' \
    sh env PATH="$fake/bin:$PATH" "$@"
}

# Upgrade while serving: a second build (the same files, a later version) over the first.
# The old process is restarted (here: stopped, and started again as systemd would), and the
# new one serves from the installed binary, not a deleted one.
second=$work/second
dpkg-deb -R "$deb" "$second"
sed -i 's/^Version: .*/&+upgrade1/' "$second/DEBIAN/control"
dpkg-deb -b "$second" "$work/lodgeway-upgrade.deb" >/dev/null
before_secret=$secret
under_systemd dpkg -i "$work/lodgeway-upgrade.deb" >/dev/null
grep -q "deb-systemd-invoke try-restart lodgeway.service" "$fake/calls" ||
  { cat "$fake/calls"; fail "the upgrade did not restart the service"; }
grep -q "systemctl --system daemon-reload" "$fake/calls" || fail "no daemon-reload on upgrade"
[ -e "$fake/restart" ] || fail "the service was not running when the upgrade restarted it"
serve
main=$(service_pid)
[ -n "$main" ] || fail "no service after the upgrade"
case "$(readlink "/proc/$main/exe")" in
  *"(deleted)"*) fail "the service runs from a deleted binary after the upgrade" ;;
esac
[ "$(sed -n 's/^JWT_SECRET=//p' /etc/lodgeway/lodgeway.env)" = "$before_secret" ] ||
  fail "the upgrade replaced the env file"
[ -L /etc/systemd/system/multi-user.target.wants/lodgeway.service ] ||
  fail "the upgrade lost the unit's enablement"

# Removal while serving: prerm stops it while its binary is still there.
: >"$fake/calls"
under_systemd dpkg -r lodgeway >/dev/null
grep -q "deb-systemd-invoke stop lodgeway.service binary=present" "$fake/calls" ||
  { cat "$fake/calls"; fail "removal did not stop the service before its binary went"; }
[ -z "$(service_pid)" ] || fail "the service still runs after removal"
[ "$(status /healthz)" = 000 ] || fail "the port still answers after removal"
: >"$pid_file"
[ -e /etc/lodgeway/lodgeway.env ] || fail "removal (not purge) deleted the settings"

# Purge forgets the settings and the unit's enablement.
dpkg -P lodgeway >/dev/null
[ ! -e /etc/lodgeway/lodgeway.env ] || fail "purge left the env file"
[ ! -e /etc/systemd/system/multi-user.target.wants/lodgeway.service ] ||
  fail "purge left the unit enabled"
echo "package: lintian clean, unit hardened, installed, served, upgraded, removed and purged"
