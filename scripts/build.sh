#!/bin/sh
# Configures and builds one variant: "release" (build/), "sanitize"
# (build-asan/, AddressSanitizer + UBSan, unit tests) or "fuzz" (build-fuzz/,
# clang 16 with libFuzzer, AddressSanitizer + UBSan: the fuzz targets).
set -eu
cd "$(dirname "$0")/.."
variant="${1:-release}"
jobs="${QV_JOBS:-2}"
case "$variant" in
  release) dir=build; flags="-DCMAKE_BUILD_TYPE=RelWithDebInfo" ;;
  sanitize) dir=build-asan; flags="-DCMAKE_BUILD_TYPE=Debug -DQV_SANITIZE=ON -DQV_BUILD_BENCH=OFF" ;;
  fuzz) dir=build-fuzz; flags="-DCMAKE_BUILD_TYPE=RelWithDebInfo -DQV_FUZZ=ON -DQV_BUILD_BENCH=OFF -DCMAKE_CXX_COMPILER=clang++-16" ;;
  *) echo "usage: $0 [release|sanitize|fuzz]" >&2; exit 2 ;;
esac
# shellcheck disable=SC2086
cmake -S . -B "$dir" -DQV_WERROR=ON $flags
cmake --build "$dir" -j "$jobs"
