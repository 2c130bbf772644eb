#!/usr/bin/env bash
# The whole test suite: installs what it needs, then builds and runs every
# test three times (plain with -Werror, AddressSanitizer with
# UndefinedBehaviorSanitizer, ThreadSanitizer), then the once-only stages.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/deps.sh build test service

jobs=$(nproc)
status=0
for config in plain address thread; do
  sanitize=$config; [[ $config == plain ]] && sanitize=""
  dir=build/test-$config
  echo "=== build and test: $config"
  cmake -S . -B "$dir" -DORVELIN_WERROR=ON -DORVELIN_SANITIZE="$sanitize" >/dev/null
  cmake --build "$dir" -j"$jobs" >/dev/null
  (cd "$dir" && ctest --output-on-failure -j4 --timeout 900) || status=1
done

# Stages that run once, against the plain build.
for stage in tests/fuzz/run.sh bench/run.sh; do
  if [[ -x $stage ]]; then
    echo "=== $stage (short)"
    "$stage" --short || status=1
  fi
done
exit $status
