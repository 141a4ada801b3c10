#!/usr/bin/env bash
# Builds the benchmarks and prints the figures the performance targets are
# checked against. Needs no network: everything runs on loopback.
#   scripts/bench.sh           all of them
#   scripts/bench.sh micro     only the Google Benchmark programs
#   scripts/bench.sh http      only the HTTP front against nginx
#   scripts/bench.sh e2e       only the whole service on large documents
#                              (FILEXML_BENCH_BEFORE=<revision> adds that
#                              revision's figures first, for comparison)
#   scripts/bench.sh export    only the export path: each stage alone on a
#                              100 MB body, then the service on 20, 100 and 200
#                              MB bodies (FILEXML_BENCH_BEFORE=<revision> adds
#                              that revision's stages, and runs its service
#                              beside this tree's on the 100 MB body, pair by
#                              pair; FILEXML_BENCH_ZIP64=1 adds a page of 4 GiB
#                              and more, read back with python3 zipfile and bsdtar)
#   scripts/bench.sh broker    only log shipping to a private RabbitMQ node
#   scripts/bench.sh replicas  only archives in a shared folder: a 100 MB page
#                              in a shared folder against one in the process,
#                              and 1,000 small pages over three replicas behind
#                              HAProxy against one replica in the process
#   scripts/bench.sh shipping  only log shipping without a broker: records
#                              shipped per second and the cost of Enqueue,
#                              with the spool's disk working and full (a
#                              1 MiB tmpfs when run as root)
set -euo pipefail
cd "$(dirname "$0")/.."
what=${1:-all}

scripts/install-deps.sh
if ! command -v wrk >/dev/null || ! command -v nginx >/dev/null; then
  scripts/apt-install-missing.sh wrk nginx-light >/dev/null
fi
. scripts/ccache-env.sh
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=Release "${ccache_args[@]}" >/dev/null
cmake --build build -j "$(nproc)" >/dev/null

work=$(mktemp -d)
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  if [ -n "${e2e_broker:-}" ]; then scripts/rabbitmq-node.sh stop "$e2e_broker" >/dev/null 2>&1 || true; fi
  rm -rf "$work"
}
trap cleanup EXIT

# wait_up URL PID: until URL answers; fails at once if the process PID ended.
wait_up() {
  until curl -s -o /dev/null "$1"; do
    if ! kill -0 "$2" 2>/dev/null; then echo "bench.sh: the service ended before answering $1" >&2; exit 1; fi
    sleep 0.05
  done
}

# wait_line FILE TEXT PID: until FILE holds TEXT; fails at once if PID ended.
wait_line() {
  until grep -q "$2" "$1" 2>/dev/null; do
    if ! kill -0 "$3" 2>/dev/null; then echo "bench.sh: the service ended before logging \"$2\"" >&2; exit 1; fi
    sleep 0.05
  done
}

# build_before TARGET...: FILEXML_BENCH_BEFORE's TARGETs in build-before/out.
# A checkout of that revision at a fixed place, compiled through the cache
# with its own root as the cache's base, so sources it shares with an earlier
# build anywhere are not compiled again.
build_before() {
  if [ ! -e build-before/src/.git ] || [ "$(git -C build-before/src rev-parse HEAD)" != "$(git rev-parse "$FILEXML_BENCH_BEFORE^{commit}")" ]; then
    rm -rf build-before/src; git worktree prune
    git worktree add -f --detach build-before/src "$FILEXML_BENCH_BEFORE" >/dev/null 2>&1
    cp -r .cache build-before/src/  # the documentation page's assets
  fi
  CCACHE_BASEDIR=$PWD/build-before/src cmake -S build-before/src -B build-before/out -G Ninja \
    -DCMAKE_BUILD_TYPE=Release "${ccache_args[@]}" >/dev/null
  CCACHE_BASEDIR=$PWD/build-before/src cmake --build build-before/out -j "$(nproc)" --target "$@" >/dev/null
}

