#!/usr/bin/env bash
# Builds Quorvane and runs the agent on the configuration shipped in the repository
# (quorvane.yml: no time sources, events into ./data/events, HTTP and SSH off).
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build -j "$(nproc)" --target quorvane
exec ./build/src/cmd/quorvane run -c quorvane.yml --path.home . -e "$@"
