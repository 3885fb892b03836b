#!/usr/bin/env bash
# Tunnel throughput and latency of corvane beside other userspace VPNs.
#
#   bench/tunnel.sh [--smoke] [--rounds N] [--time S] [--corvane PATH] [--keep-logs]
#                   [--only NAME,...] [--perf] [--corvane-opts "OPTIONS"] [--ref PATH]
#                   [--mtu MTU,...]
#
# Needs root, /dev/net/tun and Debian packages only: iperf3, wireguard-go,
# wireguard-tools and tinc are installed with apt-get when missing. Two network
# namespaces (named from this script's pid) are joined by a veth pair; both are
# removed on exit by a trap, also when the run fails half-way.
#
# Each round measures, one after the other (interleaved, so drift of the host
# hits every row alike), a single-stream TCP iperf3 transfer and the idle ping
# round trip over:
#   veth             the bare veth pair
#   corvane BF       static key, BF-CBC/SHA1 (the defaults)
#   corvane BF fast  the same with --fast-io: no batched sends, one system call per
#                    datagram (the reference the batched link path must not fall below)
#   corvane AES      static key, AES-128-CBC/SHA1
#   corvane none     static key, --cipher none --auth none
#   wireguard-go     userspace WireGuard on a tun device, keys from `wg genkey`
#   tinc             tinc 1.0, router mode, Blowfish CBC and SHA1 (set explicitly: newer
#                    tinc 1.0 builds default to AES-256-CBC and SHA256), over UDP
#                    with its path MTU preset (see tinc_conf)
# Each daemon is started fresh for its measurement and stopped after it.
# The table shows the median and the range [min-max] over the rounds of the
# throughput, the round trip and iperf3's count of TCP retransmissions (of the
# sender, from its JSON report: packets the tunnel drops show there),
# each corvane row's throughput as a ratio to wireguard-go and to tinc, its round
# trip as a ratio to wireguard-go's, and the CPU seconds both daemons of a
# tunnel spent per GB carried (utime+stime from /proc/PID/stat, summed over
# the two ends, taken around the iperf3 transfer).
# When corvane_bench was built beside the daemon (build/bench/corvane_bench),
# the BF and AES rows also show their throughput as a ratio to the single-core
# limit of their crypto: 1400 bytes per the slower of the library's own raw
# encrypt and decrypt (cipher plus HMAC-SHA1) at 1400 bytes, measured once
# before the rounds.
#
# --only limits the run to some of the rows (veth, corvane_bf, corvane_bf_fast,
# corvane_aes, corvane_none, wg, tinc). --perf records `perf record -g` of both
# daemons during each transfer and keeps perf-NAME-ROUND.data (perf-NAME-mtuM-ROUND.data
# with --mtu; implies --keep-logs).
# --corvane-opts adds options to every corvane daemon (e.g. "--rcvbuf 999999
# --sndbuf 999999"); the table's header shows them.
# --mtu 1500,1400 runs the veth and corvane rows over the veth pair at each
# MTU given (both ends set to it), all of one MTU after the other in each
# round; the rows are named with their MTU. wireguard-go and tinc stay on the
# 1500-byte link (tinc's path MTU is preset for it), and the ratios to them are
# shown for the 1500 rows only. Without --mtu the link is the veth's 1500.
# --ref PATH adds, after each corvane row, the same row run with the daemon at
# PATH (rows corvane_bf_ref, corvane_bf_fast_ref, corvane_aes_ref,
# corvane_none_ref): a before/after comparison of two builds in one interleaved run.
#
# --smoke runs one short round (a few seconds) for CI; it checks that every
# tunnel carries traffic and asserts no speed. Exit status 0 when every row
# measured, 1 when one failed; 77 (with a message) when it cannot run here.
{  # the whole body is read before it runs: editing the file meanwhile is harmless
set -uo pipefail
umask 077  # keys and logs are private

smoke=0 rounds=3 secs=10 keep=0 corvane="" only="" perf=0 copts="" ref="" mtus=""
here=$(cd "$(dirname "$0")" && pwd)
while [ $# -gt 0 ]; do
  case $1 in
    --smoke) smoke=1 ;;
    --rounds) rounds=$2; shift ;;
    --time) secs=$2; shift ;;
    --corvane) corvane=$2; shift ;;
    --keep-logs) keep=1 ;;
    --only) only=$2; shift ;;
    --perf) perf=1 keep=1 ;;
    --corvane-opts) copts=$2; shift ;;
    --ref) ref=$2; shift ;;
    --mtu) mtus=$2; shift ;;
    -h|--help) sed -n '2,/^set -uo/p' "$0" | sed '$d; s/^# \{0,1\}//'; exit 0 ;;
    *) echo "unknown option $1" >&2; exit 2 ;;
  esac
  shift
