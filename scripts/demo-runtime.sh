#!/usr/bin/env bash
# Demo of the real-time runtime's simulators:
#   1. qeProfiSim runs as the simulated fieldbus side of the mount;
#   2. motionmock plays a sample trajectory into it, to the end;
#   3. statusdump shows for a moment where the axes were left;
#   4. everything is stopped with SIGTERM and the segments are removed.
# Ctrl-C, SIGTERM or a closed terminal (SIGHUP) stops everything it started
# (motionmock too, while it plays), removes the segments and ends the script
# at once (130, 143 or 129).
# Usage: scripts/demo-runtime.sh [trajectory]   (default: slew_5s.traj; a bare file
#        name is looked up in resource/motionmock/, anything else is a path)
# Builds the tree first (scripts/build.sh) when the programs are missing.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
trajectory=${1:-slew_5s.traj}
if [[ "$trajectory" != */* ]] && [ ! -e "$trajectory" ]; then
  trajectory=$root/resource/motionmock/$trajectory
fi
# shellcheck source-path=SCRIPTDIR source=lib/demo-common.sh
. "$root/scripts/lib/demo-common.sh"
demo_preflight "$trajectory" qeProfiSim motionmock statusdump
demo_workspace

# Waits (up to 5 s) until file $1 contains text $2.
wait_for() {
  for _ in $(seq 1 500); do
    if grep -q -- "$2" "$1" 2>/dev/null; then
      return 0
    fi
    sleep 0.01
  done
  echo "demo: timed out waiting for '$2'" >&2
  return 1
}

echo "== qeProfiSim: the simulated fieldbus side (axes start at 0, move at most 0.1 rad/s)"
"$bin/qeProfiSim" >"$work/sim.out" 2>"$work/sim.err" &
sim=$!
pids+=("$sim")
wait_for "$work/sim.out" "qeProfiSim started."
cat "$work/sim.out"

echo
echo "== motionmock plays $(basename "$trajectory") ($(grep -cv '^#' "$trajectory") points) into AzAlt_Cmd"
# No real-time priority: the demo runs as an ordinary user too. motionmock
# runs in a session of its own, so Ctrl-C reaches only this script, whose
# clean-up ends motionmock at once (SIGTERM) instead of motionmock asking
# " Terminate? [y/N] " until the trajectory is over; the script waits for it
# in the background, where a signal interrupts the wait.
setsid "$bin/motionmock" -p 0 "$trajectory" </dev/null 2>&1 &
mm=$!
pids+=("$mm")
set +e
wait "$mm"
mm_status=$?
set -e
pids=("$sim")
echo "(motionmock exit status $mm_status)"

echo
echo "== statusdump: where the axes were left"
"$bin/statusdump" >"$work/dump.out" 2>&1 &
dump=$!
pids+=("$dump")
wait_for "$work/dump.out" "Az :"
sleep 0.3
kill -TERM "$dump"
set +e
wait "$dump"
dump_status=$?
set -e
pids=("$sim")
head -n 1 "$work/dump.out"
echo "... ($(grep -c '^Alt:' "$work/dump.out") readings, the last one:)"
grep -E '^(Alt:|Az :)' "$work/dump.out" | tail -n 2
echo "(statusdump exit status $dump_status)"

echo
echo "== stopping qeProfiSim (SIGTERM)"
kill -TERM "$sim"
set +e
wait "$sim"
sim_status=$?
set -e
pids=()
cat "$work/sim.err"
echo "(qeProfiSim exit status $sim_status)"

echo
echo "== removing the segments: ${segments[*]}"
for seg in "${segments[@]}"; do
  rm -f "/dev/shm/$seg"
done
if [ "$mm_status" -ne 0 ] || [ "$dump_status" -ne 0 ] || [ "$sim_status" -ne 15 ]; then
  echo "demo: a program did not end as expected" >&2
  exit 1
fi
echo "demo: done"
