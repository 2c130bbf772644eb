#!/usr/bin/env bash
# Builds the fuzz targets with libFuzzer, AddressSanitizer and
# UndefinedBehaviorSanitizer, and runs each for a bounded time, starting
# from its seed corpus in tests/fuzz/corpus/<target>/. Fails when a target
# crashes or cannot be built; the input that made it crash is kept under
# <out>/artifacts/.
#
#   tests/fuzz/run.sh --short     about 20 s per target, one after another (the test command)
#   tests/fuzz/run.sh [--long]    10 minutes per target, all targets at once
#   tests/fuzz/run.sh --seeds     each target once over its seed corpus, no fuzzing (ctest's fuzz.seeds)
#   FUZZ_SECONDS=N overrides the time per target; FUZZ_OUT=dir the build folder (build/fuzz).
#
# A target is tests/fuzz/fuzz_<name>.cpp with its seeds in corpus/<name>/;
# every such file is built and run. See HACKING.md to add one.
set -euo pipefail
cd "$(dirname "$0")/../.."

mode=${1:---long}
case $mode in
  --short) seconds=${FUZZ_SECONDS:-20}; parallel=0 ;;
  --long) seconds=${FUZZ_SECONDS:-600}; parallel=1 ;;
  --seeds) seconds=0; parallel=0 ;;
  *) echo "usage: $0 [--short|--long|--seeds]" >&2; exit 2 ;;
esac

CXX=${FUZZ_CXX:-clang++-14}
if ! command -v "$CXX" >/dev/null; then
  echo "SKIP: $CXX is not installed (scripts/deps.sh test installs it)"
  exit 77
fi
out=${FUZZ_OUT:-build/fuzz}
mkdir -p "$out/artifacts" "$out/logs"
flags=(-std=c++20 -g -O1 -fno-omit-frame-pointer "-fsanitize=fuzzer,address,undefined"
       -fno-sanitize-recover=undefined -Isrc -Itests/fuzz)
libs=(-luring -lpthread)

targets=()
for source in tests/fuzz/fuzz_*.cpp; do
  t=$(basename "$source" .cpp)
  t=${t#fuzz_}
  [[ $t == support ]] || targets+=("$t")
done
# The longest input worth trying, where the default is not enough.
declare -A max_len=([restore_tag]=16500 [checksum]=16500 [segment]=70000 [forward]=70000 [merge]=8192 [merge_udp]=8192
                    [console_word]=1100 [tunnel_args]=256 [command_letter]=64 [clamp_mss]=2048)
default_max_len=4096
# Every target links the product's objects but start-up and the state
# (fuzz_support.cpp stands in for the state and err, and err returns to
# the target); those listed here also link start-up, its main renamed
# orvelin_main (libFuzzer brings its own main).
declare -A with_startup=([command_letter]=1)

echo "building ${targets[*]} in $out"
core=()
for s in src/*.cpp; do
  [[ $s == src/startup.cpp || $s == src/state.cpp ]] && continue
  o=$out/$(basename "$s" .cpp).o
  "$CXX" "${flags[@]}" -c "$s" -o "$o"
  core+=("$o")
done
"$CXX" "${flags[@]}" -Dmain=orvelin_main -c src/startup.cpp -o "$out/startup.o"
"$CXX" "${flags[@]}" -c tests/fuzz/fuzz_support.cpp -o "$out/fuzz_support.o"
for t in "${targets[@]}"; do
  own=("$out/fuzz_support.o")
  [[ -n ${with_startup[$t]:-} ]] && own+=("$out/startup.o")
  "$CXX" "${flags[@]}" "tests/fuzz/fuzz_$t.cpp" "${core[@]}" "${own[@]}" "${libs[@]}" -o "$out/fuzz_$t"
done

export ASAN_OPTIONS=${ASAN_OPTIONS:-abort_on_error=1:detect_leaks=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-halt_on_error=1:print_stacktrace=1}

run_one() {
  local t=$1
  local options=(-timeout=10 -rss_limit_mb=2048 "-max_len=${max_len[$t]:-$default_max_len}"
                 -artifact_prefix="$out/artifacts/$t-")
  if [[ $mode == --seeds ]]; then
    # Files as arguments: each is run once, nothing new is tried.
    "$out/fuzz_$t" "${options[@]}" "tests/fuzz/corpus/$t"/* >"$out/logs/$t.log" 2>&1
    return
  fi
  mkdir -p "$out/corpus/$t"
  # New inputs go to the work corpus under $out; the seeds stay as they are.
  "$out/fuzz_$t" "${options[@]}" -max_total_time="$seconds" -print_final_stats=1 \
    "$out/corpus/$t" "tests/fuzz/corpus/$t" >"$out/logs/$t.log" 2>&1
}

summarise() {
  local t=$1 status=$2
  local log=$out/logs/$t.log runs secs cov crash
  runs=$(grep -o 'stat::number_of_executed_units: *[0-9]*' "$log" | grep -o '[0-9]*$' || true)
  [[ $mode == --seeds ]] && runs=$(grep -c '^Executed ' "$log" || true)
  secs=$(grep -o 'Done [0-9]* runs in [0-9]* second' "$log" | grep -o 'in [0-9]*' | grep -o '[0-9]*' || true)
  cov=$(grep -o 'cov: [0-9]* ft: [0-9]*' "$log" | tail -1 || true)
  printf '%-15s %-6s runs %-10s seconds %-5s %s\n' "$t" "$([[ $status == 0 ]] && echo ok || echo FAILED)" \
    "${runs:-?}" "${secs:-?}" "$cov"
  if [[ $status != 0 ]]; then
    # A target reports a failed check on a line that starts with its name.
    grep -E "ERROR|runtime error|SUMMARY|==[0-9]+==|^$t:|^${t//_/ }:" "$log" | head -20 || true
    crash=$(compgen -G "$out/artifacts/$t-*" | head -1 || true)
    echo "  full log: $log; crashing input: ${crash:-none}"
  fi
}

declare -A status
start=$SECONDS
if [[ $parallel == 1 ]]; then
  declare -A pids
  for t in "${targets[@]}"; do run_one "$t" & pids[$t]=$!; done
  for t in "${targets[@]}"; do
    if wait "${pids[$t]}"; then status[$t]=0; else status[$t]=$?; fi
  done
else
  for t in "${targets[@]}"; do
    if run_one "$t"; then status[$t]=0; else status[$t]=$?; fi
  done
fi

failed=0
for t in "${targets[@]}"; do
  summarise "$t" "${status[$t]}"
  [[ ${status[$t]} == 0 ]] || failed=1
done
if [[ $mode == --seeds ]]; then
  echo "fuzzing: ${#targets[@]} targets over their seeds, $((SECONDS - start)) s wall clock"
else
  echo "fuzzing: ${#targets[@]} targets, ${seconds} s each, $((SECONDS - start)) s wall clock"
fi
exit $failed
