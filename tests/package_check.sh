#!/usr/bin/env bash
# The installed tree and the Debian package hold the two tools and their man pages,
# and nothing else of the build. Usage: package_check.sh <build-folder>
set -u
build=$(cd "$1" && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

cmake --install "$build" --prefix "$work/prefix" > /dev/null || { echo "FAIL: install"; exit 1; }
installed=$(cd "$work/prefix" && find . -type f | sort)
expected=$'./bin/tpdecode\n./bin/tpwell\n./share/man/man1/tpdecode.1\n./share/man/man1/tpwell.1'
if [ "$installed" != "$expected" ]; then
    printf 'FAIL: installed files:\n%s\n' "$installed"
    exit 1
fi

(cd "$work" && cpack -G DEB --config "$build/CPackConfig.cmake" > cpack.log 2>&1) ||
    { echo "FAIL: cpack"; cat "$work/cpack.log"; exit 1; }
deb=$(ls "$work"/tpwell_1.0_*.deb)
packaged=$(dpkg-deb -c "$deb" | awk '$1 !~ /^d/ { print $NF }' | sort)
expected=$'./usr/bin/tpdecode\n./usr/bin/tpwell\n./usr/share/man/man1/tpdecode.1\n./usr/share/man/man1/tpwell.1'
if [ "$packaged" != "$expected" ]; then
    printf 'FAIL: packaged files:\n%s\n' "$packaged"
    exit 1
fi
depends=$(dpkg-deb -f "$deb" Depends)
for library in libc6 libstdc++6 libsndfile1; do
    case "$depends" in
        *"$library"*) ;;
        *) echo "FAIL: Depends: $depends"; exit 1 ;;
    esac
done
echo "ok: $(basename "$deb"), Depends: $depends"