done
if [ $smoke = 1 ]; then rounds=1 secs=1; fi
mtu_list=()
if [ -n "$mtus" ]; then
  IFS=, read -r -a mtu_list <<<"$mtus"
  for m in "${mtu_list[@]}"; do
    [[ $m =~ ^[0-9]+$ ]] && [ "$m" -ge 576 ] && [ "$m" -le 65535 ] ||
      { echo "--mtu: $m is no MTU (576 to 65535)" >&2; exit 2; }
  done
fi

skip() { echo "tunnel bench skipped: $*"; exit 77; }
[ "$(id -u)" = 0 ] || skip "needs root"
[ -c /dev/net/tun ] || skip "needs /dev/net/tun"
ip netns list >/dev/null 2>&1 || skip "needs ip netns"

. "$here/lib.sh"
find_binaries "$here"

need=()
command -v iperf3 >/dev/null || need+=(iperf3)
command -v wireguard-go >/dev/null || need+=(wireguard-go)
command -v wg >/dev/null || need+=(wireguard-tools)
command -v tincd >/dev/null || need+=(tinc)
command -v ping >/dev/null || need+=(iputils-ping)
command -v python3 >/dev/null || need+=(python3)  # reads iperf3's JSON report
[ $perf = 0 ] || command -v perf >/dev/null || need+=(linux-perf)
install_missing "${need[@]}"
tincd --version 2>/dev/null | head -1 | grep -q 'tinc version 1\.0' || skip "tincd is not tinc 1.0"

# --- namespaces --------------------------------------------------------------
id=$$
A=cvbench${id}a B=cvbench${id}b
VA=cvbA$((id % 100000)) VB=cvbB$((id % 100000))
UA=10.231.0.1 UB=10.231.0.2            # underlay (veth)
work=$(mktemp -d /tmp/corvane_bench_XXXXXX)
pids=()

# Everything still running inside the namespaces is ended too: a process there
# keeps its namespace alive (and the iperf3 server its port) after the names
# are gone.
ns_pids() { ip netns pids "$A" 2>/dev/null; ip netns pids "$B" 2>/dev/null; }
cleanup() {
  for p in "${pids[@]}" $(ns_pids); do kill "$p" 2>/dev/null; done
  sleep 0.2
  for p in "${pids[@]}" $(ns_pids); do kill -9 "$p" 2>/dev/null; done
  ip netns del "$A" 2>/dev/null
  ip netns del "$B" 2>/dev/null
  if [ $keep = 1 ]; then echo "logs kept in $work"; else rm -rf "$work"; fi
}
trap cleanup EXIT
trap 'exit 130' INT TERM

ina() { ip netns exec "$A" "$@"; }
inb() { ip netns exec "$B" "$@"; }

ip netns add "$A" && ip netns add "$B" &&
  ip link add "$VA" type veth peer name "$VB" &&
  ip link set "$VA" netns "$A" && ip link set "$VB" netns "$B" &&
  ip -n "$A" addr add $UA/24 dev "$VA" && ip -n "$B" addr add $UB/24 dev "$VB" &&
  ip -n "$A" link set "$VA" up && ip -n "$B" link set "$VB" up &&
  ip -n "$A" link set lo up && ip -n "$B" link set lo up || { echo "namespace set-up failed"; exit 1; }

# Started straight from this shell (not through a function, which would put a
# subshell between), so that the pid kept is the server's own.
ip netns exec "$B" iperf3 -s -p 5201 >"$work/iperf3-server.log" 2>&1 &
pids+=($!)

# Waits until the peer address answers a ping from A; false after ~15 s.
wait_path() {
  local i
  for i in $(seq 1 150); do
    ina ping -c 1 -W 1 -q "$1" >/dev/null 2>&1 && return 0
    sleep 0.1
  done
  return 1
}

# Starts a daemon in a namespace in the background; its pid goes to $started.
# `ip netns exec` replaces itself with the program, so the pid is the daemon's.


