#!/usr/bin/env bash
# Checks deploy/kubernetes/ offline: every document against the Kubernetes API
# schema of its kind, unknown fields included, and the service's own wiring
# (scripts/manifest-check/check.mjs says what), then breaks copies of the
# manifests in each of those ways and fails unless each is reported. The
# checker's npm packages are pinned in scripts/manifest-check/package-lock.json
# and installed with `npm ci` into .cache/manifest-check/ when that lock changes.
#
#   scripts/check-manifests.sh [--binary PATH]
#
# With --binary, the image the Deployment names must be that binary's version
# and every setting the manifests name must be one of its settings (`file-xml
# echo --format env`); without, the version is read from the sources.
set -euo pipefail
cd "$(dirname "$0")/.."

bin=""
if [ "${1:-}" = --binary ]; then bin=$2; fi

command -v npm >/dev/null 2>&1 || scripts/apt-install-missing.sh npm
lock=scripts/manifest-check/package-lock.json
dest=.cache/manifest-check
if ! cmp -s "$lock" "$dest/package-lock.json" || [ ! -d "$dest/node_modules" ]; then
  rm -rf "$dest"
  mkdir -p "$dest"
  cp scripts/manifest-check/package.json "$lock" "$dest/"
  # Exactly the locked versions, each checked against the lock's SHA-512.
  (cd "$dest" && npm ci --ignore-scripts --no-audit --no-fund --silent)
  echo "check-manifests: installed the packages of $lock into $dest"
fi

args=(--modules "$dest" --dir deploy/kubernetes --self-test)
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
if [ -n "$bin" ]; then
  version=$(env -i ZENTROVA_PLUGIN_XML_LOG_PATH= "$(realpath "$bin")" --config /nonexistent.json version 2>/dev/null |
    sed -n 's/^Version: //p')
  env -i ZENTROVA_PLUGIN_XML_LOG_PATH= "$(realpath "$bin")" --config /nonexistent.json echo --format env \
    2>/dev/null >"$tmp/settings"
  args+=(--settings "$tmp/settings")
else
  version=$(sed -n 's/.*"file_xml": *{"version": *"\([^"]*\)".*/\1/p' src/cmd/connectors.cpp)
fi
[ -n "$version" ] || { echo "check-manifests: cannot tell the service's version" >&2; exit 1; }
args+=(--image "localhost/file-xml:$version")

node scripts/manifest-check/check.mjs "${args[@]}"
