#!/usr/bin/env bash
# Benchmark of Quorvane against its peers from Debian's packages, all on
# 127.0.0.1: installs what is missing, builds the gateway (Release) and the
# load generator, starts every target with a configuration of its own in a
# temporary folder, measures in interleaved rounds and prints one table.
#
#   bench/run.sh [--long] [--rounds N] [--only REGEX] [--keep] [--scale-tunnels N]
#
#   --long       longer runs and more rounds (about half an hour)
#   --rounds N   rounds of the interleaved scenarios (default 3, long 5)
#   --only REGEX run only the scenarios whose label matches (grep -E)
#   --keep       keep the temporary folder (configurations, logs, results)
#   --scale-tunnels N  idle tunnels one target is to hold at once (default
#                100000, or QV_BENCH_SCALE_TUNNELS); lowered, with a note in
#                the table, where this machine's limits allow fewer
#
# Never part of CI: it installs packages and needs the whole machine.
set -euo pipefail

ROOT=$(cd "$(dirname "$0")/.." && pwd)
BUILD=${BENCH_BUILD:-$ROOT/build-bench}
LONG=0
ROUNDS=
ONLY=.
KEEP=0
SCALE_TUNNELS=${QV_BENCH_SCALE_TUNNELS:-100000}
while [ $# -gt 0 ]; do
  case "$1" in
    --long) LONG=1 ;;
    --rounds) ROUNDS=$2; shift ;;
    --only) ONLY=$2; shift ;;
    --keep) KEEP=1 ;;
    --scale-tunnels) SCALE_TUNNELS=$2; shift ;;
    *) echo "unknown option: $1" >&2; exit 2 ;;
  esac
  shift
done
[[ "$SCALE_TUNNELS" =~ ^[1-9][0-9]*$ ]] || { echo "--scale-tunnels: a positive count" >&2; exit 2; }

if [ "$LONG" = 1 ]; then
  : "${ROUNDS:=5}"; BULK_MIB=1024; SECONDS_RUN=5; PINGS=5000; DATAGRAMS=300000
else
  : "${ROUNDS:=3}"; BULK_MIB=128; SECONDS_RUN=1; PINGS=1000; DATAGRAMS=60000
fi
TUNNELS=1000,5000
LATENCY_REPEAT=3
PASSWORD=bench-pass-7
FLOOD_PASSWORD=bench-flood-3

log() { printf '[bench] %s\n' "$*" >&2; }

