#!/usr/bin/env bash
# The container image, run as a platform runs it: builds it from BUILD_DIR's
# file-xml (scripts/build-image.sh), checks its size and user, then starts it
# under podman with a memory limit, a read-only root file system and one
# writable volume, configured by environment variables alone, beside the
# platform stand-in (BUILD_DIR's file-xml-platform) serving the sample
# documents and a generated 200 MB one. Checks that it registers, answers
# /api/health-check and /api/v1/info, loads a sample and the 200 MB document
# within the limit, and on SIGTERM deregisters and exits with status 0. Prints
# the figures it saw: image size, time from `podman run` to the first answer,
# memory idle and at the load's peak. Everything it started is stopped,
# whatever the result; exits non-zero when a check failed.
#
#   scripts/test-image.sh [--figures] [BUILD_DIR]
#
# --figures also runs four 200 MB loads at once and prints their peak memory.
# Uses the broker node FILEXML_TEST_BROKER ("host:port", as scripts/test.sh
# sets it) or starts a private one.
set -euo pipefail
cd "$(dirname "$0")/.."

figures=0
if [ "${1:-}" = --figures ]; then figures=1; shift; fi
build=${1:-build}
memory_limit=256m
for p in file-xml file-xml-platform; do
  [ -x "$build/$p" ] || { echo "test-image: no $p in $build" >&2; exit 1; }
done

scripts/install-image-deps.sh
ref=$(scripts/build-image.sh --binary "$build/file-xml" | tail -1)

podman=(podman --runtime runc --cgroup-manager cgroupfs)
# These machines cannot raise their limits, and runc fails to start a container
# asked for more than the process has.
nofile=$(ulimit -Hn) nproc=$(ulimit -Hu)
[ "$nofile" = unlimited ] || [ "$nofile" -gt 65536 ] && nofile=65536
[ "$nproc" = unlimited ] || [ "$nproc" -gt 4096 ] && nproc=4096

tmp=$(mktemp -d)
name=file-xml-test-$$
platform="" broker="" own_broker=""
stop() {
  "${podman[@]}" rm -f -t 0 "$name" >/dev/null 2>&1 || true
  if [ -n "$platform" ]; then kill "$platform" 2>/dev/null || true; wait "$platform" 2>/dev/null || true; fi
  if [ -n "$own_broker" ]; then scripts/rabbitmq-node.sh stop "$own_broker" >/dev/null 2>&1 || true; fi
  rm -rf "$tmp"
}
trap stop EXIT
trap "exit 130" INT
trap "exit 143" TERM

failed=0
pass() { echo "pass: $1"; }
fail() { echo "FAIL: $1"; failed=1; }
fatal() { echo "FAIL: $1"; echo "-- container log:"; "${podman[@]}" logs "$name" 2>&1 | tail -20; exit 1; }
now() { date +%s.%N; }

# until_true SECONDS COMMAND...: runs COMMAND every 50 ms until it succeeds or
# SECONDS have passed; fails in the second case.
until_true() {
  local deadline=$(($(date +%s) + $1))
  shift
  until "$@"; do
    [ "$(date +%s)" -lt "$deadline" ] || return 1
    sleep 0.05
  done
}

# The image itself.
size=$("${podman[@]}" image inspect --format '{{.Size}}' "$ref")
user=$("${podman[@]}" image inspect --format '{{.Config.User}}' "$ref")
[ "$size" -lt 80000000 ] && pass "image $ref is $((size / 1000000)) MB (under 80)" || fail "image $ref is $((size / 1000000)) MB"
[ "${user%%:*}" != 0 ] && [ -n "$user" ] && pass "image runs as user $user" || fail "image runs as user '$user'"

