#!/usr/bin/env bash
# APDUs per second through the PC/SC daemon, in one run, with the C client (pcsc_apdu_rate)
# and pyscard (apdu_rate.py), each against a private daemon (tests/integration/private_daemon.sh,
# logging at info so that the daemon's log costs no call anything) with one reader:
#
#   ours           the emulated reader's handler, card t1-class-ab (no processing time), the
#                  reader's wire time off: what the stack itself costs per APDU
#   ours+wire      the same with the wire time on, as a real reader's I/O line takes it
#   answer-at-once a handler that answers every call at once: the daemon's own cost, the limit
#                  for any handler
#   vpcd+vicc      not run: its reader driver package is one we do not install; the figure
#                  for the ratio is the one quoted in the notes, measured before
#   ours+vicc      the emulated reader with a remote card served by vicc, when the build has the
#                  remote card kind
#
# The rows take turns, round after round, so that a machine shared with other work slows them
# alike; the table gives each rate's median over the rounds with its range, and the ratios
# ours/answer-at-once (goal: at least 0.90, the median of the rounds' own ratios) and
# ours/virtual reader (goal: at least 100). The rows whose APDUs take milliseconds (wire time,
# vicc) send a tenth of the count. Every wait is bounded. Needs root (mount namespaces)
# and the daemon and pyscard, as the project's Debian package and the integration test install
# them (never pcscd on its own: its dependency brings another reader driver).
#
#   bench/pcsc/daemon_bench.sh [--count N] [--rounds R] [--protocols "T1 T0"] [BUILD_DIR]
#
# defaults: 10000 APDUs, 3 rounds, both protocols, build/default.
set -euo pipefail

here="$(cd "$(dirname "$0")" && pwd)"
root="$(cd "$here/../.." && pwd)"
python=/usr/bin/python3  # Debian's, which has pyscard
private_daemon="$root/tests/integration/private_daemon.sh"
# Measured through the daemon with pyscard, SELECT of 3F00 in a loop (the notes on the
# daemon's packages); quoted, since its reader driver package is not installed here.
quoted_vpcd_rate=21
vicc_port=35963

die() { echo "daemon_bench: $1" >&2; exit 1; }

# --- inside a private daemon: both clients, each protocol --------------------------------------

# The daemon's CPU time in microseconds, its ended threads included.
daemon_cpu_us() {
  local fields
  read -ra fields <"/proc/$VK_PRIVATE_DAEMON_PID/stat"
  # utime and stime, fields 14 and 15, after a command name without spaces ("pcscd").
  echo $(((fields[13] + fields[14]) * 1000000 / $(getconf CLK_TCK)))
}

run_clients() {
  local row=$1 round=$2 count=$3 protocols=$4 out=$5 build=$6 protocol client before after line
  local clients=("$build/bench/pcsc/pcsc_apdu_rate" "$python $here/apdu_rate.py")
  for protocol in $protocols; do
    for client in "${clients[@]}"; do
      before=$(daemon_cpu_us)
      line="$($client --count "$count" --protocol "$protocol" --wait 15)" || return 1
      after=$(daemon_cpu_us)
      echo "row=$row round=$round $line daemon_cpu_us_per_apdu=$(awk -v d=$((after - before)) -v n="$count" 'BEGIN { printf "%.1f", d / n }')" >>"$out"
      echo "  round $round, $row: $line"
    done
  done
}

if [ "${1:-}" = "--clients" ]; then
  shift
  run_clients "$@"
  exit
fi

# --- the run -------------------------------------------------------------------------------------

count=10000
rounds=3
protocols="T1 T0"
while [ $# -gt 0 ]; do
  case "$1" in
    --count) count="$2"; shift 2 ;;
    --rounds) rounds="$2"; shift 2 ;;
    --protocols) protocols="$2"; shift 2 ;;
    -*) die "unknown option $1" ;;
    *) break ;;
  esac
done
build="$(cd "${1:-$root/build/default}" 2>/dev/null && pwd)" || die "no build directory ${1:-$root/build/default}"
[[ "$count" =~ ^[1-9][0-9]*$ ]] || die "--count takes a whole number above 0"
[[ "$rounds" =~ ^[1-9][0-9]*$ ]] || die "--rounds takes a whole number above 0"
slow_count=$(((count + 9) / 10))
for p in $protocols; do [[ "$p" =~ ^T[01]$ ]] || die "--protocols takes T0 and T1, not $p"; done

[ "$(id -u)" -eq 0 ] || die "needs root: the daemon runs in a private mount namespace"
command -v pcscd >/dev/null ||
  die "no pcscd: install the project's Debian package, which brings it (never pcscd alone: it pulls another reader driver)"
"$python" -c 'import smartcard.scard' 2>/dev/null || die "no pyscard for $python: apt-get install python3-pyscard"
handler="$build/pcsc/libifd-vk7310.so"
at_once="$build/bench/pcsc/libifd-answer-at-once.so"
tool="$build/tools/vk7310/vk7310"
for f in "$handler" "$at_once" "$build/bench/pcsc/pcsc_apdu_rate" "$tool"; do
  [ -f "$f" ] || die "no $f: build the default preset first (cmake --build --preset default)"
