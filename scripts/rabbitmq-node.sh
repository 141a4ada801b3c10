#!/usr/bin/env bash
# A private RabbitMQ node for the tests and benchmarks: its own node name, data
# folder and ports on loopback, so it never meets a system broker.
#
#   scripts/rabbitmq-node.sh start            starts a node and prints its address
#                                             "127.0.0.1:PORT" once it accepts AMQP
#   scripts/rabbitmq-node.sh stop ADDRESS     stops it (and its epmd) and removes its folder
#   scripts/rabbitmq-node.sh ctl ADDRESS ARGS...   rabbitmqctl against it
#   scripts/rabbitmq-node.sh upgrade ADDRESS ARGS...   rabbitmq-upgrade against it
#                                             ("drain": listeners suspended, clients closed,
#                                             queues kept; "revive": back)
#   scripts/rabbitmq-node.sh pause ADDRESS    freezes its Erlang VM (SIGSTOP): sockets stay
#                                             open, nothing answers, as with a vanished peer
#   scripts/rabbitmq-node.sh resume ADDRESS   lets a paused VM run again (SIGCONT)
#
# Tests find the node through FILEXML_TEST_BROKER ("127.0.0.1:PORT"). Everything
# else follows from the port: the node's name (filexml<PORT>@localhost) and its
# folder (${TMPDIR:-/tmp}/filexml-rabbitmq-<PORT>), so one variable serves both
# the AMQP clients and rabbitmqctl.
set -euo pipefail

usage="usage: rabbitmq-node.sh start | stop ADDRESS | ctl ADDRESS ARGS... | upgrade ADDRESS ARGS... | pause ADDRESS | resume ADDRESS"
cmd=${1:?$usage}
shift
sbin=/usr/lib/rabbitmq/bin
base=${TMPDIR:-/tmp}

dir_of() { echo "$base/filexml-rabbitmq-${1##*:}"; }

free_port() {
  python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'
}

node_env() {
  local port
  port=$(cat "$dir/port")
  export HOME="$dir/home"
  export RABBITMQ_NODENAME="filexml${port}@localhost"
  export RABBITMQ_NODE_IP_ADDRESS=127.0.0.1
  export RABBITMQ_NODE_PORT="$port"
  export RABBITMQ_DIST_PORT
  RABBITMQ_DIST_PORT=$(cat "$dir/dist_port")
  export ERL_EPMD_PORT
  ERL_EPMD_PORT=$(cat "$dir/epmd_port")
  export ERL_EPMD_ADDRESS=127.0.0.1
  export RABBITMQ_MNESIA_BASE="$dir/mnesia"
  export RABBITMQ_LOG_BASE="$dir/log"
  export RABBITMQ_CONFIG_FILE="$dir/rabbitmq"
  export RABBITMQ_ENABLED_PLUGINS_FILE="$dir/enabled_plugins"
  export RABBITMQ_PID_FILE="$dir/rabbitmq.pid"
}

ctl() {
  "$sbin/rabbitmqctl" -n "$RABBITMQ_NODENAME" "$@"
}

# The pid of the node's Erlang VM (beam.smp), which writes it to its pid file
# once it runs; checked against the node's home folder on the VM's command line
# so that a stale file never signals another process.
vm_pid() {
  local pid
  pid=$(cat "$dir/rabbitmq.pid" 2>/dev/null) || true
  if [ -n "$pid" ] && tr '\0' '\n' <"/proc/$pid/cmdline" 2>/dev/null | grep -qxF -- "$HOME"; then
    echo "$pid"
    return
  fi
  echo "rabbitmq-node: no running VM for $RABBITMQ_NODENAME" >&2
  exit 1
}

case "$cmd" in
  start)
    port=$(free_port)
    dir=$(dir_of "$port")
    rm -rf "$dir"
    mkdir -p "$dir/home" "$dir/mnesia" "$dir/log"
    echo "$port" >"$dir/port"
    free_port >"$dir/dist_port"
    free_port >"$dir/epmd_port"
    # Loopback only; a short heartbeat suggestion is left to the clients.
    cat >"$dir/rabbitmq.conf" <<'EOF'
loopback_users = none
log.console = false
log.file.level = warning
EOF
    echo "[]." >"$dir/enabled_plugins"
    node_env
    # A private cookie: the node never joins another.
    head -c 20 /dev/urandom | od -An -tx1 | tr -d ' \n' >"$HOME/.erlang.cookie"
    chmod 400 "$HOME/.erlang.cookie"
    # A session of its own: Ctrl-C at the terminal of the script that started it
    # does not reach it; the script stops it when it is done.
    setsid "$sbin/rabbitmq-server" >"$dir/log/console.log" 2>&1 </dev/null &
    echo $! >"$dir/server.pid"
    for _ in $(seq 1 120); do
      if ctl await_startup --timeout 1 >/dev/null 2>&1; then
        echo "127.0.0.1:$RABBITMQ_NODE_PORT"
        exit 0
      fi
      if ! kill -0 "$(cat "$dir/server.pid")" 2>/dev/null; then
        echo "rabbitmq-node: the node exited while starting; see $dir/log" >&2
        tail -20 "$dir/log/console.log" >&2 || true
        exit 1
      fi
      sleep 0.5
    done
    echo "rabbitmq-node: the node did not start within 60 s; see $dir/log" >&2
    exit 1
    ;;
  stop)
    dir=$(dir_of "${1:?$usage}")
    [ -f "$dir/port" ] || exit 0
    node_env
    # A VM left paused (a test that died before resuming it) would never answer.
    if vm=$(vm_pid 2>/dev/null); then kill -CONT "$vm" 2>/dev/null || true; fi
    ctl stop >/dev/null 2>&1 || true
    if [ -f "$dir/server.pid" ]; then
      pid=$(cat "$dir/server.pid")
      for _ in $(seq 1 40); do kill -0 "$pid" 2>/dev/null || break; sleep 0.25; done
      kill -9 "$pid" 2>/dev/null || true
    fi
    # The epmd of this node listens on its own port; stop it too.
    epmd -port "$ERL_EPMD_PORT" -kill >/dev/null 2>&1 || true
    rm -rf "$dir"
    ;;
  ctl)
    dir=$(dir_of "${1:?$usage}")
    shift
    node_env
    ctl "$@"
    ;;
  upgrade)
    # rabbitmq-upgrade against the node: "drain" suspends its client
    # listeners and closes every client connection (queues stay), "revive"
    # opens them again.
    dir=$(dir_of "${1:?$usage}")
    shift
    node_env
    "$sbin/rabbitmq-upgrade" -n "$RABBITMQ_NODENAME" "$@"
    ;;
  pause | resume)
    dir=$(dir_of "${1:?$usage}")
    [ -f "$dir/port" ] || { echo "rabbitmq-node: no node at $1" >&2; exit 1; }
    node_env
    pid=$(vm_pid)
    if [ "$cmd" = pause ]; then
      kill -STOP "$pid"
      # Wait until the VM is really stopped, so that the caller's clock starts
      # with a silent peer.
      for _ in $(seq 1 100); do
        [ "$(awk '{print $3}' "/proc/$pid/stat")" = T ] && exit 0
        sleep 0.01
      done
      echo "rabbitmq-node: $pid did not stop" >&2
      exit 1
    fi
    kill -CONT "$pid"
    ;;
  *)
    echo "$usage" >&2
    exit 2
    ;;
esac
