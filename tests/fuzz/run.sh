#!/bin/sh
# Runs one fuzz target briefly, as a test:
#   run.sh BINARY NAME
# libFuzzer first replays the seed corpus tests/fuzz/corpus/NAME/, then
# fuzzes for $QV_FUZZ_SECONDS (default 15) with the dictionary
# tests/fuzz/dict/NAME.dict when there is one. New inputs go to a scratch
# directory, so the repository corpus is left as it is. Any crash, leak,
# time-out (10 s for one input), memory blow-up or sanitizer report fails the
# run; the input that caused it is kept in $QV_FUZZ_ARTIFACTS/NAME/ (default:
# fuzz-artifacts/NAME/ in the working directory).
set -eu
bin="$1"
name="$2"
here="$(cd "$(dirname "$0")" && pwd)"
corpus="$here/corpus/$name"
dict="$here/dict/$name.dict"
artifacts="${QV_FUZZ_ARTIFACTS:-$PWD/fuzz-artifacts}/$name"
mkdir -p "$artifacts"
# In memory where there is a tmpfs: the targets rewrite their files for
# every input, and a disk file system writes back every such rename.
base="${TMPDIR:-/tmp}"
if [ -z "${TMPDIR:-}" ] && [ -d /dev/shm ] && [ -w /dev/shm ]; then base=/dev/shm; fi
scratch="$(mktemp -d "$base/qv-fuzz-run-$name.XXXXXX")"
trap 'rm -rf "$scratch"' EXIT
mkdir "$scratch/new" "$scratch/tmp"

export ASAN_OPTIONS="${ASAN_OPTIONS:-detect_leaks=1}"
export UBSAN_OPTIONS="${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}"
if [ -z "${ASAN_SYMBOLIZER_PATH:-}" ] && command -v llvm-symbolizer-16 >/dev/null 2>&1; then
  ASAN_SYMBOLIZER_PATH="$(command -v llvm-symbolizer-16)"
  export ASAN_SYMBOLIZER_PATH
fi

set -- -max_total_time="${QV_FUZZ_SECONDS:-15}" -timeout=10 -rss_limit_mb=2048 -print_final_stats=1 \
  -artifact_prefix="$artifacts/"
if [ -f "$dict" ]; then set -- "$@" -dict="$dict"; fi
# No terminal and no input: a path that the input names (a key file of a
# configuration) can never wait for a person.
TMPDIR="$scratch/tmp" setsid -w "$bin" "$@" "$scratch/new" "$corpus" </dev/null
