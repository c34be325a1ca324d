#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# The installed tree and the Debian package hold the tool and its man page,
# and nothing else of the build. Usage: package_check.sh <build-folder>
set -u
build=$(cd "$1" && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

cmake --install "$build" --prefix "$work/prefix" > /dev/null || { echo "FAIL: install"; exit 1; }
installed=$(cd "$work/prefix" && find . -type f | sort)
expected=$'./bin/tpwell\n./share/man/man1/tpwell.1'
if [ "$installed" != "$expected" ]; then
    printf 'FAIL: installed files:\n%s\n' "$installed"
    exit 1
fi

(cd "$work" && cpack -G DEB --config "$build/CPackConfig.cmake" > cpack.log 2>&1) ||
    { echo "FAIL: cpack"; cat "$work/cpack.log"; exit 1; }
deb=$(ls "$work"/tpwell_1.0_*.deb)
packaged=$(dpkg-deb -c "$deb" | awk '$1 !~ /^d/ { print $NF }' | sort)
expected=$'./usr/bin/tpwell\n./usr/share/man/man1/tpwell.1'
if [ "$packaged" != "$expected" ]; then
    printf 'FAIL: packaged files:\n%s\n' "$packaged"
    exit 1
fi
depends=$(dpkg-deb -f "$deb" Depends)
case "$depends" in
    *libc6*libstdc++6* | *libstdc++6*libc6*) ;;
    *) echo "FAIL: Depends: $depends"; exit 1 ;;
esac
echo "ok: $(basename "$deb"), Depends: $depends"
