#!/usr/bin/env bash
# The reader behind the real PC/SC daemon, with Debian's clients. Builds the Debian package,
# installs it with the daemon and the clients in one apt transaction, checks that no other
# reader driver is on the machine, then runs each client against a private daemon (its own
# socket directory in a private mount namespace, its own reader.conf.d) with one entry of the
# handler: the package's entry, a T=0 card from a shipped profile file, an empty slot among
# three readers, cards changed and faults armed through the control socket while a capture is
# written, and a card that does not exist. Needs root; every wait is bounded; a package
# that cannot be installed fails the run.
#
#   tests/integration/pcsc_daemon_test.sh [BUILD_DIR]     (default: build/default)
set -euo pipefail

here="$(cd "$(dirname "$0")" && pwd)"
root="$(cd "$here/../.." && pwd)"
python=/usr/bin/python3  # Debian's, which has pyscard; not whichever python3 comes first
reader="Veskarn 7310 00 00"
handler=/usr/lib/pcsc/drivers/serial/libifd-vk7310.so
work=""

failures=0
pass() { echo "ok   $1"; }
fail() { echo "FAIL $1"; failures=$((failures + 1)); }
die() { echo "pcsc_daemon_test: $1" >&2; exit 1; }

# expect WHAT PATTERN TEXT: TEXT has a line matching the extended regular expression PATTERN.
# A failure shows the end of TEXT.
expect() {
  if grep -Eq -- "$2" <<<"$3"; then pass "$1"; else fail "$1"; echo "$3" | tail -n 40 | sed 's/^/     | /'; fi
}

# --- clients, run by private_daemon.sh inside the private namespace -------------------------

clients_package_entry() {
  local out
  # The ATR analysis looks the card up in a list it downloads when its copy is older than
  # 10 hours; a fresh copy keeps it off the network.
  export XDG_CACHE_HOME="$work/cache"
  mkdir -p "$XDG_CACHE_HOME"
  cp /usr/share/pcsc/smartcard_list.txt "$XDG_CACHE_HOME/"
  out="$(timeout 20 pcsc_scan -t 2 </dev/null 2>&1 | tr '\r' '\n')" || true
  expect "pcsc_scan: lists the reader" "^ *0: $reader\$" "$out"
  expect "pcsc_scan: sees the card" "Card state: Card inserted" "$out"
  expect "pcsc_scan: the card's ATR" "^ *ATR: 3B 94 18 80 B1 FE 45 1F 03 54 31 41 42 7C\$" "$out"
  expect "pcsc_scan: decodes T=0 and T=1" "TD\(2\) = B1 .*Protocol T = 1" "$out"
  expect "pcsc_scan: decodes the IFSC" "TA\(3\) = FE .*IFSC: 254" "$out"
  expect "pcsc_scan: the check byte is right" "TCK = 7C \(correct checksum\)" "$out"

  out="$(timeout 20 opensc-tool -l 2>&1)" || true
  expect "opensc-tool -l: lists the reader with a card" "^0 +Yes +$reader\$" "$out"
  out="$(timeout 20 opensc-tool -a 2>&1)" || true
  expect "opensc-tool -a: prints the ATR" "^3b:94:18:80:b1:fe:45:1f:03:54:31:41:42:7c\$" "$out"
  out="$(timeout 20 opensc-tool -s 00A40000023F00 2>&1)" || true
  expect "opensc-tool -s: SELECT MF answers 90 00 with the FCP" "^Received \(SW1=0x90, SW2=0x00\):" "$out"
  expect "opensc-tool -s: the FCP names 3F00" "^6F 0A 82 01 38 83 02 3F 00 8A 01 05" "$out"
  out="$(timeout 20 opensc-tool -s 00A4000C022F00 -s 00B0000008 -s 00A4000C022F01 2>&1)" || true
  expect "opensc-tool -s: READ BINARY of EF 2F00" "^41 20 66 69 6C 65 20 72 +A file r" "$out"
  expect "opensc-tool -s: a missing file is 6A 82" "^Received \(SW1=0x6A, SW2=0x82\)" "$out"

  "$python" "$here/pcsc_client.py" "$reader" t1-class-ab || failures=$((failures + 1))
  [ "$failures" -eq 0 ]
}

clients_t0_card() {
  "$python" "$here/pcsc_client.py" "$reader" t0-class-abc
}

clients_empty_slot() {
  local out
  out="$(timeout 20 opensc-tool -l 2>&1)" || true
  expect "opensc-tool -l: lists the reader without a card" "^0 +No +$reader\$" "$out"
  "$python" "$here/pcsc_client.py" "$reader" empty || failures=$((failures + 1))
  [ "$failures" -eq 0 ]
}

# The card changed under the daemon through the entry's control socket, and faults armed there.
clients_card_changes() {
  "$python" "$here/pcsc_card_changes.py" "$reader" "$work/control.sock" /usr/bin/vk7310 "$work/card_changes.log"
}

