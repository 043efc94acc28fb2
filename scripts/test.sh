#!/bin/sh
# The whole test run, from a fresh clone on Debian 12, as root:
# installs dependencies, builds the normal and the sanitizer variants, runs
# the unit tests of both (the sanitizer build also runs the fuzz targets
# briefly), then the system tests on sandboxed hosts with the normal build.
set -eu
cd "$(dirname "$0")/.."
./scripts/install-deps.sh
./scripts/build.sh release
./scripts/build.sh sanitize
echo "== unit tests (release)"
ctest --test-dir build --output-on-failure -j 2
echo "== unit tests and fuzz targets (AddressSanitizer + UBSan)"
QV_FUZZ_SECONDS="${QV_FUZZ_SECONDS:-15}" \
  ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
  ctest --test-dir build-asan --output-on-failure -j 2
echo "== system tests (sandboxed hosts)"
QV_BINARY="$PWD/build/cmd/qv_roradere/qv_roradere" /usr/bin/python3 -m pytest -q -p no:cacheprovider tests/system