if [ "$what" = all ] || [ "$what" = micro ]; then
  for b in build/bench/*_bench; do
    [ "$(basename "$b")" = broker_bench ] && continue  # needs a broker: the broker section runs it
    [ "$(basename "$b")" = xml_bench ] && continue       # not a Google Benchmark program: below
    [ "$(basename "$b")" = shipping_bench ] && continue  # the shipping section runs it
    echo "== $(basename "$b")"
    "$b" --benchmark_min_time=0.2 2>/dev/null | grep -v '^-\|^Run on\|^CPU\|^  L\|^Load' || true
  done
fi

if [ "$what" = all ] || [ "$what" = micro ]; then
  echo "== xml_bench (the reader against expat, 50 MB from memory)"
  build/bench/xml_bench 50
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
  until curl -s -o /dev/null "http://127.0.0.1:$nport/health.json"; do sleep 0.01; done

  # Start-up: five starts, nothing else starting at the same time; the median
  # and every figure. The listening line carries its own time in milliseconds
  # (Datetime), so the polling loop does not add to it.
  echo "== HTTP front"
  starts=()
  for i in 1 2 3 4 5 6; do
    rm -f "$work/service.out"
    start=$(date +%s%N)
    ZENTROVA_PLUGIN_XML_LOG_PATH="$work/file-xml.log" ZENTROVA_PLUGIN_XML_HTTP_PORT=$port \
      build/file-xml run >"$work/service.out" 2>&1 & svc=$!; pids+=($svc)
    until grep -q "HTTP server listening" "$work/service.out" 2>/dev/null; do sleep 0.002; done
    listening=$(grep -m1 "HTTP server listening" "$work/service.out" | sed 's/.*Datetime=\([0-9]*\).*/\1/')
    until curl -s -o /dev/null "http://127.0.0.1:$port/api/health-check"; do sleep 0.002; done
    answering=$(( $(date +%s%N) / 1000000 ))
    # The last start stays up for the measures below.
    if [ "$i" -lt 6 ]; then
      starts+=("$(( listening - start / 1000000 ))/$(( answering - start / 1000000 ))")
      kill -TERM $svc; wait $svc 2>/dev/null || true
    fi
  done
  median=$(printf '%s\n' "${starts[@]}" | sort -t/ -n -k1 | sed -n 3p)
  echo "start to listening / to the first answer (ms, process start included): median ${median}, runs ${starts[*]}"
  sleep 1
  anon() { awk '/RssAnon/{print $2" "$3}' "/proc/$1/status"; }
  threads() { awk '/Threads/{print $2}' "/proc/$1/status"; }
  echo "idle: private RSS $(anon $svc), threads $(threads $svc)"

  # CPU per request from /proc (user and system ticks of every process of the
  # server, before and after the run), beside the throughput and p99 latency.
  ticks() { local u=0 s=0 p; for p in "$@"; do read -r pu ps < <(awk '{print $14, $15}' "/proc/$p/stat"); u=$((u+pu)); s=$((s+ps)); done; echo "$u $s"; }
  hz=$(getconf CLK_TCK)
  nginx_pids() { local m; m=$(cat "$work/nginx.pid"); echo "$m $(pgrep -P "$m" | tr '\n' ' ')"; }
  run_wrk() {  # url, pids...
    local url=$1; shift
    read -r u0 s0 < <(ticks "$@")
    wrk -t2 -c64 -d10s --latency "$url" > "$work/wrk.out"
    read -r u1 s1 < <(ticks "$@")
    awk -v u=$((u1-u0)) -v s=$((s1-s0)) -v hz="$hz" '
      /requests in/{n=$1} /Requests\/sec/{rps=$2} /^ +99%/{p99=$2}
      END{printf "%s req/s, p99 %s, CPU per request %.2f us user + %.2f us system\n", rps, p99, u/hz/n*1e6, s/hz/n*1e6}' "$work/wrk.out"
  }
  busy=$(pgrep -c cc1plus || true)
  [ "${busy:-0}" -gt 0 ] && echo "note: $busy compiler processes running beside the benchmark; figures are noisy"
  n=$(run_wrk "http://127.0.0.1:$nport/health.json" $(nginx_pids)); echo "nginx static 31 B:       $n"
  h=$(run_wrk "http://127.0.0.1:$port/api/health-check" $svc); echo "file-xml health-check:   $h"
  i=$(run_wrk "http://127.0.0.1:$port/api/v1/info" $svc); echo "file-xml info (logged):  $i"
  awk -v n="${n%% *}" -v h="${h%% *}" -v i="${i%% *}" 'BEGIN{printf "ratio to nginx: health-check %.2f, info %.2f\n", h/n, i/n}'
  echo "after load: private RSS $(anon $svc), threads $(threads $svc)"

  # 10,000 idle kept-alive connections, each after one answered request.
  python3 - "$port" "$work/held" <<'PY' & holder=$!; pids+=($holder)
import os, socket, sys, time
port, flag = int(sys.argv[1]), sys.argv[2]
conns = []
for i in range(10000):
    c = socket.create_connection(("127.0.0.1", port))
    c.sendall(b"GET /api/health-check HTTP/1.1\r\nHost: x\r\n\r\n")
    conns.append(c)
for c in conns:
    c.recv(4096)
open(flag, "w").close()
time.sleep(3600)
PY
  until [ -e "$work/held" ] || ! kill -0 $holder 2>/dev/null; do sleep 0.1; done
  sleep 1
  echo "10,000 idle connections: private RSS $(anon $svc), threads $(threads $svc), health check $(curl -s -o /dev/null -w '%{time_total}' "http://127.0.0.1:$port/api/health-check") s"
  kill $holder 2>/dev/null || true; wait $holder 2>/dev/null || true
  kill "$svc"; wait "$svc" 2>/dev/null || true
fi

