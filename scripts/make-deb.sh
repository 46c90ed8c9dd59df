#!/usr/bin/env bash
# Builds the Debian source package and the binary packages from debian/, as a
# distribution does: a clean copy of the source tree (the files git tracks, and new
# files it does not ignore; no build directories) is built with
# `dpkg-buildpackage -us -uc`, then checked with `lintian --pedantic -I`, which must
# report no error and no warning. Everything ends up in BUILD_DIR: the .dsc, the
# source tarball, the .deb files, the .changes and lintian.log.
#
# make-deb.sh [BUILD_DIR] [JOBS]
set -euo pipefail
build=${1:-build-deb}
jobs=${2:-$(nproc)}
source=$(cd "$(dirname "$0")/.." && pwd)

version=$(dpkg-parsechangelog -l "$source/debian/changelog" -S Version)
mkdir -p "$build"
build=$(cd "$build" && pwd)
tree=$build/quarvel-$version
rm -rf "$tree" "$build"/*.deb "$build"/*.ddeb "$build"/*.dsc "$build"/*.tar.* \
    "$build"/*.changes "$build"/*.buildinfo
mkdir -p "$tree"

# The clean copy.
if git -C "$source" rev-parse --is-inside-work-tree >/dev/null 2>&1; then
    (cd "$source" && git ls-files -z --cached --others --exclude-standard |
        while IFS= read -r -d '' file; do
            [ -e "$file" ] && printf '%s\0' "$file"
        done | tar --null -T - -cf -) | tar -xf - -C "$tree"
else
    tar -C "$source" --exclude='./build*' -cf - . | tar -xf - -C "$tree"
fi

(cd "$tree" && DEB_BUILD_OPTIONS="parallel=$jobs ${DEB_BUILD_OPTIONS:-}" \
    dpkg-buildpackage -us -uc)
rm -rf "$tree"

for package in "$build"/*.deb; do
    echo "$(basename "$package"): $(du -k "$package" | cut -f1) KiB;" \
        "Depends: $(dpkg-deb -f "$package" Depends)"
done
changes=$(ls "$build"/quarvel_"${version}"_*.changes)
if command -v lintian >/dev/null; then
    lintian --pedantic -I --fail-on error,warning "$changes" | tee "$build/lintian.log"
fi
