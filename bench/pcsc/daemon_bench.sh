#!/usr/bin/env bash
# APDUs per second through the PC/SC daemon, in one run, with the C client (pcsc_apdu_rate)
# and pyscard (apdu_rate.py), each row a private daemon of its own
# (tests/integration/private_daemon.sh, logging at info so that the daemon's log costs no call
# anything) with one reader:
#
#   ours           the emulated reader's handler, card t1-class-ab (no processing time), the
#                  reader's wire time off: what the stack itself costs per APDU
#   answer-at-once a handler that answers every call at once: the daemon's own cost, the limit
#                  for any handler
#   ours+wire      ours with the wire time on, as a real reader's I/O line takes it
#   vpcd+vicc      not run: its reader driver package is one we do not install; the figure
#                  for the ratio is the one quoted in the notes, measured before
#   ours+vicc      the emulated reader with a remote card served by vicc, when the build has the
#                  remote card kind; T=1 only, the one protocol vicc's card offers
#
# The daemons run side by side, each in its own mount namespace; the clients reach each one's
# socket through its namespace (/proc/PID/root) and take turns in short rounds, so that a
# machine shared with other work slows every row alike. Daemons, clients and vicc all run on one
# CPU (the last one unless --cpu says; --cpu none lets the scheduler place them): each call is
# then a plain hand-over between client and daemon, and the rate is what their work costs,
# not where the scheduler happened to wake them (unpinned, the rates of one row spread over a
# factor of five on a busy machine). The table gives each rate's median
# over the rounds with its range, and the ratios ours/answer-at-once (goal: at least 0.90: the
# median of the rounds' own ratios) and ours/virtual reader (goal: at least 100). The rows
# whose APDUs take milliseconds (wire time, vicc) send a tenth of the count. Every wait is
# bounded. Needs root (mount namespaces) and the daemon and pyscard, as the project's Debian
# package and the integration test install them (never pcscd on its own: its dependency brings
# another reader driver).
#
#   bench/pcsc/daemon_bench.sh [--count N] [--rounds R] [--protocols "T1 T0"] [--cpu K|none]
#                              [BUILD_DIR]
#
# defaults: 10000 APDUs per row, client and protocol, in 10 rounds; both protocols;
# build/default.
set -euo pipefail

here="$(cd "$(dirname "$0")" && pwd)"
root="$(cd "$here/../.." && pwd)"
python=/usr/bin/python3  # Debian's, which has pyscard
private_daemon="$root/tests/integration/private_daemon.sh"
# Measured through the daemon with pyscard, SELECT of 3F00 in a loop (the notes on the
# daemon's packages); quoted, since its reader driver package is not installed here.
quoted_vpcd_rate=21
vicc_port=35963
hold_limit=900  # seconds a daemon is kept at most

die() { echo "daemon_bench: $1" >&2; exit 1; }

# --- inside a private daemon: hold it until the run is over -----------------------------------

if [ "${1:-}" = "--hold" ]; then
  echo "$VK_PRIVATE_DAEMON_PID" >"$2.tmp"
  mv "$2.tmp" "$2"
  while [ ! -e "$3" ]; do sleep 0.1; done
  exit 0
fi

# --- the run -------------------------------------------------------------------------------------

count=10000
rounds=10
protocols="T1 T0"
cpu=$(($(nproc) - 1))
while [ $# -gt 0 ]; do
  case "$1" in
    --count) count="$2"; shift 2 ;;
    --rounds) rounds="$2"; shift 2 ;;
    --protocols) protocols="$2"; shift 2 ;;
    --cpu) cpu="$2"; shift 2 ;;
    -*) die "unknown option $1" ;;
    *) break ;;
  esac
