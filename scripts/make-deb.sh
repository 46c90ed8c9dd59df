#!/usr/bin/env bash
# Builds the Debian packages: a release build for /usr without tests or benchmarks,
# packed by CPack (cmake/Package.cmake), then checked with lintian, which must
# report no error. The packages end up in BUILD_DIR/packages.
#
# make-deb.sh [BUILD_DIR] [JOBS]
set -euo pipefail
build=${1:-build-deb}
jobs=${2:-$(nproc)}
source=$(cd "$(dirname "$0")/.." && pwd)

# A distribution's packages take the C++ runtime from its own libstdc++6, so that a
# fix there reaches the library and the tool without a rebuild.
cmake -S "$source" -B "$build" -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX=/usr \
    -DBUILD_TESTING=OFF -DQUARVEL_BUILD_BENCH=OFF -DCMAKE_SKIP_INSTALL_RPATH=ON \
    -DQUARVEL_STATIC_CXX_RUNTIME=OFF
cmake --build "$build" -j "$jobs"
rm -rf "$build/packages"
(cd "$build" && cpack -G DEB -B "$PWD/packages")
rm -rf "$build/packages/_CPack_Packages"

status=0
for package in "$build"/packages/*.deb; do
    echo "$(basename "$package"): $(du -k "$package" | cut -f1) KiB"
    if command -v lintian >/dev/null; then
        # Errors fail the build; warnings are shown.
        lintian --fail-on error "$package" || status=1
    fi
done
exit $status
