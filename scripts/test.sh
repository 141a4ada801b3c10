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

scripts/install-deps.sh

jobs=$(nproc)

# One private RabbitMQ node for every pass, stopped whatever the result.
broker=$(scripts/rabbitmq-node.sh start)
trap 'scripts/rabbitmq-node.sh stop "$broker"' EXIT
export FILEXML_TEST_BROKER=$broker
echo "RabbitMQ test node on $broker"

configure_and_build() {
  local dir=$1
  shift
  cmake -S . -B "$dir" -G Ninja "$@" >/dev/null
  cmake --build "$dir" -j "$jobs"
}

configure_and_build build -DCMAKE_BUILD_TYPE=Release
ctest --test-dir build --output-on-failure -j "$jobs"
# The documentation page in a real browser, against the running service.
scripts/test-docs-browser.sh build/file-xml build/test-output/docs-browser

# Every fuzz target briefly from its seed corpus (clang, ASan + UBSan, build-fuzz/).
scripts/fuzz.sh "${FILEXML_FUZZ_SECONDS:-10}"

if [ "${FILEXML_SKIP_SANITIZERS:-0}" != "1" ]; then
  configure_and_build build-asan -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_FLAGS_DEBUG="-O1 -g" \
    -DFILEXML_SANITIZE=address,undefined -DFILEXML_BENCH=OFF
  ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 \
    ctest --test-dir build-asan --output-on-failure -j "$jobs"

  cmake -S . -B build-tsan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_FLAGS_DEBUG="-O1 -g" \
    -DFILEXML_SANITIZE=thread -DFILEXML_BENCH=OFF >/dev/null
  cmake --build build-tsan -j "$jobs" --target concurrency_tests
  # Some kernels randomise mmap more than ThreadSanitizer accepts; run without ASLR.
  TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1" \
    setarch "$(uname -m)" -R ctest --test-dir build-tsan --output-on-failure -L concurrency -j "$jobs"
fi
