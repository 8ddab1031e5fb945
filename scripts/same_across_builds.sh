#!/usr/bin/env bash
# The virtual clock's promise across builds: the demo and every scenario and timing script
# print byte for byte the same in the default, ASan+UBSan and TSan builds (each build's own
# suite checks that runs within it agree). Run after the three builds.
set -euo pipefail
cd "$(dirname "$0")/.."

builds=(default asan tsan)
scripts=(tests/scenarios/*.vk tests/determinism/*.vk)
out=$(mktemp -d)
trap 'rm -rf "$out"' EXIT

differ=0
check() {  # name, arguments...
  local name=$1; shift
  for b in "${builds[@]}"; do
    "build/$b/tools/vk7310/vk7310" "$@" >"$out/$name.$b" 2>&1 || true
  done
  for b in "${builds[@]:1}"; do
    if ! cmp -s "$out/$name.default" "$out/$name.$b"; then
      echo "differs between default and $b: vk7310 $*"
      diff "$out/$name.default" "$out/$name.$b" | head -20
      differ=1
    fi
  done
}

check demo demo --trace
check demo-json demo --json
# The demo's capture file, byte for byte.
for b in "${builds[@]}"; do
  "build/$b/tools/vk7310/vk7310" demo --pcap "$out/demo.pcap.$b" >/dev/null 2>&1 || true
done
for b in "${builds[@]:1}"; do
  if ! cmp -s "$out/demo.pcap.default" "$out/demo.pcap.$b"; then
    echo "the demo's capture differs between default and $b"
    differ=1
  fi
done
for s in "${scripts[@]}"; do check "$(basename "$s")" run --trace "$s"; done
[ "$differ" -eq 0 ] && echo "same output in every build: demo and ${#scripts[@]} scripts"
exit "$differ"
