#!/usr/bin/env bash
# The multi-client server at scale: a connect storm of many clients, what each
# connected client costs the server, the idle server, and throughput.
#
#   bench/server.sh [--smoke] [--clients N] [--proto udp|tcp|both] [--idle S]
#                   [--time S] [--rounds R] [--cipher NAME] [--auth NAME] [--corvane PATH]
#                   [--ref PATH] [--no-throughput] [--perf] [--keep-logs]
#
# Needs root, /dev/net/tun, iproute2, ping and iperf3 (installed with apt-get
# when missing), and the openssl command line for the PKI and `openssl speed`.
#
# Namespaces (named from this script's pid, removed on exit by a trap, also
# when the run fails half-way): the server's, one that holds the N bulk
# clients, and four more that hold one streaming client each; every client
# namespace reaches the server over its own veth pair. Every client is a
# separate daemon with its own tun device (tun1 .. tunN in the bulk
# namespace), so that each can be pinged through the server afterwards.
#
# For each protocol, from a cold start (a fresh server, all N clients started
# at once):
#   connect       seconds from starting the clients until the server counts
#                 N connected clients (management "load-stats")
#   overflows     connections the server namespace's kernel turned away over
#                 the storm for a full listen queue (TcpExt ListenOverflows)
#   expired       clients that logged an expired handshake window ("TLS key
#                 negotiation failed") during the storm and started over; the
#                 storm's line also counts clients with a failed TCP connect
#   CPU/client    the server's utime+stime over that storm divided by N,
#                 beside the server side of the handshake's crypto measured by
#                 `openssl speed` in the same run: one RSA-2048 signature
#                 (the ECDHE_RSA key exchange), one ECDH P-256 operation and
#                 two ECDSA P-256 verifications (the client's EC certificate
#                 and its CertificateVerify); the protocol and cipher the
#                 handshakes settled on are printed
#   RSS/client    growth of the server's VmRSS over the storm divided by N
#   reachable     how many of the N clients answer a ping through the server
#                 (ping -I tunK to the server's tunnel address)
#   idle          the server's CPU, in % of one core, over --idle seconds
#                 (default 30) with every client idle and --keepalive 10 60
#   RTT           round trip of one client's ping while the others idle
#   tput          4 more clients streaming iperf3 through the server at once
#                 (sum of the 4 receivers) beside one point-to-point TLS
#                 tunnel of the same cipher and digest (--cipher, --auth: the
#                 daemon's defaults when not given) between the same namespaces,
#                 --rounds times (default 3), interleaved; median shown
# The client processes' own memory (sum of Pss) is shown for scale.
#
# --ref PATH adds, after each storm, the same storm with the server at PATH
# (clients stay the daemon under test): a before/after of two server builds
# in one interleaved run; --rounds then also repeats the storms, each round
# going through every protocol, so the protocols alternate too. Each storm,
# of either build, is then followed by one tput round against the server it
# left running (the 4 streaming clients connect afresh to it), so the rounds
# alternate new, ref, new, ref; the p2p tunnel is always the daemon under
# test and its median over all rounds is the p2p figure of both rows. The
# table then gives the ref row its own 4-client median and x p2p, and a line
# after it the new/ref ratio of the 4-client medians per protocol.
# --no-throughput skips the tput rows. --perf keeps a `perf record -g` of the
# server over each storm (perf-PROTO-ROUND.data, implies --keep-logs).
#
# --smoke: 4 clients, short idle and transfers, for CI; it checks that every
# client connects and answers pings and that the streams carry traffic, and
# asserts no speed. Exit status 0 when everything measured, 1 when something
# failed; 77 (with a message) when it cannot run here.
{  # the whole body is read before it runs: editing the file meanwhile is harmless
set -uo pipefail
umask 077  # keys and logs are private

smoke=0 nclients=2000 protos="udp tcp" idle=30 secs=10 rounds="" cipher="" auth="" corvane="" ref=""
tput=1 perf=0 keep=0
here=$(cd "$(dirname "$0")" && pwd)
while [ $# -gt 0 ]; do
  case $1 in
    --smoke) smoke=1 ;;
    --clients) nclients=$2; shift ;;
    --proto) case $2 in both) protos="udp tcp" ;; udp|tcp) protos=$2 ;; *) echo "--proto udp|tcp|both" >&2; exit 2 ;; esac; shift ;;
    --idle) idle=$2; shift ;;
    --time) secs=$2; shift ;;
    --rounds) rounds=$2; shift ;;
    --cipher) cipher=$2; shift ;;
    --auth) auth=$2; shift ;;
    --corvane) corvane=$2; shift ;;
    --ref) ref=$2; shift ;;
    --no-throughput) tput=0 ;;
    --perf) perf=1 keep=1 ;;
    --keep-logs) keep=1 ;;
    -h|--help) sed -n '2,/^{ /p' "$0" | sed '$d; s/^# \{0,1\}//'; exit 0 ;;
    *) echo "unknown option $1" >&2; exit 2 ;;
  esac
  shift
