#!/usr/bin/env bash
# The API documentation page in a real browser: starts `file-xml run` on a free
# loopback port with a configuration that needs no other service, checks the
# /swagger/ answers with curl, then opens the page in headless Chromium and
# drives it (scripts/docs-browser-check.py). Screenshots, the service's output
# and Chromium's output are kept in the output folder. Everything it started is
# stopped, whatever the result; exits non-zero when a check failed.
#
#   scripts/test-docs-browser.sh [BINARY [OUTPUT_DIR]]
#
# Defaults: build/file-xml and build/test-output/docs-browser. Needs what
# scripts/install-docs-deps.sh installs.
set -euo pipefail
cd "$(dirname "$0")/.."

bin=${1:-build/file-xml}
out=${2:-build/test-output/docs-browser}
chromium=${CHROMIUM:-chromium}
python=/usr/bin/python3  # Debian's, which has python3-websocket

[ -x "$bin" ] || { echo "test-docs-browser: no binary at $bin" >&2; exit 1; }
mkdir -p "$out"
rm -f "$out"/*.png "$out"/*.out "$out"/*.log
out=$(cd "$out" && pwd)
tmp=$(mktemp -d)
service=""
browser=""
checker=""

# Zombies do not count: they are gone once reaped.
alive() { ps -o stat= -p "$1" 2>/dev/null | grep -qv '^Z'; }
group_alive() { ps -e -o pgid=,stat= | awk -v g="$1" '$1 == g && $2 !~ /^Z/ { f = 1 } END { exit !f }'; }

stop() {
  if [ -n "$checker" ]; then kill -TERM "$checker" 2>/dev/null || true; fi
  # Chromium runs in a process group of its own (setsid), with its helpers.
  if [ -n "$browser" ]; then kill -TERM -- "-$browser" 2>/dev/null || true; fi
  if [ -n "$service" ]; then kill -TERM "$service" 2>/dev/null || true; fi
  for _ in $(seq 50); do
    { [ -n "$browser" ] && group_alive "$browser"; } || { [ -n "$service" ] && alive "$service"; } || break
    sleep 0.1
  done
  if [ -n "$browser" ]; then kill -KILL -- "-$browser" 2>/dev/null || true; fi
  if [ -n "$service" ]; then kill -KILL "$service" 2>/dev/null || true; fi
  wait 2>/dev/null || true
  rm -rf "$tmp"
}
trap stop EXIT
trap "exit 130" INT
trap "exit 143" TERM

# Ports the kernel hands out now; the discovery port stays closed, so the
# registration keeps retrying in the background while the server serves.
read -r port closed_port < <("$python" -c '
import socket
a, b = socket.socket(), socket.socket()
a.bind(("127.0.0.1", 0)); b.bind(("127.0.0.1", 0))
print(a.getsockname()[1], b.getsockname()[1])')
base="http://127.0.0.1:$port"

cat >"$tmp/config.json" <<EOF
{
  "log": {"lvl": 4, "path": "$out/file-xml.log", "with_response": false},
  "http": {"host": "127.0.0.1", "port": $port, "max_header_size": 0, "read_timeout": 0},
  "module": {"back_url": "$base"},
  "discovery": {"url": "http://127.0.0.1:$closed_port"},
  "path": {"tmp_storage": "$tmp"}
}
EOF

"$bin" --config "$tmp/config.json" run >"$out/file-xml.out" 2>&1 &
service=$!
for _ in $(seq 100); do
  curl -sf -o /dev/null "$base/api/health-check" && break
  kill -0 "$service" 2>/dev/null || { echo "test-docs-browser: file-xml stopped; see $out/file-xml.out" >&2; exit 1; }
  sleep 0.1
done
curl -sf -o /dev/null "$base/api/health-check" || { echo "test-docs-browser: file-xml does not answer on $base" >&2; exit 1; }

passed=0
failed=0
expect() {  # NAME ACTUAL WANTED
  if [ "$2" = "$3" ]; then
    passed=$((passed + 1))
    echo "ok    $1"
  else
    failed=$((failed + 1))
    echo "FAIL  $1: got '$2', want '$3'"
  fi
}
# status, content type and redirect target as the real server answers (paths as typed).
answer() { curl -s --path-as-is -o /dev/null -w '%{http_code} %{content_type} %{redirect_url}' "$base$1"; }

expect "GET /swagger" "$(answer /swagger)" "301 text/html; charset=utf-8 $base/swagger/"
expect "GET /swagger/" "$(answer /swagger/)" "301 text/html; charset=utf-8 $base/swagger/index.html"
expect "GET /swagger/index.html" "$(answer /swagger/index.html)" "200 text/html; charset=utf-8 "
expect "GET /swagger/doc.json" "$(answer /swagger/doc.json)" "200 application/json; charset=utf-8 "
expect "GET /swagger/swagger-ui.css" "$(answer /swagger/swagger-ui.css)" "200 text/css; charset=utf-8 "
expect "GET /swagger/swagger-ui-bundle.js" "$(answer /swagger/swagger-ui-bundle.js)" "200 text/javascript; charset=utf-8 "
expect "GET /swagger/favicon-32x32.png" "$(answer /swagger/favicon-32x32.png)" "200 image/png "
for path in /swagger/index.html/ /swagger/../doc.json /swagger/%2e%2e/x /swagger/%2e%2e/doc.json \
  /swagger/%2findex.html /swagger/unknown.js /swagger/swagger-ui-bundle.js.map; do
  expect "GET $path" "$(answer "$path")" "404 text/plain; charset=utf-8 "
done
# gzip on the wire when asked for, the same bytes either way.
expect "swagger-ui-bundle.js gzip-encoded on request" \
  "$(curl -s -H 'Accept-Encoding: gzip' -o /dev/null -D - "$base/swagger/swagger-ui-bundle.js" |
    tr -d '\r' | grep -i '^content-encoding:' | cut -d' ' -f2)" "gzip"
expect "swagger-ui-bundle.js the same decoded" \
  "$(curl -s --compressed "$base/swagger/swagger-ui-bundle.js" | sha256sum)" \
  "$(curl -s "$base/swagger/swagger-ui-bundle.js" | sha256sum)"

mkdir -p "$tmp/profile"
TMPDIR="$tmp" setsid "$chromium" --headless --no-sandbox --disable-gpu --disable-quic --no-first-run \
  --disable-background-networking --disable-component-update --disable-sync \
  --user-data-dir="$tmp/profile" --remote-debugging-port=0 \
  --window-size=1280,1600 about:blank >"$out/chromium.out" 2>&1 &
browser=$!
for _ in $(seq 100); do
  [ -s "$tmp/profile/DevToolsActivePort" ] && break
  kill -0 "$browser" 2>/dev/null || { echo "test-docs-browser: chromium stopped; see $out/chromium.out" >&2; exit 1; }
  sleep 0.1
done
[ -s "$tmp/profile/DevToolsActivePort" ] || { echo "test-docs-browser: chromium gave no DevTools port" >&2; exit 1; }
devtools_port=$(head -1 "$tmp/profile/DevToolsActivePort")

# In the background, so that a signal to this script stops it at once.
"$python" scripts/docs-browser-check.py "$base" "$devtools_port" "$out" &
checker=$!
page_rc=0
wait "$checker" || page_rc=1
checker=""

echo "docs-http: $passed passed, $failed failed"
echo "test-docs-browser: screenshots and logs in $out"
[ "$failed" -eq 0 ] && [ "$page_rc" -eq 0 ]
