#!/usr/bin/env bash
# Builds every fuzz target with clang under AddressSanitizer and
# UndefinedBehaviorSanitizer and runs each for a bounded time.
#   fuzz/run.sh [SECONDS_PER_TARGET] [TARGET...]
# Fails when any target finds a crash, a sanitizer report or a time-out;
# the reproducer is left in $BUILD/artifacts/<target>/. Inputs found on the
# way collect in $BUILD/corpus/<target>/ (the seeds in fuzz/corpus are not
# touched).
set -euo pipefail
cd "$(dirname "$0")/.."

seconds=${1:-60}
shift || true
BUILD=${FUZZ_BUILD:-build-fuzz}
JOBS=${JOBS:-$(nproc)}
all=(fuzz_socks fuzz_http fuzz_dns_answer fuzz_settings fuzz_command_line fuzz_date_time fuzz_address_text)
targets=("$@")
[ ${#targets[@]} -eq 0 ] && targets=("${all[@]}")

cmake -S . -B "$BUILD" -G Ninja -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DQV_BUILD_FUZZ=ON -DQV_BUILD_TESTS=OFF -DQV_SANITIZE=address >/dev/null
cmake --build "$BUILD" -j "$JOBS" --target "${targets[@]}"

export ASAN_OPTIONS=${ASAN_OPTIONS:-abort_on_error=1:detect_leaks=1:allocator_may_return_null=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
failed=()
for t in "${targets[@]}"; do
  name=${t#fuzz_}
  corpus="$BUILD/corpus/$name"
  artifacts="$BUILD/artifacts/$name"
  mkdir -p "$corpus" "$artifacts"
  echo "== $t: ${seconds}s"
  # -timeout: one input that takes this long is a hang; the network targets
  # bound each exchange to a few seconds.
  if ! "$BUILD/fuzz/$t" -max_total_time="$seconds" -timeout=30 -rss_limit_mb=4096 \
      -print_final_stats=1 -artifact_prefix="$artifacts/" \
      "$corpus" "fuzz/corpus/$name" >"$BUILD/$name.log" 2>&1; then
    echo "!! $t failed; see $BUILD/$name.log and $artifacts/"
    tail -n 60 "$BUILD/$name.log"
    failed+=("$t")
  else
    grep -E '^stat::number_of_executed_units|^stat::peak_rss_mb' "$BUILD/$name.log" | tr '\n' ' '
    echo
  fi
done
if [ ${#failed[@]} -gt 0 ]; then
  echo "fuzzing failed: ${failed[*]}"
  exit 1
fi
echo "fuzzing passed: ${targets[*]}"