done
if [ $smoke = 1 ]; then nclients=4 idle=2 secs=1 rounds=${rounds:-1}; fi
rounds=${rounds:-3}
case $nclients in ''|*[!0-9]*) echo "--clients N: a number" >&2; exit 2 ;; esac
[ "$nclients" -ge 1 ] && [ "$nclients" -le 4000 ] || { echo "--clients: 1 to 4000" >&2; exit 2; }

skip() { echo "server bench skipped: $*"; exit 77; }
[ "$(id -u)" = 0 ] || skip "needs root"
[ -c /dev/net/tun ] || skip "needs /dev/net/tun"
ip netns list >/dev/null 2>&1 || skip "needs ip netns"
command -v openssl >/dev/null || skip "needs the openssl command line"

. "$here/lib.sh"
find_binaries "$here"

need=()
command -v iperf3 >/dev/null || need+=(iperf3)
command -v ping >/dev/null || need+=(iputils-ping)
[ $perf = 0 ] || command -v perf >/dev/null || need+=(linux-perf)
install_missing "${need[@]}"

# Every client is a process with a few descriptors; the server holds one
# socket per TCP client.
ulimit -n $((nclients * 2 + 256)) 2>/dev/null || ulimit -n 65536 2>/dev/null

# --- namespaces --------------------------------------------------------------
id=$$
S=cvsrv${id}s C=cvsrv${id}c
T=(cvsrv${id}t1 cvsrv${id}t2 cvsrv${id}t3 cvsrv${id}t4)
work=$(mktemp -d /tmp/corvane_srvbench_XXXXXX)
pids=()  # daemons and helpers started directly; the namespaces' own pids are
         # found with `ip netns pids` at the end (everything in them is ours)

cleanup() {
  local ns p
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null; done
  for ns in "$C" "${T[@]}" "$S"; do
    for p in $(ip netns pids "$ns" 2>/dev/null); do kill "$p" 2>/dev/null; done
  done
  sleep 0.3
  for ns in "$C" "${T[@]}" "$S"; do
    for p in $(ip netns pids "$ns" 2>/dev/null); do kill -9 "$p" 2>/dev/null; done
  done
  for p in "${pids[@]}"; do kill -9 "$p" 2>/dev/null; done
  for ns in "$C" "${T[@]}" "$S"; do ip netns del "$ns" 2>/dev/null; done
  if [ $keep = 1 ]; then echo "logs kept in $work"; else rm -rf "$work"; fi
}
trap cleanup EXIT
trap 'exit 130' INT TERM

