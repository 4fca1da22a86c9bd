#!/usr/bin/env bash
# Installs what is missing, builds, starts a private Redis on a free loopback
# port, runs every test, and stops what it started.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${BUILD_DIR:-$root/build}
export BUILD_DIR=$build
if [ "${CI:-}" = "true" ]; then
  export QE_CMAKE_ARGS="${QE_CMAKE_ARGS:-} -DQE_WERROR=ON"
fi
on() { [ "$1" = "true" ] || [ "$1" = "1" ]; }
# Each step says how long the run has taken so far.
step() { echo "test: $* ($SECONDS s so far)"; }
# The normal build (as it ships, benchmarks included) and its run; CI, or
# QE_RUN_ASAN=1, adds the sanitizer build and runs every test there too.
# QE_RUN_NORMAL=0 leaves the normal build out (a sanitizer run alone).
run_asan=false
if on "${QE_RUN_ASAN:-${CI:-false}}"; then run_asan=true; fi
run_normal=true
if [ -n "${QE_RUN_NORMAL:-}" ] && ! on "$QE_RUN_NORMAL"; then run_normal=false; fi
if [ "$run_normal" = "true" ]; then
  step "the normal build"
  "$root/scripts/build.sh"
else
  "$root/scripts/install-deps.sh"
fi

# Brief libFuzzer runs of every fuzz target (clang build of its own); on by
# default in CI, QE_RUN_FUZZ=1 elsewhere.
if [ "${QE_RUN_FUZZ:-${CI:-false}}" = "true" ] || [ "${QE_RUN_FUZZ:-}" = "1" ]; then
  step "the fuzz targets"
  "$root/scripts/fuzz.sh"
fi

# The OPC UA test server's packages, as locked (no install scripts run);
# again only when the lock file changed since the last install.
fixture="$root/test/fixtures/opcua-server"
if [ -f "$fixture/package-lock.json" ] &&
   { [ ! -f "$fixture/node_modules/.package-lock.json" ] ||
     [ "$fixture/package-lock.json" -nt "$fixture/node_modules/.package-lock.json" ]; }; then
  (cd "$fixture" && npm ci --ignore-scripts --no-audit --no-fund --loglevel=error)
fi

redis_dir=$(mktemp -d "${TMPDIR:-/tmp}/qe-test-redis.XXXXXX")
cleanup() {
  "$root/scripts/redis-ctl.sh" stop "$redis_dir" || true
  rm -rf "$redis_dir"
}
trap cleanup EXIT
port=$("$root/scripts/redis-ctl.sh" start "$redis_dir")
export QE_REDIS_HOST=127.0.0.1 QE_REDIS_PORT=$port QE_REDIS_DIR=$redis_dir
export QE_REDIS_CTL="$root/scripts/redis-ctl.sh"
echo "test: private Redis on 127.0.0.1:$port"

# The database client's concurrency test, once more under ThreadSanitizer
# (a build of its own with only what that test needs); CI, or QE_RUN_TSAN=1.
if [ "${QE_RUN_TSAN:-${CI:-false}}" = "true" ] || [ "${QE_RUN_TSAN:-}" = "1" ]; then
  step "the thread-sanitizer build of rimo_concurrency_test"
  tsan=${BUILD_DIR_TSAN:-$root/build-tsan}
  gen=()
  command -v ninja >/dev/null && gen=(-G Ninja)
  cmake -S "$root" -B "$tsan" "${gen[@]}" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQE_RIMO_TSAN=ON \
    -DQE_BENCH=OFF >/dev/null
  cmake --build "$tsan" -j"$(nproc)" --target rimo_concurrency_test
  step "rimo_concurrency_test under ThreadSanitizer"
  TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1" "$tsan/bin/rimo_concurrency_test"
fi

# The normal build's tests first. A failure does not stop the sanitizer run
# below; the script fails if either did.
status=0
if [ "$run_normal" = "true" ]; then
  step "the normal build's tests"
  (cd "$build" && ctest --output-on-failure -j"$(nproc)" --timeout 600 "$@") || status=1
fi

# The whole tree under the address and undefined-behaviour sanitizers (a
# build of its own, without the benchmarks), every test run there with the
# same arguments; CI, or QE_RUN_ASAN=1. -O1 as the sanitizers advise: it
# compiles in about half the time of -O2; -g1 keeps the line tables the
# reports need and little else.
if [ "$run_asan" = "true" ]; then
  asan=${BUILD_DIR_ASAN:-$root/build-asan}
  gen=()
  command -v ninja >/dev/null && gen=(-G Ninja)
  cmake -S "$root" -B "$asan" "${gen[@]}" -DCMAKE_BUILD_TYPE=RelWithDebInfo ${QE_CMAKE_ARGS:-} \
    -DQE_SANITIZE=ON -DQE_BENCH=OFF "-DCMAKE_C_FLAGS_RELWITHDEBINFO=-O1 -g1 -DNDEBUG" \
    "-DCMAKE_CXX_FLAGS_RELWITHDEBINFO=-O1 -g1 -DNDEBUG" >/dev/null
  step "the sanitizer build"
  cmake --build "$asan" -j"$(nproc)"
  step "every test under address and undefined-behaviour sanitizers"
  (cd "$asan" && ASAN_OPTIONS="${ASAN_OPTIONS:-detect_leaks=1}" \
    UBSAN_OPTIONS="${UBSAN_OPTIONS:-halt_on_error=1 print_stacktrace=1}" \
    ctest --output-on-failure -j"$(nproc)" --timeout 600 "$@") || status=1
fi

step "done"
exit $status
