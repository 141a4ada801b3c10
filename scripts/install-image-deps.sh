#!/usr/bin/env bash
# Installs what builds and runs the container image here: podman (which builds
# the image from a folder, with no registry) and runc as its runtime (these
# machines run containers with runc and the cgroupfs manager). Safe to run
# again: nothing is installed twice.
set -euo pipefail
"$(dirname "$0")/apt-install-missing.sh" podman runc