SA=10.241.0.1 CA_=10.241.0.2            # server and bulk clients (underlay)
ip netns add "$S" && ip netns add "$C" && ip -n "$S" link set lo up && ip -n "$C" link set lo up &&
  ip link add cvsv${id}c type veth peer name cvcl${id}c &&
  ip link set cvsv${id}c netns "$S" && ip link set cvcl${id}c netns "$C" &&
  ip -n "$S" addr add $SA/24 dev cvsv${id}c && ip -n "$C" addr add $CA_/24 dev cvcl${id}c &&
  ip -n "$S" link set cvsv${id}c up && ip -n "$C" link set cvcl${id}c up ||
  { echo "namespace set-up failed"; exit 1; }
for i in 1 2 3 4; do
  ns=${T[$((i - 1))]}
  ip netns add "$ns" && ip -n "$ns" link set lo up &&
    ip link add cvsv${id}t$i type veth peer name cvcl${id}t$i &&
    ip link set cvsv${id}t$i netns "$S" && ip link set cvcl${id}t$i netns "$ns" &&
    ip -n "$S" addr add 10.241.$i.1/24 dev cvsv${id}t$i && ip -n "$ns" addr add 10.241.$i.2/24 dev cvcl${id}t$i &&
    ip -n "$S" link set cvsv${id}t$i up && ip -n "$ns" link set cvcl${id}t$i up ||
    { echo "namespace set-up failed"; exit 1; }
done
# Replies come back on the tun device they were sent from, whatever the
# routing table would pick for their source; a loose or strict reverse-path
# check would drop them.
ip netns exec "$C" sysctl -q -w net.ipv4.conf.all.rp_filter=0 net.ipv4.conf.default.rp_filter=0 ||
  { echo "sysctl in $C failed"; exit 1; }
# A new tun device sends IPv6 router solicitations and listener reports for
# many seconds; through an IPv4 tunnel they are noise the server drops one by
# one, and the idle figure would count them.
for ns in "$C" "${T[@]}"; do
  ip netns exec "$ns" sysctl -q -w net.ipv6.conf.all.disable_ipv6=1 net.ipv6.conf.default.disable_ipv6=1 ||
    { echo "sysctl in $ns failed"; exit 1; }
done

in_ns() { local ns=$1; shift; ip netns exec "$ns" "$@"; }

# --- PKI and the handshake's crypto ------------------------------------------
pki=$work/pki
mkdir -p "$pki" && (cd "$pki" && sh "$here/../tests/crypto/make_pki.sh") || { echo "PKI failed"; exit 1; }

echo "corvane $("$corvane" --version 2>/dev/null | head -1)"
[ -z "$ref" ] || echo "ref server: $ref"
echo "$nclients clients per storm; $(nproc) CPUs; $(awk '/MemTotal/{printf "%.0f GB", $2/1048576}' /proc/meminfo); kernel $(uname -r); load $(cut -d' ' -f1-3 /proc/loadavg)"

# The server's part of one handshake, from `openssl speed -mr`, measured before
# each protocol's storms and once at the end (the host's load drifts); the
# ratios use the median. Adds to $hs_all.
hs_all=""
handshake_crypto() {
  local spd rsa_sign ecdsa_verify ecdh_op hs hs_narrow
  spd=$(openssl speed -mr -seconds $([ $smoke = 1 ] && echo 1 || echo 3) rsa2048 ecdhp256 ecdsap256 2>/dev/null)
  rsa_sign=$(echo "$spd" | awk -F: '/^\+F2:/{print $4}')
  ecdsa_verify=$(echo "$spd" | awk -F: '/^\+F4:/{print $5}')
  ecdh_op=$(echo "$spd" | awk -F: '/^\+F5:/{print $4}')
  hs=$(awk -v r="$rsa_sign" -v v="$ecdsa_verify" -v e="$ecdh_op" \
    'BEGIN{ if (r>0 && v>0 && e>0) printf "%.3f", 1000/r + 1000/e + 2*1000/v; else print "" }')
  hs_narrow=$(awk -v r="$rsa_sign" -v e="$ecdh_op" 'BEGIN{ if (r>0 && e>0) printf "%.3f", 1000/r + 1000/e }')
  printf '  handshake crypto (openssl speed): RSA-2048 sign %s/s, ECDH P-256 %s/s, ECDSA P-256 verify %s/s:' \
    "${rsa_sign%.*}" "${ecdh_op%.*}" "${ecdsa_verify%.*}"
  echo " ${hs:-?} ms per handshake on the server (RSA sign + ECDH alone: ${hs_narrow:-?} ms)"
  hs_all+="$hs "
}

