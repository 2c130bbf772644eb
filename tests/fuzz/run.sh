#!/usr/bin/env bash
# Builds the fuzz targets with libFuzzer, AddressSanitizer and
# UndefinedBehaviorSanitizer, and runs each for a bounded time, starting
# from its seed corpus in tests/fuzz/corpus/<target>/. Fails when a target
# crashes or cannot be built; the input that made it crash is kept under
# build/fuzz/artifacts/.
#
#   tests/fuzz/run.sh --short     about 20 s per target, one after another (the test command)
#   tests/fuzz/run.sh [--long]    10 minutes per target, all targets at once
#   FUZZ_SECONDS=N overrides the time per target.
set -euo pipefail
cd "$(dirname "$0")/../.."

mode=${1:---long}
case $mode in
  --short) seconds=${FUZZ_SECONDS:-20}; parallel=0 ;;
  --long) seconds=${FUZZ_SECONDS:-600}; parallel=1 ;;
  *) echo "usage: $0 [--short|--long]" >&2; exit 2 ;;
esac

CXX=${FUZZ_CXX:-clang++-14}
out=build/fuzz
mkdir -p "$out/artifacts" "$out/logs"
flags=(-std=c++20 -g -O1 -fno-omit-frame-pointer -fsanitize=fuzzer,address,undefined
       -fno-sanitize-recover=undefined -Isrc -Itests/fuzz)
libs=(-luring -lpthread)

# Every target links the product's sources but start-up; the one that tests
# start-up's command_letter takes start-up without its main (libFuzzer
# brings its own), the others the state and err of fuzz_support.cpp.
targets=(restore_tag command_letter tunnel_args console_word)
declare -A max_len=([restore_tag]=16500 [command_letter]=64 [tunnel_args]=256 [console_word]=1100)
if [[ -f src/offload.cpp ]]; then
  targets+=(checksum)
  max_len[checksum]=16500
fi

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
  own=$out/fuzz_support.o
  [[ $t == command_letter ]] && own=$out/startup.o
  "$CXX" "${flags[@]}" "tests/fuzz/fuzz_$t.cpp" "${core[@]}" "$own" "${libs[@]}" -o "$out/fuzz_$t"
done

export ASAN_OPTIONS=${ASAN_OPTIONS:-abort_on_error=1:detect_leaks=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-halt_on_error=1:print_stacktrace=1}

run_one() {
  local t=$1
  mkdir -p "$out/corpus/$t"
  # New inputs go to the work corpus under build/; the seeds stay as they are.
  "$out/fuzz_$t" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -max_len="${max_len[$t]}" \
    -print_final_stats=1 -artifact_prefix="$out/artifacts/$t-" \
    "$out/corpus/$t" "tests/fuzz/corpus/$t" >"$out/logs/$t.log" 2>&1
}

summarise() {
  local t=$1 status=$2 log=$out/logs/$t.log runs secs cov
  runs=$(grep -o 'stat::number_of_executed_units: *[0-9]*' "$log" | grep -o '[0-9]*$' || true)
  secs=$(grep -o 'Done [0-9]* runs in [0-9]* second' "$log" | grep -o 'in [0-9]*' | grep -o '[0-9]*' || true)
  cov=$(grep -o 'cov: [0-9]* ft: [0-9]*' "$log" | tail -1 || true)
  printf '%-15s %-6s runs %-10s seconds %-5s %s\n' "$t" "$([[ $status == 0 ]] && echo ok || echo FAILED)" \
    "${runs:-?}" "${secs:-?}" "$cov"
  if [[ $status != 0 ]]; then
    grep -E 'ERROR|runtime error|SUMMARY|==[0-9]+==|^restore_tag|^command_letter|^tunnel args|^console_word|^checksum' \
      "$log" | head -20 || true
    echo "  full log: $log; crashing input: $(ls "$out/artifacts/$t-"* 2>/dev/null | head -1)"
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
echo "fuzzing: ${#targets[@]} targets, ${seconds} s each, $((SECONDS - start)) s wall clock"
exit $failed
