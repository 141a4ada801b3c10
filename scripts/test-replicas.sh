#!/usr/bin/env bash
# Three `file-xml run` processes sharing one archive folder
# (path.shared_archives) behind HAProxy in round robin, driven by
# scripts/replicas-check.py.
#
# Archive exports across replicas (the default): interleaved archives of
# several pages, a busy archive asked for from the other replicas, a replica
# killed (SIGKILL) in the middle of a page, every replica restarted between two
# pages, downloads and second downloads, the bound of open archives, and an
# empty folder at the end.
#
# A rolling restart (--rolling): the replicas register with the platform
# stand-in (BUILD_DIR/file-xml-platform) and ship their logs to a broker node,
# drain for 2 s on SIGTERM, and HAProxy checks their health. Client threads load
# documents, ask for the service's info and export archives while each replica
# in turn is stopped with SIGTERM and started again; not one request may fail,
# each replica must exit 0, and the shared folder must be empty at the end.
# Uses the broker node FILEXML_TEST_BROKER ("host:port", as scripts/test.sh
# sets it) or starts a private one.
#
# The services', the stand-in's and HAProxy's output is kept in the output
# folder. Everything it started is stopped, whatever the result; exits non-zero
# when a check failed.
#
#   scripts/test-replicas.sh [--rolling] [BUILD_DIR [OUTPUT_DIR]]
#
# Defaults: build and BUILD_DIR/test-output/replicas (rolling with --rolling).
# Needs haproxy (scripts/install-deps.sh installs it).
set -euo pipefail
cd "$(dirname "$0")/.."

rolling=()
if [ "${1:-}" = --rolling ]; then rolling=(--rolling); shift; fi
build=${1:-build}
out=${2:-$build/test-output/replicas${rolling:+-rolling}}
bin=$build/file-xml
[ -x "$bin" ] || { echo "test-replicas: no binary at $bin" >&2; exit 1; }
command -v haproxy >/dev/null || { echo "test-replicas: haproxy is not installed (scripts/install-deps.sh)" >&2; exit 1; }
own_broker=""
stop_broker() { if [ -n "$own_broker" ]; then scripts/rabbitmq-node.sh stop "$own_broker" >/dev/null 2>&1 || true; fi; }
trap stop_broker EXIT
if [ ${#rolling[@]} -gt 0 ]; then
  [ -x "$build/file-xml-platform" ] || { echo "test-replicas: no file-xml-platform in $build" >&2; exit 1; }
  broker=${FILEXML_TEST_BROKER:-}
  if [ -z "$broker" ]; then
    own_broker=$(scripts/rabbitmq-node.sh start)
    broker=$own_broker
  fi
  rolling+=("$build/file-xml-platform" "$broker")
fi
mkdir -p "$out"
rm -rf "${out:?}"/*
out=$(cd "$out" && pwd)

# The driver starts and stops every process itself; in the background, so
# that a signal to this script reaches it at once.
python3 scripts/replicas-check.py "${rolling[@]}" "$bin" "$out" &
driver=$!
trap 'kill -TERM "$driver" 2>/dev/null || true; wait "$driver" 2>/dev/null || true; exit 143' INT TERM
wait "$driver"
