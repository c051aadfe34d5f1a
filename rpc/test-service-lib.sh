# Shared by the test service scripts (test-kdc.sh, test-slapd.sh), sourced
# after they set 'dir' and 'name'. A service runs in the foreground of a
# background job whose pid is recorded in $dir/run.pid; only that pid is
# ever stopped.

stop() {
  if [ -f "$dir/run.pid" ]; then
    pid=$(cat "$dir/run.pid")
    kill "$pid" 2>/dev/null || true
    for _ in $(seq 50); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
    rm -f "$dir/run.pid"
  fi
}

# fail MESSAGE LOG...: reports, shows the ends of the logs, stops the service.
fail() {
  echo "$name: $1" >&2
  shift
  for log in "$@"; do
    [ -f "$log" ] && tail -20 "$log" >&2
  done
  stop
  exit 1
}

free_port() {
  python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'
}

# wait_listening PORT DESCRIPTION LOG...: waits until the recorded process
# accepts connections on 127.0.0.1:PORT.
wait_listening() {
  local port=$1 what=$2
  shift 2
  for _ in $(seq 100); do
    if python3 -c "import socket; socket.create_connection(('127.0.0.1', $port), 1)" 2>/dev/null; then
      echo "$name: pid $(cat "$dir/run.pid") on $what"
      return 0
    fi
    kill -0 "$(cat "$dir/run.pid")" 2>/dev/null || fail "the server exited" "$@"
    sleep 0.1
  done
  fail "the server did not listen on $what" "$@"
}
