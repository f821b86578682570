#!/usr/bin/env bash
# Builds the Debian package, installs it, runs the installed gateway as its
# user in its folder (systemd is not PID 1 in CI), uses both default proxies
# through curl against a local origin, stops it, and purges the package.
# Everything stays on 127.0.0.1. Needs root. Usage: scripts/package_check.sh [package.deb]
set -euo pipefail
cd "$(dirname "$0")/.."

state=/var/lib/quorvane
work=$(mktemp -d)
gateway_pid=
origin_pid=
installed_by_us=0

fail() { echo "package check: $*" >&2; exit 1; }

cleanup() {
  set +e
  [ -n "$gateway_pid" ] && kill -KILL "$gateway_pid" 2>/dev/null
  [ -n "$origin_pid" ] && kill "$origin_pid" 2>/dev/null
  wait 2>/dev/null
  if [ "$installed_by_us" = 1 ] && dpkg-query -W quorvane >/dev/null 2>&1; then
    dpkg --purge quorvane >/dev/null
  fi
  rm -rf "$work"
}
trap cleanup EXIT

[ "$(id -u)" -eq 0 ] || fail "run as root (it installs and purges the package)"
if dpkg-query -W -f='${Status}' quorvane 2>/dev/null | grep -q 'ok installed'; then
  fail "quorvane is already installed here; not touching it"
fi

deb=${1:-}
if [ -z "$deb" ]; then
  make package
  deb=$(ls build-package/quorvane_*.deb)
fi
deb=$(realpath "$deb")

# Waits up to 10 s for a pattern in a file (the gateway's log).
wait_for() {
  for _ in $(seq 100); do
    grep -q -- "$1" "$2" && return 0
    sleep 0.1
  done
  return 1
}

free_port() {
  python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'
}

echo "== install $deb"
DEBIAN_FRONTEND=noninteractive apt-get -o DPkg::Lock::Timeout=300 install -y -qq "$deb" >/dev/null
installed_by_us=1
getent passwd quorvane >/dev/null || fail "no user quorvane"
[ "$(stat -c %U "$state")" = quorvane ] || fail "$state is not owned by quorvane"
[ "$(stat -c %U "$state/Quorvane.ini")" = quorvane ] || fail "settings file not owned by quorvane"
for f in /usr/bin/quorvane /usr/share/man/man1/quorvane.1.gz /usr/lib/systemd/system/quorvane.service \
         /usr/share/quorvane/Quorvane.ini; do
  [ -e "$f" ] || fail "missing $f"
done
# The installed default serves loopback only and never calls out.
grep -q '^Update=0' "$state/Quorvane.ini" || fail "update check not off in the default settings"
if grep -E '^Host=' "$state/Quorvane.ini" | grep -v '^Host=127\.0\.0\.1' >/dev/null; then
  fail "default settings listen beyond loopback"
fi
man -w quorvane >/dev/null || fail "man page not found by man"
systemd-analyze verify /usr/lib/systemd/system/quorvane.service || fail "systemd-analyze rejects the unit"

as_user() { (cd "$state" && setpriv --reuid=quorvane --regid=quorvane --init-groups -- "$@"); }

# Ports of our own, so that a gateway already on 1080/8080 does not interfere;
# changed through the installed binary, as that user.
socks_port=$(free_port)
http_port=$(free_port)
origin_port=$(free_port)
as_user /usr/bin/quorvane -edit proxy -name socks -port "$socks_port" >"$work/edit.log"
as_user /usr/bin/quorvane -edit proxy -name http -port "$http_port" >>"$work/edit.log"
grep -q "^Port=$socks_port" "$state/Quorvane.ini" || fail "-edit did not save: $(cat "$work/edit.log")"
[ "$(stat -c %U "$state/Quorvane.ini")" = quorvane ] || fail "saved settings file changed owner"

mkdir "$work/www"
token=$(head -c 16 /dev/urandom | od -An -tx1 | tr -d ' \n')
echo "$token" >"$work/www/token.txt"
python3 -m http.server --bind 127.0.0.1 --directory "$work/www" "$origin_port" >"$work/origin.log" 2>&1 &
origin_pid=$!
curl -s --max-time 10 --retry 20 --retry-delay 1 --retry-connrefused -o /dev/null \
  "http://127.0.0.1:$origin_port/token.txt" || fail "origin did not start"

echo "== start the installed gateway as quorvane in $state"
(cd "$state" && exec setpriv --reuid=quorvane --regid=quorvane --init-groups -- /usr/bin/quorvane -start) \
  >"$work/gateway.log" 2>&1 &
gateway_pid=$!
wait_for "\[socks\] Started" "$work/gateway.log" || fail "socks did not start: $(cat "$work/gateway.log")"
wait_for "\[http\] Started" "$work/gateway.log" || fail "http did not start: $(cat "$work/gateway.log")"
[ "$(ps -o user= -p "$gateway_pid")" = quorvane ] || fail "gateway does not run as quorvane"

url="http://127.0.0.1:$origin_port/token.txt"
fetch() { curl -sS --max-time 10 --retry 3 --retry-connrefused "$@" "$url"; }
for via in "-x socks5h://127.0.0.1:$socks_port" "-x socks5://127.0.0.1:$socks_port" \
           "-x socks4a://127.0.0.1:$socks_port" "-x socks4://127.0.0.1:$socks_port" \
           "-x http://127.0.0.1:$http_port" "-p -x http://127.0.0.1:$http_port"; do
  # shellcheck disable=SC2086
  got=$(fetch $via) || fail "curl $via failed; log: $(cat "$work/gateway.log")"
  [ "$got" = "$token" ] || fail "curl $via got '$got'"
  echo "ok: curl $via"
done

echo "== stop"
kill -TERM "$gateway_pid"
for _ in $(seq 300); do kill -0 "$gateway_pid" 2>/dev/null || break; sleep 0.1; done
kill -0 "$gateway_pid" 2>/dev/null && fail "gateway still running 30 s after SIGTERM"
rc=0
wait "$gateway_pid" || rc=$?
gateway_pid=
[ "$rc" -eq 0 ] || fail "gateway exited $rc after SIGTERM; log: $(cat "$work/gateway.log")"

apt_get() { DEBIAN_FRONTEND=noninteractive apt-get -o DPkg::Lock::Timeout=300 -y -qq "$@" >/dev/null; }

echo "== reinstall and remove keep the settings"
apt_get install --reinstall "$deb"
grep -q "^Port=$socks_port" "$state/Quorvane.ini" || fail "reinstalling replaced the settings file"
apt_get remove quorvane
[ ! -e /usr/bin/quorvane ] || fail "remove left the binary"
grep -q "^Port=$socks_port" "$state/Quorvane.ini" || fail "remove (not purge) lost the settings file"

echo "== purge"
apt_get purge quorvane
installed_by_us=0
for f in /usr/bin/quorvane /usr/lib/systemd/system/quorvane.service /usr/share/quorvane "$state"; do
  [ ! -e "$f" ] || fail "$f left behind after purge"
done
# The system user stays, as Debian leaves system users: files elsewhere may
# still belong to it.
getent passwd quorvane >/dev/null || fail "purge removed the system user"
echo "package check passed"