# --- peers from Debian's packages, never started as system services ---
install_peers() {
  local want=(microsocks dante-server tinyproxy squid rinetd haproxy socat openssl)
  local missing=()
  for p in "${want[@]}"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
  done
  [ ${#missing[@]} -eq 0 ] && return 0
  log "installing ${missing[*]}"
  local sudo_cmd=()
  [ "$(id -u)" -ne 0 ] && sudo_cmd=(sudo)
  # Keep the packages' init scripts from starting system-wide daemons.
  local guard=0
  if [ ! -e /usr/sbin/policy-rc.d ]; then
    printf '#!/bin/sh\nexit 101\n' | "${sudo_cmd[@]}" tee /usr/sbin/policy-rc.d >/dev/null
    "${sudo_cmd[@]}" chmod +x /usr/sbin/policy-rc.d
    guard=1
  fi
  "${sudo_cmd[@]}" apt-get update -qq
  DEBIAN_FRONTEND=noninteractive "${sudo_cmd[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
  [ "$guard" = 1 ] && "${sudo_cmd[@]}" rm -f /usr/sbin/policy-rc.d
  # Where a service manager started one anyway, stop it again.
  for s in danted tinyproxy squid rinetd haproxy; do
    if command -v systemctl >/dev/null && [ -d /run/systemd/system ]; then
      "${sudo_cmd[@]}" systemctl disable --now "$s" >/dev/null 2>&1 || true
    fi
  done
}

install_peers
"$ROOT/scripts/setup.sh"

log "building the gateway (Release) and the load generator in $BUILD"
cmake -S "$ROOT" -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=Release -DQV_BUILD_TESTS=OFF \
  -DQV_BUILD_BENCH=ON >/dev/null
cmake --build "$BUILD" -j "$(nproc)" --target quorvane qv_bench >/dev/null
QVB=$BUILD/bench/qv_bench

# Thousands of tunnels need thousands of descriptors in every process.
ulimit -n "$(ulimit -Hn)" 2>/dev/null || true

TMP=$(mktemp -d /tmp/qv-bench.XXXXXX)
chmod 755 "$TMP"
PIDS=()
SYSCTL_RESTORE=()  # key=value pairs changed for the run, set back at the end

descendants() {
  local c
  for c in $(ps -o pid= --ppid "$1" 2>/dev/null); do
    descendants "$c"
    echo "$c"
  done
}

cleanup() {
  local all=() p
  for p in "${PIDS[@]}"; do
    all+=($(descendants "$p") "$p")
  done
  [ ${#all[@]} -gt 0 ] && kill -TERM "${all[@]}" 2>/dev/null || true
  for p in "${PIDS[@]}"; do wait "$p" 2>/dev/null || true; done
  local kv
  for kv in "${SYSCTL_RESTORE[@]}"; do sysctl -q -w "$kv" >/dev/null 2>&1 || true; done
  if [ "$KEEP" = 1 ]; then log "kept $TMP"; else rm -rf "$TMP"; fi
}
trap cleanup EXIT
trap 'exit 130' INT TERM

mapfile -t PORTS < <("$QVB" freeports 28 20000)
[ ${#PORTS[@]} -eq 28 ] || { log "not enough free ports"; exit 1; }
read -r ECHO BULK ORIGIN SINK Q_SOCKS Q_SOCKSAUTH Q_HTTP Q_MAP_BULK Q_MAP_ECHO Q_MAP_UDP \
  MS MS_AUTH DANTE TINY SQUID RIN_BULK RIN_ECHO HA_BULK HA_ECHO SO_BULK SO_ECHO SO_UDP \
  Q_FLOOD TLS_ECHO Q_MAP_TLS HA_TLS Q_MAP_RULES HA_RULES <<<"${PORTS[*]}"
# A block list of single addresses that the clients (127.0.0.1) are not on,
# in front of a forwarder on 127.0.0.2: every connection is checked against
# all of it. The same list for every forwarder that takes one.
BLOCKED=10000
BLOCKLIST=$TMP/blocklist.txt
awk -v n=$BLOCKED 'BEGIN { for (i = 0; i < n; i++) printf "10.%d.%d.%d\n", int(i / 65536), int(i / 256) % 256, i % 256 }' >"$BLOCKLIST"

start() {  # start <name> <folder> <command...>: runs in the background, logs in the folder
  local name=$1 dir=$2
  shift 2
  (cd "$dir" && exec "$@" >"$dir/$name.out" 2>&1) &
  PIDS+=($!)
  eval "PID_$name=$!"
}

wait_ports() {
  local p
  for p in "$@"; do
    "$QVB" waitport "$p" 10 || { log "nothing listens on $p"; exit 1; }
  done
}

# --- the far ends ---
# The TLS echo's certificate names 127.0.0.1, where the forwarders with
# outbound TLS reach it, and is the one root they trust.
mkdir -p "$TMP/serve" "$TMP/tls"
ORIGIN_CERT=$TMP/tls/origin.crt
openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj /CN=127.0.0.1 \
  -addext "subjectAltName=IP:127.0.0.1" -keyout "$TMP/tls/origin.key" -out "$ORIGIN_CERT" 2>/dev/null
start serve "$TMP/serve" "$QVB" serve --echo "$ECHO" --bulk "$BULK" --http "$ORIGIN" --udp "$SINK" \
  --tls-echo "$TLS_ECHO" --tls-cert "$ORIGIN_CERT" --tls-key "$TMP/tls/origin.key"
wait_ports "$ECHO" "$BULK" "$ORIGIN" "$TLS_ECHO"

# --- the gateway, in a working folder of its own ---
QD=$TMP/quorvane
mkdir -p "$QD"
cp "$BUILD/quorvane" "$QD/quorvane"
item_mapper() {  # name own-port map-port tcp udp secure
  printf '[%s]\r\nType=Mapper\r\nOwnHost=127.0.0.1\r\nOwnPort=%s\r\nMapHost=127.0.0.1\r\nMapPort=%s\r\nQueue=128\r\nLimit=0\r\nBuffer=64\r\nWait=5\r\nTCP=%s\r\nUDP=%s\r\nSecure=%s\r\nEnable=1\r\n\r\n' "$@"
}
item_proxy() {  # name port five four http
  printf '[%s]\r\nType=Proxy\r\nHost=127.0.0.1\r\nPort=%s\r\nUser=\r\nPass=\r\nQueue=128\r\nLimit=0\r\nBuffer=64\r\nWait=5\r\nFive=%s\r\nFour=%s\r\nHTTP=%s\r\nSecure=0\r\nEnable=1\r\n\r\n' "$@"
}
{
  printf '\xef\xbb\xbf[Quorvane]\r\nTime=yy-mm-dd hh:nn:ss\r\nLog=0\r\nError=0\r\nHTTPS=0\r\nUpdate=0\r\nStats=1\r\nDNS=0.0.0.0\r\nDNSInt=5\r\n\r\n'
  item_proxy socks "$Q_SOCKS" 1 1 0
  item_proxy http "$Q_HTTP" 0 0 1
  item_mapper mapbulk "$Q_MAP_BULK" "$BULK" 1 0 0
  item_mapper mapecho "$Q_MAP_ECHO" "$ECHO" 1 0 0
  item_mapper mapudp "$Q_MAP_UDP" "$SINK" 0 1 0
  item_mapper maptls "$Q_MAP_TLS" "$TLS_ECHO" 1 0 3
  item_mapper maprules "$Q_MAP_RULES" "$ECHO" 1 0 0 | sed 's/^OwnHost=127.0.0.1/OwnHost=127.0.0.2/'
  awk -v port="$Q_MAP_RULES" '{ printf "[block%d]\r\nType=Access\r\nOwnHost=0.0.0.0\r\nOwnPort=%s\r\nRemHost=%s\r\nRemPort=0\r\nAllow=0\r\nEnable=1\r\n\r\n", NR, port, $1 }' "$BLOCKLIST"
} >"$QD/Quorvane.ini"
# The program stores the password as it always does: as a salted hash.
(cd "$QD" && ./quorvane -new proxy -name socksauth -host 127.0.0.1 -port "$Q_SOCKSAUTH" \
  -prot socks5 -user bench -pass "$PASSWORD" -queue 128 >"$QD/new.out" 2>&1)
grep -q '^\[socksauth\]' "$QD/Quorvane.ini" || { log "quorvane -new failed: $(cat "$QD/new.out")"; exit 1; }
# A password of its own for the login flood, so that the honest login there
# is a first one (a full check), not a remembered one.
(cd "$QD" && ./quorvane -new proxy -name socksflood -host 127.0.0.1 -port "$Q_FLOOD" \
  -prot socks5 -user bench -pass "$FLOOD_PASSWORD" -queue 128 >"$QD/new-flood.out" 2>&1)
grep -q '^\[socksflood\]' "$QD/Quorvane.ini" || { log "quorvane -new failed: $(cat "$QD/new-flood.out")"; exit 1; }
grep -q '^Update=0' "$QD/Quorvane.ini" || { log "Update=0 lost"; exit 1; }
# Outbound TLS verifies the remote against the default store.
start quorvane "$QD" env SSL_CERT_FILE="$ORIGIN_CERT" ./quorvane -start

# --- SOCKS 5 peers ---
mkdir -p "$TMP/microsocks" "$TMP/dante"
start microsocks "$TMP/microsocks" microsocks -i 127.0.0.1 -p "$MS"
start microsocks_auth "$TMP/microsocks" microsocks -i 127.0.0.1 -p "$MS_AUTH" -u bench -P "$PASSWORD"
cat >"$TMP/dante/danted.conf" <<EOF
logoutput: $TMP/dante/danted.log
internal: 127.0.0.1 port = $DANTE
external: 127.0.0.1
clientmethod: none
socksmethod: none
user.privileged: root
user.unprivileged: nobody
client pass { from: 127.0.0.1/32 to: 0.0.0.0/0 }
socks pass { from: 127.0.0.1/32 to: 127.0.0.1/32 command: connect }
EOF
start dante "$TMP/dante" danted -f "$TMP/dante/danted.conf" -p "$TMP/dante/danted.pid"

# --- HTTP proxy peers ---
mkdir -p "$TMP/tinyproxy" "$TMP/squid"
chmod 777 "$TMP/tinyproxy"
cat >"$TMP/tinyproxy/tinyproxy.conf" <<EOF
User nobody
Group nogroup
Port $TINY
Listen 127.0.0.1
Timeout 600
MaxClients 10000
Allow 127.0.0.1
DisableViaHeader Yes
LogLevel Critical
LogFile "$TMP/tinyproxy/tinyproxy.log"
PidFile "$TMP/tinyproxy/tinyproxy.pid"
EOF
start tinyproxy "$TMP/tinyproxy" tinyproxy -d -c "$TMP/tinyproxy/tinyproxy.conf"
chown proxy "$TMP/squid" 2>/dev/null || chmod 777 "$TMP/squid"
cat >"$TMP/squid/squid.conf" <<EOF
http_port 127.0.0.1:$SQUID
visible_hostname qv-bench
pid_filename $TMP/squid/squid.pid
cache_log $TMP/squid/cache.log
access_log none
coredump_dir $TMP/squid
cache deny all
cache_mem 8 MB
pinger_enable off
dns_nameservers 127.0.0.1
max_filedescriptors 20000
shutdown_lifetime 1 seconds
forwarded_for delete
via off
http_access allow localhost
http_access deny all
EOF
start squid "$TMP/squid" squid -N -f "$TMP/squid/squid.conf"

# --- TCP and UDP forwarding peers ---
mkdir -p "$TMP/rinetd" "$TMP/haproxy" "$TMP/socat"
printf '127.0.0.1 %s 127.0.0.1 %s\n127.0.0.1 %s 127.0.0.1 %s\n' \
  "$RIN_BULK" "$BULK" "$RIN_ECHO" "$ECHO" >"$TMP/rinetd/rinetd.conf"
start rinetd "$TMP/rinetd" rinetd -f -c "$TMP/rinetd/rinetd.conf"
cat >"$TMP/haproxy/haproxy.cfg" <<EOF
global
  maxconn 9000  # two descriptors a connection within the 20000 allowed
defaults
  mode tcp
  timeout connect 5s
  timeout client 1h
  timeout server 1h
listen bulk
  bind 127.0.0.1:$HA_BULK
  server s 127.0.0.1:$BULK
listen echo
  bind 127.0.0.1:$HA_ECHO
  server s 127.0.0.1:$ECHO
listen tlsecho
  bind 127.0.0.1:$HA_TLS
  server s 127.0.0.1:$TLS_ECHO ssl verify required ca-file $ORIGIN_CERT
listen echorules
  bind 127.0.0.2:$HA_RULES
  tcp-request connection reject if { src -f $BLOCKLIST }
  server s 127.0.0.1:$ECHO
EOF
start haproxy "$TMP/haproxy" haproxy -db -f "$TMP/haproxy/haproxy.cfg"
start socat_bulk "$TMP/socat" socat "TCP4-LISTEN:$SO_BULK,bind=127.0.0.1,reuseaddr,fork,backlog=128" "TCP4:127.0.0.1:$BULK"
start socat_echo "$TMP/socat" socat "TCP4-LISTEN:$SO_ECHO,bind=127.0.0.1,reuseaddr,fork,backlog=128" "TCP4:127.0.0.1:$ECHO"
start socat_udp "$TMP/socat" socat "UDP4-LISTEN:$SO_UDP,bind=127.0.0.1,reuseaddr,fork" "UDP4:127.0.0.1:$SINK"

wait_ports "$Q_SOCKS" "$Q_SOCKSAUTH" "$Q_FLOOD" "$Q_HTTP" "$Q_MAP_BULK" "$Q_MAP_ECHO" "$Q_MAP_TLS" "$MS" \
  "$MS_AUTH" "$DANTE" "$TINY" "$SQUID" "$RIN_BULK" "$RIN_ECHO" "$HA_BULK" "$HA_ECHO" "$HA_TLS" "$SO_BULK" \
  "$SO_ECHO"
sleep 1  # UDP listeners give no sign of life; give them a moment

# --- targets: name|route to the echo server|route to the bulk server|pid ---
SOCKS5=("Quorvane|socks5:$Q_SOCKS|socks5:$Q_SOCKS|$PID_quorvane"
        "microsocks|socks5:$MS|socks5:$MS|$PID_microsocks"
        "dante|socks5:$DANTE|socks5:$DANTE|$PID_dante")
SOCKS5_LOGIN=("Quorvane|socks5:$Q_SOCKSAUTH:bench:$PASSWORD||$PID_quorvane"
              "microsocks|socks5:$MS_AUTH:bench:$PASSWORD||$PID_microsocks_auth")
HTTPC=("Quorvane|http:$Q_HTTP|http:$Q_HTTP|$PID_quorvane"
       "tinyproxy|http:$TINY|http:$TINY|$PID_tinyproxy"
       "squid|http:$SQUID|http:$SQUID|$PID_squid")
FORWARD=("Quorvane|tcp:$Q_MAP_ECHO|tcp:$Q_MAP_BULK|$PID_quorvane"
         "rinetd|tcp:$RIN_ECHO|tcp:$RIN_BULK|$PID_rinetd"
         "haproxy|tcp:$HA_ECHO|tcp:$HA_BULK|$PID_haproxy"
         "socat|tcp:$SO_ECHO|tcp:$SO_BULK|$PID_socat_echo")
# Memory only: forwarders whose outbound side speaks TLS to the TLS echo.
FORWARD_TLS=("Quorvane|tcp:$Q_MAP_TLS||$PID_quorvane"
             "haproxy|tcp:$HA_TLS||$PID_haproxy")
# Forwarders on 127.0.0.2 behind the block list.
FORWARD_RULES=("Quorvane|tcp:127.0.0.2:$Q_MAP_RULES||$PID_quorvane"
               "haproxy|tcp:127.0.0.2:$HA_RULES||$PID_haproxy")
DIRECT="no proxy|direct|direct|"

RESULTS=$TMP/results.tsv
: >"$RESULTS"

# record <label> <unit> <hi|lo> <target> <"ok FIGURE"|"fail REASON"> [note shown in the table]
record() {
  local label=$1 unit=$2 better=$3 name=$4 line=$5 note=${6:-}
  local status=${line%% *} value
  value=$(awk '{print $2}' <<<"$line")
  if [ "$status" = ok ]; then
    printf '%s\t%s\t%s\t%s\tok\t%s\t%s\n' "$label" "$unit" "$better" "$name" "$value" "$note" >>"$RESULTS"
  else
    printf '%s\t%s\t%s\t%s\tfail\t\t%s\n' "$label" "$unit" "$better" "$name" "$note" >>"$RESULTS"
    log "$label / $name: $line"
  fi
}

run_qvb() {
  timeout 600 "$QVB" run "$@" 2>&1 | tail -n 1 || true
}

# one_round_row <label> <unit> <hi|lo> <round> <scenario> <echo|bulk> <targets...> -- <options...>
row() {
  local label=$1 unit=$2 better=$3 round=$4 scenario=$5 which=$6
  shift 6
  grep -Eq -- "$ONLY" <<<"$label" || return 0
  local targets=() opts=()
  while [ "$1" != -- ]; do targets+=("$1"); shift; done
  shift
  opts=("$@")
  local n=${#targets[@]} i t name echo_route bulk_route route line
  # Rotate who goes first from round to round.
  for ((i = 0; i < n; i++)); do
    t=${targets[$(((i + round) % n))]}
    IFS='|' read -r name echo_route bulk_route _ <<<"$t"
    route=$echo_route
    [ "$which" = bulk ] && route=$bulk_route
    line=$(run_qvb "$scenario" --via "$route" "${opts[@]}")
    record "$label" "$unit" "$better" "$name" "$line"
  done
}

# kind_title <list>: how the table names a kind of target
kind_title() {
  case $1 in
    SOCKS5) echo "SOCKS 5" ;;
    HTTPC) echo "HTTP CONNECT" ;;
    FORWARD) echo "TCP forwarding" ;;
    FORWARD_TLS) echo "TCP forwarding, outbound TLS" ;;
  esac
}

# --- memory first, on freshly started targets ---
# Resident memory does not depend on the load on the machine, so rinetd,
# whose connection handling grows with the square of the open connections
# (minutes for 5,000), is measured beside the others instead of after them.
mem_run() {  # mem_run <name> <route> <pid> <output file>
  local started=$SECONDS line
  line=$(run_qvb memory --via "$2" --dest "$ECHO" --pid "$3" --tunnels "$TUNNELS")
  echo "$line" >"$4"
  log "  $1: $line ($((SECONDS - started)) s)"
}
MEM_KINDS=()
for kind in SOCKS5 HTTPC FORWARD FORWARD_TLS; do
  grep -Eq -- "$ONLY" <<<"Memory per idle tunnel, $(kind_title "$kind")" && MEM_KINDS+=("$kind")
done
MEM_JOBS=()
if [ ${#MEM_KINDS[@]} -gt 0 ]; then
  log "memory per idle tunnel ($TUNNELS tunnels)"
  for pass in slow others; do
    for kind in "${MEM_KINDS[@]}"; do
      declare -n list=$kind
      for t in "${list[@]}"; do
        IFS='|' read -r name echo_route _ pid <<<"$t"
        out="$TMP/memory-$kind-$name.txt"
        if [ "$name" = rinetd ]; then
          [ $pass = slow ] || continue
          mem_run "$name" "$echo_route" "$pid" "$out" &
          MEM_JOBS+=($!)
        elif [ $pass = others ]; then
          mem_run "$name" "$echo_route" "$pid" "$out"
          sleep 2  # let the closed tunnels wind down before the next target
        fi
      done
      unset -n list
    done
  done
  for j in "${MEM_JOBS[@]}"; do wait "$j" || true; done
  for kind in "${MEM_KINDS[@]}"; do
    declare -n list=$kind
    title=$(kind_title "$kind")
    for t in "${list[@]}"; do
      IFS='|' read -r name _ _ _ <<<"$t"
      line=$(cat "$TMP/memory-$kind-$name.txt" 2>/dev/null || echo "fail no result")
      if [ "${line%% *}" = ok ]; then
        read -r _ m1 m2 <<<"$line"
        record "Memory per idle tunnel, $title, 1000 tunnels" "KiB" lo "$name" "ok $m1"
        record "Memory per idle tunnel, $title, 5000 tunnels" "KiB" lo "$name" "ok $m2"
      else
        record "Memory per idle tunnel, $title, 1000 tunnels" "KiB" lo "$name" "$line"
        record "Memory per idle tunnel, $title, 5000 tunnels" "KiB" lo "$name" "$line"
      fi
    done
    unset -n list
  done
fi

for ((round = 1; round <= ROUNDS; round++)); do
  log "round $round of $ROUNDS"
  for kind in SOCKS5 HTTPC FORWARD; do
    declare -n list=$kind
    title=$(kind_title "$kind")
    for dir in down up; do
      for streams in 1 8; do
        row "Bulk ${dir}load, $title, $streams stream$([ $streams = 1 ] || echo s)" "MiB/s" hi "$round" \
          bulk bulk "${list[@]}" "$DIRECT" -- --dest "$BULK" --dir "$dir" --streams "$streams" --mib "$BULK_MIB"
      done
    done
    for clients in 1 32; do
      row "Connections, $title, $clients client$([ $clients = 1 ] || echo s)" "conn/s" hi "$round" \
        connrate echo "${list[@]}" "$DIRECT" -- --dest "$ECHO" --clients "$clients" --seconds "$SECONDS_RUN"
      if [ $kind = SOCKS5 ]; then
        row "Connections, SOCKS 5 with login, $clients client$([ $clients = 1 ] || echo s)" "conn/s" hi "$round" \
          connrate echo "${SOCKS5_LOGIN[@]}" -- --dest "$ECHO" --clients "$clients" --seconds "$SECONDS_RUN"
      fi
    done
    for size in 1 1024; do
      # Both figures of one run go into two rows.
      label="Round trip, $title, $size byte$([ $size = 1 ] || echo s)"
      grep -Eq -- "$ONLY" <<<"$label" || continue
      n=$((${#list[@]} + 1))
      all=("${list[@]}" "$DIRECT")
      # Round trips swing between scheduling states from one run to the next
      # on a small machine: several short runs per round make the median hold.
      for ((i = 0; i < n * LATENCY_REPEAT; i++)); do
        t=${all[$(((i + round) % n))]}
        IFS='|' read -r name echo_route _ _ <<<"$t"
        line=$(run_qvb latency --via "$echo_route" --dest "$ECHO" --size "$size" --count "$PINGS")
        if [ "${line%% *}" = ok ]; then
          read -r _ med p99 <<<"$line"
          record "$label, median" "µs" lo "$name" "ok $med"
          record "$label, 99th percentile" "µs" lo "$name" "ok $p99"
        else
          record "$label, median" "µs" lo "$name" "$line"
          record "$label, 99th percentile" "µs" lo "$name" "$line"
        fi
      done
    done
    unset -n list
  done
  for bytes in 1024 1048576; do
    row "HTTP relay, $([ $bytes = 1024 ] && echo '1 KiB' || echo '1 MiB') objects, 8 clients" "req/s" hi "$round" \
      http echo "${HTTPC[@]}" "$DIRECT" -- --dest "$ORIGIN" --bytes "$bytes" --clients 8 --seconds "$SECONDS_RUN"
  done
  row "UDP forwarding, 256-byte requests and replies" "datagrams/s" hi "$round" udp echo \
    "Quorvane|udp:$Q_MAP_UDP||" "socat|udp:$SO_UDP||" "$DIRECT" -- --dest "$SINK" --count "$DATAGRAMS" --size 256
  for clients in 1 32; do
    row "Connections, TCP forwarding behind $BLOCKED blocked addresses, $clients client$([ $clients = 1 ] || echo s)" \
      "conn/s" hi "$round" connrate echo "${FORWARD_RULES[@]}" -- --dest "$ECHO" --clients "$clients" \
      --seconds "$SECONDS_RUN"
  done
done

# --- login flood: wrong passwords from 8 peer addresses as fast as they go ---
label="Login flood, 8 addresses, 10 s"
if grep -Eq -- "$ONLY" <<<"$label"; then
  log "login flood"
  line=$(run_qvb loginflood --via "socks5:$Q_FLOOD:bench:$FLOOD_PASSWORD" --pid "$PID_quorvane" \
    --attackers 8 --seconds 10)
  if [ "${line%% *}" = ok ]; then
    read -r _ cpu ms <<<"$line"
    record "$label, gateway CPU" "cores" lo Quorvane "ok $cpu"
    record "$label, honest first login" "ms" lo Quorvane "ok $ms"
  else
    record "$label, gateway CPU" "cores" lo Quorvane "$line"
    record "$label, honest first login" "ms" lo Quorvane "$line"
  fi
fi

# --- idle tunnels held: one target holds many tunnels at once ---
# Each tunnel is four sockets here (client, the target's two, origin), so
# descriptor limits, source ports and the target's threads all come into
# play. Every target runs alone, freshly started, against an echo origin of
# its own on four ports (the target's connections to the origins need
# source ports too), and is stopped afterwards.
SCALE_LABEL="Idle tunnels held"
SCALE_NOTE=
scale_note() {
  log "idle tunnels: $*"
  SCALE_NOTE="${SCALE_NOTE:+$SCALE_NOTE; }$*"
}

# set_sysctl <key> <value>: false when the system refuses; set back at the end
set_sysctl() {
  local old
  old=$(sysctl -n "$1" 2>/dev/null | tr -s '\t ' ' ') || return 1
  sysctl -q -w "$1=$2" >/dev/null 2>&1 || return 1
  SYSCTL_RESTORE+=("$1=$old")
}

# stop_pid <pid>: ends one process started here and its children; one that
# is still busy closing its tunnels after 60 s is killed.
stop_pid() {
  local p=$1 all q keep=() guard
  all=($(descendants "$p") "$p")
  kill -TERM "${all[@]}" 2>/dev/null || true
  (sleep 60; kill -KILL "${all[@]}" 2>/dev/null) &
  guard=$!
  wait "$p" 2>/dev/null || true
  kill "$guard" 2>/dev/null || true
  wait "$guard" 2>/dev/null || true
  for q in "${PIDS[@]}"; do [ "$q" = "$p" ] || keep+=("$q"); done
  PIDS=("${keep[@]}")
}

SCALE_ORIGINS=4
scale_limits() {  # sets SCALE_N, the count this machine lets every process hold
  local want=$SCALE_TUNNELS need hard nr_open file_max lo hi range fit
  need=$((2 * want + 1024))  # the target: two sockets a tunnel, and its own
  nr_open=$(cat /proc/sys/fs/nr_open)
  if [ "$nr_open" -lt "$need" ]; then
    set_sysctl fs.nr_open "$need" || scale_note "fs.nr_open stays at $nr_open (sysctl refused)"
  fi
  file_max=$(cat /proc/sys/fs/file-max)
  if [ "$file_max" -lt $((4 * want + 65536)) ]; then
    set_sysctl fs.file-max $((4 * want + 65536)) || scale_note "fs.file-max stays at $file_max (sysctl refused)"
  fi
  hard=$(ulimit -Hn)
  if [ "$hard" != unlimited ] && [ "$hard" -lt "$need" ]; then
    if ! ulimit -Hn "$need" 2>/dev/null; then
      # CAP_SYS_RESOURCE is bit 24 of the effective capabilities.
      local caps why
      caps=$(awk '/^CapEff:/{print $2}' /proc/self/status)
      why="fs.nr_open is $(cat /proc/sys/fs/nr_open)"
      (((0x${caps:-0} >> 24) & 1)) || why="raising it needs CAP_SYS_RESOURCE, which this shell lacks"
      scale_note "the hard descriptor limit stays at $hard ($why)"
    fi
  fi
  ulimit -n "$(ulimit -Hn)"
  hard=$(ulimit -Hn)
  [ "$hard" = unlimited ] && hard=$nr_open
  fit=$(((hard - 1024) / 2))
  [ "$fit" -gt "$want" ] && fit=$want
  # Source ports: the target's connections to one origin share 127.0.0.1 and
  # the ephemeral range (clients spread over source addresses of their own).
  read -r lo hi </proc/sys/net/ipv4/ip_local_port_range
  range=$((hi - lo + 1))
  if [ $((fit * 5 / 4)) -gt $((SCALE_ORIGINS * range)) ]; then
    # Above every port the benchmark listens on, up to the top.
    local floor=$(($(printf '%s\n' "${PORTS[@]}" "${SCALE_PORTS[@]}" | sort -n | tail -n 1) + 1))
    if [ "$floor" -lt "$lo" ] && set_sysctl net.ipv4.ip_local_port_range "$floor 65535"; then
      range=$((65535 - floor + 1))
    elif [ "$hi" -lt 65535 ] && set_sysctl net.ipv4.ip_local_port_range "$lo 65535"; then
      range=$((65535 - lo + 1))
    else
      scale_note "the local port range stays at $lo-$hi"
    fi
    [ $((fit * 5 / 4)) -gt $((SCALE_ORIGINS * range)) ] && fit=$((SCALE_ORIGINS * range * 4 / 5))
  fi
  SCALE_N=$want
  # Client sockets come from source addresses of their own, each with the
  # whole range towards the target's one SOCKS port.
  SCALE_SOURCES=$((fit * 5 / 4 / range + 2))
  [ "$SCALE_SOURCES" -gt 250 ] && SCALE_SOURCES=250
  if [ "$fit" -lt "$want" ]; then
    SCALE_N=$((fit / 100 * 100))
    if [ $((2 * want + 1024)) -gt "$hard" ]; then
      scale_note "$want tunnels asked for, $SCALE_N measured: one process may hold $hard descriptors here"
    else
      scale_note "$want tunnels asked for, $SCALE_N measured: the target's connections to $SCALE_ORIGINS origins have $range source ports each"
    fi
  fi
  log "idle tunnels: $SCALE_N per target (descriptors $(ulimit -n), ports $(tr -s '\t' ' ' </proc/sys/net/ipv4/ip_local_port_range), pid_max $(cat /proc/sys/kernel/pid_max), threads-max $(cat /proc/sys/kernel/threads-max), vm.max_map_count $(cat /proc/sys/vm/max_map_count))"
}

# scale_quorvane <folder>: a gateway of its own for one kind, settings on
# stdin; no resolver items, and DNS stays on loopback all the same
scale_quorvane() {
  mkdir -p "$1"
  cp "$BUILD/quorvane" "$1/quorvane"
  {
    printf '\xef\xbb\xbf[Quorvane]\r\nTime=yy-mm-dd hh:nn:ss\r\nLog=0\r\nError=0\r\nHTTPS=0\r\nUpdate=0\r\nStats=1\r\nDNS=127.0.0.1\r\nDNSInt=5\r\n\r\n'
    cat
  } >"$1/Quorvane.ini"
  grep -q '^Update=0' "$1/Quorvane.ini" || { log "Update=0 lost"; exit 1; }
}

# scale_run <kind title> <target> <forward|socks5> <ports> <origin ports> <start command...>
scale_run() {
  local title=$1 name=$2 kind=$3 ports=$4 origins=$5
  shift 5
  local dir="$TMP/scale-$name-$kind" label="$SCALE_LABEL, $title, $SCALE_N tunnels" line p
  mkdir -p "$dir"
  start scale_echo "$dir" "$QVB" echo --ports "$origins" --lifetime 3600
  wait_ports ${origins//,/ }
  start scale_target "$dir" "$@"
  wait_ports ${ports//,/ }
  local started=$SECONDS
  line=$(timeout 900 "$QVB" run idle --kind "$kind" --ports "$ports" --dests "$origins" \
    --pid "$PID_scale_target" --tunnels "$SCALE_N" --sources "$SCALE_SOURCES" --bound 300 --inflight 256 2>&1 | tail -n 1 || true)
  log "  $name: $line ($((SECONDS - started)) s)"
  stop_pid "$PID_scale_target"
  stop_pid "$PID_scale_echo"
  echo "$line" >"$dir/result.txt"
  if [ "${line%% *}" != ok ]; then
    for p in "tunnels held|tunnels|hi" "time to open|s|lo" "resident memory|MiB|lo" \
      "memory per tunnel|KiB|lo" "carrying a byte afterwards|tunnels|hi"; do
      IFS='|' read -r what unit better <<<"$p"
      record "$label, $what" "$unit" "$better" "$name" "$line" "${line#fail }"
    done
    return 0
  fi
  local held open_s rss kib carried threads why
  read -r _ held open_s rss kib carried threads why <<<"$line"
  local all=$([ "$held" = "$SCALE_N" ] && echo 1 || echo 0)
  if [ "$all" = 1 ]; then
    record "$label, tunnels held" tunnels hi "$name" "ok $held" "all $SCALE_N held"
    record "$label, time to open" s lo "$name" "ok $open_s"
    record "$label, resident memory" MiB lo "$name" "ok $rss" "$threads threads"
    record "$label, memory per tunnel" KiB lo "$name" "ok $kib"
  else
    record "$label, tunnels held" tunnels hi "$name" "ok $held" "held $held of $SCALE_N: $why"
    record "$label, time to open" s lo "$name" "fail held $held" "held $held of $SCALE_N, $open_s s"
    record "$label, resident memory" MiB lo "$name" "fail held $held" "$rss MiB with $held open, $threads threads"
    record "$label, memory per tunnel" KiB lo "$name" "ok $kib" "over the $held held"
  fi
  if [ "$held" -gt 0 ] && [ "$carried" = "$held" ]; then
    record "$label, carrying a byte afterwards" tunnels hi "$name" "ok $carried" "all $held carried"
  else
    record "$label, carrying a byte afterwards" tunnels hi "$name" "ok $carried" \
      "$((held - carried)) of $held failed${why:+: $why}"
  fi
}

if grep -Eq -- "$ONLY" <<<"$SCALE_LABEL"; then
  mapfile -t SCALE_PORTS < <("$QVB" freeports 26 "$(($(printf '%s\n' "${PORTS[@]}" | sort -n | tail -n 1) + 1))")
  [ ${#SCALE_PORTS[@]} -eq 26 ] || { log "not enough free ports"; exit 1; }
  scale_limits
  # Four origins per target, then each target's own listening ports.
  O=("${SCALE_PORTS[@]:0:16}")
  join() { local IFS=,; echo "$*"; }
  QF=$(join "${SCALE_PORTS[@]:16:4}")
  HF=$(join "${SCALE_PORTS[@]:20:4}")
  QS=${SCALE_PORTS[24]}
  MS_SCALE=${SCALE_PORTS[25]}
  log "idle tunnels held ($SCALE_N tunnels per target)"

  OQF=$(join "${O[@]:0:4}")
  {
    for i in 0 1 2 3; do
      p=${SCALE_PORTS[$((16 + i))]}
      printf '[scale%s]\r\nType=Mapper\r\nOwnHost=127.0.0.1\r\nOwnPort=%s\r\nMapHost=127.0.0.1\r\nMapPort=%s\r\nQueue=1024\r\nLimit=0\r\nBuffer=64\r\nWait=5\r\nTCP=1\r\nUDP=0\r\nSecure=0\r\nEnable=1\r\n\r\n' "$i" "$p" "${O[$i]}"
    done
  } | scale_quorvane "$TMP/scale-Quorvane-forward"
  scale_run "TCP forwarding" Quorvane forward "$QF" "$OQF" "$TMP/scale-Quorvane-forward/quorvane" -start

  OHF=$(join "${O[@]:4:4}")
  mkdir -p "$TMP/scale-haproxy-forward"
  {
    # Two descriptors a connection, within what this shell may give.
    printf 'global\n  maxconn %s\n  ulimit-n %s\ndefaults\n  mode tcp\n  maxconn %s\n  timeout connect 5s\n  timeout client 1h\n  timeout server 1h\n' \
      $((SCALE_N + 100)) "$(ulimit -Hn)" $((SCALE_N + 100))
    for i in 0 1 2 3; do
      printf 'listen o%s\n  bind 127.0.0.1:%s\n  server s 127.0.0.1:%s\n' "$i" "${SCALE_PORTS[$((20 + i))]}" "${O[$((4 + i))]}"
    done
  } >"$TMP/scale-haproxy-forward/haproxy.cfg"
  scale_run "TCP forwarding" haproxy forward "$HF" "$OHF" haproxy -db -f "$TMP/scale-haproxy-forward/haproxy.cfg"

  printf '[scalesocks]\r\nType=Proxy\r\nHost=127.0.0.1\r\nPort=%s\r\nUser=\r\nPass=\r\nQueue=1024\r\nLimit=0\r\nBuffer=64\r\nWait=5\r\nFive=1\r\nFour=0\r\nHTTP=0\r\nSecure=0\r\nEnable=1\r\n\r\n' "$QS" \
    | scale_quorvane "$TMP/scale-Quorvane-socks5"
  scale_run "SOCKS 5" Quorvane socks5 "$QS" "$(join "${O[@]:8:4}")" "$TMP/scale-Quorvane-socks5/quorvane" -start
  scale_run "SOCKS 5" microsocks socks5 "$MS_SCALE" "$(join "${O[@]:12:4}")" microsocks -i 127.0.0.1 -p "$MS_SCALE"
fi

# --- the table ---
{
  echo "Machine: $(nproc) cores, $(free -h | awk '/^Mem:/{print $2}') memory, Linux $(uname -r), $(c++ --version | head -n 1)"
  echo "Run: $(date -u '+%Y-%m-%d %H:%M UTC'), $ROUNDS rounds$([ "$LONG" = 1 ] && echo ', long'); figures are medians over the rounds."
  [ -n "${SCALE_NOTE:-}" ] && echo "Idle tunnels held: $SCALE_NOTE."
  echo
  "$QVB" report "$RESULTS"
} | tee "$BUILD/bench-table.md"
cp "$RESULTS" "$BUILD/bench-results.tsv"
log "table saved in $BUILD/bench-table.md"
