#!/usr/bin/env bash
# Installs what is missing, then builds and runs every test three ways (and the
# fuzz targets briefly):
#   build/       Release build: every test binary, then the documentation page in
#                headless Chromium (screenshots in build/test-output/docs-browser),
#                then three replicas behind HAProxy (scripts/test-replicas.sh:
#                archive exports, then a rolling restart under traffic), the
#                Kubernetes manifests (scripts/check-manifests.sh) and the
#                container image under podman (scripts/test-image.sh)
#   build-fuzz/  the fuzz targets, FILEXML_FUZZ_SECONDS (default 10) each
#   build-asan/  AddressSanitizer + UndefinedBehaviorSanitizer: every test binary
#   build-tsan/  ThreadSanitizer: the tests labelled "concurrency"
# Set FILEXML_SKIP_SANITIZERS=1 to run only the Release pass (quick local loop).
set -euo pipefail
cd "$(dirname "$0")/.."

# phase NAME COMMAND...: runs one phase and remembers how long it took; the
# table of phases is printed at the end, whatever the result.
phases=()
phase() {
  local name=$1 start=$SECONDS rc=0
  shift
  "$@" || rc=$?
  phases+=("$(printf '%-28s %5ds' "$name" $((SECONDS - start)))")
  return $rc
}
print_phases() {
  echo "== time per phase =="
  printf '%s\n' "${phases[@]}"
  printf '%-28s %5ds\n' total "$SECONDS"
  if command -v ccache >/dev/null; then ccache --show-stats 2>/dev/null | grep -Ei '^ *(hits|misses|cacheable)' || true; fi
}

phase install-deps scripts/install-deps.sh
. scripts/ccache-env.sh
ccache -z >/dev/null 2>&1 || true

jobs=$(nproc)

# beside NAME COMMAND...: runs a test phase in the background while the caller
# goes on with the next build; join_beside waits for it, shows its output and
# fails when it failed. Tests spend most of their time waiting on sockets,
# timers and the broker (two thirds of the release pass's CPU time is idle), so
# the next build fills that time; it runs at a lower priority (`later`) so
# that the tests see the CPU about as they would alone.
beside_pid=
beside() {
  beside_name=$1 beside_log=$(mktemp)
  shift
  (
    start=$(date +%s) rc=0
    "$@" >"$beside_log" 2>&1 || rc=$?
    echo $(($(date +%s) - start)) >"$beside_log.seconds"
    exit $rc
  ) &
  beside_pid=$!
}
join_beside() {
  local rc=0
  wait "$beside_pid" || rc=$?
  beside_pid=
  cat "$beside_log"
  phases+=("$(printf '%-28s %5ds  (beside a build)' "$beside_name" "$(cat "$beside_log.seconds")")")
  rm -f "$beside_log" "$beside_log.seconds"
  return $rc
}
later() { nice -n 15 "$@"; }  # commands, not shell functions

# One private RabbitMQ node for every pass, stopped whatever the result.
broker=$(scripts/rabbitmq-node.sh start)
trap 'if [ -n "$beside_pid" ]; then pkill -P "$beside_pid"; kill "$beside_pid"; wait "$beside_pid"; fi 2>/dev/null
      scripts/rabbitmq-node.sh stop "$broker"; print_phases' EXIT
export FILEXML_TEST_BROKER=$broker
echo "RabbitMQ test node on $broker"

configure() {
  local dir=$1
  shift
  cmake -S . -B "$dir" -G Ninja "${ccache_args[@]}" "$@" >/dev/null
}
fuzz=(scripts/fuzz.sh "${FILEXML_FUZZ_SECONDS:-10}")
# The documentation page in a real browser, against the running service.
browser() { scripts/test-docs-browser.sh build/file-xml build/test-output/docs-browser; }
# Archive exports across three replicas sharing one folder, behind HAProxy.
replicas() { scripts/test-replicas.sh build build/test-output/replicas; }
# The same three replicas, registered and draining, restarted one at a time
# behind HAProxy's health checks while clients load, ask and export.
rolling() { scripts/test-replicas.sh --rolling build build/test-output/rolling; }
# deploy/kubernetes/ against the Kubernetes schemas and the binary's settings;
# the image built from build/file-xml, run under podman with a memory limit.
manifests=(scripts/check-manifests.sh --binary build/file-xml)
image=(scripts/test-image.sh build)

# The test binaries' own sources are compiled unoptimised in every build: the
# code under test keeps its build's flags.
tests_O0=-DFILEXML_TEST_CXX_FLAGS=-O0

configure build -DCMAKE_BUILD_TYPE=Release "$tests_O0"
phase "release: build" cmake --build build -j "$jobs"

if [ "${FILEXML_SKIP_SANITIZERS:-0}" = "1" ]; then
  beside "release: tests" ctest --test-dir build --output-on-failure -j "$jobs"
  # Every fuzz target briefly from its seed corpus (clang, ASan + UBSan, build-fuzz/).
  phase "fuzz: build and run" later "${fuzz[@]}"
  join_beside
  phase "release: browser" browser
  phase "release: replicas" replicas
  phase "release: rolling restart" rolling
  phase "release: manifests" "${manifests[@]}"
  phase "release: image" "${image[@]}"
  exit 0
fi

# The sanitizer builds are compiled for reports, not speed: line tables only
# (-g1: file and line in every stack, at about three quarters of the compile
# time of full debug information); ASan + UBSan unoptimised (nothing optimised
# away, half the compile time of -O1).
configure build-asan -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_FLAGS_DEBUG="-O0 -g1" \
  -DFILEXML_SANITIZE=address,undefined -DFILEXML_BENCH=OFF "$tests_O0"
configure build-tsan -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_FLAGS_DEBUG="-O1 -g1" \
  -DFILEXML_SANITIZE=thread -DFILEXML_BENCH=OFF "$tests_O0"

beside "release: tests" ctest --test-dir build --output-on-failure -j "$jobs"
phase "asan+ubsan: build" later cmake --build build-asan -j "$jobs"
join_beside
phase "release: browser" browser
phase "release: replicas" replicas
phase "release: rolling restart" rolling
phase "release: manifests" "${manifests[@]}"
phase "release: image" "${image[@]}"

beside "asan+ubsan: tests" env ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 \
  ctest --test-dir build-asan --output-on-failure -j "$jobs"
phase "tsan: build" later cmake --build build-tsan -j "$jobs" --target concurrency_tests
join_beside

# Some kernels randomise mmap more than ThreadSanitizer accepts; run without ASLR.
beside "tsan: tests" env TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1" \
  setarch "$(uname -m)" -R ctest --test-dir build-tsan --output-on-failure -L concurrency -j "$jobs"
# Every fuzz target briefly from its seed corpus (clang, ASan + UBSan, build-fuzz/).
phase "fuzz: build and run" later "${fuzz[@]}"
join_beside