# --- the tunnels: up_<name> sets one up (peer address in $peer, daemon pids in
# $dpids), down_<name> takes it down -----------------------------------------

up_veth() { peer=$UB dpids=(); }
down_veth() { :; }

corvane_key=$work/corvane.key
"$corvane" --genkey --secret "$corvane_key" >/dev/null 2>&1 || { echo "corvane --genkey failed"; exit 1; }

cbin=$corvane  # the daemon up_corvane starts
up_corvane() {  # extra options...
  local a b
  start_in "$A" "$work/corvane-a.log" "$cbin" --dev tun --ifconfig 10.232.0.1 10.232.0.2 \
    --remote $UB --secret "$corvane_key" --verb 1 "$@" $copts
  a=$started
  start_in "$B" "$work/corvane-b.log" "$cbin" --dev tun --ifconfig 10.232.0.2 10.232.0.1 \
    --remote $UA --secret "$corvane_key" --verb 1 "$@" $copts
  b=$started
  peer=10.232.0.2 dpids=($a $b)
}
up_corvane_bf() { up_corvane; }
up_corvane_bf_fast() { up_corvane --fast-io; }
up_corvane_aes() { up_corvane --cipher AES-128-CBC --auth SHA1; }
up_corvane_none() { up_corvane --cipher none --auth none; }
down_corvane() { stop_pids "${dpids[@]}"; }
down_corvane_bf() { down_corvane; }
down_corvane_bf_fast() { down_corvane; }
down_corvane_aes() { down_corvane; }
down_corvane_none() { down_corvane; }
for v in bf bf_fast aes none; do  # the --ref rows: the same tunnels with the other daemon
  eval "up_corvane_${v}_ref() { cbin=\$ref; up_corvane_$v; cbin=\$corvane; }"
  eval "down_corvane_${v}_ref() { down_corvane; }"
done

WGA=cvwga$((id % 100000)) WGB=cvwgb$((id % 100000))  # the UAPI sockets are global: unique names
wg genkey >"$work/wg-a.key" && wg genkey >"$work/wg-b.key" || { echo "wg genkey failed"; exit 1; }
wg pubkey <"$work/wg-a.key" >"$work/wg-a.pub" && wg pubkey <"$work/wg-b.key" >"$work/wg-b.pub"

up_wg_end() {  # ns dev mykey peerpub myaddr peeraddr peerunderlay log
  local ns=$1 dev=$2
  start_in "$ns" "$8" wireguard-go -f "$dev"
  local i
  for i in $(seq 1 50); do ip -n "$ns" link show "$dev" >/dev/null 2>&1 && break; sleep 0.05; done
  for i in $(seq 1 50); do [ -S "/var/run/wireguard/$dev.sock" ] && break; sleep 0.05; done
  ip netns exec "$ns" wg set "$dev" listen-port 51820 private-key "$3" \
    peer "$(cat "$4")" allowed-ips "$6/32" endpoint "$7:51820" &&
    ip -n "$ns" addr add "$5/24" dev "$dev" && ip -n "$ns" link set "$dev" up
}
up_wg() {
  local a
  up_wg_end "$A" $WGA "$work/wg-a.key" "$work/wg-b.pub" 10.233.0.1 10.233.0.2 $UB "$work/wg-a.log"
  a=$started
  up_wg_end "$B" $WGB "$work/wg-b.key" "$work/wg-a.pub" 10.233.0.2 10.233.0.1 $UA "$work/wg-b.log"
  peer=10.233.0.2 dpids=($a $started)
}
down_wg() { stop_pids "${dpids[@]}"; }

