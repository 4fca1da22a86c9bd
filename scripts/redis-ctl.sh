#!/usr/bin/env bash
# Starts or stops a private Redis server on loopback, keeping its data in DIR
# with append-only persistence, so a restart finds the stored data again.
#   redis-ctl.sh start DIR [PORT]   prints the port it listens on
#   redis-ctl.sh stop DIR
set -euo pipefail
cmd=${1:?start|stop}
dir=${2:?data directory}
mkdir -p "$dir"
dir=$(cd "$dir" && pwd)

free_port() {
  python3 - <<'PY' 2>/dev/null || echo $((20000 + RANDOM % 20000))
import socket
s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1]); s.close()
PY
}

case "$cmd" in
  start)
    port=${3:-}
    if [ -z "$port" ]; then
      if [ -f "$dir/port" ]; then port=$(cat "$dir/port"); else port=$(free_port); fi
    fi
    echo "$port" > "$dir/port"
    # The append-only file keeps the data across a restart in the same
    # directory; the kernel writes it out when it likes, so a busy disk never
    # holds the server's answers.
    redis-server --bind 127.0.0.1 --port "$port" --dir "$dir" --appendonly yes --appendfsync no \
      --save '' --daemonize yes --pidfile "$dir/redis.pid" --logfile "$dir/redis.log" >/dev/null
    for _ in $(seq 1 100); do
      if redis-cli -h 127.0.0.1 -p "$port" ping 2>/dev/null | grep -q PONG; then
        echo "$port"; exit 0
      fi
      sleep 0.05
    done
    echo "redis-ctl: redis-server did not start on port $port (see $dir/redis.log)" >&2
    exit 1
    ;;
  stop)
    if [ -f "$dir/redis.pid" ]; then
      pid=$(cat "$dir/redis.pid")
      kill "$pid" 2>/dev/null || true
      for _ in $(seq 1 100); do kill -0 "$pid" 2>/dev/null || break; sleep 0.05; done
      rm -f "$dir/redis.pid"
    fi
    ;;
  *) echo "usage: $0 start|stop DIR [PORT]" >&2; exit 2 ;;
esac
