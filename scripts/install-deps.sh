#!/usr/bin/env bash
# Installs the Debian packages the build, the tests, the fuzz targets and the
# benchmarks need.
# Safe to run again: apt-get skips what is already there.
set -euo pipefail

packages=(
  build-essential cmake ninja-build pkg-config
  libboost1.81-dev libboost-json1.81-dev libboost-url1.81-dev
  libcurl4-openssl-dev libexpat1-dev libminizip-dev zlib1g-dev libisal-dev
  librabbitmq-dev libcli11-dev libyaml-cpp-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  clang-14 libfuzzer-14-dev libclang-rt-14-dev
  curl ccache
  libarchive-tools unzip
  haproxy
  rabbitmq-server
)

"$(dirname "$0")/apt-install-missing.sh" "${packages[@]}"

# The API documentation page's assets and the browser test's packages.
"$(dirname "$0")/install-docs-deps.sh"
