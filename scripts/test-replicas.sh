#!/usr/bin/env bash
# Archive exports across replicas: three `file-xml run` processes sharing one
# archive folder (path.shared_archives) behind HAProxy in round robin, driven
# by scripts/replicas-check.py: interleaved archives of several pages, a busy
# archive asked for from the other replicas, a replica killed (SIGKILL) in the
# middle of a page, every replica restarted between two pages, downloads and
# second downloads, the bound of open archives, and an empty folder at the
# end. The services' and HAProxy's output is kept in the output folder.
# Everything it started is stopped, whatever the result; exits non-zero when
# a check failed.
#
#   scripts/test-replicas.sh [BUILD_DIR [OUTPUT_DIR]]
#
# Defaults: build and BUILD_DIR/test-output/replicas. Needs haproxy
# (scripts/install-deps.sh installs it).
set -euo pipefail
cd "$(dirname "$0")/.."

build=${1:-build}
out=${2:-$build/test-output/replicas}
bin=$build/file-xml
[ -x "$bin" ] || { echo "test-replicas: no binary at $bin" >&2; exit 1; }
command -v haproxy >/dev/null || { echo "test-replicas: haproxy is not installed (scripts/install-deps.sh)" >&2; exit 1; }
mkdir -p "$out"
rm -rf "${out:?}"/*
out=$(cd "$out" && pwd)

# The driver starts and stops every process itself; in the background, so
# that a signal to this script reaches it at once.
python3 scripts/replicas-check.py "$bin" "$out" &
driver=$!
trap 'kill -TERM "$driver" 2>/dev/null || true; wait "$driver" 2>/dev/null || true' INT TERM
wait "$driver"
