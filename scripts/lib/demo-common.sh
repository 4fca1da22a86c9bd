# Set-up shared by the demo scripts; sourced, not run. The caller sets root
# (the source tree) and then calls, in this order:
#   demo_preflight TRAJECTORY PROGRAM...  refuses to run over live segments or
#                                         an unreadable trajectory ("-": none), and builds
#                                         the tree when a program is missing;
#   demo_workspace                        makes $work, the empty pids list and
#                                         the traps that stop everything on exit
#                                         (and on SIGINT, 130, SIGTERM, 143, or
#                                         SIGHUP, a closed terminal, 129);
#   demo_check_alive                      exits 1 when a started program has ended.
# A caller may define demo_cleanup_hook: it runs in the exit clean-up after
# the programs have ended and before the segments are removed.
# shellcheck shell=bash

# A script started where SIGINT or SIGTERM is ignored (in the background of
# another script, under nohup) cannot trap them: bash keeps a signal ignored
# at entry ignored. Such a run starts over once with both signals at their
# defaults, so that Ctrl-C and kill stop it and what it started.
if [ -z "${QE_DEMO_SIGNALS_RESET:-}" ] && [ -n "$(trap -p INT TERM)" ]; then
  export QE_DEMO_SIGNALS_RESET=1
  exec env --default-signal=INT,TERM bash "$0" "$@"
fi

build=${BUILD_DIR:-$root/build}
bin=$build/bin
segments=(AzAlt_Cmd AzAlt_Stat WUK_Stat profinet_In profinet_Out profinet_Health)

demo_preflight() {
  local trajectory=$1 seg program
  shift
  for seg in "${segments[@]}"; do
    if [ -e "/dev/shm/$seg" ]; then
      echo "demo: /dev/shm/$seg exists: another simulator or daemon may be using it." >&2
      echo "demo: stop that program, or remove the segment if it is left over, and try again." >&2
      exit 1
    fi
  done
  if [ "$trajectory" != "-" ] && [ ! -r "$trajectory" ]; then
    echo "demo: cannot read trajectory file $trajectory" >&2
    exit 1
  fi
  for program in "$@"; do
    if [ ! -x "$bin/$program" ]; then
      echo "== building (scripts/build.sh)"
      "$root/scripts/build.sh"
      break
    fi
  done
}

# Ends the demo with an error when a program it started has ended, so that
# nobody waits for states that can no longer come.
demo_check_alive() {
  local pid
  for pid in "${pids[@]}"; do
    if ! kill -0 "$pid" 2>/dev/null; then
      echo "demo: a program it started has ended (pid $pid); stopping." >&2
      exit 1
    fi
  done
}

demo_cleanup() {
  local pid seg
  # Once: a closed terminal sends SIGHUP more than once (its shell hangs up
  # its jobs, then the kernel when that shell has ended), and a second
  # signal must not cut the clean-up short.
  trap '' INT TERM HUP
  for pid in "${pids[@]}"; do
    kill -TERM "$pid" 2>/dev/null || true
  done
  for pid in "${pids[@]}"; do
    wait "$pid" 2>/dev/null || true
  done
  if declare -F demo_cleanup_hook >/dev/null; then
    demo_cleanup_hook
  fi
  for seg in "${segments[@]}"; do
    rm -f "/dev/shm/$seg"
  done
  rm -rf "$work"
}

demo_workspace() {
  work=$(mktemp -d "${TMPDIR:-/tmp}/qe-demo.XXXXXX")
  pids=()
  trap demo_cleanup EXIT
  trap 'exit 130' INT
  trap 'exit 143' TERM
  # A closed terminal: its Redis, segments and workspace would otherwise stay
  # behind, and the next demo would refuse to start. Under nohup SIGHUP was
  # ignored at entry and stays so: the demo then runs on.
  trap 'exit 129' HUP
}