# tinc 1.0 in router mode with names, addresses and subnets, and the cipher and
# digest of the corvane BF row: Debian's tinc 1.0.36 defaults to AES-256-CBC and
# SHA256, which would compare unlike work. The MAC length stays its default.
# Blowfish lives in OpenSSL 3's legacy provider, which tinc does not load
# itself: its OpenSSL configuration activates it beside the default provider.
# Its path MTU is set to what its discovery settles on over this veth (1459)
# and discovery is off: discovery takes many seconds, and until it is done
# tinc sends every full-sized packet over its TCP meta connection, with the
# meta connection's cipher, so the row would measure neither UDP nor
# Blowfish. With the MTU known from the start, tinc clamps the MSS of the
# iperf3 connection to it (ClampMSS, its default) and carries it over UDP.
TA=cvtna$((id % 100000)) TB=cvtnb$((id % 100000))
tinc_conf() {  # node other dev addr underlay connect
  local d=$work/tinc-$1
  mkdir -p "$d/hosts"
  {
    echo "Name = $1"; echo "Mode = router"; echo "AddressFamily = ipv4"
    echo "Interface = $3"; echo "Device = /dev/net/tun"
    [ -n "$6" ] && echo "ConnectTo = $2"
  } >"$d/tinc.conf"
  { echo "Address = $5"; echo "Subnet = $4/32"; echo "Cipher = bf-cbc"; echo "Digest = sha1"
    echo "PMTU = 1459"; echo "PMTUDiscovery = no"; } >"$d/hosts/$1"
  printf '#!/bin/sh\nip addr add %s/24 dev "$INTERFACE"\nip link set "$INTERFACE" up\n' "$4" >"$d/tinc-up"
  chmod +x "$d/tinc-up"
  tincd -c "$d" -K 2048 </dev/null >/dev/null 2>&1
}
printf 'openssl_conf = init\n[init]\nproviders = prov\n[prov]\ndefault = on\nlegacy = on\n[on]\nactivate = 1\n' \
  >"$work/openssl-tinc.cnf"
tinc_conf a b $TA 10.234.0.1 $UA yes && tinc_conf b a $TB 10.234.0.2 $UB "" &&
  cp "$work/tinc-a/hosts/a" "$work/tinc-b/hosts/a" && cp "$work/tinc-b/hosts/b" "$work/tinc-a/hosts/b" ||
  { echo "tinc configuration failed"; exit 1; }

up_tinc() {
  local a
  start_in "$B" "$work/tinc-b.log" env OPENSSL_CONF="$work/openssl-tinc.cnf" tincd -c "$work/tinc-b" -D --pidfile="$work/tinc-b.pid"
  a=$started
  start_in "$A" "$work/tinc-a.log" env OPENSSL_CONF="$work/openssl-tinc.cnf" tincd -c "$work/tinc-a" -D --pidfile="$work/tinc-a.pid"
  peer=10.234.0.2 dpids=($started $a)
}
down_tinc() { stop_pids "${dpids[@]}"; }

# --- measuring ---------------------------------------------------------------

ticks() {  # utime+stime of the given pids, in clock ticks
  local t=0 p f
  for p in "$@"; do
    f=$(cat "/proc/$p/stat" 2>/dev/null) || continue
    f=${f##*) }   # fields after the command name
    set -- $f
    t=$((t + ${12} + ${13}))
  done
  echo $t
}
hz=$(getconf CLK_TCK)

names=(veth corvane_bf corvane_bf_fast corvane_aes corvane_none wg tinc)
if [ -n "$only" ]; then
  IFS=, read -r -a names <<<"$only"
  for n in "${names[@]}"; do declare -F "up_$n" >/dev/null || { echo "unknown row $n" >&2; exit 2; }; done
fi
if [ -n "$ref" ]; then
  with_ref=()
  for n in "${names[@]}"; do
    with_ref+=("$n")
    case $n in corvane_bf|corvane_bf_fast|corvane_aes|corvane_none) with_ref+=("${n}_ref") ;; esac
  done
  names=("${with_ref[@]}")
fi
declare -A label=([veth]="veth" [corvane_bf]="corvane BF-CBC/SHA1" [corvane_bf_fast]="corvane BF-CBC/SHA1 fast-io"
  [corvane_aes]="corvane AES-128-CBC/SHA1" [corvane_none]="corvane none/none" [wg]="wireguard-go"
  [tinc]="tinc 1.0 (BF-CBC/SHA1)" [corvane_bf_ref]="  ref BF-CBC/SHA1" [corvane_bf_fast_ref]="  ref BF-CBC/SHA1 fast-io"
  [corvane_aes_ref]="  ref AES-128-CBC/SHA1" [corvane_none_ref]="  ref none/none")
