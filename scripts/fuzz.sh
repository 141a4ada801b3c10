#!/usr/bin/env bash
# Builds the libFuzzer targets (build-fuzz/, clang with ASan and UBSan) and runs
# each for SECONDS (default 60) from its seed corpus in fuzz/corpus/<target>/.
# The corpus is copied to a temporary directory first, so what a run learns
# does not grow the repository's corpus. Prints one line per target:
#   <target>: <N> executions, <K> findings
# and exits non-zero when any target had a finding; the inputs that failed are
# kept in build-fuzz/findings/ (rerun one with build-fuzz/fuzz/<target> <file>).
#
#   scripts/fuzz.sh [SECONDS]
#   FUZZ_TARGETS="xml_reader http_server" scripts/fuzz.sh 30   # some targets only
set -euo pipefail
cd "$(dirname "$0")/.."

seconds=${1:-60}
if ! [[ "$seconds" =~ ^[0-9]+$ ]] || [ "$seconds" -lt 1 ]; then
  echo "usage: $0 [SECONDS]" >&2
  exit 2
fi

targets=(${FUZZ_TARGETS:-xml_reader xml_reader_text xml_reader_spooled xml_reader_narrow xml_reader_text_narrow xml_reader_spooled_narrow document_buffer
  export_json_decoder http_router http_server json_records storage_path proxy_selection trace_context
  percent_decoding})

# clang and libFuzzer, and the documentation page's assets, which every build
# configures: a fresh clone has neither. Nothing is fetched twice.
scripts/install-deps.sh >/dev/null
cxx=$(command -v clang++-14 || command -v clang++ || true)
if [ -z "$cxx" ]; then
  echo "fuzz.sh: clang is missing after scripts/install-deps.sh" >&2
  exit 2
fi
. scripts/ccache-env.sh

mkdir -p build-fuzz
if ! { cmake -S . -B build-fuzz -G Ninja -DCMAKE_BUILD_TYPE=Release -DCMAKE_CXX_FLAGS_RELEASE="-O1 -g1 -DNDEBUG" \
         -DCMAKE_CXX_COMPILER="$cxx" \
         -DFILEXML_FUZZ=ON -DFILEXML_TESTS=OFF -DFILEXML_BENCH=OFF "${ccache_args[@]}" &&
       cmake --build build-fuzz -j "$(nproc)" --target fuzz_targets; } >build-fuzz/build.log 2>&1; then
  tail -n 40 build-fuzz/build.log >&2
  echo "fuzz.sh: the build failed (build-fuzz/build.log)" >&2
  exit 2
fi

export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1}
findings_dir=$PWD/build-fuzz/findings
mkdir -p "$findings_dir"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# run_target T: runs one target and writes "<target>: <N> executions, <K>
# findings" to $work/T.result (and 1 to $work/T.failed on a finding).
run_target() {
  local t=$1 bin=$PWD/build-fuzz/fuzz/$1 corpus=$work/$1 log=$work/$1.log rc runs found before
  mkdir -p "$corpus"
  before=$(find "$findings_dir" -maxdepth 1 -name "$t-*" ! -name "$t-run.log" | wc -l)
  if [ -d "fuzz/corpus/$t" ]; then cp -r "fuzz/corpus/$t/." "$corpus/"; fi
  # -timeout: one input running this long is a finding (a hang); the outer
  # limit only guards against the fuzzer itself not stopping.
  set +e
  (cd "$work" && timeout --signal=KILL $((seconds + 120)) "$bin" -max_total_time="$seconds" -timeout=10 \
    -rss_limit_mb=2048 -print_final_stats=1 -artifact_prefix="$findings_dir/$t-" "$corpus") >"$log" 2>&1
  rc=$?
  set -e
  runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -1)
  found=$(($(find "$findings_dir" -maxdepth 1 -name "$t-*" ! -name "$t-run.log" | wc -l) - before))
  if [ "$rc" -ne 0 ] && [ "$found" -eq 0 ]; then
    # Stopped without leaving an input behind: still a finding; keep the log.
    found=1
  fi
  [ "$found" -eq 0 ] || { cp "$log" "$findings_dir/$t-run.log"; echo 1 >"$work/$t.failed"; }
  echo "$t: ${runs:-0} executions, $found findings" >"$work/$t.result"
}

# Each target runs on one core: as many run at once as there are cores.
jobs=$(nproc)
for t in "${targets[@]}"; do
  while [ "$(jobs -rp | wc -l)" -ge "$jobs" ]; do wait -n || true; done
  run_target "$t" &
done
wait

failed=0
for t in "${targets[@]}"; do
  cat "$work/$t.result" 2>/dev/null || echo "$t: did not run"
  if [ -e "$work/$t.failed" ] || [ ! -e "$work/$t.result" ]; then failed=1; fi
done

if [ "$failed" -ne 0 ]; then
  echo "fuzz.sh: findings kept in $findings_dir" >&2
  exit 1
fi
