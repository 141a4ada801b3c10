#!/usr/bin/env bash
# Builds the benchmarks and prints the figures the performance targets are
# checked against. Needs no network: everything runs on loopback.
#   scripts/bench.sh           all of them
#   scripts/bench.sh micro     only the Google Benchmark programs
#   scripts/bench.sh http      only the HTTP front against nginx
set -euo pipefail
cd "$(dirname "$0")/.."
what=${1:-all}

scripts/install-deps.sh
if ! command -v wrk >/dev/null || ! command -v nginx >/dev/null; then
  SUDO=""; [ "$(id -u)" -ne 0 ] && SUDO="sudo"
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -q --no-install-recommends wrk nginx-light >/dev/null
fi
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build build -j "$(nproc)" >/dev/null

work=$(mktemp -d)
pids=()
cleanup() { for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done; rm -rf "$work"; }
trap cleanup EXIT

if [ "$what" = all ] || [ "$what" = micro ]; then
  for b in build/bench/*_bench; do
    echo "== $(basename "$b")"
    "$b" --benchmark_min_time=0.2 2>/dev/null | grep -v '^-\|^Run on\|^CPU\|^  L\|^Load' || true
  done
fi

if [ "$what" = all ] || [ "$what" = http ]; then
  port=6161; nport=6162
  # nginx serving a 31-byte JSON file, the yardstick for the HTTP front.
  mkdir -p "$work/html" "$work/logs"
  printf '{"version":"2.7.1","success":1}' > "$work/html/health.json"
  cat > "$work/nginx.conf" <<NGX
worker_processes 2;
error_log $work/logs/error.log;
pid $work/nginx.pid;
events { worker_connections 1024; }
http {
  access_log off;
  server {
    listen 127.0.0.1:$nport;
    location / { root $work/html; default_type application/json; }
  }
}
NGX
  nginx -p "$work" -c "$work/nginx.conf" -g 'daemon off;' & pids+=($!)

  start=$(date +%s%N)
  ZENTROVA_PLUGIN_XML_LOG_PATH="$work/file-xml.log" ZENTROVA_PLUGIN_XML_HTTP_PORT=$port \
    build/file-xml run >"$work/service.out" 2>&1 & svc=$!; pids+=($svc)
  until curl -s -o /dev/null "http://127.0.0.1:$port/api/health-check"; do sleep 0.001; done
  ready=$(date +%s%N)
  echo "== HTTP front"
  echo "start to first answer: $(( (ready - start) / 1000000 )) ms (includes process start-up)"
  echo "idle RSS: $(awk '/VmRSS/{print $2" "$3}' /proc/$svc/status)"
  run_wrk() { wrk -t2 -c64 -d10s --latency "$1" | awk '/Requests\/sec/{rps=$2} /^ +99%/{p99=$2} END{print rps" req/s, p99 "p99}'; }
  n=$(run_wrk "http://127.0.0.1:$nport/health.json"); echo "nginx static 31 B:       $n"
  h=$(run_wrk "http://127.0.0.1:$port/api/health-check"); echo "file-xml health-check:   $h"
  i=$(run_wrk "http://127.0.0.1:$port/api/v1/info"); echo "file-xml info (logged):  $i"
  awk -v n="${n%% *}" -v h="${h%% *}" -v i="${i%% *}" 'BEGIN{printf "ratio to nginx: health-check %.2f, info %.2f\n", h/n, i/n}'
  echo "RSS after load: $(awk '/VmRSS/{print $2" "$3}' /proc/$svc/status)"
fi