# The measurements of a round, in order: a row's name, with "@MTU" when --mtu
# gives the link's MTU for it.
takes_mtu() { case $1 in veth|corvane_*) return 0 ;; esac; return 1; }
plan=()
if [ ${#mtu_list[@]} -eq 0 ]; then
  plan=("${names[@]}")
else
  for m in "${mtu_list[@]}"; do
    for n in "${names[@]}"; do takes_mtu "$n" && plan+=("$n@$m"); done
  done
  for n in "${names[@]}"; do takes_mtu "$n" || plan+=("$n"); done
fi
entry_label() {  # entry
  if [[ $1 == *@* ]]; then echo "${label[${1%@*}]} mtu ${1#*@}"; else echo "${label[$1]}"; fi
}
w=26  # the label column
for e in "${plan[@]}"; do l=$(entry_label "$e"); [ ${#l} -le $w ] || w=${#l}; done

link_mtu=1500  # a new veth pair's
set_link_mtu() {  # mtu
  [ "$1" = "$link_mtu" ] && return 0
  ip -n "$A" link set "$VA" mtu "$1" && ip -n "$B" link set "$VB" mtu "$1" && link_mtu=$1
}

# iperf3's JSON report on stdin -> "Mbit/s retransmissions" (what the receiver
# got, what the sender resent), or "error" and why.
iperf_result() {
  python3 -c '
import json, sys
text = sys.stdin.read()
try:
    d = json.loads(text)
except ValueError:
    sys.exit(print("error", " ".join(text.split()[-12:])))
if "error" in d:
    sys.exit(print("error", d["error"]))
e = d["end"]
print("%.1f %d" % (e["sum_received"]["bits_per_second"] / 1e6, e["sum_sent"].get("retransmits", 0)))'
}

declare -A mbps rtt cpu retr
failed=0

measure() {  # entry: a row's name, possibly with @MTU
  local e=$1 n=${1%@*} mtu=1500 out m x r before after why=""
  [[ $e == *@* ]] && mtu=${e#*@}
  if ! set_link_mtu "$mtu"; then
    echo "  $e: cannot set the link's MTU to $mtu" >&2
    failed=1; return
  fi
  "up_$n"
  if ! wait_path "$peer"; then
    echo "  $e: no path to $peer" >&2
    failed=1; "down_$n"; return
  fi
  ina ping -c 3 -i 0.05 -q "$peer" >/dev/null 2>&1   # warm up (ARP, handshakes)
  if [ $smoke = 1 ]; then out=$(ina ping -c 5 -i 0.05 -q "$peer" 2>&1)
  else out=$(ina ping -c 20 -i 0.1 -q "$peer" 2>&1); fi
  r=$(echo "$out" | awk -F/ '/^rtt|^round-trip/{print $5}')
  local prof=""
  if [ $perf = 1 ] && [ ${#dpids[@]} -gt 0 ]; then
    perf record -q -g -o "$work/perf-${e/@/-mtu}-$round.data" -p "$(IFS=,; echo "${dpids[*]}")" >/dev/null 2>&1 &
    prof=$!
    sleep 0.3
  fi
  before=$(ticks "${dpids[@]}")
  out=$(ina iperf3 -c "$peer" -p 5201 -t "$secs" -J 2>&1)
  after=$(ticks "${dpids[@]}")
  if [ -n "$prof" ]; then kill -INT "$prof" 2>/dev/null; wait "$prof" 2>/dev/null; fi
  read -r m x <<<"$(iperf_result <<<"$out")"
  "down_$n"
  if [ -z "$r" ]; then why="no answer to ping"
  elif [ -z "$m" ] || [ "$m" = error ]; then why="iperf3: ${x:-no report}"; fi
  if [ -n "$why" ]; then
    echo "  $e: measurement failed: $why" >&2
    failed=1; return
  fi
  mbps[$e]+="$m " rtt[$e]+="$r " retr[$e]+="$x "
  if [ ${#dpids[@]} -gt 0 ]; then
    # CPU seconds per 10^9 bytes carried.
    cpu[$e]+="$(awk -v t=$((after - before)) -v hz=$hz -v m="$m" -v s="$secs" \
      'BEGIN{b=m*1e6/8*s; printf "%.2f", (b>0)? t/hz/(b/1e9) : 0}') "
  fi
  printf '  %-*s %9.1f Mbit/s  %7.3f ms  %7d retr\n' $w "$(entry_label "$e")" "$m" "$r" "$x"
}

echo "corvane $("$corvane" --version 2>/dev/null | head -1)"
echo "$rounds round(s) of ${secs} s single-stream TCP each; $(nproc) CPUs; kernel $(uname -r); load $(cut -d' ' -f1-3 /proc/loadavg)"
[ -z "$copts" ] || echo "corvane options added: $copts"
[ -z "$ref" ] || echo "ref rows: $ref"
[ -z "$mtus" ] || echo "link MTU of the veth and corvane rows: $mtus"
# The crypto limits (Mbit/s), from the library's own cost at 1400 bytes.
declare -A limit=()
cbench=$(dirname "$corvane")/bench/corvane_bench
if [ $smoke = 0 ] && [ -x "$cbench" ]; then
  lim=$("$cbench" --benchmark_filter='raw_(en|de)crypt/.*/1400' --benchmark_repetitions=5 \
    --benchmark_min_time=0.2 --benchmark_enable_random_interleaving=true \
    --benchmark_report_aggregates_only=true --benchmark_format=csv 2>/dev/null |
    awk -F, '/_median"/{split($1, p, "/"); ns=$3+0; if (ns > t[p[2]]) t[p[2]]=ns}
      END{for (k in t) printf "%s %.0f\n", k, 1400*8/t[k]*1000}')
  limit[corvane_bf]=$(echo "$lim" | awk '$1=="BF_CBC_SHA1"{print $2}')
  limit[corvane_aes]=$(echo "$lim" | awk '$1=="AES_128_CBC_SHA1"{print $2}')
  limit[corvane_bf_ref]=${limit[corvane_bf]} limit[corvane_aes_ref]=${limit[corvane_aes]}
  limit[corvane_bf_fast]=${limit[corvane_bf]} limit[corvane_bf_fast_ref]=${limit[corvane_bf]}
  echo "crypto limits at 1400 bytes: BF-CBC/SHA1 ${limit[corvane_bf]:--} Mbit/s, AES-128-CBC/SHA1 ${limit[corvane_aes]:--} Mbit/s"
fi

for round in $(seq 1 "$rounds"); do
  echo "round $round/$rounds (load $(cut -d' ' -f1-3 /proc/loadavg))"
  for e in "${plan[@]}"; do measure "$e"; done
done

echo "load at the end $(cut -d' ' -f1-3 /proc/loadavg)"

# --- the table ---------------------------------------------------------------

echo
printf '%-*s %-22s %-24s %-20s %8s %8s %8s %10s %8s\n' $w "tunnel" "Mbit/s med [min-max]" "RTT ms med [min-max]" \
  "retr med [min-max]" "x wg-go" "x tinc" "RTT x wg" "CPU s/GB" "x limit"
# "median [min-max]", whole numbers from 10 on (a crawl still shows).
range() { awk -v a="$1" -v b="$2" -v c="$3" 'function f(v) { return sprintf(v < 10 ? "%.1f" : "%.0f", v) }
  BEGIN{ printf "%s [%s-%s]", f(a), f(b), f(c) }'; }
wg_m=$(med "${mbps[wg]:-}") tinc_m=$(med "${mbps[tinc]:-}") wg_r=$(med "${rtt[wg]:-}")
for e in "${plan[@]}"; do
  n=${e%@*}
  read -r m1 m2 m3 <<<"$(stat ${mbps[$e]:-})"
  read -r r1 r2 r3 <<<"$(stat ${rtt[$e]:-})"
  read -r x1 x2 x3 <<<"$(stat ${retr[$e]:-})"
  c=$(med "${cpu[$e]:-}")
  if [ -z "${m1:-}" ]; then
    printf '%-*s %s\n' $w "$(entry_label "$e")" "failed"
    continue
  fi
  xw=- xt=- xr=-
  case $e in  # beside the other tunnels only on the link they ran over
    corvane_*@1500 | corvane_*[!0-9]) xw=$(ratio "$m1" "$wg_m") xt=$(ratio "$m1" "$tinc_m") xr=$(ratio "$r1" "$wg_r") ;;
  esac
  printf '%-*s %-22s %-24s %-20s %8s %8s %8s %10s %8s\n' $w "$(entry_label "$e")" \
    "$(range "$m1" "$m2" "$m3")" "$(printf '%.3f [%.3f-%.3f]' "$r1" "$r2" "$r3")" \
    "$(printf '%.0f [%.0f-%.0f]' "$x1" "$x2" "$x3")" "$xw" "$xt" "$xr" "${c:--}" "$(ratio "$m1" "${limit[$n]:-}")"
done
exit $failed
}