# --- measuring helpers -------------------------------------------------------
hz=$(getconf CLK_TCK)
ticks() {  # utime+stime of one pid, in clock ticks
  local f
  f=$(cat "/proc/$1/stat" 2>/dev/null) || { echo 0; return; }
  f=${f##*) }
  set -- $f
  echo $((${12} + ${13}))
}
rss_kb() { awk '/^VmRSS:/{print $2}' "/proc/$1/status" 2>/dev/null || echo 0; }
tcpext() {  # ns name: one TcpExt counter of the namespace's kernel (0 when missing)
  in_ns "$1" awk -v k="$2" '$1 == "TcpExt:" { if (!h) { h = 1; for (i = 2; i <= NF; i++) if ($i == k) c = i }
    else { v = c ? $c : 0; exit } } END { print v + 0 }' /proc/net/netstat 2>/dev/null || echo 0
}
now() { date +%s.%N; }

# Starts a program in a namespace in the background; its pid goes to $started.
# `ip netns exec` replaces itself with the program, so the pid is the program's.


# Waits for the given pids to end by themselves (at most ~2 minutes), then stops them.
stop_after() {
  local p
  for p in "$@"; do
    for _ in $(seq 1 1200); do kill -0 "$p" 2>/dev/null || break; sleep 0.1; done
  done
  stop_pids "$@"
}

# Stops every process in a namespace (all of them were started here).
stop_ns() {
  local p left
  for p in $(ip netns pids "$1" 2>/dev/null); do kill "$p" 2>/dev/null; done
  for _ in $(seq 1 100); do
    left=$(ip netns pids "$1" 2>/dev/null | wc -l)
    [ "$left" = 0 ] && return
    sleep 0.1
  done
  for p in $(ip netns pids "$1" 2>/dev/null); do kill -9 "$p" 2>/dev/null; done
  sleep 0.2
}

MPORT=7505
mgmt() {  # one management command in the server namespace; prints its SUCCESS/ERROR line
  # The connection is closed once the answer came ("quit" right behind the
  # command could close it before the answer is written).
  in_ns "$S" timeout 5 bash -c 'exec 3<>/dev/tcp/127.0.0.1/'$MPORT' && printf "%s\n" "$1" >&3 &&
    while read -r l <&3; do case $l in SUCCESS:*|ERROR:*) echo "$l"; break ;; esac; done' mgmt "$1" 2>/dev/null
}
nconnected() { mgmt load-stats | sed -n 's/.*SUCCESS: nclients=\([0-9]*\).*/\1/p' | head -1; }

copt=()
[ -z "$cipher" ] || copt=(--cipher "$cipher")
[ -z "$auth" ] || copt+=(--auth "$auth")
cipher_label="${cipher:-BF-CBC}/${auth:-SHA1}"
[ -n "$cipher$auth" ] || cipher_label+=" (default)"

server_args() {  # proto
  echo --server 10.8.0.0 255.255.192.0 --dev tun0 --proto "$([ "$1" = udp ] && echo udp || echo tcp-server)" \
    --port 1194 --ca "$pki/root.crt" --cert "$pki/server-chain.crt" --key "$pki/server.key" --dh "$pki/dh.pem" \
    --duplicate-cn --keepalive 10 60 --max-clients $((nclients + 16)) --management 127.0.0.1 $MPORT --verb 3 \
    "${copt[@]}"
}
client_args() {  # proto remote dev
  echo --client --dev "$3" --proto "$([ "$1" = udp ] && echo udp || echo tcp-client)" --remote "$2" --port 1194 \
    --nobind --ca "$pki/root.crt" --cert "$pki/client.crt" --key "$pki/client.key" --verb 1 "${copt[@]}"
}

