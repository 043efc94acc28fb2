#!/bin/sh
# Builds the Debian package: a Release build in build-deb/ (no tests, no
# benchmarks, warnings shown but not fatal, Debian's hardening flags, prefix
# /usr), then `cpack -G DEB`. Prints the path of the .deb on its last line.
# QV_JOBS sets the parallel jobs (default 2); ccache is used when present.
set -eu
cd "$(dirname "$0")/.."
dir="${QV_DEB_BUILD_DIR:-build-deb}"
jobs="${QV_JOBS:-2}"

# Debian's hardening flags (stack protector, fortified functions, full
# RELRO, bind now) for a set-user-ID program; debug information is left out,
# the package strips it anyway.
export DEB_BUILD_MAINT_OPTIONS=hardening=+all
cxxflags="$(dpkg-buildflags --get CPPFLAGS) $(dpkg-buildflags --get CXXFLAGS)"
cxxflags="$(printf '%s\n' "$cxxflags" | sed 's/\(^\| \)-g\( \|$\)/ /g')"
ldflags="$(dpkg-buildflags --get LDFLAGS)"

launcher=""
if command -v ccache >/dev/null 2>&1; then
  launcher="-DCMAKE_CXX_COMPILER_LAUNCHER=ccache"
fi

# shellcheck disable=SC2086
cmake -S . -B "$dir" -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX=/usr \
  -DBUILD_TESTING=OFF -DQV_BUILD_BENCH=OFF -DQV_WERROR=OFF \
  -DCMAKE_CXX_FLAGS="$cxxflags" -DCMAKE_EXE_LINKER_FLAGS="$ldflags" $launcher
cmake --build "$dir" -j "$jobs"
rm -f "$dir"/*.deb
(cd "$dir" && cpack -G DEB)
ls "$PWD/$dir"/*.deb
