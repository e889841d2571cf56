#!/usr/bin/env bash
# Fetches the zstd and libfdt sources from Debian source packages, checks them against pinned
# SHA-256 values and unpacks the parts the build compiles. Usage: fetch-deps.sh DEST_DIR
# A download cache can be shared between build trees with ORVEK_DEPS_CACHE.
set -euo pipefail
dest=${1:?usage: fetch-deps.sh DEST_DIR}
cache=${ORVEK_DEPS_CACHE:-$dest/download}
mkdir -p "$dest" "$cache"

zstd_pkg=libzstd zstd_ver=1.5.4+dfsg2-5
zstd_file=libzstd_1.5.4+dfsg2.orig.tar.xz
zstd_sha=8cf4bbb65e77ec348d052c8d6230eba66d435bddf64c8b5be2fcb16880c19953
fdt_pkg=arm-trusted-firmware fdt_ver=2.8.0+dfsg-1
fdt_file=arm-trusted-firmware_2.8.0+dfsg.orig.tar.xz
fdt_sha=a4ecc35e0b893fe8682c075fc1bdb858de87e4cb18fbed9a1597e2c9f6d320de

fail() { echo "fetch-deps: $*" >&2; exit 1; }

verify() { # file sha
    [ -f "$cache/$1" ] || return 1
    local got
    got=$(sha256sum "$cache/$1" | cut -d' ' -f1)
    [ "$got" = "$2" ] && return 0
    echo "fetch-deps: $1: SHA-256 mismatch: expected $2, got $got" >&2
    return 2
}

apt_dir=$cache/apt
apt_opts=(-o "Dir::Etc::SourceList=/dev/null" -o "Dir::Etc::SourceParts=$apt_dir/sources"
          -o "Dir::State::Lists=$apt_dir/lists" -o "Dir::Cache=$apt_dir/cache" -o "Debug::NoLocking=1")
apt_ready=

download() { # pkg ver file sha
    local rc=0
    verify "$3" "$4" || rc=$?
    [ $rc -eq 0 ] && return 0
    if [ $rc -eq 2 ]; then rm -f "$cache/$3"; fi
    command -v apt-get >/dev/null || fail "$3: cannot download: apt-get is not installed"
    if [ -z "$apt_ready" ]; then
        mkdir -p "$apt_dir/sources" "$apt_dir/lists/partial" "$apt_dir/cache/archives/partial"
        printf 'Types: deb-src\nURIs: http://deb.debian.org/debian\nSuites: bookworm\nComponents: main\nSigned-By: /usr/share/keyrings/debian-archive-keyring.gpg\n' \
            > "$apt_dir/sources/debian-src.sources"
        apt-get "${apt_opts[@]}" -qq update >"$apt_dir/update.log" 2>&1 \
            || fail "$3: cannot download: apt-get update of the Debian source index failed (see $apt_dir/update.log)"
        apt_ready=1
    fi
    (cd "$cache" && apt-get "${apt_opts[@]}" -qq source --download-only "$1=$2" >"$apt_dir/source-$1.log" 2>&1) \
        || fail "$3: cannot download source package $1=$2 (see $apt_dir/source-$1.log)"
    rc=0
    verify "$3" "$4" || rc=$?
    [ $rc -eq 0 ] || fail "$3: the downloaded file does not match its pinned SHA-256; refusing to use it"
}

download "$zstd_pkg" "$zstd_ver" "$zstd_file" "$zstd_sha"
download "$fdt_pkg" "$fdt_ver" "$fdt_file" "$fdt_sha"

stamp=$dest/.unpacked-$zstd_sha-$fdt_sha
if [ ! -f "$stamp" ]; then
    rm -rf "$dest/zstd" "$dest/libfdt"
    tmp=$(mktemp -d "$dest/unpack.XXXXXX")
    tar -xJf "$cache/$zstd_file" -C "$tmp" zstd-1.5.4/lib/zstd.h zstd-1.5.4/lib/zstd_errors.h \
        zstd-1.5.4/lib/common zstd-1.5.4/lib/decompress || fail "$zstd_file: cannot unpack"
    tar -xJf "$cache/$fdt_file" -C "$tmp" trusted-firmware-a-2.8.0/lib/libfdt \
        trusted-firmware-a-2.8.0/include/lib/libfdt || fail "$fdt_file: cannot unpack"
    mv "$tmp/zstd-1.5.4/lib" "$dest/zstd"
    mkdir -p "$dest/libfdt"
    mv "$tmp/trusted-firmware-a-2.8.0/lib/libfdt" "$dest/libfdt/src"
    mv "$tmp/trusted-firmware-a-2.8.0/include/lib/libfdt" "$dest/libfdt/include"
    rm -rf "$tmp"
    touch "$stamp"
fi
