#!/usr/bin/env bash
# Demo of the track state estimator:
#   1. a private Redis holds the live-value database;
#   2. qeProfiSim runs as the simulated fieldbus side of the mount;
#   3. qeTrackEst is started, then initialised and enabled with qeCmd;
#   4. trajcmd plays a slew that ends on a fixed alt/az and holds it;
#   5. the track state, the positions and a few database values are printed
#      as they change, until the mount tracks;
#   6. qeProfiSim is stopped with SIGTERM and started again (its axes start
#      over at 0): the estimator runs on and follows the new telegrams;
#   7. everything is stopped with SIGTERM and the segments are removed.
# Usage: scripts/demo.sh [trajectory file]   (default: resource/trackest/slew_hold.traj)
# Builds the tree first (scripts/build.sh) when the programs are missing.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
trajectory=${1:-$root/resource/trackest/slew_hold.traj}
# shellcheck source-path=SCRIPTDIR source=lib/demo-common.sh
. "$root/scripts/lib/demo-common.sh"
demo_preflight "$trajectory" qeProfiSim trajcmd qeTrackEst qeCmd

free_port() {
  python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'
}

demo_workspace
demo_cleanup_hook() {
  "$root/scripts/redis-ctl.sh" stop "$work/redis" >/dev/null 2>&1 || true
}

echo "== Redis: the live-value database (private, on loopback)"
redis_port=$("$root/scripts/redis-ctl.sh" start "$work/redis")
echo "   127.0.0.1:$redis_port"

start_sim() {
  "$bin/qeProfiSim" >>"$work/sim.out" 2>>"$work/sim.err" &
  sim=$!
  pids+=("$sim")
  for _ in $(seq 1 500); do [ -e /dev/shm/AzAlt_Cmd ] && break; sleep 0.01; done
}
echo "== qeProfiSim: the simulated fieldbus side (axes start at 0, move at most 0.1 rad/s)"
start_sim

req_port=$(free_port)
prefix="tix.rimo:/demo/"
echo "== qeTrackEst: commands on yrk.rr://127.0.0.1:$req_port/, values below ${prefix}trackest/"
"$bin/qeTrackEst" --rimo "127.0.0.1:$redis_port" \
  -s "cfg/req_endpoint=yrk.rr://127.0.0.1:$req_port/" \
  -s "cfg/pub/endpoint/track_sv=yrk.ps://127.0.0.1:$(free_port)/track_sv" \
  -s "cfg/rimo_uri_prefix=$prefix" \
  -s cfg/estimate/period_ms=250 -s cfg/updaterimo/period_ms=250 \
  >"$work/est.out" 2>&1 &
est=$!
pids+=("$est")

cmd() { "$bin/qeCmd" "yrk.rr://127.0.0.1:$req_port/" StdCmds "$@"; }
for _ in $(seq 1 50); do cmd GetState >/dev/null 2>&1 && break; sleep 0.1; done
echo "   state machine: $(cmd GetState)"
echo "   Init:   $(cmd Init)"
echo "   Enable: $(cmd Enable)"
echo "   state machine: $(cmd GetState)"

echo "== trajcmd plays $(basename "$trajectory") into AzAlt_Cmd and holds its last point"
"$bin/trajcmd" -k "$trajectory" >"$work/traj.out" 2>&1 &
pids+=($!)

value() {
  redis-cli -h 127.0.0.1 -p "$redis_port" HGET "rimo:val:/demo/trackest/$1" text 2>/dev/null
}
# Prints the mirrored track state whenever it changes, until the mount has
# tracked for two seconds (or 30 s have passed).
watch_state() {
  local last="" tracking_since=0 start state line
  start=$(date +%s.%N)
  printf '%-6s %-24s %12s %12s %12s %12s %10s\n' "t [s]" state target_alt target_az current_alt current_az "cycle [s]"
  for _ in $(seq 1 120); do
    state=$(value mon/estimate/sv/track/state)
    line=$(printf '%-24s %12.6f %12.6f %12.6f %12.6f %10.3f' "${state:-?}" \
      "$(value mon/estimate/sv/track/target_alt || echo 0)" "$(value mon/estimate/sv/track/target_az || echo 0)" \
      "$(value mon/estimate/sv/track/current_alt || echo 0)" "$(value mon/estimate/sv/track/current_az || echo 0)" \
      "$(value mon/estimate/stats/track/cycle_time || echo 0)" 2>/dev/null || true)
    if [ "$line" != "$last" ]; then
      printf '%-6s %s\n' "$(awk -v a="$start" -v b="$(date +%s.%N)" 'BEGIN{printf "%.1f", b-a}')" "$line"
      last=$line
    fi
    if [ "$state" = "Operational::Tracking" ]; then
      tracking_since=$((tracking_since + 1))
      [ "$tracking_since" -ge 8 ] && break
    fi
    sleep 0.25
  done
}
echo
echo "== the track state as mirrored (mon/estimate/sv/track/...; positions in rad)"
watch_state

echo
echo "== qeProfiSim stopped with SIGTERM and started again; qeTrackEst runs on"
kill -TERM "$sim"
wait "$sim" 2>/dev/null || true
sleep 1
echo "   while the simulator is away: $(value mon/estimate/sv/track/state)"
start_sim
watch_state
echo
echo "== a few more database values"
for key in mon/estimate/lcs/alt/pos_actual mon/estimate/lcs/az/pos_actual mon/estimate/lcs/alt/pos_error \
  cfg/estimate/pos_err_threshold cfg/estimate/vel_err_threshold cfg/pub/endpoint/track_sv; do
  printf '   %-34s %s\n' "$key" "$(value "$key")"
done

echo
echo "== stopping (SIGTERM)"
kill -TERM "$est"
wait "$est" && echo "   qeTrackEst ended with status 0" || echo "   qeTrackEst ended with status $?"