if [ "$what" = all ] || [ "$what" = e2e ]; then
  # The whole service on loopback as the platform runs it: registered through
  # the platform stand-in, shipping its logs to a private broker node, reading
  # source documents from the stand-in's storage. curl reads each answer into
  # /dev/null. Private memory is RssAnon sampled every 5 ms (VmHWM would count
  # the mapped pages of the documents' temporary files, which the kernel holds).
  # FILEXML_BENCH_BEFORE=<revision> runs that revision's service beside this
  # tree's, on the same files (checked out and built in build-before/), the
  # measures alternating between the two, so that both sets of figures come
  # from one run.
  mkdir -p "$work/files"
  python3 scripts/gen-bench-data.py xml 100 > "$work/files/doc100.xml"
  python3 scripts/gen-bench-data.py xml 1000 > "$work/files/doc1g.xml"
  python3 scripts/gen-bench-data.py xml-rows-first 200 > "$work/files/rows-first.xml"
  services=()
  if [ -n "${FILEXML_BENCH_BEFORE:-}" ]; then
    build_before file-xml xml_bench
    services+=("before $FILEXML_BENCH_BEFORE:build-before/out")
  fi
  services+=("this tree:build")
  e2e_broker=$(scripts/rabbitmq-node.sh start)
  build/file-xml-platform --discovery-port 6311 --storage-port 6312 --files "$work/files" >/dev/null & pids+=($!)

  # sampled NAME COMMAND...: runs COMMAND three times on every service, in
  # turn (A B A B A B: figures on this machine vary by a third from minute to
  # minute, and a drift then falls on both alike), while sampling each
  # service's private memory; prints NAME, then per service what each run
  # printed and its peak over its three runs. COMMAND reads $svc and $port.
  sampled() {
    local name=$1 k i samplers=()
    shift
    rm -f "$work"/stop.* "$work"/out.*
    for k in "${!svcs[@]}"; do
      python3 scripts/peak-anon.py "${svcs[$k]}" "$work/stop.$k" > "$work/peak.$k" & samplers+=($!)
    done
    for i in 1 2 3; do
      for k in "${!svcs[@]}"; do
        svc=${svcs[$k]} port=${ports[$k]}
        printf '      %s\n' "$("$@")" >> "$work/out.$k"
      done
    done
    for k in "${!svcs[@]}"; do touch "$work/stop.$k"; done
    wait "${samplers[@]}"
    printf '  %s\n' "$name"
    for k in "${!svcs[@]}"; do
      printf '    %s: peak RssAnon %s MB\n' "${labels[$k]}" "$(cat "$work/peak.$k")"
      cat "$work/out.$k"
    done
  }
  # load FILE: one load-data of FILE (10 columns, 1,000 rows per chunk).
  load() {
    local size t
    size=$(stat -c %s "$work/files/$1")
    t=$(curl -s -o /dev/null -w "%{time_starttransfer} %{time_total}" -X POST "http://127.0.0.1:$port/api/v1/load-data" \
      -d '{"query_fields":[{"name":"file","value":"'"$1"'"}],"columns":[{"Path":"0"},{"Path":"1"},{"Path":"2"},{"Path":"3"},{"Path":"4"},{"Path":"5"},{"Path":"6"},{"Path":"7"},{"Path":"8"},{"Path":"9"}],"limit":1000}')
    awk -v s="$size" -v t="$t" 'BEGIN{split(t, a, " "); printf "%.0f MB/s, first chunk after %.2f s, total %.2f s", s/1e6/a[2], a[1], a[2]}'
  }
  columns() {
    curl -s -o "$work/columns.json" -w "%{time_total} s" -X POST "http://127.0.0.1:$port/api/v1/get-columns" \
      -d '{"query_fields":[{"name":"file","value":"'"$1"'"}]}'
    grep -q '"Name":"col9"' "$work/columns.json" || printf ' (unexpected answer)'
  }
  # gone SECONDS: a 1 GB load whose client hangs up after SECONDS (once the
  # document has arrived, while it is still parsed); prints the service's CPU
  # time over the 3 s after the hang-up (a parse that outlives its client
  # keeps both cores busy).
  gone() {
    local before after tck
    tck=$(getconf CLK_TCK)
    curl -s -o /dev/null --max-time "$1" -X POST "http://127.0.0.1:$port/api/v1/load-data" \
      -d '{"query_fields":[{"name":"file","value":"doc1g.xml"}],"columns":[{"Path":"0"}],"limit":1000}' || true
    before=$(awk '{print $14 + $15}' "/proc/$svc/stat")
    sleep 3
    after=$(awk '{print $14 + $15}' "/proc/$svc/stat")
    awk -v a="$before" -v b="$after" -v t="$tck" -v s="$1" \
      'BEGIN{printf "client gone after %s s: service CPU %.2f s in the next 3 s", s, (b - a) / t}'
  }
  # loads N FILE: N loads of FILE at once.
  loads() {
    local i
    rm -f "$work"/loads.*
    for ((i = 0; i < $1; i++)); do load "$2" > "$work/loads.$i" & done
    wait
    printf 'slowest done after %s s' "$(awk -F'total ' '{split($2, a, " "); if (a[1] + 0 > m) m = a[1] + 0} END{print m}' "$work"/loads.*)"
  }

  echo "== End to end (registered, broker up)"
  # Every service runs at once on its own port, registered and shipping its
  # logs; the measures alternate between them (see sampled).
  svcs=() ports=() labels=() dirs=()
  for entry in "${services[@]}"; do
    k=${#svcs[@]} port=$((6310 + 5 * ${#svcs[@]}))
    rm -rf "$work/tmp.$k"; mkdir -p "$work/tmp.$k"
    ZENTROVA_PLUGIN_XML_LOG_PATH="$work/e2e.$k.log" ZENTROVA_PLUGIN_XML_HTTP_PORT=$port \
      ZENTROVA_PLUGIN_XML_DISCOVERY_URL=http://127.0.0.1:6311 ZENTROVA_PLUGIN_XML_PATH_TMP_STORAGE="$work/tmp.$k" \
      ZENTROVA_PLUGIN_XML_RABBIT_MQ_HOST=${e2e_broker%:*} ZENTROVA_PLUGIN_XML_RABBIT_MQ_PORT=${e2e_broker##*:} \
      ZENTROVA_PLUGIN_XML_RABBIT_MQ_PASSWORD=guest "${entry##*:}/file-xml" run >/dev/null 2>&1 & svc=$!; pids+=($svc)
    wait_up "http://127.0.0.1:$port/api/health-check" "$svc"
    wait_line "$work/e2e.$k.log" "plugin-service registry success" "$svc"
    svcs+=($svc) ports+=($port) labels+=("${entry%%:*}") dirs+=("${entry##*:}")
  done
  sleep 1  # the broker set-up follows the registration
  for k in "${!svcs[@]}"; do
    echo "  reader alone, 50 MB from memory (indented, one line), ${labels[$k]}: $("${dirs[$k]}/bench/xml_bench" 50 | grep -o 'reader: [0-9]* MB/s' | paste -sd' ')"
  done
  sampled "load-data 100 MB" load doc100.xml
  sampled "load-data 1 GB" load doc1g.xml
  sampled "get-columns 1 GB" columns doc1g.xml
  for k in "${!svcs[@]}"; do
    svc=${svcs[$k]} port=${ports[$k]}
    echo "  1 GB load, client gone mid-parse, ${labels[$k]}: $(gone 1.0); $(gone 1.4)"
  done
  sampled "4 loads at once, 200 MB, rows before columns" loads 4 rows-first.xml
  sampled "8 loads at once, 200 MB, rows before columns" loads 8 rows-first.xml
  # A logged route under many clients at once (wrk, 2 threads, 64
  # connections, 5 s): every answer writes a request-log record, which is
  # shipped to the broker.
  # The order turns every round (A B, B A, ...): a service's records may still
  # be on their way to the broker while the next one runs. Beside them, this
  # tree's service unregistered: the same request log with the broker hook off.
  k=${#svcs[@]} port=$((6310 + 5 * ${#svcs[@]}))
  rm -rf "$work/tmp.$k"; mkdir -p "$work/tmp.$k"
  ZENTROVA_PLUGIN_XML_LOG_PATH="$work/e2e.$k.log" ZENTROVA_PLUGIN_XML_HTTP_PORT=$port \
    ZENTROVA_PLUGIN_XML_DISCOVERY_URL=http://127.0.0.1:1 ZENTROVA_PLUGIN_XML_PATH_TMP_STORAGE="$work/tmp.$k" \
    build/file-xml run >/dev/null 2>&1 & svc=$!; pids+=($svc)
  wait_up "http://127.0.0.1:$port/api/health-check" "$svc"
  svcs+=($svc) ports+=($port) labels+=("this tree, hook off (not registered)") dirs+=(build)
  echo "  /api/v1/info (logged; shipped to the broker where registered), 64 connections"
  for i in 1 2 3 4; do
    order=("${!svcs[@]}")
    if ((i % 2 == 0)); then order=($(printf '%s\n' "${order[@]}" | tac)); fi
    for k in "${order[@]}"; do
      printf '    %s: %s\n' "${labels[$k]}" "$(wrk -t2 -c64 -d5s --latency "http://127.0.0.1:${ports[$k]}/api/v1/info" |
        awk '/Requests\/sec/{rps=$2} /^ +99%/{p99=$2} /Non-2xx/{bad=$5} END{printf "%s req/s, p99 %s%s", rps, p99, bad ? ", non-2xx " bad : ""}')"
    done
  done
  for k in "${!svcs[@]}"; do
    echo "  temporary files left, ${labels[$k]}: $(find "$work/tmp.$k" -type f | wc -l)"
    kill "${svcs[$k]}"; wait "${svcs[$k]}" 2>/dev/null || true
  done
  scripts/rabbitmq-node.sh stop "$e2e_broker" >/dev/null
  e2e_broker=
fi

if [ "$what" = all ] || [ "$what" = export ]; then
  # Each stage alone: decode the rows, write the XML, write the temporary
  # file, send it to a socket (read and written, or sendfile), compress it;
  # then both stages together as an export runs them. Real time is wall time;
  # CPU is the benchmark's own thread (the decoder and write-behind threads
  # not counted).
  echo "== export stages alone (MB/s of request body; 100 MB body, 10 mixed columns)"
  build/bench/export_bench --benchmark_min_time=0.5 2>/dev/null | grep '^BM_' || true
  if [ -n "${FILEXML_BENCH_BEFORE:-}" ]; then
    build_before file-xml export_bench
    echo "-- before $FILEXML_BENCH_BEFORE (its own stages; its body is 20 MB)"
    build-before/out/bench/export_bench --benchmark_min_time=0.5 2>/dev/null | grep '^BM_' || true
    # Both services up at once, the 100 MB body posted to one, then the
    # other, seven pairs for each route: the machine's speed drifts, so each
    # pair is compared, and the medians. The client is scripts/post-body.py,
    # which drops the answer and costs little CPU (curl, or a pipe into a
    # digest, spent as much CPU as the service on 2 cores); the documents are
    # compared once, outside the timing. The service's own CPU per export is
    # read from /proc. Private memory is RssAnon sampled every 5 ms over all
    # the runs (VmHWM would count the temporary files' mapped pages, which the
    # kernel holds).
    echo "== export end to end, 100 MB body, before $FILEXML_BENCH_BEFORE and this tree in turn"
    python3 scripts/gen-bench-data.py rows 100 > "$work/rows100.json"
    size=$(stat -c %s "$work/rows100.json")
    side_pids=()
    declare -A side_pid
    for side in before:build-before/out:6325 this:build:6326; do
      IFS=: read -r name dir port <<<"$side"
      mkdir -p "$work/$name"
      ZENTROVA_PLUGIN_XML_LOG_PATH="$work/$name/export.log" ZENTROVA_PLUGIN_XML_HTTP_PORT=$port \
        ZENTROVA_PLUGIN_XML_DISCOVERY_URL=http://127.0.0.1:1 ZENTROVA_PLUGIN_XML_PATH_TMP_STORAGE="$work/$name" \
        "$dir/file-xml" run >/dev/null 2>&1 & svc=$!; pids+=($svc); side_pids+=($svc); side_pid[$port]=$svc
      wait_up "http://127.0.0.1:$port/api/health-check" "$svc"
      python3 scripts/peak-anon.py "$svc" "$work/$name.stop" > "$work/$name.peak" & pids+=($!)
    done
    # The yardstick: the plain export's I/O alone (the body received, a file
    # the document's size written and sent back), nothing parsed or written out.
    mkdir -p "$work/floor"
    build/bench/export_floor 6327 "$work/floor" & pids+=($!)
    for port in 6325 6326; do
      curl -s -H "Expect:" -X POST --data-binary @"$work/rows100.json" "http://127.0.0.1:$port/api/v1/export" |
        md5sum | cut -d' ' -f1 > "$work/$port.md5"
    done
    [ "$(cat "$work/6325.md5")" = "$(cat "$work/6326.md5")" ] && echo "documents: the same bytes" ||
      echo "documents: THEY DIFFER"
    cpu_ms() { awk -v hz="$(getconf CLK_TCK)" '{print ($14 + $15) * 1000 / hz}' "/proc/$1/stat"; }
    # route PORT: for a plain export and an archive page, seconds and the
    # service's CPU milliseconds; then the archive's size.
    route() {
      local pid=${side_pid[$1]} c0 c1 c2 t p id
      c0=$(cpu_ms "$pid")
      t=$(python3 scripts/post-body.py "$1" /api/v1/export "$work/rows100.json" | cut -d' ' -f1)
      c1=$(cpu_ms "$pid")
      id=$(curl -s -X POST "http://127.0.0.1:$1/api/v1/archive" | sed 's/.*"id":"\([^"]*\)".*/\1/')
      p=$(python3 scripts/post-body.py "$1" "/api/v1/archive/$id/page/export" "$work/rows100.json" | cut -d' ' -f1)
      c2=$(cpu_ms "$pid")
      curl -s -o "$work/$1.zip" -X POST "http://127.0.0.1:$1/api/v1/archive/$id/download"
      echo "$t $((c1 - c0)) $p $((c2 - c1)) $(stat -c %s "$work/$1.zip")"
    }
    : > "$work/pairs"
    for i in 1 2 3 4 5 6 7; do
      echo "$(route 6325) $(route 6326) $(python3 scripts/post-body.py 6327 /export "$work/rows100.json" | cut -d' ' -f1)" >> "$work/pairs"
    done
    touch "$work/before.stop" "$work/this.stop"; sleep 0.1
    python3 - "$size" "$(cat "$work/before.peak")" "$(cat "$work/this.peak")" "$work/pairs" <<'PY'
import statistics as st, sys
size, peak_before, peak_this, pairs = float(sys.argv[1]), sys.argv[2], sys.argv[3], sys.argv[4]
rows = [list(map(float, l.split())) for l in open(pairs) if l.strip()]
m = st.median
for name, t, c in (("plain export", 0, 1), ("archive page", 2, 3)):
    before = [size / 1e6 / r[t] for r in rows]
    this = [size / 1e6 / r[5 + t] for r in rows]
    ratio = sorted(r[t] / r[5 + t] for r in rows)
    print(f"{name}: before {m(before):.0f} MB/s, this tree {m(this):.0f} MB/s (medians); this/before pair by pair "
          f"{m(ratio):.2f} (min {ratio[0]:.2f} max {ratio[-1]:.2f}); service CPU per export before "
          f"{m(r[c] for r in rows) / 1000:.2f} s, this tree {m(r[5 + c] for r in rows) / 1000:.2f} s; pairs before/this: "
          + " ".join(f"{b:.0f}/{a:.0f}" for b, a in zip(before, this)))
zb, za = rows[-1][4], rows[-1][9]
print(f"the plain export's I/O alone (bench/export_floor: the body received, a document-sized file written and "
      f"sent back, nothing parsed): {m(size / 1e6 / r[10] for r in rows):.0f} MB/s (median)")
print(f"archive of the page: before {zb:.0f} bytes, this tree {za:.0f} bytes ({za / zb:.3f})")
print(f"peak private memory (RssAnon) over all the runs: before {peak_before} MB, this tree {peak_this} MB")
PY
    for p in "${side_pids[@]}"; do kill "$p"; wait "$p" 2>/dev/null || true; done
  fi
  # The whole service on loopback: each body POSTed to /api/v1/export with the
  # document read back, then as one archive page; a fresh service per body so
  # that its peak RSS belongs to that body. curl sends no Expect header, so the
  # timing starts with the body.
  echo "== export end to end"
  post() {  # url body -> seconds
    curl -s -o /dev/null -H "Expect:" -w "%{time_total}" -X POST --data-binary @"$2" "$1"
  }
  for mb in 20 100 200; do
    python3 scripts/gen-bench-data.py rows "$mb" > "$work/rows.json"
    size=$(stat -c %s "$work/rows.json")
    ZENTROVA_PLUGIN_XML_LOG_PATH="$work/export.log" ZENTROVA_PLUGIN_XML_HTTP_PORT=6320 \
      ZENTROVA_PLUGIN_XML_DISCOVERY_URL=http://127.0.0.1:1 ZENTROVA_PLUGIN_XML_PATH_TMP_STORAGE="$work" \
      build/file-xml run >/dev/null 2>&1 & svc=$!; pids+=($svc)
    wait_up "http://127.0.0.1:6320/api/health-check" "$svc"
    t=$(post "http://127.0.0.1:6320/api/v1/export" "$work/rows.json")
    awk -v s="$size" -v t="$t" 'BEGIN{printf "export %.0f MB body, document read back: %.0f MB/s (%.2f s)\n", s/1e6, s/1e6/t, t}'
    id=$(curl -s -X POST "http://127.0.0.1:6320/api/v1/archive" | sed 's/.*"id":"\([^"]*\)".*/\1/')
    t=$(post "http://127.0.0.1:6320/api/v1/archive/$id/page/export" "$work/rows.json")
    awk -v s="$size" -v t="$t" 'BEGIN{printf "archive page %.0f MB body: %.0f MB/s (%.2f s)\n", s/1e6, s/1e6/t, t}'
    curl -s -o "$work/pages.zip" -X POST "http://127.0.0.1:6320/api/v1/archive/$id/download"
    echo "archive of the page: $(stat -c %s "$work/pages.zip") bytes"
    echo "service peak RSS ($mb MB body): $(awk '/VmHWM/{print $2" "$3}' /proc/$svc/status)"
    kill "$svc"; wait "$svc" 2>/dev/null || true
  done
  # Many small exports: what each one leaves behind once it is served (files
  # in the temporary folder, private memory), after a warm-up of 4 s.
  echo "== small exports, 4 clients for 20 s"
  mkdir -p "$work/small-tmp"
  ZENTROVA_PLUGIN_XML_LOG_PATH="$work/small.log" ZENTROVA_PLUGIN_XML_HTTP_PORT=6320 \
    ZENTROVA_PLUGIN_XML_DISCOVERY_URL=http://127.0.0.1:1 ZENTROVA_PLUGIN_XML_PATH_TMP_STORAGE="$work/small-tmp" \
    build/file-xml run >/dev/null 2>&1 & svc=$!; pids+=($svc)
  wait_up "http://127.0.0.1:6320/api/health-check" "$svc"
  cat > "$work/small.lua" <<'LUA'
wrk.method = "POST"
wrk.body = '[{"name":"id","column_type":"int"},{"name":"name","column_type":"string"}]\n[1,"a"]\n[2,"b"]'
LUA
  wrk -t 1 -c 4 -d 4s -s "$work/small.lua" http://127.0.0.1:6320/api/v1/export >/dev/null
  sleep 1
  anon0=$(awk '/RssAnon/{print $2}' "/proc/$svc/status")
  served=$(wrk -t 2 -c 4 -d 20s -s "$work/small.lua" http://127.0.0.1:6320/api/v1/export |
    awk '/requests in/{print $1}')
  sleep 1
  anon1=$(awk '/RssAnon/{print $2}' "/proc/$svc/status")
  echo "exports served: $served; files left in the temporary folder a second later: $(find "$work/small-tmp" -type f | wc -l)"
  awk -v a="$anon0" -v b="$anon1" -v n="$served" \
    'BEGIN{printf "private memory (RssAnon): %.1f MB after the warm-up, %.1f MB after, growth %.1f MB (%.0f bytes per export)\n", a/1024, b/1024, (b-a)/1024, (b-a)*1024/n}'
  kill "$svc"; wait "$svc" 2>/dev/null || true
  if [ "${FILEXML_BENCH_ZIP64:-}" = 1 ]; then
    # One page of about 4.4 GB of XML: 1.1 GB of rows whose text is "<"
    # (written as "&lt;"), streamed into the request.
    ZENTROVA_PLUGIN_XML_LOG_PATH="$work/export.log" ZENTROVA_PLUGIN_XML_HTTP_PORT=6320 \
      ZENTROVA_PLUGIN_XML_DISCOVERY_URL=http://127.0.0.1:1 ZENTROVA_PLUGIN_XML_PATH_TMP_STORAGE="$work" \
      build/file-xml run >/dev/null 2>&1 & svc=$!; pids+=($svc)
    wait_up "http://127.0.0.1:6320/api/health-check" "$svc"
    id=$(curl -s -X POST "http://127.0.0.1:6320/api/v1/archive" | sed 's/.*"id":"\([^"]*\)".*/\1/')
    python3 -c '
import sys
row = "[\"" + "<" * (1 << 20) + "\"]\n"
sys.stdout.write("[{\"name\":\"v\",\"column_type\":\"string\"}]\n")
for _ in range(1100): sys.stdout.write(row)' |
      curl -s -o /dev/null -w "4.4 GB page: HTTP %{http_code} in %{time_total} s\n" -H "Expect:" -X POST --data-binary @- \
        "http://127.0.0.1:6320/api/v1/archive/$id/big/export"
    curl -s -o "$work/big.zip" -X POST "http://127.0.0.1:6320/api/v1/archive/$id/download"
    kill "$svc"; wait "$svc" 2>/dev/null || true
    python3 -c '
import sys, zipfile
for i in zipfile.ZipFile(sys.argv[1]).infolist():
    n = 0
    with zipfile.ZipFile(sys.argv[1]).open(i) as f:
        while (b := f.read(1 << 20)): n += len(b)
    print("python3 zipfile:", i.filename, i.file_size, "bytes, read back", n)' "$work/big.zip"
    if command -v bsdtar >/dev/null; then echo "bsdtar: $(bsdtar -xOf "$work/big.zip" | wc -c) bytes"; fi
  fi
fi

if [ "$what" = all ] || [ "$what" = shipping ]; then
  echo "== shipping_bench (no broker: a sink that confirms at once; the spool's disk fine, then full)"
  build/bench/shipping_bench 2>&1 | grep -v '^-\|^Run on\|^CPU\|^  L\|^Load' || true
  echo "   (BM_ShippedPerSecond: items_per_second is records confirmed per second;"
  echo "    BM_EnqueueLatency: p50_ns / p99_ns of every Enqueue call, paced at 50,000 a second)"
fi

if [ "$what" = all ] || [ "$what" = replicas ]; then
  # Archives in a folder shared by replicas cost a sync of each page's bytes
  # and of its index record; this is what that costs against archives kept in
  # the process. The services keep their own logs; the folder is on the
  # machine's disk.
  echo "== archives in a shared folder"
  # replica PORT NAME [SHARED_DIR]: one service, in the process when no folder is given.
  replica() {
    mkdir -p "$work/$2"
    ZENTROVA_PLUGIN_XML_LOG_PATH="$work/$2/file-xml.log" ZENTROVA_PLUGIN_XML_HTTP_PORT=$1 \
      ZENTROVA_PLUGIN_XML_DISCOVERY_URL=http://127.0.0.1:1 ZENTROVA_PLUGIN_XML_PATH_TMP_STORAGE="$work/$2" \
      ZENTROVA_PLUGIN_XML_PATH_SHARED_ARCHIVES="${3:-}" ZENTROVA_PLUGIN_XML_EXPORT_MAX_OPEN_ARCHIVES=0 \
      build/file-xml run >/dev/null 2>&1 & svc=$!; pids+=($svc)
    wait_up "http://127.0.0.1:$1/api/health-check" "$svc"
  }
  # page_seconds PORT: one archive of one page of the 100 MB body, downloaded after.
  page_seconds() {
    local id t
    id=$(curl -s -X POST "http://127.0.0.1:$1/api/v1/archive" | sed 's/.*"id":"\([^"]*\)".*/\1/')
    t=$(curl -s -o /dev/null -H "Expect:" -w "%{time_total}" -X POST --data-binary @"$work/rows100.json" \
      "http://127.0.0.1:$1/api/v1/archive/$id/page/export")
    curl -s -o /dev/null -X POST "http://127.0.0.1:$1/api/v1/archive/$id/download"
    echo "$t"
  }
  python3 scripts/gen-bench-data.py rows 100 > "$work/rows100.json"
  size=$(stat -c %s "$work/rows100.json")
  replica 6330 inproc; replica 6331 r0 "$work/shared"
  in=() sh=()
  for _ in 1 2 3 4 5; do in+=("$(page_seconds 6330)"); sh+=("$(page_seconds 6331)"); done
  median() { printf '%s\n' "$@" | sort -g | sed -n 3p; }
  awk -v s="$size" -v a="$(median "${in[@]}")" -v b="$(median "${sh[@]}")" -v ra="${in[*]}" -v rb="${sh[*]}" 'BEGIN{
    printf "100 MB page, in the process: %.0f MB/s (median of 5, s: %s)\n", s/1e6/a, ra
    printf "100 MB page, shared folder:  %.0f MB/s (median of 5, s: %s)\n", s/1e6/b, rb
    printf "shared / in the process: %.2f of the speed\n", a/b}'

  # 1,000 small pages (10 rows each) in 100 archives of 10 pages, 8 clients at
  # once, each working through its own archives a page at a time.
  replica 6332 r1 "$work/shared"; replica 6333 r2 "$work/shared"; replica 6334 r3 "$work/shared"
  cat >"$work/haproxy.cfg" <<CFG
global
  maxconn 512
defaults
  mode http
  timeout connect 2s
  timeout client 60s
  timeout server 60s
frontend archives
  bind 127.0.0.1:6335
  default_backend replicas
backend replicas
  balance roundrobin
  server r1 127.0.0.1:6332
  server r2 127.0.0.1:6333
  server r3 127.0.0.1:6334
CFG
  haproxy -f "$work/haproxy.cfg" -db >/dev/null 2>&1 & pids+=($!)
  wait_up "http://127.0.0.1:6335/api/health-check" "$!"
  small_pages() {  # port label
    python3 - "$1" "$2" <<'PY'
import http.client, sys, threading, time
port, label = int(sys.argv[1]), sys.argv[2]
body = (b'[{"name":"id","column_type":"int"},{"name":"name","column_type":"string"}]\n' +
        b"".join(b'[%d,"name %d"]\n' % (i, i) for i in range(10)))
def call(method, path, data=b""):
    c = http.client.HTTPConnection("127.0.0.1", port, timeout=60)
    c.request(method, path, data)
    r = c.getresponse(); out = r.read(); c.close()
    return r.status, out
ids = [call("POST", "/api/v1/archive")[1].decode().split('"id":"')[1].split('"')[0] for _ in range(100)]
lat, bad = [], []
def client(mine):
    for p in range(10):
        for a in mine:
            t = time.perf_counter()
            st, _ = call("POST", f"/api/v1/archive/{a}/p{p}/export", body)
            lat.append(time.perf_counter() - t)
            if st != 200: bad.append(st)
start = time.perf_counter()
ts = [threading.Thread(target=client, args=(ids[k::8],)) for k in range(8)]
for t in ts: t.start()
for t in ts: t.join()
wall = time.perf_counter() - start
for a in ids: call("POST", f"/api/v1/archive/{a}/download")
lat.sort()
print(f"{label}: {len(lat) / wall:.0f} pages/s, p50 {lat[len(lat) // 2] * 1e3:.1f} ms, "
      f"p99 {lat[int(len(lat) * 0.99) - 1] * 1e3:.1f} ms, {len(bad)} not answered 200")
PY
  }
  small_pages 6330 "1,000 small pages, one replica, in the process"
  small_pages 6335 "1,000 small pages, three replicas, shared folder"
  echo "files left in the shared folder: $(find "$work/shared" -type f | wc -l)"
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
fi

if [ "$what" = all ] || [ "$what" = broker ]; then
  broker=$(scripts/rabbitmq-node.sh start)
  trap 'cleanup; scripts/rabbitmq-node.sh resume "$broker" 2>/dev/null; scripts/rabbitmq-node.sh stop "$broker"' EXIT
  export FILEXML_TEST_BROKER=$broker
  url="amqp://guest:guest@$broker/"
  echo "== broker_bench (RabbitMQ node on $broker)"
  build/bench/broker_bench --benchmark_min_time=0.5 2>/dev/null | grep -v '^-\|^Run on\|^CPU\|^  L\|^Load' || true
  echo "   (BM_Shipper / BM_PlainPublish is the shipper's throughput with confirms against plain publishes;"
  echo "    BM_RecordCpu hook:1 - hook:0 is what shipping costs the process per record)"

  port=6171
  ticks() { awk '{print $14+$15}' "/proc/$1/stat"; }
  rss_anon_kb() { awk '/RssAnon/{print $2}' "/proc/$1/status"; }
  # metric NAME [QUEUE]: one value of /metrics_v2 (the series of that queue label)
  metric() {
    curl -s "http://127.0.0.1:$port/metrics_v2" |
      awk -v m="$1" -v q="${2:-}" 'index($1, m) == 1 && (q == "" || index($1, "queue=\"" q "\"")) {print $2; exit}'
  }
  # start_service LOG [registered]: the service on $port; registered with the
  # stand-in (and so shipping to the broker) when asked, else never registered.
  start_service() {
    if [ "${2:-}" = registered ]; then
      ZENTROVA_PLUGIN_XML_LOG_PATH="$1" ZENTROVA_PLUGIN_XML_HTTP_PORT=$port \
        ZENTROVA_PLUGIN_XML_MODULE_BACK_URL=http://127.0.0.1:$port ZENTROVA_PLUGIN_XML_DISCOVERY_URL=http://127.0.0.1:6172 \
        ZENTROVA_PLUGIN_XML_RABBIT_MQ_HOST=${broker%:*} ZENTROVA_PLUGIN_XML_RABBIT_MQ_PORT=${broker##*:} \
        ZENTROVA_PLUGIN_XML_RABBIT_MQ_PASSWORD=guest build/file-xml run >/dev/null 2>&1 & svc=$!
      pids+=($svc)
      wait_line "$1" "plugin-service registry success" "$svc"
      sleep 1  # the broker set-up follows the registration
    else
      ZENTROVA_PLUGIN_XML_LOG_PATH="$1" ZENTROVA_PLUGIN_XML_HTTP_PORT=$port \
        ZENTROVA_PLUGIN_XML_DISCOVERY_URL=http://127.0.0.1:1 build/file-xml run >/dev/null 2>&1 & svc=$!
      pids+=($svc)
      wait_up "http://127.0.0.1:$port/api/health-check" "$svc"
    fi
  }
  stop_service() {  # SIGTERM; sets $stopped to the exit status and the seconds it took
    local t0 rc=0
    t0=$(date +%s%N)
    kill "$svc"; wait "$svc" 2>/dev/null || rc=$?
    stopped="exit $rc after $(awk -v a="$t0" -v b="$(date +%s%N)" 'BEGIN{printf "%.1f", (b-a)/1e9}') s"
  }
  build/file-xml-platform --discovery-port 6172 --storage-port 6173 --files "$work" >/dev/null & pids+=($!)

  # GET /api/v1/info logs one record per request: with the service registered
  # each is also shipped. Hook off: the same service never registered. Both
  # runs alternate twice; CPU is the service's own, from /proc.
  run_info() {  # label: req/s, p99, service CPU per request; also "label rps p99_ms cpu_us" in info.txt
    local t0 t1 out
    t0=$(ticks "$svc")
    out=$(wrk -t2 -c64 -d10s --latency "http://127.0.0.1:$port/api/v1/info")
    t1=$(ticks "$svc")
    echo "$out" | awk -v l="$1" -v t=$((t1 - t0)) -v hz="$(getconf CLK_TCK)" -v f="$work/info.txt" '
      function ms(v) { if (v ~ /us$/) return v / 1000; if (v ~ /ms$/) return v + 0; return v * 1000 }
      /requests in/{n=$1} /Requests\/sec/{rps=$2} /^ +99%/{p99=ms($2)}
      END{cpu=t/hz*1e6/n; printf "info, %-9s %8.0f req/s, p99 %.2f ms, %.1f us of service CPU per request\n", l":", rps, p99, cpu
          printf "%s %f %f %f\n", l, rps, p99, cpu >> f}'
  }
  for round in 1 2; do
    start_service "$work/off.log"; run_info off; kill "$svc"; wait "$svc" 2>/dev/null || true
    start_service "$work/on.log" registered; run_info on
    echo "   records shipped by then: $(metric log_shipping_records_shipped_total)"
    kill "$svc"; wait "$svc" 2>/dev/null || true
  done
  awk '$1=="off"{r0+=$2; p0+=$3; c0+=$4; n0++} $1=="on"{r1+=$2; p1+=$3; c1+=$4; n1++}
       END{printf "hook on / hook off: throughput %.2f, p99 %.2f, +%.1f us of service CPU per shipped record\n",
           (r1/n1)/(r0/n0), (p1/n1)/(p0/n0), c1/n1-c0/n0}' "$work/info.txt"

  # A broker that refuses clients for 30 s (drain: listeners suspended,
  # connections closed, queues kept) while four clients send logged requests
  # as fast as they can; then the broker returns, every record must arrive.
  echo "== broker outage of 30 s under load (4 clients)"
  build/bench/log_collector bind "$url" bench.outage
  start_service "$work/outage.log" registered
  rss0=$(rss_anon_kb "$svc")
  wrk -t2 -c4 -d45s --latency "http://127.0.0.1:$port/api/v1/info" >"$work/outage.wrk" & load=$!
  (
    peak=0 worst=0
    while kill -0 "$load" 2>/dev/null; do
      t=$(curl -s -o /dev/null -w '%{time_total}' "http://127.0.0.1:$port/api/health-check")
      worst=$(awk -v a="$worst" -v b="$t" 'BEGIN{print (b > a) ? b : a}')
      r=$(rss_anon_kb "$svc"); [ "$r" -gt "$peak" ] && peak=$r
      echo "$worst $peak" >"$work/outage.samples"
      sleep 0.2
    done
  ) &
  sampler=$!
  sleep 5
  drain_ms=$(date +%s%3N)
  scripts/rabbitmq-node.sh upgrade "$broker" drain >/dev/null
  sleep 30
  scripts/rabbitmq-node.sh upgrade "$broker" revive >/dev/null
  wait "$load"; wait "$sampler" 2>/dev/null || true
  read -r health peak <"$work/outage.samples"
  awk '/^ +Latency /{print "requests: max latency " $4 ", mean " $2} /Socket errors/{print "   " $0} /requests in/{print "   " $1 " requests"}' "$work/outage.wrk"
  echo "health check: worst $(awk -v t="$health" 'BEGIN{printf "%.0f", t*1000}') ms during the run"
  first=$(grep -m1 "connectionFactory failed" "$work/outage.log" | sed 's/.*Datetime=\([0-9]*\).*/\1/')
  echo "first failed reconnect in the file log: $(awk -v a="${first:-0}" -v b="$drain_ms" 'BEGIN{printf "%.1f", (a-b)/1000}') s after the drain"
  echo "private memory: $((rss0 / 1024)) MB before, $((peak / 1024)) MB at most (+$(((peak - rss0) / 1024)) MB)"
  for _ in $(seq 1 120); do
    [ "$(metric log_shipping_waiting_bytes disk)" = 0 ] && break
    sleep 0.5
  done
  echo "shipped $(metric log_shipping_records_shipped_total), dropped $(metric log_shipping_records_dropped_total), waiting on disk $(metric log_shipping_waiting_bytes disk) bytes"
  stop_service; echo "SIGTERM: $stopped"
  build/bench/log_collector check "$url" bench.outage "Path=/api/v1/info" "$work/outage.log" || true

  # A run ended during the outage: the next run ships what it left.
  echo "== run stopped during an outage, shipped by the next run"
  build/bench/log_collector bind "$url" bench.restart
  start_service "$work/restart.log" registered
  wrk -t2 -c4 -d6s "http://127.0.0.1:$port/api/v1/info" >/dev/null & load=$!
  sleep 2
  scripts/rabbitmq-node.sh upgrade "$broker" drain >/dev/null
  wait "$load"
  stop_service
  echo "SIGTERM during the outage: $stopped, left in the spool: $(du -sk "$work/restart.spool" | cut -f1) KB"
  scripts/rabbitmq-node.sh upgrade "$broker" revive >/dev/null
  start_service "$work/restart.log" registered
  for _ in $(seq 1 120); do
    [ "$(metric log_shipping_waiting_bytes disk)" = 0 ] && break
    sleep 0.5
  done
  stop_service; echo "next run: $stopped"
  build/bench/log_collector check "$url" bench.restart "Path=/api/v1/info" "$work/restart.log" || true

  # A silent broker (its VM stopped): SIGTERM must still end the run in time.
  echo "== SIGTERM with a silent broker (node paused)"
  start_service "$work/silent.log" registered
  wrk -t2 -c4 -d3s "http://127.0.0.1:$port/api/v1/info" >/dev/null
  scripts/rabbitmq-node.sh pause "$broker"
  wrk -t2 -c4 -d3s "http://127.0.0.1:$port/api/v1/info" >/dev/null
  stop_service; echo "SIGTERM: $stopped (limit 30 s)"
  scripts/rabbitmq-node.sh resume "$broker"
fi
