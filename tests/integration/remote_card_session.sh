#!/usr/bin/env bash
# A remote card through the real PC/SC daemon: a private daemon whose one entry is the handler
# with the `remote` card (the reader listens on 127.0.0.1 port 35963), Debian's card emulator
# `vicc` connecting to it as an ISO/IEC 7816-4 card, and a pyscard client that sees the card
# arrive, reads its ATR, exchanges APDUs with it through our driver and sees it leave when
# vicc stops. Needs root; every wait is bounded; a missing package fails the run.
#
#   tests/integration/remote_card_session.sh WORK_DIR HANDLER
#
# Called by pcsc_daemon_test.sh once its packages are installed (vsmartcard-vpicc and
# python3-pycryptodome among them).
set -euo pipefail

here="$(cd "$(dirname "$0")" && pwd)"
python=/usr/bin/python3
reader="Veskarn 7310 00 00"
port=35963
vicc_package=/usr/lib/python3/site-packages/virtualsmartcard

die() { echo "remote_card_session: $1" >&2; exit 1; }

# vicc as Debian ships it on bookworm does not start: its package is off sys.path and it
# imports PyCrypto's `Crypto`, which python3-pycryptodome installs as `Cryptodome`. A folder of
# our own with a `Crypto` link mends both without touching the system.
vicc_environment() {
  local work=$1 cryptodome
  cryptodome="$("$python" -c 'import Cryptodome, os; print(os.path.dirname(Cryptodome.__file__))' 2>/dev/null)" ||
    die "python3-pycryptodome is not installed (vicc needs it)"
  [ -d "$vicc_package/virtualsmartcard" ] || die "vsmartcard-vpicc is not installed (no $vicc_package)"
  command -v vicc >/dev/null || die "vsmartcard-vpicc is not installed (no vicc)"
  mkdir -p "$work/vicc-python"
  ln -sfn "$cryptodome" "$work/vicc-python/Crypto"
  export PYTHONPATH="$vicc_package:$work/vicc-python"
}

# Inside the private daemon's namespace: vicc connects (it tries once, so it is started again
# if the handler was not listening yet), the client runs, vicc stops, the client sees it go.
inside() {
  local work=$1 vicc_pid="" status=0
  vicc_environment "$work"
  stop_vicc() { [ -z "$vicc_pid" ] || { kill "$vicc_pid" 2>/dev/null || true; wait "$vicc_pid" 2>/dev/null || true; }; }
  trap stop_vicc EXIT
  for _ in $(seq 20); do
    vicc -t iso7816 --hostname 127.0.0.1 --port "$port" -v >>"$work/vicc.log" 2>&1 </dev/null &
    vicc_pid=$!
    sleep 0.5
    kill -0 "$vicc_pid" 2>/dev/null && break
    wait "$vicc_pid" 2>/dev/null || true
    vicc_pid=""
  done
  [ -n "$vicc_pid" ] || die "vicc did not stay connected to port $port; its log: $(tail -n 5 "$work/vicc.log")"
  "$python" "$here/remote_card_client.py" "$reader" "$vicc_pid" || status=$?
  trap - EXIT
  stop_vicc
  return "$status"
}

if [ "${1:-}" = "--inside" ]; then
  inside "$2"
  exit
fi

[ $# -eq 2 ] || { echo "usage: $0 WORK_DIR HANDLER" >&2; exit 2; }
work="$1/remote"
handler="$2"
[ "$(id -u)" -eq 0 ] || die "needs root: the daemon runs in a mount namespace"
[ -f "$handler" ] || die "no handler at $handler"
mkdir -p "$work/conf"
vicc_environment "$work"
printf 'FRIENDLYNAME "Veskarn 7310"\nDEVICENAME vk7310:card=remote\nLIBPATH %s\n' "$handler" >"$work/conf/vk7310"
echo "=== daemon: remote card (vk7310:card=remote, vicc on port $port)"
if ! "$here/private_daemon.sh" --ready "daemon ready" --timeout 90 --log "$work/daemon.log" "$work/conf" \
    "$here/$(basename "$0")" --inside "$work"; then
  echo "FAIL remote card session; the end of the daemon's log:"
  tail -n 40 "$work/daemon.log" | sed 's/^/     | /'
  echo "     the end of vicc's log:"
  tail -n 20 "$work/vicc.log" 2>/dev/null | sed 's/^/     | /'
  exit 1
fi
