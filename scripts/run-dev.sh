#!/usr/bin/env bash
# Installs what is missing, builds the service and runs `file-xml run` on loopback
# with the development configuration in dev/config.json. Stop it with Ctrl-C.
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/install-deps.sh
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build build --target file-xml -j "$(nproc)"

exec build/file-xml --config dev/config.json run