failed=0
declare -A res  # results by "proto/build/what"

# A fresh server of binary bin over proto, then the storm of N clients;
# leaves the server ($srv) and the bulk clients running.
storm() {  # proto bin tag round
  local proto=$1 bin=$2 tag=$3 round=$4 i t0 c0 r0 t1 c1 r1 n prof=""
  start_in "$S" "$work/server-$proto-$tag-$round.log" "$bin" $(server_args "$proto")
  srv=$started
  for i in $(seq 1 100); do
    grep -q "Initialization Sequence Completed" "$work/server-$proto-$tag-$round.log" 2>/dev/null && break
    sleep 0.1
  done
  sleep 0.5
  if [ "$(nconnected)" != 0 ]; then
    echo "  $proto $tag: server did not come up: $(tail -3 "$work/server-$proto-$tag-$round.log")" >&2
    failed=1; return 1
  fi
  if [ $perf = 1 ]; then
    perf record -q -g -o "$work/perf-$proto-$tag-$round.data" -p "$srv" >/dev/null 2>&1 &
    prof=$!
    sleep 0.5
  fi
  local o0 o1 expired cfail
  o0=$(tcpext "$S" ListenOverflows)
  c0=$(ticks "$srv") r0=$(rss_kb "$srv") t0=$(now)
  mkdir -p "$work/clients-$proto"
  # One shell in the bulk namespace starts every client at once.
  in_ns "$C" bash -c '
    bin=$1 n=$2 dir=$3; shift 3
    for i in $(seq 1 "$n"); do
      "$bin" "$@" --dev tun$i >"$dir/c$i.log" 2>&1 </dev/null &
    done
    wait' bench "$corvane" "$nclients" "$work/clients-$proto" $(client_args "$proto" $SA tun) >/dev/null 2>&1 &
  pids+=($!)
  starter=$!
  local limit=$((60 + nclients / 10)) last=0 stuck=0
  while :; do
    n=$(nconnected); n=${n:-0}
    [ "$n" -ge "$nclients" ] && break
    # Stop waiting when nothing moved for 30 s or the limit has passed.
    if [ "$n" = "$last" ]; then stuck=$((stuck + 1)); else stuck=0 last=$n; fi
    if [ $stuck -ge 150 ] || [ "$(awk -v a="$(now)" -v b="$t0" -v l=$limit 'BEGIN{print (a-b>l)}')" = 1 ]; then
      echo "  $proto $tag: only $n of $nclients clients connected" >&2
      failed=1; break
    fi
    sleep 0.2
  done
  t1=$(now) c1=$(ticks "$srv") r1=$(rss_kb "$srv")
  o1=$(tcpext "$S" ListenOverflows)
  expired=$(grep -l "TLS key negotiation failed" "$work/clients-$proto"/c*.log 2>/dev/null | wc -l)
  cfail=$(grep -l "TCP: connect to .* failed" "$work/clients-$proto"/c*.log 2>/dev/null | wc -l)
  if [ -n "$prof" ]; then kill -INT "$prof" 2>/dev/null; wait "$prof" 2>/dev/null; fi
  local k="$proto/$tag"
  res[$k/overflows]+="$((o1 - o0)) "
  res[$k/expired]+="$expired "
  res[$k/connect]+="$(awk -v a="$t1" -v b="$t0" 'BEGIN{printf "%.2f", a-b}') "
  res[$k/cpu]+="$(awk -v c=$((c1 - c0)) -v hz=$hz -v n="$n" 'BEGIN{printf "%.3f", (n>0)? c/hz*1000/n : 0}') "
  res[$k/rss]+="$(awk -v r=$((r1 - r0)) -v n="$n" 'BEGIN{printf "%.1f", (n>0)? r/n : 0}') "
  res[$k/n]=$n
  printf '  %-4s %-4s storm %d: %d/%d connected in %s s, server CPU %s ms/client, RSS %s kB/client (VmRSS %d -> %d kB)\n' \
    "$proto" "$tag" "$round" "$n" "$nclients" "$(awk -v a="$t1" -v b="$t0" 'BEGIN{printf "%.2f", a-b}')" \
    "$(awk -v c=$((c1 - c0)) -v hz=$hz -v n="$n" 'BEGIN{printf "%.3f", (n>0)? c/hz*1000/n : 0}')" \
    "$(awk -v r=$((r1 - r0)) -v n="$n" 'BEGIN{printf "%.1f", (n>0)? r/n : 0}')" "$r0" "$r1"
  printf '  %-4s %-4s storm %d: %d listen-queue overflows; %d clients with an expired handshake window, %d with a failed TCP connect\n' \
    "$proto" "$tag" "$round" "$((o1 - o0))" "$expired" "$cfail"
  [ "$n" -ge "$nclients" ]
}