done
build="$(cd "${1:-$root/build/default}" 2>/dev/null && pwd)" || die "no build directory ${1:-$root/build/default}"
[[ "$count" =~ ^[1-9][0-9]*$ ]] || die "--count takes a whole number above 0"
[[ "$rounds" =~ ^[1-9][0-9]*$ ]] || die "--rounds takes a whole number above 0"
[ "$rounds" -le "$count" ] || die "--rounds is at most --count"
for p in $protocols; do [[ "$p" =~ ^T[01]$ ]] || die "--protocols takes T0 and T1, not $p"; done
[ -n "$protocols" ] || die "--protocols names none"
pin=()
if [ "$cpu" != none ]; then
  [[ "$cpu" =~ ^[0-9]+$ ]] || die "--cpu takes a CPU number or none"
  pin=(taskset -c "$cpu")
  "${pin[@]}" true 2>/dev/null || die "cannot run on CPU $cpu"
fi
per_round=$((count / rounds))
slow_per_round=$(((per_round + 9) / 10))

[ "$(id -u)" -eq 0 ] || die "needs root: the daemons run in private mount namespaces"
command -v pcscd >/dev/null ||
  die "no pcscd: install the project's Debian package, which brings it (never pcscd alone: it pulls another reader driver)"
"$python" -c 'import smartcard.scard' 2>/dev/null || die "no pyscard for $python: apt-get install python3-pyscard"
handler="$build/pcsc/libifd-vk7310.so"
at_once="$build/bench/pcsc/libifd-answer-at-once.so"
c_client="$build/bench/pcsc/pcsc_apdu_rate"
tool="$build/tools/vk7310/vk7310"
for f in "$handler" "$at_once" "$c_client" "$tool"; do
  [ -f "$f" ] || die "no $f: build the default preset first (cmake --build --preset default)"
done

work="$(mktemp -d /tmp/vk7310-daemon-bench.XXXXXX)"
results="$work/results"
notes="$work/notes"
: >"$results"
: >"$notes"
daemons=()       # the private_daemon.sh processes, one per row
vicc_keeper=""
cleanup() {
  local status=$? pid
  touch "$work/stop"
  [ -z "$vicc_keeper" ] || stop_vicc
  for pid in "${daemons[@]}"; do wait "$pid" 2>/dev/null || true; done
  if [ "$status" -eq 0 ]; then rm -rf "$work"; else echo "daemon_bench: the daemons' logs are in $work" >&2; fi
}
trap cleanup EXIT
trap 'exit 143' TERM INT

declare -A socket_of pid_of
rows=()

# serve NAME LIBPATH DEVICENAME: a private daemon with that one entry, held until the run ends.
serve() {
  local name=$1 library=$2 device=$3 conf="$work/$1.conf" pid_file="$work/$1.pid" socket
  mkdir -p "$conf"
  # The daemon's configuration reader takes no '+' in a value: one name for every row.
  printf 'FRIENDLYNAME "Bench reader"\nDEVICENAME %s\nLIBPATH %s\n' "$device" "$library" >"$conf/entry"
  echo "=== $name: $device"
  "${pin[@]}" "$private_daemon" --level info --timeout "$hold_limit" --log "$work/$name.log" "$conf" \
    "$here/$(basename "$0")" --hold "$pid_file" "$work/stop" &
  daemons+=($!)
  for _ in $(seq 150); do
    [ ! -f "$pid_file" ] || break
    kill -0 "${daemons[-1]}" 2>/dev/null || break
    sleep 0.1
  done
  if [ ! -f "$pid_file" ]; then
    echo "row=$name not_run=\"its daemon did not start; its log: $work/$name.log\"" >>"$notes"
    return 0
  fi
  pid_of[$name]="$(cat "$pid_file")"
  socket="/proc/${pid_of[$name]}/root/run/pcscd/pcscd.comm"
  for _ in $(seq 100); do [ -S "$socket" ] && break; sleep 0.1; done
  [ -S "$socket" ] || { echo "row=$name not_run=\"no daemon socket within 10 s\"" >>"$notes"; return 0; }
  socket_of[$name]="$socket"
  rows+=("$name")
}

# The daemon's CPU time in microseconds, its ended threads included.
daemon_cpu_us() {
  local fields
  read -ra fields <"/proc/$1/stat"
  # utime and stime, fields 14 and 15, after a command name without spaces ("pcscd").
  echo $(((fields[13] + fields[14]) * 1000000 / $(getconf CLK_TCK)))
}

