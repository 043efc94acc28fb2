#!/bin/sh
# A long fuzzing campaign over the libFuzzer targets of tests/fuzz/:
#
#   scripts/fuzz-campaign.sh [-n RUNS | -t SECONDS] [TARGET...]
#
# Each target (default: all; names as in tests/fuzz/corpus/) runs alone, one
# process (no -jobs or -workers: the machine's two cores are shared), until
# RUNS executions (default 10000000) or for SECONDS. It starts from the
# repository corpus and writes what it finds to a scratch directory:
#
#   $QV_FUZZ_WORK (default build-fuzz/campaign/<date-time>)/<target>/
#     new/        inputs that reached new coverage
#     crashes/    the input of a crash, leak, time-out or memory blow-up; also
#                 slow-unit-* inputs that took over 10 s (reported apart,
#                 not counted as crashes)
#     log         libFuzzer's output
#     tmp/        the target's own scratch files (left behind by a crash);
#                 in memory, under /dev/shm, where there is one (a disk file
#                 system writes back every rename of a rewritten file)
#
# After each run the script prints the target's executions and whether it
# crashed (with the reproducer's path), then merges the new inputs into
# tests/fuzz/corpus/<target>/ with -merge=1: only inputs that reach code the
# corpus does not reach yet are copied (hit counts are not compared:
# -use_counters=0), so the repository corpus stays small; the campaign's
# full corpus stays in new/. Replay a reproducer
# with: build-fuzz/tests/fuzz/fuzz_<target> <file>. Exit status: 1 when a
# target crashed, 0 otherwise. Builds build-fuzz/ first (QV_JOBS=1 for one
# compiler at a time), one campaign at a time.
set -eu
cd "$(dirname "$0")/.."
root="$PWD"

budget="-runs=10000000"
while getopts n:t: opt; do
  case "$opt" in
    n) budget="-runs=$OPTARG" ;;
    t) budget="-max_total_time=$OPTARG" ;;
    *) echo "usage: $0 [-n RUNS | -t SECONDS] [TARGET...]" >&2; exit 2 ;;
  esac
done
shift $((OPTIND - 1))
if [ $# -eq 0 ]; then
  # shellcheck disable=SC2046 # target names are plain words
  set -- $(ls tests/fuzz/corpus)
fi
count() { find "$1" -maxdepth 1 -type f | wc -l; }

# One build at a time: campaigns started together (one per core) would
# otherwise configure and build the same tree at once.
mkdir -p build-fuzz
flock build-fuzz/.build.lock ./scripts/build.sh fuzz >/dev/null
work="${QV_FUZZ_WORK:-$root/build-fuzz/campaign/$(date +%Y%m%d-%H%M%S)}"
mkdir -p "$work"
export ASAN_OPTIONS="${ASAN_OPTIONS:-detect_leaks=1}"
export UBSAN_OPTIONS="${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}"
if [ -z "${ASAN_SYMBOLIZER_PATH:-}" ] && command -v llvm-symbolizer-16 >/dev/null 2>&1; then
  ASAN_SYMBOLIZER_PATH="$(command -v llvm-symbolizer-16)"
  export ASAN_SYMBOLIZER_PATH
fi

summary=""
failed=0
for t in "$@"; do
  bin="$root/build-fuzz/tests/fuzz/fuzz_$t"
  corpus="$root/tests/fuzz/corpus/$t"
  if [ ! -x "$bin" ] || [ ! -d "$corpus" ]; then
    echo "fuzz-campaign: unknown target '$t'" >&2
    exit 2
  fi
  dir="$work/$t"
  mkdir -p "$dir/new" "$dir/crashes"
  if [ -d /dev/shm ] && [ -w /dev/shm ]; then
    tmp="$(mktemp -d "/dev/shm/qv-fuzz-$t.XXXXXX")"
    ln -sfn "$tmp" "$dir/tmp"
  else
    tmp="$dir/tmp"
    mkdir -p "$tmp"
  fi
  dict=""
  if [ -f "$root/tests/fuzz/dict/$t.dict" ]; then dict="-dict=$root/tests/fuzz/dict/$t.dict"; fi
  echo "== $t ($budget)"
  rc=0
  # No terminal and no input: a path that an input names can never wait.
  # shellcheck disable=SC2086
  TMPDIR="$tmp" setsid -w "$bin" "$budget" -timeout=10 -rss_limit_mb=2048 -print_final_stats=1 $dict \
    -artifact_prefix="$dir/crashes/" "$dir/new" "$corpus" </dev/null >"$dir/log" 2>&1 || rc=$?
  execs="$(sed -n 's/^stat::number_of_executed_units: *//p' "$dir/log" | tail -n 1)"
  # libFuzzer also saves an input that took over 10 s as slow-unit-*; that
  # is worth a look (a busy machine can cause it) but is not a crash.
  crash="$(find "$dir/crashes" -maxdepth 1 -type f ! -name 'slow-unit-*' | head -n 1)"
  slow="$(find "$dir/crashes" -maxdepth 1 -type f -name 'slow-unit-*' | wc -l)"
  if [ "$rc" -ne 0 ] || [ -n "$crash" ]; then
    failed=1
    line="$t: ${execs:-?} executions, CRASHED (status $rc): ${crash:-no reproducer written}"
    grep -m 3 -E '^(==[0-9]+==ERROR|SUMMARY|property failed)' "$dir/log" || true
  else
    line="$t: ${execs:-?} executions, no crash"
  fi
  if [ "$slow" -gt 0 ]; then
    line="$line; $slow slow input(s) in $dir/crashes/slow-unit-*"
  fi
  echo "$line"
  summary="$summary$line
"
  before="$(count "$corpus")"
  TMPDIR="$tmp" setsid -w "$bin" -merge=1 -use_counters=0 -timeout=10 -rss_limit_mb=2048 "$corpus" "$dir/new" </dev/null >"$dir/merge.log" 2>&1 ||
    echo "fuzz-campaign: merge of $t failed, see $dir/merge.log" >&2
  if [ "$tmp" != "$dir/tmp" ] && [ -z "$crash" ]; then rm -rf "$tmp" "$dir/tmp"; fi
  echo "   corpus: $before -> $(count "$corpus") files ($(count "$dir/new") new inputs found)"
done

echo "== summary (work directory: $work)"
printf '%s' "$summary"
exit "$failed"
