#!/usr/bin/env bash
# Builds the fuzz targets (preset `fuzz`) and runs each on its seed corpus for a bounded time or
# number of executions, several at once. New inputs go to build/fuzz/corpus/NAME (the committed
# seeds under fuzz/corpus are only read); a crash, leak, sanitizer report, failed check or hang
# leaves its input in build/fuzz/findings/NAME and fails the run. Prints one line per target:
# executions, coverage (edges, features), corpus size, findings.
#
#   scripts/fuzz.sh [--seconds S | --runs N] [--jobs J] [--timeout T] [TARGET..]
#   (defaults: 20 seconds a target, as many at once as there are cores, 10 s an input, all targets)
set -euo pipefail
cd "$(dirname "$0")/.."

seconds=20
runs=""
jobs="$(nproc)"
timeout=10
names=()
while [ $# -gt 0 ]; do
  case "$1" in
    --seconds) seconds="$2"; shift 2 ;;
    --runs) runs="$2"; shift 2 ;;
    --jobs) jobs="$2"; shift 2 ;;
    --timeout) timeout="$2"; shift 2 ;;
    -h|--help) sed -n '2,9p' "$0"; exit 0 ;;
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

# run_one NAME: the target's run, its log in build/fuzz/logs/NAME.log.
run_one() {
  local name="$1" corpus="build/fuzz/corpus/$1" findings="build/fuzz/findings/$1"
  mkdir -p "$corpus" "$findings" build/fuzz/logs
  [ -d "fuzz/corpus/$name" ] || { echo "$name: no seed corpus in fuzz/corpus/$name" >build/fuzz/logs/"$name".log; return 1; }
  # fuzz/options/NAME: the target's own libFuzzer flags, one a line; they come last and so win.
  local own=()
  [ -f "fuzz/options/$name" ] && mapfile -t own < <(grep -v '^#' "fuzz/options/$name" | grep -v '^$')
  "$bin/fuzz_$name" "${limit[@]}" -timeout="$timeout" -rss_limit_mb=4096 -detect_leaks=1 -print_final_stats=1 \
    -artifact_prefix="$findings/" "${own[@]}" "$corpus" "fuzz/corpus/$name" >build/fuzz/logs/"$name".log 2>&1
}
export -f run_one
export bin timeout
export limit_args="${limit[*]}"

status=0
printf '%s\n' "${names[@]}" | xargs -P "$jobs" -I{} bash -c 'limit=($limit_args); run_one "$@"' _ {} || status=1

printf '%-24s %14s %8s %8s %8s %s\n' target executions edges features corpus findings
for name in "${names[@]}"; do
  log="build/fuzz/logs/$name.log"
  execs="$(grep -o 'stat::number_of_executed_units: *[0-9]*' "$log" | grep -o '[0-9]*$' || true)"
  final="$(grep -E '^#[0-9]+[[:space:]]+(DONE|INITED)' "$log" | tail -n 1 || true)"
  edges="$(grep -o 'cov: [0-9]*' <<<"$final" | grep -o '[0-9]*' || true)"
  features="$(grep -o 'ft: [0-9]*' <<<"$final" | grep -o '[0-9]*' || true)"
  corpus="$(find "build/fuzz/corpus/$name" -type f 2>/dev/null | wc -l)"
  found="$(find "build/fuzz/findings/$name" -type f 2>/dev/null | wc -l)"
  printf '%-24s %14s %8s %8s %8s %s\n' "$name" "${execs:-?}" "${edges:-?}" "${features:-?}" "$corpus" "$found"
  if [ "$found" -ne 0 ] || ! grep -q 'stat::number_of_executed_units' "$log"; then
    status=1
    echo "--- $name: see $log"
    grep -E 'ERROR|SUMMARY|fuzz target failed|Test unit written' "$log" | head -n 10 | sed 's/^/    /'
  fi
done
exit "$status"
