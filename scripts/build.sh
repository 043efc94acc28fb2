#!/bin/sh
# Configures and builds one variant: "release" (build/) or "sanitize"
# (build-asan/, AddressSanitizer + UBSan, with the fuzz targets).
set -eu
cd "$(dirname "$0")/.."
variant="${1:-release}"
jobs="${QV_JOBS:-2}"
case "$variant" in
  release) dir=build; flags="-DCMAKE_BUILD_TYPE=RelWithDebInfo" ;;
  sanitize) dir=build-asan; flags="-DCMAKE_BUILD_TYPE=Debug -DQV_SANITIZE=ON -DQV_BUILD_BENCH=OFF" ;;
  *) echo "usage: $0 [release|sanitize]" >&2; exit 2 ;;
esac
# shellcheck disable=SC2086
cmake -S . -B "$dir" $flags
cmake --build "$dir" -j "$jobs"