done

work="$(mktemp -d /tmp/vk7310-daemon-bench.XXXXXX)"
results="$work/results"
: >"$results"
notes="$work/notes"
: >"$notes"
vicc_keeper=""
cleanup() {
  [ -z "$vicc_keeper" ] || stop_vicc
  rm -rf "$work"
}
trap cleanup EXIT

# row NAME ROUND COUNT LIBPATH DEVICENAME: a private daemon with that one entry, both clients
# against it.
row() {
  local name=$1 round=$2 n=$3 library=$4 device=$5 conf="$work/$1.conf"
  mkdir -p "$conf"
  # The daemon's configuration reader takes no '+' in a value: one name for every row.
  printf 'FRIENDLYNAME "Bench reader"\nDEVICENAME %s\nLIBPATH %s\n' "$device" "$library" >"$conf/entry"
  echo "=== round $round: $name ($device)"
  if ! "$private_daemon" --level info --timeout 300 --log "$work/$name.log" "$conf" \
      "$here/$(basename "$0")" --clients "$name" "$round" "$n" "$protocols" "$results" "$build"; then
    echo "row=$name not_run=\"round $round failed; the end of the daemon's log was shown\"" >>"$notes"
    tail -n 20 "$work/$name.log" | sed 's/^/     | /'
  fi
}

# vicc, as the notes say it starts on Debian: its package folder on the path, and PyCrypto's
# name for the Cryptodome package. It is started again until it connects, for as long as the
# row lasts (it gives up when nothing listens yet).
start_vicc() {
  local shim="$work/crypto-shim" cryptodome
  cryptodome="$("$python" -c 'import Cryptodome, os; print(os.path.dirname(Cryptodome.__file__))')" || return 1
  mkdir -p "$shim"
  ln -sfn "$cryptodome" "$shim/Crypto"
  (
    for _ in $(seq 300); do
      PYTHONPATH="/usr/lib/python3/site-packages:$shim" timeout 600 vicc -t iso7816 --hostname 127.0.0.1 \
        --port "$vicc_port" >>"$work/vicc.log" 2>&1 </dev/null &
      echo $! >"$work/vicc.pid"
      wait $! || true
      sleep 0.2
    done
  ) &
  vicc_keeper=$!
}

stop_vicc() {
  kill "$vicc_keeper" 2>/dev/null || true
  wait "$vicc_keeper" 2>/dev/null || true
  [ ! -f "$work/vicc.pid" ] || kill "$(cat "$work/vicc.pid")" 2>/dev/null || true
  vicc_keeper=""
}

# vicc from Debian's vsmartcard-vpicc without what it recommends (the virtual reader's driver).
have_vicc() {
  command -v vicc >/dev/null && "$python" -c 'import Cryptodome' 2>/dev/null && return 0
  DEBIAN_FRONTEND=noninteractive apt-get install -y -q --no-install-recommends vsmartcard-vpicc python3-pycryptodome \
    >"$work/apt.log" 2>&1 || return 1
  command -v vicc >/dev/null
}

remote_kind_available() {
  local out script="$work/remote-kind.vk"
  printf 'reader plug\ncard insert remote\ncard remove\n' >"$script"
  out="$(timeout 20 "$tool" run "$script" 2>&1 || true)"
  # Without the kind, "remote" is a profile file next to the script, which is not there.
  ! grep -Eq "no built-in profile or file named '([^']*/)?remote'" <<<"$out"
}

echo "daemon benchmark: $count APDUs (SELECT of 3F00, 00 A4 00 0C 02 3F 00) per client and protocol ($protocols), $rounds rounds"
echo "row=vpcd+vicc not_run=\"its reader driver package (vsmartcard-vpcd) is not to be installed on our machines; $quoted_vpcd_rate APDUs/s quoted from the notes\"" >>"$notes"
with_vicc=0
if ! remote_kind_available; then
  echo "row=ours+vicc not_run=\"remote card kind not available in this build\"" >>"$notes"
elif ! have_vicc; then
  echo "row=ours+vicc not_run=\"vicc cannot be installed (apt-get install --no-install-recommends vsmartcard-vpicc failed)\"" >>"$notes"
elif dpkg-query -W -f='${Status}' vsmartcard-vpcd 2>/dev/null | grep -q '^install ok installed'; then
  die "vsmartcard-vpcd is installed: it is a reader driver we do not keep on our machines; remove it"
else
  with_vicc=1
fi
for round in $(seq "$rounds"); do
  row ours "$round" "$count" "$handler" "vk7310:card=t1-class-ab:control=none:wiretime=off"
  row answer-at-once "$round" "$count" "$at_once" "answer-at-once:"
  row ours+wire "$round" "$slow_count" "$handler" "vk7310:card=t1-class-ab:control=none"
  if [ "$with_vicc" = 1 ]; then
    start_vicc || die "vicc does not start: no Cryptodome for $python"
    row ours+vicc "$round" "$slow_count" "$handler" "vk7310:card=remote:control=none:wiretime=off"
    stop_vicc
  fi
done

"$python" "$here/daemon_table.py" "$results" "$notes" "$quoted_vpcd_rate"
