#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# The installed tree holds each program with its compressed manual page and
# nothing else of the build; a build for the package gives a hardened Debian
# package that also holds the copyright file and the changelog, and that
# lintian passes. Every page in man/ stands for itself and, in section 1, for
# a program of that name.
# Usage: package_check.sh <build-folder> <source-folder> <c++-compiler> [lintian]
set -u
build=$(cd "$1" && pwd)
source=$(cd "$2" && pwd)
compiler=$3
lintian=${4:-}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
fail() { printf 'FAIL: %s\n' "$1"; exit 1; }

programs=()
pages=()
for page in "$source"/man/*.[1-9]; do
    name=$(basename "$page")
    section=${name##*.}
    pages+=("share/man/man$section/$name.gz")
    [ "$section" = 1 ] && programs+=("bin/${name%.1}")
done
# The paths, each under the prefix, as find and dpkg-deb list them.
listed() {
    local prefix=$1
    shift
    printf "./$prefix%s\n" "$@" | sort
}

# The compressed pages hold the sources' bytes, as gzip -n leaves them.
check_pages() {
    for page in "${pages[@]}"; do
        zcat "$1/$page" | cmp -s - "$source/man/$(basename "${page%.gz}")" || fail "$page differs from its source"
    done
}

cmake --install "$build" --prefix "$work/prefix" > /dev/null || fail install
installed=$(cd "$work/prefix" && find . -type f | sort)
[ "$installed" = "$(listed "" "${programs[@]}" "${pages[@]}")" ] || fail $'installed files:\n'"$installed"
check_pages "$work/prefix"

cmake -S "$source" -B "$work/build" -DCMAKE_CXX_COMPILER="$compiler" -DTPWELL_TESTS=OFF -DTPWELL_DEBIAN_PACKAGE=ON \
    > "$work/build.log" 2>&1 && cmake --build "$work/build" --parallel 4 >> "$work/build.log" 2>&1 ||
    { cat "$work/build.log"; fail "the build for the package"; }
make_package() {
    rm -f "$work"/*.deb
    (cd "$work" && cpack -G DEB --config "$work/build/CPackConfig.cmake" > cpack.log 2>&1) ||
        { cat "$work/cpack.log"; fail cpack; }
    deb=$(ls "$work"/tpwell_*.deb)
}
make_package

version=$(dpkg-deb -f "$deb" Version)
arch=$(dpkg-deb -f "$deb" Architecture)
[ "$(basename "$deb")" = "tpwell_${version}_$arch.deb" ] || fail "file name $(basename "$deb")"
packaged=$(dpkg-deb -c "$deb" | awk '$1 !~ /^d/ { print $NF }' | sort)
doc=share/doc/tpwell
expected=$(listed usr/ "${programs[@]}" "${pages[@]}" $doc/changelog.Debian.gz $doc/copyright)
[ "$packaged" = "$expected" ] || fail $'packaged files:\n'"$packaged"
dpkg-deb -x "$deb" "$work/root"
check_pages "$work/root/usr"

depends=$(dpkg-deb -f "$deb" Depends)
case "$depends" in
    *libc6*libstdc++6* | *libstdc++6*libc6*) ;;
    *) fail "Depends: $depends" ;;
esac
# tpdecode listens to the sound card through libasound.
case "$depends" in
    *libasound2*) ;;
    *) fail "Depends: $depends has no libasound2" ;;
esac
[ "$(dpkg-deb -f "$deb" Suggests)" = sox ] || fail "Suggests: $(dpkg-deb -f "$deb" Suggests)"

# Machine-readable, one paragraph for the whole tree, with LICENSE's own terms.
copyright=$work/root/usr/$doc/copyright
head -n 1 "$copyright" | grep -qx 'Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/' ||
    fail "the copyright file's format line"
grep -qx 'Files: \*' "$copyright" || fail "the copyright file does not cover every file"
terms=$(sed -n '/^License: Expat$/,$p' "$copyright" | tail -n +2 | sed 's/^ //; s/^\.$//')
[ "$terms" = "$(sed -n '/^Permission/,$p' "$source/LICENSE")" ] || fail "the copyright file's licence terms"

# The changelog names this version and the maintainer of the package.
changelog() {
    zcat "$work/root/usr/$doc/changelog.Debian.gz" > "$work/changelog" || fail "changelog.Debian.gz"
    dpkg-parsechangelog -l "$work/changelog" -S "$1"
}
[ "$(changelog Version)" = "$version" ] || fail "the changelog's version $(changelog Version)"
[ "$(changelog Maintainer)" = "$(dpkg-deb -f "$deb" Maintainer)" ] || fail "the changelog's maintainer"

# Hardened: stack protector, checked C library calls, full RELRO; no compiler notes.
for program in "${programs[@]}"; do
    file=$work/root/usr/$program
    readelf --dyn-syms -W "$file" | grep -q '__stack_chk_fail' || fail "$program: no stack protector"
    readelf --dyn-syms -W "$file" | grep -Eq '__[a-z]+_chk\b' || fail "$program: no fortified calls"
    readelf -lW "$file" | grep -q GNU_RELRO || fail "$program: no RELRO"
    readelf -dW "$file" | grep -q BIND_NOW || fail "$program: not bound now"
    readelf -SW "$file" | grep -q '\.comment' && fail "$program: still has a .comment section"
done

# Nothing but what the tree cannot settle, each with its reason:
#   initial-upload-closes-no-bugs: a first upload closes its request in Debian's
#   bug tracker, and there is no such bug for this package to name.
if [ -n "$lintian" ]; then
    "$lintian" --pedantic --display-info --display-experimental "$deb" > "$work/lintian.out" 2> "$work/lintian.err" ||
        { cat "$work/lintian.out" "$work/lintian.err"; fail lintian; }
    tags=$(grep -v ': initial-upload-closes-no-bugs ' "$work/lintian.out")
    [ -z "$tags" ] || fail $'lintian:\n'"$tags"
fi

# The maintainer comes from the cache variable, into the control file and the changelog.
maintainer="A Packager <packager@example.net>"
cmake -DTPWELL_MAINTAINER="$maintainer" "$work/build" > /dev/null && cmake --build "$work/build" > /dev/null ||
    fail "the build with another maintainer"
make_package
rm -rf "$work/root" && dpkg-deb -x "$deb" "$work/root"
[ "$(dpkg-deb -f "$deb" Maintainer)" = "$maintainer" ] || fail "Maintainer: $(dpkg-deb -f "$deb" Maintainer)"
[ "$(changelog Maintainer)" = "$maintainer" ] || fail "the changelog's maintainer with another maintainer"

echo "ok: $(basename "$deb"), Depends: $depends${lintian:+, lintian clean}"
