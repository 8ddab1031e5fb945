#!/usr/bin/env bash
# Builds the fuzz targets (preset `fuzz`) and runs each on its seed corpus for a bounded time or
# number of executions, several at once. New inputs go to build/fuzz/corpus/NAME (the committed
# seeds under fuzz/corpus are only read); a crash, leak, sanitizer report, failed check or hang
# leaves its input in build/fuzz/findings/NAME and fails the run. Prints one line per target:
# executions, coverage (edges, features), corpus size, findings.
#
#   scripts/fuzz.sh [--seconds S | --runs N] [--processes P] [--jobs J] [--timeout T] [TARGET..]
#   (defaults: 20 seconds a target, one process a target, as many processes at once as there are
#   cores, 10 s an input, all targets)
#
# For a long run, --processes runs P processes of each target side by side on one corpus
# (each takes up what the others add to it); --runs is then the executions of each process and
# the summary line the sum of them.
set -euo pipefail
cd "$(dirname "$0")/.."

seconds=20
runs=""
jobs="$(nproc)"
processes=1
timeout=10
names=()
while [ $# -gt 0 ]; do
  case "$1" in
    --seconds) seconds="$2"; shift 2 ;;
    --runs) runs="$2"; shift 2 ;;
    --jobs) jobs="$2"; shift 2 ;;
    --processes) processes="$2"; shift 2 ;;
    --timeout) timeout="$2"; shift 2 ;;
    -h|--help) sed -n '2,14p' "$0"; exit 0 ;;
    -*) echo "fuzz.sh: unknown option $1" >&2; exit 2 ;;
    *) names+=("$1"); shift ;;
  esac
done

scripts/deps.sh
cmake --preset fuzz >/dev/null
cmake --build --preset fuzz

bin=build/fuzz/fuzz
if [ ${#names[@]} -eq 0 ]; then
  for exe in "$bin"/fuzz_*; do names+=("$(basename "$exe" | sed 's/^fuzz_//')"); done
fi

limit=(-max_total_time="$seconds")
[ -n "$runs" ] && limit=(-runs="$runs")

# run_one NAME INDEX: one process of the target's run, its log in build/fuzz/logs/NAME-INDEX.log.
run_one() {
  local name="$1" corpus="build/fuzz/corpus/$1" findings="build/fuzz/findings/$1" log="build/fuzz/logs/$1-$2.log"
  mkdir -p "$corpus" "$findings" build/fuzz/logs
  [ -d "fuzz/corpus/$name" ] || { echo "$name: no seed corpus in fuzz/corpus/$name" >"$log"; return 1; }
  # fuzz/options/NAME: the target's own libFuzzer flags, one a line; they come last and so win.
  local own=()
  [ -f "fuzz/options/$name" ] && mapfile -t own < <(grep -v '^#' "fuzz/options/$name" | grep -v '^$')
  "$bin/fuzz_$name" "${limit[@]}" -timeout="$timeout" -rss_limit_mb=4096 -detect_leaks=1 -print_final_stats=1 \
    -artifact_prefix="$findings/" "${own[@]}" "$corpus" "fuzz/corpus/$name" >"$log" 2>&1
}
export -f run_one
export bin timeout
export limit_args="${limit[*]}"

status=0
rm -f build/fuzz/logs/*.log
for name in "${names[@]}"; do
  for ((i = 1; i <= processes; i++)); do echo "$name $i"; done
done | xargs -P "$jobs" -L 1 bash -c 'limit=($limit_args); run_one "$@"' _ || status=1

printf '%-24s %14s %8s %8s %8s %s\n' target executions edges features corpus findings
for name in "${names[@]}"; do
  # Executions add up over the processes; coverage is the widest any process reached.
  execs=0 edges="" features="" unfinished=0
  for ((i = 1; i <= processes; i++)); do
    log="build/fuzz/logs/$name-$i.log"
    n="$(grep -o 'stat::number_of_executed_units: *[0-9]*' "$log" 2>/dev/null | grep -o '[0-9]*$' || true)"
    [ -n "$n" ] || { unfinished=$((unfinished + 1)); continue; }
    execs=$((execs + n))
    final="$(grep -E '^#[0-9]+[[:space:]]+(DONE|INITED)' "$log" | tail -n 1 || true)"
    e="$(grep -o 'cov: [0-9]*' <<<"$final" | grep -o '[0-9]*' || true)"
    f="$(grep -o 'ft: [0-9]*' <<<"$final" | grep -o '[0-9]*' || true)"
    [ -n "$e" ] && [ "$e" -gt "${edges:-0}" ] && edges="$e"
    [ -n "$f" ] && [ "$f" -gt "${features:-0}" ] && features="$f"
  done
  corpus="$(find "build/fuzz/corpus/$name" -type f 2>/dev/null | wc -l)"
  found="$(find "build/fuzz/findings/$name" -type f 2>/dev/null | wc -l)"
  printf '%-24s %14s %8s %8s %8s %s\n' "$name" "$execs" "${edges:-?}" "${features:-?}" "$corpus" "$found"
  if [ "$found" -ne 0 ] || [ "$unfinished" -ne 0 ]; then
    status=1
    for ((i = 1; i <= processes; i++)); do
      log="build/fuzz/logs/$name-$i.log"
      echo "--- $name: see $log"
      grep -E 'ERROR|SUMMARY|fuzz target failed|Test unit written' "$log" 2>/dev/null | head -n 10 | sed 's/^/    /' || true
    done
  fi
done
exit "$status"
