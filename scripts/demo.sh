#!/usr/bin/env bash
# The system at work on one machine:
#   1. a private Redis holds the live-value database;
#   2. qeProfiSim runs as the simulated fieldbus side of the mount;
#   3. qeTrackEst and qeTrackCtr are started, initialised and enabled with qeCmd;
#   4. the track controller is given a preset (a star near the south celestial
#      pole, always about 25 degrees high at the site): its control loop
#      streams axis set-points into shared memory, the simulated mount slews,
#      and the estimator reports Slewing, then Tracking; the track state and
#      the controller's pointing are printed as the two daemons mirror them;
#   5. Stop: the estimator goes back to Idle;
#   6. the power unit: an OPC UA test server stands in for the local control
#      system, qePowerEst reads it and publishes the unit's state variable,
#      qePowerCtr follows it and accepts a Power command;
#   7. every daemon is ended with StdCmds Exit and the segments are removed.
# Ctrl-C, SIGTERM or a closed terminal (SIGHUP) stops everything it started,
# removes the segments, its Redis and its workspace and ends the script at
# once (130, 143 or 129); so does a program that ends on its own (1).
# Usage: scripts/demo.sh
# Builds the tree first (scripts/build.sh) when the programs are missing.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
# shellcheck source-path=SCRIPTDIR source=lib/demo-common.sh
. "$root/scripts/lib/demo-common.sh"
demo_preflight - qeProfiSim qeTrackEst qeTrackCtr qeCmd qePowerEst qePowerCtr

# Loopback ports for the demo, taken without starting an interpreter: the
# ports below the kernel's ephemeral range that no TCP socket of this host
# uses now (/proc/net/tcp, tcp6), drawn at random, each handed out once.
used_ports=" "
for table in /proc/net/tcp /proc/net/tcp6; do
  [ -r "$table" ] || continue
  while read -r _ local _; do
    [ "$local" = "local_address" ] && continue
    used_ports+="$((16#${local##*:})) "
  done <"$table"
done
low_port=20000
read -r first_ephemeral _ </proc/sys/net/ipv4/ip_local_port_range 2>/dev/null || first_ephemeral=32768
[ "$first_ephemeral" -gt $((low_port + 1000)) ] || first_ephemeral=32768
# take_port: a free port into $taken (called in this shell, not in a
# subshell, so that the ports handed out are remembered).
take_port() {
  while :; do
    taken=$((low_port + RANDOM % (first_ephemeral - low_port)))
    case "$used_ports" in *" $taken "*) continue ;; esac
    used_ports+="$taken "
    return
  done
}

demo_workspace
# The demo's daemons are a system of their own (their own database and
# ports), so they take their module locks in the demo's directory: a daemon
# of the same module running on this host does not refuse them.
export QE_LOCK_DIR=$work/locks
demo_cleanup_hook() {
  "$root/scripts/redis-ctl.sh" stop "$work/redis" >/dev/null 2>&1 || true
}

echo "== Redis: the live-value database (private, on loopback)"
take_port
redis_port=$taken
"$root/scripts/redis-ctl.sh" start "$work/redis" "$redis_port" >/dev/null
echo "   127.0.0.1:$redis_port"
prefix="tix.rimo:/demo/"
value() {
  redis-cli -h 127.0.0.1 -p "$redis_port" HGET "rimo:val:/demo/$1" text 2>/dev/null
}
# values KEY...: the values of several points, one line each (empty for a
# missing one), with one redis-cli call.
values() {
  local key
  for key in "$@"; do
    printf 'HGET rimo:val:/demo/%s text\n' "$key"
  done | redis-cli -h 127.0.0.1 -p "$redis_port" 2>/dev/null
}

echo "== qeProfiSim: the simulated fieldbus side (axes start at 0, move at most 0.1 rad/s)"
"$bin/qeProfiSim" >"$work/sim.out" 2>"$work/sim.err" &
pids+=($!)
for _ in $(seq 1 500); do [ -e /dev/shm/AzAlt_Cmd ] && break; sleep 0.01; done

# start_daemon NAME PROGRAM ARGS...: starts a daemon on a free request port
# (its port is left in port_NAME) with the demo's database and prefix.
start_daemon() {
  local name=$1 program=$2 port
  shift 2
  take_port
  port=$taken
  printf -v "port_$name" '%s' "$port"
  "$bin/$program" --rimo "127.0.0.1:$redis_port" -s "cfg/req_endpoint=yrk.rr://127.0.0.1:$port/" \
    -s "cfg/rimo_uri_prefix=$prefix" "$@" >"$work/$name.out" 2>&1 &
  pids+=($!)
  printf -v "pid_$name" '%s' "$!"
  for _ in $(seq 1 100); do
    "$bin/qeCmd" "yrk.rr://127.0.0.1:$port/" StdCmds GetState >/dev/null 2>&1 && break
    demo_check_alive
    sleep 0.1
  done
  echo "   $program: commands on yrk.rr://127.0.0.1:$port/"
}
# cmd NAME SERVICE OPERATION ARGS...: one request to a daemon, reply printed.
cmd() {
  local name=$1 port_var="port_$1"
  shift
  "$bin/qeCmd" "yrk.rr://127.0.0.1:${!port_var}/" "$@" 2>&1 || true
}
enable() {
  echo "   $1: Init $(cmd "$1" StdCmds Init), Enable $(cmd "$1" StdCmds Enable), state $(cmd "$1" StdCmds GetState)"
}

