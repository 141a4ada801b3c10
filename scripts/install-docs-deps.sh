#!/usr/bin/env bash
# Installs what the API documentation page needs:
#   - the pinned swagger-ui-dist tarball (src/docs/swagger-ui-dist.lock), fetched
#     with `npm pack` into .cache/swagger-ui-dist/ and checked against its SHA-512;
#     the build compiles its files into the binary;
#   - the Debian packages of the browser test (scripts/test-docs-browser.sh):
#     Chromium, the websocket client of Debian's Python for the DevTools protocol,
#     fonts for the screenshot.
# Safe to run again: nothing is fetched or installed twice.
set -euo pipefail
cd "$(dirname "$0")/.."

packages=(chromium python3 python3-websocket fonts-liberation ca-certificates)
# npm may come with a Node.js that is not Debian's; the command is what counts.
command -v npm >/dev/null 2>&1 || packages+=(npm)

scripts/apt-install-missing.sh "${packages[@]}"

lock=src/docs/swagger-ui-dist.lock
version=$(sed -n 's/^version=//p' "$lock")
sha512=$(sed -n 's/^sha512=//p' "$lock")
dir=.cache/swagger-ui-dist
tgz=$dir/swagger-ui-dist-$version.tgz

if [ -f "$tgz" ] && echo "$sha512  $tgz" | sha512sum --check --status; then
  exit 0
fi

mkdir -p "$dir"
tmp=$(mktemp -d "$dir/fetch.XXXXXX")
trap 'rm -rf "$tmp"' EXIT
npm pack "swagger-ui-dist@$version" --pack-destination "$tmp" --ignore-scripts --silent >/dev/null
got=$(sha512sum "$tmp/swagger-ui-dist-$version.tgz" | cut -d' ' -f1)
if [ "$got" != "$sha512" ]; then
  echo "install-docs-deps: swagger-ui-dist-$version.tgz has SHA-512 $got, expected $sha512" >&2
  exit 1
fi
mv "$tmp/swagger-ui-dist-$version.tgz" "$tgz"
echo "install-docs-deps: fetched $tgz"
