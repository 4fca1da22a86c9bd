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
"$root/scripts/build.sh"

# Brief libFuzzer runs of every fuzz target (clang build of its own); on by
# default in CI, QE_RUN_FUZZ=1 elsewhere.
if [ "${QE_RUN_FUZZ:-${CI:-false}}" = "true" ] || [ "${QE_RUN_FUZZ:-}" = "1" ]; then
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
  tsan=${BUILD_DIR_TSAN:-$root/build-tsan}
  gen=()
  command -v ninja >/dev/null && gen=(-G Ninja)
  cmake -S "$root" -B "$tsan" "${gen[@]}" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQE_RIMO_TSAN=ON \
    -DQE_BENCH=OFF >/dev/null
  cmake --build "$tsan" -j"$(nproc)" --target rimo_concurrency_test
  echo "test: rimo_concurrency_test under ThreadSanitizer"
  TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1" "$tsan/bin/rimo_concurrency_test"
fi

# The whole tree once more under the address and undefined-behaviour
# sanitizers (a build of its own, without the benchmarks), every test run
# there with the same arguments; CI, or QE_RUN_ASAN=1. A failure there does
# not stop the normal run below; the script fails if either did.
status=0
if [ "${QE_RUN_ASAN:-${CI:-false}}" = "true" ] || [ "${QE_RUN_ASAN:-}" = "1" ]; then
  asan=${BUILD_DIR_ASAN:-$root/build-asan}
  gen=()
  command -v ninja >/dev/null && gen=(-G Ninja)
  cmake -S "$root" -B "$asan" "${gen[@]}" -DCMAKE_BUILD_TYPE=RelWithDebInfo ${QE_CMAKE_ARGS:-} \
    -DQE_SANITIZE=ON -DQE_BENCH=OFF >/dev/null
  cmake --build "$asan" -j"$(nproc)"
  echo "test: every test under address and undefined-behaviour sanitizers"
  (cd "$asan" && ASAN_OPTIONS="${ASAN_OPTIONS:-detect_leaks=1}" \
    UBSAN_OPTIONS="${UBSAN_OPTIONS:-halt_on_error=1 print_stacktrace=1}" \
    ctest --output-on-failure -j"$(nproc)" --timeout 600 "$@") || status=1
  echo "test: the normal build's tests"
fi

cd "$build"
ctest --output-on-failure -j"$(nproc)" --timeout 600 "$@" || status=1
exit $status
