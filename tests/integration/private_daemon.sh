#!/usr/bin/env bash
# Runs a command against a PC/SC daemon of its own: a private mount namespace with a tmpfs over
# the daemon's fixed socket directory, a reader.conf.d directory of the caller's, a daemon in
# the foreground for the command's length only. The system's daemon, if any, is not touched.
#
#   private_daemon.sh [--ready PATTERN] [--timeout SECONDS] [--log FILE] [--level debug|info]
#                     CONF_DIR COMMAND...
#
# The daemon logs at LEVEL (default debug: every handler call; info leaves the calls out, for
# a benchmark). PATTERN is a line of the daemon's log that says it is ready for the command
# (default: the daemon's own "ready" line); the daemon has 10 s to write it. The command has
# SECONDS (default 60) and finds the daemon's process id in VK_PRIVATE_DAEMON_PID. Exits with
# the command's status; 124 if a wait ran out. Without --log the daemon's log is a temporary
# file, removed after a run that went well. Needs root (mount namespaces).
set -euo pipefail

ready="daemon ready"
limit=60
log=""
level=debug
while [ $# -gt 0 ]; do
  case "$1" in
    --ready) ready="$2"; shift 2 ;;
    --timeout) limit="$2"; shift 2 ;;
    --log) log="$2"; shift 2 ;;
    --level)
      case "$2" in debug|info) level="$2" ;; *) echo "$0: --level is debug or info, not '$2'" >&2; exit 2 ;; esac
      shift 2 ;;
    *) break ;;
  esac
done
[ $# -ge 2 ] || { echo "usage: $0 [--ready PATTERN] [--timeout SECONDS] [--log FILE] [--level debug|info] CONF_DIR COMMAND..." >&2; exit 2; }
conf="$1"
shift
own_log=0
if [ -z "$log" ]; then
  log="$(mktemp /tmp/pcscd-log.XXXXXX)"
  own_log=1
fi

if [ "${VK_PRIVATE_DAEMON_INSIDE:-}" != "1" ]; then
  # The namespace goes away with its last process, and the tmpfs with it.
  exec env VK_PRIVATE_DAEMON_INSIDE=1 VK_PRIVATE_DAEMON_OWN_LOG=$own_log unshare -m --propagation private "$0" \
    --ready "$ready" --timeout "$limit" --log "$log" --level "$level" "$conf" "$@"
fi

mkdir -p /run/pcscd
mount -t tmpfs -o mode=0755 tmpfs /run/pcscd

pcscd --foreground "--$level" -c "$conf" >"$log" 2>&1 &
daemon=$!

# A daemon that does not stop when asked, or stops with a failure (a handler that crashes it on
# the way out), fails the run whatever the command did.
stop_daemon() {
  local status=$? daemon_status=0
  kill -TERM "$daemon" 2>/dev/null || true
  for _ in $(seq 50); do
    kill -0 "$daemon" 2>/dev/null || break
    sleep 0.1
  done
  if kill -0 "$daemon" 2>/dev/null; then
    echo "private daemon: did not stop within 5 s of SIGTERM; killed; its log: $log" >&2
    kill -KILL "$daemon" 2>/dev/null || true
    wait "$daemon" 2>/dev/null || true
    exit 1
  fi
  wait "$daemon" 2>/dev/null || daemon_status=$?
  if [ "$daemon_status" -ne 0 ]; then
    echo "private daemon: exited with status $daemon_status; its log: $log" >&2
    exit 1
  fi
  if [ "${VK_PRIVATE_DAEMON_OWN_LOG:-0}" = "1" ]; then
    if [ "$status" -eq 0 ]; then
      rm -f "$log"
    else
      echo "private daemon: the command failed; the daemon's log: $log" >&2
    fi
  fi
  exit "$status"
}
trap stop_daemon EXIT
trap 'exit 143' TERM INT

for _ in $(seq 100); do
  grep -q -- "$ready" "$log" && break
  kill -0 "$daemon" 2>/dev/null || { echo "private daemon: exited before it was ready; its log:" >&2; cat "$log" >&2; exit 1; }
  sleep 0.1
done
if ! grep -q -- "$ready" "$log"; then
  echo "private daemon: no '$ready' in its log within 10 s; its log:" >&2
  cat "$log" >&2
  exit 124
fi

export VK_PRIVATE_DAEMON_PID="$daemon"
timeout "$limit" "$@"