# measure ROW ROUND: each protocol, each client, against the row's daemon.
measure() {
  local name=$1 round=$2 n=$per_round row_protocols=$protocols protocol client before after line
  case "$name" in ours+wire | ours+vicc) n=$slow_per_round ;; esac
  # vicc's card answers to reset with T=1 alone: a T=0 connect is refused as it should be.
  [ "$name" != ours+vicc ] || row_protocols="$(tr ' ' '\n' <<<"$protocols" | grep -x T1 || true)"
  for protocol in $row_protocols; do
    for client in "$c_client" "$python $here/apdu_rate.py"; do
      before=$(daemon_cpu_us "${pid_of[$name]}")
      if ! line="$(PCSCLITE_CSOCK_NAME="${socket_of[$name]}" "${pin[@]}" timeout 120 $client --count "$n" --warmup 20 \
          --protocol "$protocol" --wait 15 2>"$work/client.err")"; then
        echo "row=$name not_run=\"round $round failed: $(tr '\n"' ' ' <"$work/client.err")\"" >>"$notes"
        return 1
      fi
      after=$(daemon_cpu_us "${pid_of[$name]}")
      echo "row=$name round=$round $line daemon_cpu_us=$((after - before))" >>"$results"
    done
  done
}

# vicc, as it starts on Debian: the folder that holds its package on the path, and PyCrypto's
# name for the Cryptodome package. It is started again until it connects, for as long as the
# run lasts (it ends at once when nothing listens yet).
start_vicc() {
  local shim="$work/crypto-shim" cryptodome
  cryptodome="$("$python" -c 'import Cryptodome, os; print(os.path.dirname(Cryptodome.__file__))')" || return 1
  mkdir -p "$shim"
  ln -sfn "$cryptodome" "$shim/Crypto"
  (
    for _ in $(seq 300); do
      [ ! -e "$work/stop" ] || break
      PYTHONPATH="/usr/lib/python3/site-packages/virtualsmartcard:$shim" "${pin[@]}" timeout "$hold_limit" vicc -t iso7816 --hostname 127.0.0.1 \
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

echo "daemon benchmark: SELECT of 3F00 (00 A4 00 0C 02 3F 00), $count APDUs per row, client and protocol" \
  "($protocols) in $rounds rounds, on CPU $cpu"
serve ours "$handler" "vk7310:card=t1-class-ab:control=none:wiretime=off"
serve answer-at-once "$at_once" "answer-at-once:"
serve ours+wire "$handler" "vk7310:card=t1-class-ab:control=none"
echo "row=vpcd+vicc not_run=\"its reader driver package (vsmartcard-vpcd) is not to be installed on our machines; $quoted_vpcd_rate APDUs/s quoted from the notes\"" >>"$notes"
if ! remote_kind_available; then
  echo "row=ours+vicc not_run=\"remote card kind not available in this build\"" >>"$notes"
elif ! have_vicc; then
  echo "row=ours+vicc not_run=\"vicc cannot be installed (apt-get install --no-install-recommends vsmartcard-vpicc failed)\"" >>"$notes"
elif dpkg-query -W -f='${Status}' vsmartcard-vpcd 2>/dev/null | grep -q '^install ok installed'; then
  die "vsmartcard-vpcd is installed: it is a reader driver we do not keep on our machines; remove it"
else
  # vicc first: it tries again until the reader listens, and the channel may wait for its card.
  start_vicc || die "vicc does not start: no Cryptodome for $python"
  serve ours+vicc "$handler" "vk7310:card=remote:control=none:wiretime=off"
fi

declare -A failed
for round in $(seq "$rounds"); do
  echo "--- round $round of $rounds"
  for name in "${rows[@]}"; do
    [ -z "${failed[$name]:-}" ] || continue
    measure "$name" "$round" || failed[$name]=1
  done
done

"$python" "$here/daemon_table.py" "$results" "$notes" "$quoted_vpcd_rate"
