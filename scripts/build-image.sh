#!/usr/bin/env bash
# Builds the service's OCI image with podman from this machine's Debian
# packages alone (no registry): the Release binary, built in build-image/
# unless --binary names one, and exactly the files it needs
# (scripts/image-rootfs.sh), on no base image (deploy/image/rootfs.Containerfile).
# Prints the image's reference, localhost/file-xml:<version>, as its last line;
# the version is the one `file-xml version` prints.
#
#   scripts/build-image.sh [--binary PATH]
#
# The image's files and creation time come from the inputs alone (the creation
# time is the last commit's), so the same binary and scripts give the same image
# ID, and a build whose inputs are those of the image already tagged keeps that
# image and takes a few seconds.
set -euo pipefail
cd "$(dirname "$0")/.."

bin=""
while [ $# -gt 0 ]; do
  case $1 in
    --binary) bin=$2; shift 2 ;;
    *) echo "usage: scripts/build-image.sh [--binary PATH]" >&2; exit 2 ;;
  esac
done

scripts/install-image-deps.sh >&2
if [ -z "$bin" ]; then
  scripts/install-deps.sh >&2
  . scripts/ccache-env.sh
  cmake -S . -B build-image -G Ninja "${ccache_args[@]}" -DCMAKE_BUILD_TYPE=Release \
    -DFILEXML_TESTS=OFF -DFILEXML_BENCH=OFF >/dev/null
  cmake --build build-image --target file-xml -j "$(nproc)" >&2
  bin=build-image/file-xml
fi

# No log file and no configuration file of this machine's: only the version line.
version=$(env -i ZENTROVA_PLUGIN_XML_LOG_PATH= "$(realpath "$bin")" --config /nonexistent.json version 2>/dev/null |
  sed -n 's/^Version: //p')
[ -n "$version" ] || { echo "build-image: $bin version printed no version" >&2; exit 1; }
ref=localhost/file-xml:$version

context=build-image/image
mkdir -p "$context"
scripts/image-rootfs.sh "$bin" "$context/rootfs" >&2

created=$(git log -1 --format=%ct 2>/dev/null || echo 0)
podman=(podman --runtime runc --cgroup-manager cgroupfs)
old=$("${podman[@]}" image inspect --format '{{.Id}}' "$ref" 2>/dev/null || true)
"${podman[@]}" build --quiet --layers=false --timestamp "$created" --label "org.opencontainers.image.version=$version" \
  -f deploy/image/rootfs.Containerfile -t "$ref" "$context" >&2
new=$("${podman[@]}" image inspect --format '{{.Id}}' "$ref")
# The image this tag named before, unless something else still uses it.
if [ -n "$old" ] && [ "$old" != "$new" ]; then "${podman[@]}" rmi "$old" >/dev/null 2>&1 || true; fi

size=$("${podman[@]}" image inspect --format '{{.Size}}' "$ref")
echo "build-image: $ref, ${new:0:12}, $((size / 1000000)) MB" >&2
echo "$ref"