clients_unknown_card() {
  local out
  out="$(timeout 20 opensc-tool -l 2>&1)" || true
  expect "opensc-tool -l: a refused channel lists no reader" "^No smart card readers found" "$out"
  [ "$failures" -eq 0 ]
}

if [ "${1:-}" = "--clients" ]; then
  work="$3"
  "clients_$2"
  exit
fi

# --- the package ------------------------------------------------------------------------------

[ "$(id -u)" -eq 0 ] || die "needs root: it installs packages and runs the daemon in a mount namespace"
unshare -m true 2>/dev/null || die "cannot make a mount namespace here (unshare -m needs CAP_SYS_ADMIN)"
build="${1:-$root/build/default}"

# The reader driver packages the daemon's dependency offers as alternatives to a handler that
# provides pcsc-ifd-handler, read from the daemon's own package record.
daemon_driver_alternatives() {
  apt-cache show pcscd 2>/dev/null | sed -n 's/^Depends: //p' | head -n 1 | tr ',' '\n' |
    grep 'pcsc-ifd-handler' | tr '|' '\n' | sed 's/([^)]*)//g; s/[[:space:]]//g' | grep -v '^pcsc-ifd-handler$' || true
}

no_other_reader_driver() {
  local what=$1 status others file owner alternative
  for alternative in $(daemon_driver_alternatives); do
    status="$(dpkg-query -W -f='${Status}' "$alternative" 2>/dev/null || true)"
    [ "$status" != "install ok installed" ] || die "$what: another reader driver package is installed ($alternative); remove it"
  done
  others="$(dpkg-query -W -f='${Package} ${Provides} ${Status}\n' | grep -E '(^| )pcsc-ifd-handler' |
            grep ' installed$' | grep -v '^vk7310 ' || true)"
  [ -z "$others" ] || die "$what: other packages provide a reader driver: $others"
  if [ -d /usr/lib/pcsc/drivers ]; then
    while IFS= read -r file; do
      owner="$(dpkg -S "$file" 2>/dev/null | cut -d: -f1 || true)"
      [ "$owner" = "vk7310" ] || die "$what: $file is a reader driver that is not ours (${owner:-no package})"
    done < <(find /usr/lib/pcsc/drivers -type f)
  fi
  pass "$what: no other reader driver"
}

# The capture the handler wrote under the daemon, read back by tshark: the handler's own file,
# whole after the daemon's exit, with the session's power-ups, transmits and power-downs.
check_daemon_capture() {
  local pcap=$1 types
  command -v tshark >/dev/null || { fail "daemon capture: tshark is not installed (scripts/deps.sh installs it)"; return; }
  expect "daemon capture: root's file, mode 0600" "^600 root\$" "$(stat -c '%a %U' "$pcap" 2>&1)"
  types="$(tshark -r "$pcap" -Y usbccid -T fields -e usbccid.bMessageType 2>/dev/null | sort -u | tr '\n' ' ')"
  expect "daemon capture: power-up, transmit and power-down decoded" "0x62 .*0x63 .*0x6f " "$types"
  expect "daemon capture: the SELECT of EF 2F00 in a block" "00a4000c022f00" \
    "$(tshark -r "$pcap" -Y 'usbccid.bMessageType == 0x6f' -T fields -e data.data 2>/dev/null)"
  expect "daemon capture: nothing malformed" "^\$" "$(tshark -r "$pcap" -Y _ws.malformed 2>/dev/null)"
}

started=$SECONDS
echo "=== package"
if [ ! -f "$build/CMakeCache.txt" ]; then
  [ "$build" = "$root/build/default" ] || die "$build is not a configured build directory"
  (cd "$root" && cmake --preset default >/dev/null)
fi
cmake --build "$build" -j6 --target package >"$build/package.log" 2>&1 ||
  { cat "$build/package.log" >&2; die "building the package failed (log above)"; }
deb="$(ls -t "$build"/vk7310_*_"$(dpkg --print-architecture)".deb 2>/dev/null | head -n1)"
[ -n "$deb" ] || die "no package in $build"
pass "package built: $(basename "$deb")"

no_other_reader_driver "before installing"
preinstalled="$(dpkg-query -W -f='${Status}' vk7310 2>/dev/null || true)"
export DEBIAN_FRONTEND=noninteractive
install=(apt-get install -y -q --no-install-recommends "$deb" pcsc-tools opensc python3-pyscard vsmartcard-vpicc python3-pycryptodome)
if ! "${install[@]}" >"$build/apt.log" 2>&1; then
  apt-get update -q >>"$build/apt.log" 2>&1 || true
  "${install[@]}" >>"$build/apt.log" 2>&1 ||
    { cat "$build/apt.log" >&2; die "cannot install the package with pcscd, pcsc-tools, opensc, python3-pyscard, vsmartcard-vpicc and python3-pycryptodome (log above)"; }
