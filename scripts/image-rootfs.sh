#!/usr/bin/env bash
# Lays out the container image's root file system in DIR from this machine's
# Debian packages: the service binary, exactly the shared libraries it loads
# (ldd), the CA certificates, the time zone data, a passwd and group with the
# user nonroot (65532), a configuration file at the default path that only
# makes the server listen on every interface, and, for each Debian package
# the files come from, its copyright file and its dpkg status entry (in
# /var/lib/dpkg/status.d/, where image scanners look). Used by
# scripts/build-image.sh here and by the Containerfile elsewhere.
#
#   scripts/image-rootfs.sh BINARY DIR
set -euo pipefail

bin=$1 root=$2
[ -x "$bin" ] || { echo "image-rootfs: no binary at $bin" >&2; exit 1; }
# What the image takes from this machine besides the binary and its libraries.
"$(dirname "$0")/apt-install-missing.sh" ca-certificates tzdata
rm -rf "$root"
mkdir -p "$root"

# The real folder of a path (/lib is a link to usr/lib on Debian).
real_dir() { (cd "$(dirname "$1")" && pwd -P); }

# copy SOURCE: the file SOURCE names, at its real path inside the image.
copy() {
  local dir
  dir=$(real_dir "$1")
  mkdir -p "$root$dir"
  cp -L --preserve=mode "$1" "$root$dir/$(basename "$1")"
}

# The top-level links of a merged /usr (lib -> usr/lib, lib64 -> usr/lib64).
for d in bin lib lib64; do
  if [ -L "/$d" ]; then ln -s "$(readlink "/$d")" "$root/$d"; fi
done

mkdir -p "$root/usr/bin"
cp --preserve=mode "$bin" "$root/usr/bin/file-xml"
strip --strip-unneeded "$root/usr/bin/file-xml"

# The libraries and the dynamic loader, as ldd resolves them here. The loader is
# reached through the program's interpreter path, which stays a link as on
# Debian (/lib64/ld-linux-x86-64.so.2 -> ../lib/x86_64-linux-gnu/...).
libs=()
interp=""
while read -r line; do
  case $line in
    *"=> not found"*) echo "image-rootfs: $line" >&2; exit 1 ;;
    *"=> /"*) libs+=("$(sed 's/.*=> \([^ ]*\).*/\1/' <<<"$line")") ;;
    /*) interp=${line%% *} ;;
  esac
done < <(ldd "$bin")
[ -n "$interp" ] || { echo "image-rootfs: ldd names no dynamic loader for $bin" >&2; exit 1; }
for lib in "${libs[@]}"; do copy "$lib"; done
copy "$(readlink -f "$interp")"
if [ -L "$interp" ]; then
  mkdir -p "$root$(real_dir "$interp")"
  ln -sf "$(readlink "$interp")" "$root$(real_dir "$interp")/$(basename "$interp")"
fi

# Outbound TLS (libcurl with OpenSSL reads this bundle and the OpenSSL
# configuration) and local times in the log lines (TZ=Area/City).
copy /etc/ssl/certs/ca-certificates.crt
copy /etc/ssl/openssl.cnf
mkdir -p "$root/usr/share"
cp -a /usr/share/zoneinfo "$root/usr/share/zoneinfo"

mkdir -p "$root/etc" "$root/home/nonroot" "$root/tmp" "$root/var/tmp"
chmod 1777 "$root/tmp" "$root/var/tmp"
cat >"$root/etc/passwd" <<'EOF'
root:x:0:0:root:/root:/sbin/nologin
nonroot:x:65532:65532:nonroot:/home/nonroot:/sbin/nologin
EOF
cat >"$root/etc/group" <<'EOF'
root:x:0:
nonroot:x:65532:
EOF
cat >"$root/etc/nsswitch.conf" <<'EOF'
passwd: files
group: files
hosts: files dns
EOF
cp /etc/os-release "$root/etc/os-release" 2>/dev/null || cp /usr/lib/os-release "$root/etc/os-release"

# Environment over this file over the built-in defaults: a container is reached
# from outside its own loopback. A file mounted here replaces it whole.
mkdir -p "$root/etc/zentrova/platform/plugins/file-xml"
cat >"$root/etc/zentrova/platform/plugins/file-xml/config.json" <<'EOF'
{
  "http": {"host": "0.0.0.0"}
}
EOF

# Which Debian package each copied file came from: one dpkg query for all
# (dpkg records /lib paths for some packages and /usr/lib paths for others).
candidates=()
for f in "${libs[@]}" "$interp" /usr/share/zoneinfo/UTC; do
  candidates+=("$f" "$(readlink -f "$f")" "${f/#\/usr\/lib\//\/lib\/}" "${f/#\/lib\//\/usr\/lib\/}")
done
owners=$(dpkg-query -S "${candidates[@]}" 2>/dev/null || true)
packages=(ca-certificates) # its bundle is made at install, not shipped
for f in "${libs[@]}" "$interp" /usr/share/zoneinfo/UTC; do
  p=$(awk -v a="$f" -v b="$(readlink -f "$f")" -v c="${f/#\/usr\/lib\//\/lib\/}" -v d="${f/#\/lib\//\/usr\/lib\/}" \
    '{ path = $NF } path == a || path == b || path == c || path == d { sub(/:.*/, "", $1); print $1; exit }' <<<"$owners")
  [ -n "$p" ] || { echo "image-rootfs: no Debian package owns $f" >&2; exit 1; }
  packages+=("$p")
done
mkdir -p "$root/var/lib/dpkg/status.d"
for p in $(printf '%s\n' "${packages[@]}" | sort -u); do
  mkdir -p "$root/usr/share/doc/$p"
  cp -L "/usr/share/doc/$p/copyright" "$root/usr/share/doc/$p/copyright"
  dpkg-query -s "$p" | grep -v -E '^(Status|Conffiles|Config-Version):|^ /' >"$root/var/lib/dpkg/status.d/$p"
done
