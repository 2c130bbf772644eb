#!/usr/bin/env bash
# The whole test suite, in two jobs; with no argument it runs both, one
# after the other (the README's test command, as root). It installs what it
# needs first.
#
#   scripts/test.sh [unprivileged] [root]
#
# unprivileged  builds with g++ and with clang++-14, both with -Werror, runs
#               ctest -L 'unit|cli' on each, shellcheck on every shell
#               script and the clang-format check. Started as root, it runs
#               as nobody, in build/unprivileged/ (or in a copy of the tree
#               under /tmp where nobody cannot read this one).
# root          builds and runs every test three times (plain with -Werror,
#               AddressSanitizer with UndefinedBehaviorSanitizer,
#               ThreadSanitizer), then the once-only stages: fuzzing and the
#               benchmark's short form.
set -euo pipefail
cd "$(dirname "$0")/.."

if [[ $# -eq 0 ]]; then
  set -- unprivileged root
fi
for job in "$@"; do
  [[ $job == unprivileged || $job == root ]] || { echo "usage: $0 [unprivileged] [root]" >&2; exit 2; }
done
jobs=$(nproc)

# Every shell script in the tree: *.sh, any other file that starts with a
# shell's #! line (.ci/run, the package's maintainer scripts) and the bash
# completions, which have none (they are sourced; each names its shell).
shell_scripts() {
  local f
  while IFS= read -r -d '' f; do
    if [[ $f == *.sh || $f == ./packaging/bash-completion/* ]] ||
      head -n1 "$f" | grep -qE '^#!(/usr)?/bin/(env )?(ba)?sh\b'; then
      printf '%s\n' "$f"
    fi
  done < <(find . \( -name build -o -name .git \) -prune -o -type f -print0 | sort -z)
}

cpp_sources() {
  find src tests bench -type f \( -name '*.cpp' -o -name '*.h' \) | sort
}

# A job runs in an if, where set -e does not hold: each step chains its
# commands with && and reports how it ended.
step() {  # name: a step begins
  step_name=$1
  step_begun=$SECONDS
  echo "--- $step_name"
}

step_end() {  # status: prints how the step ended, with its time; false when it failed
  if [[ $1 -eq 0 ]]; then
    echo "--- $step_name: ok, $((SECONDS - step_begun)) s"
  else
    echo "--- $step_name: FAILED, $((SECONDS - step_begun)) s"
  fi
  return "$1"
}

build_and_test() {  # dir compiler labels
  cmake -S . -B "$1" -DORVELIN_WERROR=ON -DCMAKE_CXX_COMPILER="$2" >/dev/null \
    && cmake --build "$1" -j"$jobs" >/dev/null \
    && (cd "$1" && ctest --output-on-failure -j"$jobs" --timeout 300 -L "$3")
}

shellcheck_all() {
  local scripts
  mapfile -t scripts < <(shell_scripts)
  echo "${#scripts[@]} scripts: ${scripts[*]}"
  shellcheck "${scripts[@]}"
}

format_check() {
  local sources
  mapfile -t sources < <(cpp_sources)
  echo "${#sources[@]} files"
  # On a failure, clang-format -i <file> makes the file as the check wants it.
  clang-format-14 --dry-run --Werror "${sources[@]}"
}

unprivileged_here() {
  local out=${ORVELIN_UNPRIVILEGED_BUILD:-build/unprivileged} status=0 rc
  echo "as $(id -un) in $PWD, building in $out"
  step "g++ build with -Werror, ctest -L 'unit|cli'"
  rc=0; build_and_test "$out/gcc" g++ 'unit|cli' || rc=$?
  step_end $rc || status=1
  step "clang++-14 build with -Werror, ctest -L 'unit|cli'"
  rc=0; build_and_test "$out/clang" clang++-14 'unit|cli' || rc=$?
  step_end $rc || status=1
  step "shellcheck"
  rc=0; shellcheck_all || rc=$?
  step_end $rc || status=1
  step "clang-format check"
  rc=0; format_check || rc=$?
  step_end $rc || status=1
  return "$status"
}

as_nobody() {  # command...: runs it as nobody, with no capabilities and no way back
  setpriv --reuid=nobody --regid=nogroup --clear-groups --no-new-privs --inh-caps=-all \
    env HOME=/nonexistent PATH="$PATH" ORVELIN_TEST_AS_NOBODY=1 "$@"
}

unprivileged() {
  if [[ $(id -u) -ne 0 ]]; then
    unprivileged_here
    return
  fi
  # Root would hide a test that needs privileges it should not: the job
  # runs as nobody, in a build folder that nobody owns.
  if as_nobody test -r "$PWD/CMakeLists.txt" -a -x "$PWD/scripts/test.sh"; then
    mkdir -p build/unprivileged
    chown -R nobody:nogroup build/unprivileged
    as_nobody "$PWD/scripts/test.sh" unprivileged
    return
  fi
  # This tree lies where nobody cannot read it (under /root, say): a copy
  # of it, the build folders and .git left out, is made for the job.
  local copy status=0
  copy=$(mktemp -d /tmp/orvelin-unprivileged.XXXXXX)
  echo "nobody cannot read $PWD: the job runs in a copy, $copy"
  tar -c --exclude=./build --exclude=./.git . | tar -x -C "$copy"
  chown -R nobody:nogroup "$copy"
  chmod 755 "$copy"
  (cd "$copy" && as_nobody ./scripts/test.sh unprivileged) || status=1
  rm -rf "$copy"
  return "$status"
}

root() {
  local status=0 config sanitize dir labels stage
  [[ $(id -u) -eq 0 ]] || echo "not root: the namespace and service tests will be skipped"
  for config in plain address thread; do
    sanitize=$config
    [[ $config == plain ]] && sanitize=""
    dir=build/test-$config
    # The fuzz targets build apart from this build's flags: once is enough.
    labels=(); [[ $config == plain ]] || labels=(-LE fuzz)
    echo "=== build and test: $config"
    cmake -S . -B "$dir" -DORVELIN_WERROR=ON -DORVELIN_SANITIZE="$sanitize" >/dev/null \
      && cmake --build "$dir" -j"$jobs" >/dev/null \
      && (cd "$dir" && ctest --output-on-failure -j4 --timeout 900 "${labels[@]}") \
      || status=1
  done

  # Stages that run once, against the plain build.
  for stage in tests/fuzz/run.sh bench/run.sh; do
    if [[ -x $stage ]]; then
      echo "=== $stage (short)"
      "$stage" --short || status=1
    fi
  done
  return "$status"
}

if [[ -n ${ORVELIN_TEST_AS_NOBODY:-} ]]; then
  unprivileged_here  # the unprivileged job, started by root as nobody
  exit
fi
if [[ $(id -u) -eq 0 ]]; then
  scripts/deps.sh build test service check
else
  scripts/deps.sh build check
fi
status=0
for job in "$@"; do
  begun=$SECONDS
  echo "=== job: $job"
  case $job in
    unprivileged) if unprivileged; then result=passed; else result=FAILED; fi ;;
    root) if root; then result=passed; else result=FAILED; fi ;;
  esac
  [[ $result == passed ]] || status=1
  echo "=== job $job: $result in $((SECONDS - begun)) s"
done
exit $status
