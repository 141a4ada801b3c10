#!/usr/bin/env bash
# Installs what is missing, builds, starts the local platform stand-in
# (discovery on 127.0.0.1:6011, storage on 127.0.0.1:6012 serving dev/samples)
# and runs `file-xml run` on 127.0.0.1:6060 with dev/config.json.
# Ctrl-C stops both.
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/install-deps.sh
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build build --target file-xml file-xml-platform -j "$(nproc)"

build/file-xml-platform --host 127.0.0.1 --discovery-port 6011 --storage-port 6012 --files dev/samples &
platform=$!
trap 'kill $platform 2>/dev/null || true' EXIT

build/file-xml --config dev/config.json run
