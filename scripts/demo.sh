#!/usr/bin/env bash
# Builds the vk7310 tool and runs its demo on the embedded default set-up.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/deps.sh
cmake --preset default >/dev/null
cmake --build --preset default --target vk7310
exec build/default/tools/vk7310/vk7310 demo "$@"