fi
# apt leaves a package of the same version as it is: put this build's in.
if [ "$preinstalled" = "install ok installed" ]; then
  dpkg -i "$deb" >>"$build/apt.log" 2>&1 || { cat "$build/apt.log" >&2; die "cannot reinstall $deb"; }
fi
pass "installed with pcscd, pcsc-tools, opensc, python3-pyscard, vsmartcard-vpicc, python3-pycryptodome"
no_other_reader_driver "after installing"

for f in /usr/bin/vk7310 "$handler" /etc/reader.conf.d/vk7310 /usr/share/vk7310/profiles/t1-class-ab.json; do
  if [ -f "$f" ]; then pass "installed: $f"; else fail "installed: $f"; fi
done
expect "the entry names the installed handler" "^LIBPATH +$handler\$" "$(cat /etc/reader.conf.d/vk7310)"
expect "the installed tool has its profiles built in" "^ +t0-class-abc +A T=0 card of classes A, B and C" "$(timeout 20 /usr/bin/vk7310 run /dev/stdin <<<'card profiles' 2>&1 || true)"

# --- the daemon, one entry at a time ----------------------------------------------------------

work="$(mktemp -d /tmp/vk7310-pcsc.XXXXXX)"
trap 'rm -rf "$work"' EXIT

# session NAME READY_PATTERN DEVICE_NAME: the daemon with one entry, DEVICE_NAME empty for the
# package's entry as it ships (the one in /etc is a conffile, which its owner may have edited).
session() {
  local name=$1 ready=$2 device=$3 conf="$work/$1.conf"
  mkdir -p "$conf"
  if [ -z "$device" ]; then
    dpkg-deb --fsys-tarfile "$deb" | tar -xO ./etc/reader.conf.d/vk7310 >"$conf/vk7310"
  else
    printf 'FRIENDLYNAME "Veskarn 7310"\nDEVICENAME %s\nLIBPATH %s\n' "$device" "$handler" >"$conf/vk7310"
  fi
  echo "=== daemon: $name (${device:-as the package ships it})"
  if ! "$here/private_daemon.sh" --ready "$ready" --timeout 60 --log "$work/$name.log" "$conf" \
      "$here/$(basename "$0")" --clients "$name" "$work"; then
    fail "daemon session $name; the end of the daemon's log:"
    tail -n 40 "$work/$name.log" | sed 's/^/     | /'
  fi
}

session package_entry "Card ATR" ""
# A profile file, made from a shipped one under a name no built-in profile has.
sed 's/"name": "t0-class-abc"/"name": "t0-from-file"/' /usr/share/vk7310/profiles/t0-class-abc.json >"$work/t0-from-file.json"
session t0_card "Card ATR" "vk7310:card=$work/t0-from-file.json"
session empty_slot "daemon ready" "vk7310:readers=3:unit=1"
session card_changes "Card ATR" "vk7310:card=t1-class-ab:control=$work/control.sock:pcap=$work/card_changes.pcap"
session unknown_card "daemon ready" "vk7310:card=no-such-card"
"$here/remote_card_session.sh" "$work" "$handler" || fail "remote card: vicc's card through the daemon (its checks above)"
echo "=== the handler's lines in the daemon's logs"
expect "package's entry: one reader, the entry's card" "vk7310: Lun 0: reader 0 of 1 at ports 0x300-0x302, card t1-class-ab\$" \
  "$(cat "$work/package_entry.log")"
expect "T=0 card: the profile file" "vk7310: Lun 0: reader 0 of 1 at ports 0x300-0x302, card t0-from-file\$" \
  "$(cat "$work/t0_card.log")"
expect "empty slot: the second of three readers, settings split by ':'" "vk7310: Lun 0: reader 1 of 3 at ports 0x310-0x312, slot empty\$" \
  "$(cat "$work/empty_slot.log")"
# The daemon ends on SIGTERM without closing its channel: the handler closes it at exit, so the
# driver's unload reaches the log and no call meets a platform half torn down.
expect "daemon stopped: the channel closed at exit" "vk7310: Lun 0: the process ends with the channel open; closing it" \
  "$(cat "$work/package_entry.log")"
expect "daemon stopped: the driver unloaded" "vk7310: driver unloaded" "$(cat "$work/package_entry.log")"
if grep -q "communication error (driver status 0xC0000008)" "$work/package_entry.log"; then
  fail "daemon stopped: a call met a closed platform"
else
  pass "daemon stopped: no call met a closed platform"
fi
expect "card changes: the capture setting" "vk7310: Lun 0: CCID traffic captured to $work/card_changes.pcap\$" \
  "$(cat "$work/card_changes.log")"
check_daemon_capture "$work/card_changes.pcap"
expect "unknown card: why the channel was refused" "vk7310: Lun 0: no built-in profile or file named 'no-such-card'" \
  "$(cat "$work/unknown_card.log")"

echo "=== $((SECONDS - started)) s"
if [ "$failures" -ne 0 ]; then
  echo "pcsc_daemon_test: $failures check(s) failed"
  exit 1
fi
echo "pcsc_daemon_test: all checks passed"
