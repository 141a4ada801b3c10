#!/usr/bin/env bash
# Installs what is missing, then builds and runs every test three ways (and the
# fuzz targets briefly):
#   build/       Release build: every test binary, then the documentation page in
#                headless Chromium (screenshots in build/test-output/docs-browser)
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

# One private RabbitMQ node for every pass, stopped whatever the result.
broker=$(scripts/rabbitmq-node.sh start)
trap 'scripts/rabbitmq-node.sh stop "$broker"; print_phases' EXIT
export FILEXML_TEST_BROKER=$broker
echo "RabbitMQ test node on $broker"

configure_and_build() {
  local dir=$1
  shift
  cmake -S . -B "$dir" -G Ninja "${ccache_args[@]}" "$@" >/dev/null
  cmake --build "$dir" -j "$jobs"
}

phase "release: build" configure_and_build build -DCMAKE_BUILD_TYPE=Release
phase "release: tests" ctest --test-dir build --output-on-failure -j "$jobs"
# The documentation page in a real browser, against the running service.
phase "release: browser" scripts/test-docs-browser.sh build/file-xml build/test-output/docs-browser

# Every fuzz target briefly from its seed corpus (clang, ASan + UBSan, build-fuzz/).
phase "fuzz: build and run" scripts/fuzz.sh "${FILEXML_FUZZ_SECONDS:-10}"

if [ "${FILEXML_SKIP_SANITIZERS:-0}" != "1" ]; then
  # The sanitizer builds are compiled for reports, not speed: line tables only
  # (-g1: file and line in every stack, at about three quarters of the compile
  # time of full debug information); ASan + UBSan unoptimised (nothing
  # optimised away, half the compile time of -O1).
  phase "asan+ubsan: build" configure_and_build build-asan -DCMAKE_BUILD_TYPE=Debug \
    -DCMAKE_CXX_FLAGS_DEBUG="-O0 -g1" -DFILEXML_SANITIZE=address,undefined -DFILEXML_BENCH=OFF
  ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 \
    phase "asan+ubsan: tests" ctest --test-dir build-asan --output-on-failure -j "$jobs"

  cmake -S . -B build-tsan -G Ninja "${ccache_args[@]}" -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_FLAGS_DEBUG="-O1 -g1" \
    -DFILEXML_SANITIZE=thread -DFILEXML_BENCH=OFF >/dev/null
  phase "tsan: build" cmake --build build-tsan -j "$jobs" --target concurrency_tests
  # Some kernels randomise mmap more than ThreadSanitizer accepts; run without ASLR.
  TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1" \
    phase "tsan: tests" setarch "$(uname -m)" -R ctest --test-dir build-tsan --output-on-failure -L concurrency -j "$jobs"
fi
