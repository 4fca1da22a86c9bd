#!/usr/bin/env bash
# Installs what is missing, builds, starts a private Redis on a free loopback
# port, runs every test, and stops what it started.
#
# The normal build (as it ships) is built and its tests run. CI, or the
# QE_RUN_* switches below, add the sanitizer build with every test run there
# too, the fuzz targets under libFuzzer, the database client's concurrency
# test under ThreadSanitizer, and the check that every file compiled in a
# batch of the normal build also compiles alone
# (cmake/CheckUnityBatches.py). Those extra builds run in the background at the
# lowest CPU and I/O priority while the normal build's tests run: the tests
# spend most of their time waiting on timers and peers, so the builds take
# the idle CPU and the tests keep the priority they would have alone. The
# background's output goes to a log of its own, shown when it has ended.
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
run_asan=false
if on "${QE_RUN_ASAN:-${CI:-false}}"; then run_asan=true; fi
run_fuzz=false
if on "${QE_RUN_FUZZ:-${CI:-false}}"; then run_fuzz=true; fi
run_tsan=false
if on "${QE_RUN_TSAN:-${CI:-false}}"; then run_tsan=true; fi
run_batches=false
if on "${QE_RUN_BATCHES:-${CI:-false}}"; then run_batches=true; fi
# QE_RUN_NORMAL=0 leaves the normal build out (a sanitizer run alone).
run_normal=true
if [ -n "${QE_RUN_NORMAL:-}" ] && ! on "$QE_RUN_NORMAL"; then run_normal=false; fi

if [ "$run_normal" = "true" ]; then
  step "the normal build"
  "$root/scripts/build.sh"
else
  "$root/scripts/install-deps.sh"
fi

# The OPC UA test server's packages, as locked (no install scripts run);
# again only when the lock file changed since the last install.
fixture="$root/test/fixtures/opcua-server"
if [ -f "$fixture/package-lock.json" ] &&
   { [ ! -f "$fixture/node_modules/.package-lock.json" ] ||
     [ "$fixture/package-lock.json" -nt "$fixture/node_modules/.package-lock.json" ]; }; then
  (cd "$fixture" && npm ci --ignore-scripts --no-audit --no-fund --loglevel=error)
fi

