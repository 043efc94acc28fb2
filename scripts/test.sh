#!/bin/sh
# The whole test run, from a fresh clone on Debian 12, as root:
# installs dependencies, builds the normal, the sanitizer and the fuzz
# variants, runs the unit tests of the first two, then the system tests on
# sandboxed hosts with the normal build, then every fuzz target briefly
# (its corpus replayed, then $QV_FUZZ_SECONDS of fuzzing, default 15 s).
set -eu
cd "$(dirname "$0")/.."
./scripts/install-deps.sh
./scripts/build.sh release
./scripts/build.sh sanitize
./scripts/build.sh fuzz
echo "== unit tests (release)"
ctest --test-dir build --output-on-failure -j 2
echo "== unit tests (AddressSanitizer + UBSan)"
ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
  ctest --test-dir build-asan --output-on-failure -j 2
echo "== system tests (sandboxed hosts)"
QV_BINARY="$PWD/build/cmd/qv_roradere/qv_roradere" /usr/bin/python3 -m pytest -q -p no:cacheprovider tests/system
echo "== fuzz targets (libFuzzer, AddressSanitizer + UBSan; reproducers in build-fuzz/tests/fuzz/fuzz-artifacts/)"
QV_FUZZ_SECONDS="${QV_FUZZ_SECONDS:-15}" ctest --test-dir build-fuzz -L fuzz --output-on-failure -j 2