# Pings the server's tunnel address from every bulk client's tun device.
reachable() {
  local ok i
  # A client counts once its tun device has its address (the push is done).
  for i in $(seq 1 100); do
    [ "$(in_ns "$C" ip -4 -o addr show 2>/dev/null | grep -c ' tun[0-9]* ')" -ge "$nclients" ] && break
    sleep 0.2
  done
  ok=$(seq 1 "$nclients" | in_ns "$C" xargs -P 32 -I{} sh -c \
    'ping -I tun{} -c 1 -W 3 -q 10.8.0.1 >/dev/null 2>&1 || ping -I tun{} -c 2 -W 3 -q 10.8.0.1 >/dev/null 2>&1 && echo ok' |
    grep -c ok)
  echo "$ok"
}

stop_storm() {
  stop_ns "$C"
  [ -z "${starter:-}" ] || stop_pids "$starter"
  [ -z "${srv:-}" ] || stop_pids "$srv"
  starter="" srv=""
}

# Client processes' memory: the sum of their Pss.
clients_pss_mb() {
  local p t=0 v
  for p in $(ip netns pids "$C" 2>/dev/null); do
    v=$(awk '/^Pss:/{print $2}' "/proc/$p/smaps_rollup" 2>/dev/null) && t=$((t + ${v:-0}))
  done
  awk -v t=$t 'BEGIN{printf "%.0f", t/1024}'
}

# The server's CPU while every client idles, in % of one core.
idle_cpu() {  # proto build
  local c0 c1 v
  sleep 5  # the last clients finish setting up their devices
  c0=$(ticks "$srv")
  sleep "$idle"
  c1=$(ticks "$srv")
  v=$(awk -v c=$((c1 - c0)) -v hz=$hz -v s="$idle" 'BEGIN{printf "%.2f", c/hz/s*100}')
  res[$1/$2/idle]+="$v "
  echo "  $1 $2 idle server: $v% of one core over ${idle} s"
}