# Free loopback ports for the service and the stand-in (the container shares
# the host's network).
read -r port discovery storage < <(python3 -c '
import socket
s = [socket.socket() for _ in range(3)]
for x in s: x.bind(("127.0.0.1", 0))
print(*(x.getsockname()[1] for x in s))')

mkdir -p "$tmp/files" "$tmp/volume"
cp dev/samples/*.xml "$tmp/files/"
python3 scripts/gen-bench-data.py xml 200 >"$tmp/files/doc200.xml"
# The container's user owns nothing here; its volume is open to it.
chmod 0777 "$tmp/volume"

if [ -n "${FILEXML_TEST_BROKER:-}" ]; then
  broker=$FILEXML_TEST_BROKER
else
  own_broker=$(scripts/rabbitmq-node.sh start)
  broker=$own_broker
fi

"$build/file-xml-platform" --host 127.0.0.1 --discovery-port "$discovery" --storage-port "$storage" \
  --files "$tmp/files" >"$tmp/platform.out" 2>&1 &
platform=$!
until_true 10 curl -sf -o /dev/null "http://127.0.0.1:$discovery/api/health-check" || {
  cat "$tmp/platform.out"
  fatal "the platform stand-in answers on port $discovery"
}

base=http://127.0.0.1:$port
env_args=(
  -e ZENTROVA_PLUGIN_XML_HTTP_HOST=127.0.0.1
  -e ZENTROVA_PLUGIN_XML_HTTP_PORT="$port"
  -e ZENTROVA_PLUGIN_XML_MODULE_BACK_URL="$base"
  -e ZENTROVA_PLUGIN_XML_DISCOVERY_URL="http://127.0.0.1:$discovery"
  -e ZENTROVA_PLUGIN_XML_PATH_TMP_STORAGE=/var/lib/file-xml/tmp
  -e ZENTROVA_PLUGIN_XML_LOG_PATH=/var/lib/file-xml/log/file-xml.log
  -e ZENTROVA_PLUGIN_XML_RABBIT_MQ_HOST="${broker%:*}"
  -e ZENTROVA_PLUGIN_XML_RABBIT_MQ_PORT="${broker##*:}"
  -e ZENTROVA_PLUGIN_XML_RABBIT_MQ_PASSWORD=guest
)
mkdir -p "$tmp/volume/tmp"
chmod 0777 "$tmp/volume/tmp"

# As in a pod: the root file system read-only and no tmpfs (a tmpfs would be
# charged to the memory limit), the one writable place a disk-backed volume.
t0=$(now)
"${podman[@]}" run -d --name "$name" --network host --memory "$memory_limit" --memory-swap "$memory_limit" \
  --ulimit "nofile=$nofile:$nofile" --ulimit "nproc=$nproc:$nproc" \
  --read-only --read-only-tmpfs=false -v "$tmp/volume:/var/lib/file-xml" \
  "${env_args[@]}" "$ref" >/dev/null
until_true 20 curl -sf -o /dev/null "$base/api/health-check" || fatal "the container answers on $base"
t_first=$(awk -v a="$t0" -v b="$(now)" 'BEGIN { printf "%.2f", b - a }')
pass "first answer ${t_first} s after podman run"

# The container's memory and CPU accounting, from its cgroup: version 1 (these
# machines: memory.usage_in_bytes, memory.max_usage_in_bytes, total_rss) or 2
# (memory.current, memory.peak, anon). Figures read 0 where neither is found.
pid=$("${podman[@]}" inspect --format '{{.State.Pid}}' "$name")
v1=$(sed -n 's/^[0-9]*:memory:\(.*\)/\1/p' "/proc/$pid/cgroup")
v2=$(sed -n 's/^0:://p' "/proc/$pid/cgroup")
cpu_v1=$(sed -n 's/^[0-9]*:\(cpu,\)\{0,1\}cpuacct\(,cpu\)\{0,1\}:\(.*\)/\3/p' "/proc/$pid/cgroup")
if [ -n "$v1" ] && [ -r "/sys/fs/cgroup/memory$v1/memory.stat" ]; then
  mem_dir=/sys/fs/cgroup/memory$v1 usage_file=memory.usage_in_bytes peak_file=memory.max_usage_in_bytes anon_key=total_rss
  cpu_file=$(ls -d /sys/fs/cgroup/cpu*acct*"$cpu_v1"/cpuacct.usage 2>/dev/null | head -1)
elif [ -r "/sys/fs/cgroup$v2/memory.stat" ]; then
  mem_dir=/sys/fs/cgroup$v2 usage_file=memory.current peak_file=memory.peak anon_key=anon cpu_file=""
else
  mem_dir=""
fi
mb() { awk -v b="$1" 'BEGIN { printf "%.1f MB", b / 1048576 }'; }
memory() { # memory usage|peak|rss|reset
  [ -n "$mem_dir" ] || { [ "$1" = reset ] || echo 0; return 0; }
  case $1 in
    usage) cat "$mem_dir/$usage_file" ;;
    peak) cat "$mem_dir/$peak_file" 2>/dev/null || echo 0 ;;
    rss) awk -v k="$anon_key" '$1 == k { print $2 }' "$mem_dir/memory.stat" ;;
    reset) echo 0 >"$mem_dir/$peak_file" 2>/dev/null || true ;;
  esac
}
cpu_ns() {
  if [ -n "$cpu_file" ]; then cat "$cpu_file"
  elif [ -n "$mem_dir" ] && [ -r "$mem_dir/cpu.stat" ]; then awk '$1 == "usage_usec" { print $2 * 1000 }' "$mem_dir/cpu.stat"
  else echo 0; fi
}
# cores SINCE_NS SINCE_TIME: CPU time used since then, and in cores on average.
cores() { awk -v c="$(($(cpu_ns) - $1))" -v a="$2" -v b="$(now)" 'BEGIN { printf "%.1f s of CPU, %.1f cores", c / 1e9, c / 1e9 / (b - a) }'; }

# The highest private (anonymous) memory of the container while COMMAND runs,
# sampled every 20 ms from its memory cgroup: the cgroup's own peak counts the
# documents' page cache too, which the kernel reclaims at the limit.
rss_peak_of() {
  local stop=$tmp/stop.$RANDOM sampler
  rm -f "$tmp/rss.peak"
  if [ -n "$mem_dir" ]; then
    (
      max=0
      until [ -e "$stop" ]; do
        v=$(memory rss)
        [ "$v" -gt "$max" ] && max=$v
        sleep 0.02
      done
      echo "$max" >"$tmp/rss.peak"
    ) &
    sampler=$!
  fi
  "$@"
  if [ -n "$mem_dir" ]; then touch "$stop"; wait "$sampler"; fi
}
rss_peak() { cat "$tmp/rss.peak" 2>/dev/null || echo 0; }

registered() { grep -q "registered \"file-xml\" id=[0-9]* back_url=\"$base\"" "$tmp/platform.out"; }
until_true 30 registered && pass "registered with the stand-in from environment settings alone" ||
  fail "registered with the stand-in (its output: $(tail -3 "$tmp/platform.out"))"
lookup=$(curl -s "http://127.0.0.1:$discovery/api/v1/discovery/file-xml")
grep -q "$base" <<<"$lookup" && pass "the stand-in's discovery names $base" || fail "discovery lookup: $lookup"

health=$(curl -s -w ' %{http_code}' "$base/api/health-check")
[[ $health == *'"success":1'*' 200' ]] && pass "health check: $health" || fail "health check: $health"
info=$(curl -s -w ' %{http_code}' "$base/api/v1/info")
[[ $info == *file-xml*' 200' ]] && pass "info answers 200" || fail "info: $info"
# Idle: the service has started, registered and answered; nothing is loading.
idle=$(memory usage) idle_rss=$(memory rss)
pass "idle memory $(mb "$idle") (private $(mb "$idle_rss"))"

rows=$(curl -s -X POST "$base/api/v1/load-data" \
  -d '{"query_fields":[{"name":"file","value":"people.xml"}],"columns":[{"Path":"0"},{"Path":"1"}],"limit":2}')
[[ $rows == *'"complete":true'* && $rows != *'"error":"'[^\"]* ]] && pass "people.xml loads" ||
  fail "people.xml load: ${rows:0:300}"

# load FILE: one load-data of FILE (10 columns, 1,000 rows per chunk); prints
# the HTTP status, the bytes received and the end of the last chunk.
load() {
  local out
  out=$(curl -s -w '\n%{http_code} %{size_download}' -X POST "$base/api/v1/load-data" \
    -d '{"query_fields":[{"name":"file","value":"'"$1"'"}],"columns":[{"Path":"0"},{"Path":"1"},{"Path":"2"},{"Path":"3"},{"Path":"4"},{"Path":"5"},{"Path":"6"},{"Path":"7"},{"Path":"8"},{"Path":"9"}],"limit":1000}' |
    tail -c 600)
  printf '%s %s\n' "${out##*$'\n'}" "$(tail -c 200 <<<"${out%$'\n'*}" | tr -d '\n')"
}
complete_load() { [[ $1 == 200\ * && $1 == *'"complete":true'* && $1 != *'"error":"'[^\"]* ]]; }

memory reset
t=$(now) c=$(cpu_ns)
rss_peak_of load doc200.xml >"$tmp/load.0"
load_cpu=$(cores "$c" "$t")
answer=$(cat "$tmp/load.0")
seconds=$(awk -v a="$t" -v b="$(now)" 'BEGIN { printf "%.1f", b - a }')
oom=$("${podman[@]}" inspect --format '{{.State.OOMKilled}}' "$name")
peak=$(memory peak) rss=$(rss_peak)
if complete_load "$answer" && [ "$oom" = false ]; then
  pass "the 200 MB document loads under --memory $memory_limit in $seconds s ($(awk '{ printf "%.0f MB", $2 / 1e6 }' <<<"$answer") of rows)"
else
  fail "200 MB load (OOM killed: $oom): ${answer:0:300}"
fi

loads4() {
  local i pids=()
  for i in 1 2 3 4; do
    load doc200.xml >"$tmp/load.$i" &
    pids+=($!)
  done
  wait "${pids[@]}"
}
if [ "$figures" = 1 ]; then
  memory reset
  t=$(now) c=$(cpu_ns)
  rss_peak_of loads4
  loads_cpu=$(cores "$c" "$t")
  n=0
  for i in 1 2 3 4; do complete_load "$(cat "$tmp/load.$i")" && n=$((n + 1)); done
  echo "figures: four 200 MB loads at once: $n of 4 complete in $(awk -v a="$t" -v b="$(now)" 'BEGIN { printf "%.1f", b - a }') s" \
    "($loads_cpu); peak $(mb "$(memory peak)") with the page cache, private $(mb "$(rss_peak)"); OOM killed: $("${podman[@]}" inspect --format '{{.State.OOMKilled}}' "$name")"
fi

# SIGTERM: the service deregisters and exits with status 0.
"${podman[@]}" kill --signal TERM "$name" >/dev/null
status=$(timeout 40 "${podman[@]}" wait "$name" || echo "no exit within 40 s")
[ "$status" = 0 ] && pass "exit status 0 after SIGTERM" || fail "exit status after SIGTERM: $status"
grep -q "deregistered id=" "$tmp/platform.out" && pass "deregistered at shutdown" || fail "no deregistration at the stand-in"
left=$(find "$tmp/volume/tmp" -type f | wc -l)
[ "$left" = 0 ] && pass "no temporary files left" || fail "$left temporary files left in path.tmp_storage"

echo "figures: image $((size / 1000000)) MB; first answer ${t_first} s after podman run;" \
  "idle $(mb "$idle") (private $(mb "$idle_rss")); one 200 MB load: peak $(mb "$peak") with the page cache," \
  "private $(mb "$rss"); $load_cpu"
if [ "$failed" != 0 ]; then
  echo "-- container log:"
  "${podman[@]}" logs "$name" 2>&1 | tail -20
  exit 1
fi
echo "test-image: all checks passed"