work=$(mktemp -d "${TMPDIR:-/tmp}/qe-test.XXXXXX")
redis_dir=$work/redis
bg_pid=""
cleanup() {
  if [ -n "$bg_pid" ]; then kill -- "-$bg_pid" 2>/dev/null || true; fi
  "$root/scripts/redis-ctl.sh" stop "$redis_dir" || true
  rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM
port=$("$root/scripts/redis-ctl.sh" start "$redis_dir")
export QE_REDIS_HOST=127.0.0.1 QE_REDIS_PORT=$port QE_REDIS_DIR=$redis_dir
export QE_REDIS_CTL="$root/scripts/redis-ctl.sh"
echo "test: private Redis on 127.0.0.1:$port"

gen=()
command -v ninja >/dev/null && gen=(-G Ninja)
asan=${BUILD_DIR_ASAN:-$root/build-asan}
tsan=${BUILD_DIR_TSAN:-$root/build-tsan}

# The sanitizer build: the whole tree under the address and
# undefined-behaviour sanitizers, without the benchmarks, not optimised (the
# CMake option QE_SANITIZE sets -O0); -g1 keeps the line tables the reports
# need and little else.
asan_build() {
  cmake -S "$root" -B "$asan" "${gen[@]}" -DCMAKE_BUILD_TYPE=RelWithDebInfo ${QE_CMAKE_ARGS:-} \
    -DQE_SANITIZE=ON -DQE_BENCH=OFF "-DCMAKE_C_FLAGS_RELWITHDEBINFO=-g1 -DNDEBUG" \
    "-DCMAKE_CXX_FLAGS_RELWITHDEBINFO=-g1 -DNDEBUG" >/dev/null
  cmake --build "$asan" -j"$(nproc)"
}

# The database client's concurrency test under ThreadSanitizer (a build of
# its own with only what that test needs).
tsan_build_and_run() {
  cmake -S "$root" -B "$tsan" "${gen[@]}" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQE_RIMO_TSAN=ON \
    -DQE_BENCH=OFF >/dev/null
  cmake --build "$tsan" -j"$(nproc)" --target rimo_concurrency_test
  echo "rimo_concurrency_test under ThreadSanitizer"
  TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1" "$tsan/bin/rimo_concurrency_test"
}

# Gives this session's scheduling group the lowest priority; "ok", or why not.
lowest_priority() {
  if [ ! -e /proc/self/autogroup ]; then
    echo ok  # no grouping by session: the nice value is enough
  elif echo 19 2>/dev/null > /proc/self/autogroup; then
    echo ok
  else
    echo "writing /proc/self/autogroup was refused"
  fi
}

# The background: the sanitizer build first (its tests wait for it), then the
# batched files of the normal build each compiled alone, the ThreadSanitizer
# test and the fuzz targets, which may go on while the sanitizer build's tests
# run. Each part leaves its exit status in a file.
background() {
  local part
  for part in "$@"; do
    echo "== $part (${SECONDS} s into the background)"
    local rc=0
    case "$part" in
      asan) asan_build || rc=$? ;;
      batches) python3 "$root/cmake/CheckUnityBatches.py" "$build" || rc=$? ;;
      tsan) tsan_build_and_run || rc=$? ;;
      fuzz) "$root/scripts/fuzz.sh" || rc=$? ;;
    esac
    echo "$rc" > "$work/$part.status"
    echo "== $part ended with status $rc"
  done
}
bg_parts=()
[ "$run_asan" = "true" ] && bg_parts+=(asan)
# The batched files are those of the normal build, compiled alone against its
# generated headers.
[ "$run_batches" = "true" ] && [ "$run_normal" = "true" ] && bg_parts+=(batches)
[ "$run_tsan" = "true" ] && bg_parts+=(tsan)
[ "$run_fuzz" = "true" ] && bg_parts+=(fuzz)
idle=()
command -v ionice >/dev/null && idle=(ionice -c 3)
if [ ${#bg_parts[@]} -gt 0 ]; then
  step "in the background, at the lowest priority: ${bg_parts[*]} (log shown at the end)"
  export -f background asan_build tsan_build_and_run lowest_priority
  export root work build asan tsan QE_CMAKE_ARGS
  gen_text=${gen[*]:-}
  export gen_text
  # A session of its own, so that an interrupted run stops all of it. Where
  # the scheduler groups processes by session (autogroup), a new session is a
  # group of its own that gets as much CPU as the tests' group whatever its
  # processes' nice value: the group itself is given the lowest priority.
  setsid nice -n 19 "${idle[@]}" bash -c 'lowest_priority > "$work/priority"; gen=($gen_text); SECONDS=0
    background "$@"' background "${bg_parts[@]}" >"$work/background.log" 2>&1 < /dev/null &
  bg_pid=$!
  for _ in $(seq 50); do [ -s "$work/priority" ] && break; sleep 0.1; done
  case "$(cat "$work/priority" 2>/dev/null)" in
    ok) ;;
    *) echo "test: WARNING: the background could not be given the lowest priority" \
         "($(cat "$work/priority" 2>/dev/null || echo "no answer")): it takes CPU from the tests" >&2 ;;
  esac
fi

# Waits until the background part $1 has ended; its status.
wait_part() {
  while [ ! -f "$work/$1.status" ]; do
    if ! kill -0 "$bg_pid" 2>/dev/null; then
      [ -f "$work/$1.status" ] && break
      echo 1 > "$work/$1.status"
      break
    fi
    sleep 2
  done
  return "$(cat "$work/$1.status")"
}

# The normal build's tests first. A failure does not stop the sanitizer run
# below; the script fails if any part did.
status=0
if [ "$run_normal" = "true" ]; then
  step "the normal build's tests"
  (cd "$build" && ctest --output-on-failure -j"$(nproc)" --timeout 600 "$@") || status=1
fi

if [ "$run_asan" = "true" ]; then
  step "waiting for the sanitizer build"
  if wait_part asan; then
    step "every test under address and undefined-behaviour sanitizers"
    (cd "$asan" && ASAN_OPTIONS="${ASAN_OPTIONS:-detect_leaks=1}" \
      UBSAN_OPTIONS="${UBSAN_OPTIONS:-halt_on_error=1 print_stacktrace=1}" \
      ctest --output-on-failure -j"$(nproc)" --timeout 600 "$@") || status=1
  else
    echo "test: the sanitizer build FAILED (its log follows)" >&2
    status=1
  fi
fi

if [ -n "$bg_pid" ]; then
  step "waiting for the background (${bg_parts[*]})"
  wait "$bg_pid" || true
  bg_pid=""
  echo "test: the background's log:"
  sed 's/^/  | /' "$work/background.log"
  for part in "${bg_parts[@]}"; do
    rc=$(cat "$work/$part.status" 2>/dev/null || echo 1)
    if [ "$rc" != "0" ]; then
      echo "test: $part FAILED (status $rc)" >&2
      status=1
    fi
  done
fi

step "done"
exit $status