# Four streaming clients (always the daemon under test) through the server
# that is running now, and a point-to-point tunnel, interleaved rounds.
# Everything is started afresh per call: the clients must connect to the
# server of this storm.
throughput() {  # proto build storm-round rounds
  local proto=$1 tag=$2 sround=$3 nr=$4 i tp=() p2p peer round out sum m lt=""
  local lg=$proto-$tag-$sround
  [ -z "$ref" ] || lt=$(printf '%-4s ' "$tag")
  for i in 1 2 3 4; do
    start_in "${T[$((i - 1))]}" "$work/stream-$lg-$i.log" "$corvane" $(client_args "$proto" 10.241.$i.1 tun0)
    tp+=($started)
    start_in "$S" "$work/iperf3-$lg-$i.log" iperf3 -s -p $((5200 + i))
    tp+=($started)
  done
  local sp=(--tls-server --dh "$pki/dh.pem" --cert "$pki/server-chain.crt" --key "$pki/server.key")
  local cp=(--tls-client --cert "$pki/client.crt" --key "$pki/client.key" --remote 10.241.1.1)
  local pp=(--dev tun9 --ca "$pki/root.crt" --port 1195 --verb 1 "${copt[@]}")
  if [ "$proto" = udp ]; then sp+=(--proto udp) cp+=(--proto udp)
  else sp+=(--proto tcp-server) cp+=(--proto tcp-client); fi
  start_in "$S" "$work/p2p-$lg-s.log" "$corvane" "${sp[@]}" "${pp[@]}" --ifconfig 10.240.0.1 10.240.0.2
  tp+=($started)
  start_in "${T[0]}" "$work/p2p-$lg-c.log" "$corvane" "${cp[@]}" "${pp[@]}" --ifconfig 10.240.0.2 10.240.0.1
  tp+=($started)
  start_in "$S" "$work/iperf3-$lg-p2p.log" iperf3 -s -p 5209
  tp+=($started)
  # Every path answers before the rounds start.
  for peer in "${T[0]}:10.8.0.1" "${T[1]}:10.8.0.1" "${T[2]}:10.8.0.1" "${T[3]}:10.8.0.1" "${T[0]}:10.240.0.1"; do
    for i in $(seq 1 200); do
      in_ns "${peer%%:*}" ping -c 1 -W 1 -q "${peer#*:}" >/dev/null 2>&1 && break
      sleep 0.1
    done
  done
  for round in $(seq 1 "$nr"); do
    local streams=()
    for i in 1 2 3 4; do
      in_ns "${T[$((i - 1))]}" iperf3 -c 10.8.0.1 -p $((5200 + i)) -t "$secs" -f m >"$work/stream-$lg-$i.out" 2>&1 &
      streams+=($!)
      pids+=($!)
    done
    stop_after "${streams[@]}"
    sum=0
    for i in 1 2 3 4; do
      m=$(awk '/receiver/{print $(NF-2)}' "$work/stream-$lg-$i.out")
      if [ -z "$m" ]; then
        echo "  $proto${lt:+ $tag}: stream $i failed: $(tail -2 "$work/stream-$lg-$i.out")" >&2
        failed=1; m=0
      fi
      sum=$(awk -v a=$sum -v b="$m" 'BEGIN{print a+b}')
    done
    res[$proto/$tag/tput4]+="$sum "
    out=$(in_ns "${T[0]}" iperf3 -c 10.240.0.1 -p 5209 -t "$secs" -f m 2>&1)
    m=$(echo "$out" | awk '/receiver/{print $(NF-2)}')
    if [ -z "$m" ]; then echo "  $proto${lt:+ $tag}: p2p transfer failed: $(echo "$out" | tail -2)" >&2; failed=1; m=0; fi
    res[$proto/p2p]+="$m "
    printf '  %-4s %stput round %d: 4 clients %.0f Mbit/s, p2p %.0f Mbit/s (load %s)\n' "$proto" "$lt" \
      "$((sround + round - 1))" "$sum" "$m" \
      "$(cut -d' ' -f1 /proc/loadavg)"
  done
  stop_pids "${tp[@]}"
}