echo "== the track daemons"
take_port
sv_port=$taken
take_port
target_port=$taken
start_daemon est qeTrackEst -s "cfg/pub/endpoint/track_sv=yrk.ps://127.0.0.1:$sv_port/track_sv" \
  -s cfg/estimate/period_ms=250 -s cfg/updaterimo/period_ms=250
start_daemon ctr qeTrackCtr -s "cfg/pub/endpoint/track_targ=yrk.ps://127.0.0.1:$target_port/track_target"
enable est
enable ctr

# Prints the track state and the commanded pointing whenever they change,
# until the estimator has reported `until` for two seconds (or 60 s passed).
# One database call per poll.
watch_state() {
  local until=$1 last="" seen=0 start state line v
  start=$(date +%s.%N)
  printf '%-6s %-24s %11s %11s %11s %11s %11s\n' "t [s]" "track state" "cmd alt" "cmd az" "axis alt" "axis az" "lst"
  for _ in $(seq 1 240); do
    demo_check_alive
    mapfile -t v < <(values trackest/mon/estimate/sv/track/state trackctr/mon/alt trackctr/mon/az \
      trackest/mon/estimate/sv/track/current_alt trackest/mon/estimate/sv/track/current_az trackctr/mon/lst)
    state=${v[0]:-}
    line=$(printf '%-24s %11.6f %11.6f %11.6f %11.6f %11.6f' "${state:-?}" \
      "${v[1]:-0}" "${v[2]:-0}" "${v[3]:-0}" "${v[4]:-0}" "${v[5]:-0}" 2>/dev/null || true)
    if [ "$line" != "$last" ]; then
      printf '%-6s %s\n' "$(awk -v a="$start" -v b="$(date +%s.%N)" 'BEGIN{printf "%.1f", b-a}')" "$line"
      last=$line
    fi
    if [ "$state" = "$until" ]; then
      seen=$((seen + 1))
      [ "$seen" -ge 8 ] && break
    fi
    sleep 0.25
  done
}

echo
echo "== TrackCmds Preset ra=0 dec=-1.55 epoch=J2000: $(cmd ctr TrackCmds Preset ra=0 dec=-1.55 epoch=J2000)"
echo "   controller state: $(cmd ctr StdCmds GetState)"
echo "   (angles in rad: the controller's alt/az command and local sidereal time, the axes as the estimator reads them)"
watch_state Operational::Tracking
echo "   target as mirrored by the controller: ra $(value trackctr/mon/target/ra) dec $(value trackctr/mon/target/dec)"

echo
echo "== TrackCmds Stop: $(cmd ctr TrackCmds Stop)"
echo "   controller state: $(cmd ctr StdCmds GetState)"
watch_state Operational::Idle

echo
echo "== the power unit"
fixture=$root/test/fixtures/opcua-server
if [ ! -d "$fixture/node_modules" ]; then
  echo "   installing the OPC UA test server's packages (npm ci)"
  (cd "$fixture" && npm ci --ignore-scripts --no-audit --no-fund --loglevel=error >/dev/null)
fi
QE_OPCUA_PKI_DIR="$work/pki" node "$fixture/server.js" 0 >"$work/opcua.out" 2>"$work/opcua.err" &
pids+=($!)
opc_port=""
for _ in $(seq 1 300); do
  opc_port=$(sed -n 's/^READY \([0-9]*\).*/\1/p' "$work/opcua.out" 2>/dev/null | head -1)
  [ -n "$opc_port" ] && break
  sleep 0.1
done
[ -n "$opc_port" ] || { echo "demo: the OPC UA test server did not start" >&2; cat "$work/opcua.err" >&2; exit 1; }
echo "   OPC UA test server (the local control system's stand-in): opc.tcp://127.0.0.1:$opc_port/"
take_port
power_sv_port=$taken
take_port
power_meas_port=$taken
power_sv="yrk.ps://127.0.0.1:$power_sv_port/power_sv"
start_daemon pest qePowerEst -s "cfg/estimate/opcua/endpoint=opc.ps://127.0.0.1:$opc_port/" \
  -s "cfg/pub/endpoint/power_sv=$power_sv" \
  -s "cfg/pub/endpoint/power_meas=yrk.ps://127.0.0.1:$power_meas_port/power_meas"
start_daemon pctr qePowerCtr -s "cfg/sub/endpoint/power_sv=$power_sv" -l DEBUG
enable pest
enable pctr
echo "   PowerCmds Power ON: $(cmd pctr PowerCmds Power ON)"
sleep 3
demo_check_alive
echo "   the estimator's values in the database (mon/estimate/...):"
redis-cli -h 127.0.0.1 -p "$redis_port" --scan --pattern 'rimo:val:/demo/powerest/mon/*' | sort |
  while read -r key; do
    printf '     %-48s %s\n' "${key#rimo:val:/demo/powerest/}" "$(redis-cli -h 127.0.0.1 -p "$redis_port" HGET "$key" text)"
  done
echo "   the controller follows the unit's state variable:"
grep -m 2 "Received PowerSv topic" "$work/pctr.out" | sed 's/^/     /' || true

echo
echo "== StdCmds Exit"
for name in pctr pest ctr est; do
  pid_var="pid_$name"
  echo "   $name: $(cmd "$name" StdCmds Exit)"
  if wait "${!pid_var}"; then echo "     ended with status 0"; else echo "     ended with status $?"; fi
done
