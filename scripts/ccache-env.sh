# Sourced by the build scripts: every compile goes through ccache, whose cache
# lives in the user's cache folder (not in the clone), bounded in size, and is
# keyed on paths relative to the clone's root, so a fresh clone in another
# folder hits what the same sources compiled elsewhere. Sets the array
# `ccache_args` to the CMake arguments that use it (empty without ccache).
ccache_args=()
if command -v ccache >/dev/null; then
  export CCACHE_DIR=${CCACHE_DIR:-${XDG_CACHE_HOME:-$HOME/.cache}/file-xml/ccache}
  export CCACHE_MAXSIZE=${CCACHE_MAXSIZE:-6G}
  export CCACHE_BASEDIR=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
  # Debug builds would otherwise hash the working directory into every entry.
  export CCACHE_NOHASHDIR=true
  export CCACHE_SLOPPINESS=${CCACHE_SLOPPINESS:-pch_defines,time_macros,include_file_mtime,include_file_ctime}
  mkdir -p "$CCACHE_DIR"
  ccache_args=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache -DCMAKE_C_COMPILER_LAUNCHER=ccache)
fi