builds=(new)
[ -z "$ref" ] || builds+=(ref)
storm_rounds=1
[ -z "$ref" ] || storm_rounds=$rounds
for round in $(seq 1 $storm_rounds); do
  for proto in $protos; do
    echo "== $proto${ref:+ round $round} (load $(cut -d' ' -f1-3 /proc/loadavg))"
    handshake_crypto
    for b in "${builds[@]}"; do
      bin=$corvane
      [ "$b" = ref ] && bin=$ref
      if storm "$proto" "$bin" "$b" "$round"; then
        idle_cpu "$proto" "$b"
        # The rest is measured on the first storm of the daemon under test.
        if [ "$b" = new ] && [ "$round" = 1 ]; then
          ok=$(reachable)
          res[$proto/reach]=$ok
          echo "  $proto reachable by ping through the server: $ok/$nclients"
          [ "$ok" = "$nclients" ] || failed=1
          hs=$(grep -h -m1 'Control Channel:' "$work/server-$proto-$b-$round.log" | sed 's/.*Control Channel: //')
          echo "  $proto handshake: ${hs:-?}"
          echo "  $proto client processes: $(clients_pss_mb) MB Pss together"
          out=$(in_ns "$C" ping -I tun1 -c $([ $smoke = 1 ] && echo 5 || echo 30) -i 0.1 -q 10.8.0.1 2>&1)
          res[$proto/rtt]=$(echo "$out" | awk -F/ '/^rtt|^round-trip/{print $5}')
          [ -n "${res[$proto/rtt]}" ] || { echo "  $proto: ping of one client failed" >&2; failed=1; }
          echo "  $proto one client's ping: ${res[$proto/rtt]:--} ms"
          # Alone, the first storm carries every throughput round.
          [ $tput = 0 ] || [ -n "$ref" ] || throughput "$proto" new 1 "$rounds"
        fi
        # Beside a reference, one round after every storm of either build.
        [ $tput = 0 ] || [ -z "$ref" ] || throughput "$proto" "$b" "$round" 1
      fi
      stop_storm
    done
  done
done

handshake_crypto
echo "load at the end $(cut -d' ' -f1-3 /proc/loadavg)"
hs_ms=$(med "$hs_all")
echo
echo "cipher $cipher_label; handshake crypto ${hs_ms:-?} ms per handshake on the server (median of: $hs_all); one host shared with other work"
printf '%-5s %-5s %10s %10s %8s %14s %8s %12s %10s %9s %9s %14s %14s %7s\n' proto build connect_s overflows expired \
  "CPU ms/client" "x hs" "RSS kB/cl" reachable "idle %" "RTT ms" "4 cl Mbit/s" "p2p Mbit/s" "x p2p"
for proto in $protos; do
  tp=$(med "${res[$proto/p2p]:-}")
  for b in new ref; do
    [ "$b" = new ] || [ -n "$ref" ] || continue
    k=$proto/$b
    [ -n "${res[$k/cpu]:-}" ] || { printf '%-5s %-5s %s\n' "$proto" "$b" failed; continue; }
    cpu=$(med "${res[$k/cpu]}")
    t4=$(med "${res[$k/tput4]:-}")
    if [ "$b" = new ]; then reach=${res[$proto/reach]:--}/$nclients rtt=${res[$proto/rtt]:--}
    else reach=- rtt=-; fi
    printf '%-5s %-5s %10s %10s %8s %14s %8s %12s %10s %9s %9s %14s %14s %7s\n' "$proto" "$b" \
      "$(med "${res[$k/connect]}")" "$(med "${res[$k/overflows]}")" "$(med "${res[$k/expired]}")" \
      "$cpu" "$(ratio "$cpu" "$hs_ms")" "$(med "${res[$k/rss]}")" "$reach" \
      "$(med "${res[$k/idle]:-}")" "$rtt" "${t4:--}" "${tp:--}" "$(ratio "$t4" "$tp")"
  done
done
for proto in $protos; do
  t4=$(med "${res[$proto/new/tput4]:-}") r4=$(med "${res[$proto/ref/tput4]:-}")
  [ -z "$t4" ] || [ -z "$r4" ] || echo "$proto 4-client throughput new/ref: $(ratio "$t4" "$r4")"
done
exit $failed
}
