#!/usr/bin/env bash
# pennard as a process: no JVM in its dependencies or its environment, its
# default ports, a disabled web server, a port already taken and a largest
# message below 1.
#
# The default ports are fixed, so the daemon runs in a network namespace of
# its own (unshare -n, as root), where nothing else can hold them and it can
# disturb nothing. Stops only the processes it started.
#
# Usage: pennard-process-test.sh <pennard binary>
set -euo pipefail

PENNARD=$1
failures=0
fail() {
  echo "FAILED: $*" >&2
  failures=$((failures + 1))
}

if readelf -d "$PENNARD" | grep -q 'NEEDED.*libjvm'; then
  fail "pennard depends on libjvm: $(readelf -d "$PENNARD" | grep libjvm)"
else
  echo "ok: readelf -d shows no libjvm"
fi

if ! unshare -n true 2>/dev/null; then
  echo "cannot make a network namespace (unshare -n needs root)" >&2
  exit 1
fi

WORK=$(mktemp -d)
trap 'rm -rf "$WORK"' EXIT

# Runs in the namespace: the daemon without a JVM anywhere in its
# environment, logging to stderr.
cat >"$WORK/in-namespace.sh" <<'EOF'
set -uo pipefail
PENNARD=$1 WORK=$2
ip link set lo up
failures=0
fail() {
  echo "FAILED: $*" >&2
  failures=$((failures + 1))
}
started=()
stop_started() {
  local pid
  for pid in "${started[@]}"; do
    kill "$pid" 2>/dev/null
    wait "$pid" 2>/dev/null
  done
  started=()
}
trap stop_started EXIT

port_open() { (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null; }

# A library path without the JVM's directories.
clean_ld_path=$(tr ':' '\n' <<<"${LD_LIBRARY_PATH:-}" | grep -v -e jvm -e java | paste -sd: -)
# Replaces the calling (sub)shell, so $! of "run_pennard ... &" is pennard.
run_pennard() {
  exec env -u JAVA_HOME -u CLASSPATH -u JAVA_TOOL_OPTIONS LD_LIBRARY_PATH="$clean_ld_path" \
    GLOG_logtostderr=1 "$PENNARD" "$@"
}

# Waits up to 60 s until $1 (a command) succeeds while pid $2 lives.
wait_until() {
  local i
  for ((i = 0; i < 600; i++)); do
    if eval "$1"; then return 0; fi
    kill -0 "$2" 2>/dev/null || return 1
    sleep 0.1
  done
  return 1
}

# 1. No flags: web pages on 25010, the statestore service on 24000.
run_pennard >"$WORK/default.log" 2>&1 &
pid=$!
started+=("$pid")
if wait_until 'curl -sf -o /dev/null http://127.0.0.1:25010/ && port_open 24000' "$pid"; then
  echo "ok: without flags, web pages on 25010 and the statestore service on 24000"
  for page in /topics /subscribers /metrics; do
    curl -sf "http://127.0.0.1:25010$page" | grep -q "<html" || fail "page $page"
  done
  curl -sf "http://127.0.0.1:25010/jsonmetrics" | grep -q '"statestore.version"' ||
    fail "statestore.version missing from /jsonmetrics"
  grep -q 'Not starting webserver' "$WORK/default.log" && fail "web server reported as off"
  grep -qi 'jvm' "$WORK/default.log" && fail "the log mentions a JVM: $(grep -i jvm "$WORK/default.log")"
else
  fail "pennard did not serve on 25010 and 24000; its log:"; cat "$WORK/default.log" >&2
fi

# 2. A port in use (held by the daemon above): exit 1 with the error, for
# either port, the other one being free.
for busy in 24000 25010; do
  if [[ $busy == 24000 ]]; then other=--webserver_port=25011; else other=--state_store_port=24001; fi
  (run_pennard "$other" >"$WORK/busy-$busy.log" 2>&1)
  rc=$?
  error=$(grep -E '^E[0-9]' "$WORK/busy-$busy.log" | grep "$busy" | head -1)
  if [[ $rc == 1 && -n $error ]]; then
    echo "ok: port $busy in use -> exit 1 with: $error"
  else
    fail "port $busy in use: exit $rc; log:"; cat "$WORK/busy-$busy.log" >&2
  fi
done
stop_started

# 3. Without the web server: says so, and still serves the statestore.
run_pennard --enable_webserver=false >"$WORK/noweb.log" 2>&1 &
pid=$!
started+=("$pid")
if wait_until 'port_open 24000' "$pid"; then
  grep -q "Not starting webserver" "$WORK/noweb.log" || { fail "no Not starting webserver"; cat "$WORK/noweb.log" >&2; }
  port_open 25010 && fail "web server listening although disabled"
  echo "ok: --enable_webserver=false logs 'Not starting webserver' and serves on 24000"
else
  fail "pennard --enable_webserver=false did not serve; its log:"; cat "$WORK/noweb.log" >&2
fi
stop_started

# 4. A largest message of 0 or less: exit 1 as the flags are read, with an
# error naming the flag (not a fatal check when the service is set up).
for size in 0 -1; do
  (run_pennard --statestore_service_max_message_size="$size" >"$WORK/size$size.log" 2>&1)
  rc=$?
  want="--statestore_service_max_message_size must be positive, not $size"
  if [[ $rc == 1 ]] && grep -E '^E[0-9]' "$WORK/size$size.log" | grep -qF -- "$want"; then
    echo "ok: --statestore_service_max_message_size=$size -> exit 1 with: $want"
  else
    fail "--statestore_service_max_message_size=$size: exit $rc; log:"; cat "$WORK/size$size.log" >&2
  fi
done

# 5. More workers than the process may start (a thread limit of 200, held by
# a user id of its own, since root is not held to it): exit 1 with the
# reason, not an uncaught exception.
uid=$((2000000000 + $$ % 100000))
for flag in statestore_num_heartbeat_threads statestore_num_probation_heartbeat_threads; do
  (setpriv --reuid="$uid" --regid="$uid" --clear-groups prlimit --nproc=200:200 \
     env -u JAVA_HOME -u CLASSPATH -u JAVA_TOOL_OPTIONS LD_LIBRARY_PATH="$clean_ld_path" \
     GLOG_logtostderr=1 "$PENNARD" --$flag=100000 >"$WORK/threads-$flag.log" 2>&1)
  rc=$?
  want="Could not start thread statestore:"
  if [[ $rc == 1 ]] && grep -E '^E[0-9]' "$WORK/threads-$flag.log" | grep -F -- "$want" |
      grep -qF "Resource temporarily unavailable"; then
    echo "ok: --$flag=100000 under a thread limit -> exit 1 with: $(grep -F -- "$want" "$WORK/threads-$flag.log" | head -1)"
  else
    fail "--$flag=100000 under a thread limit: exit $rc; log:"; tail -20 "$WORK/threads-$flag.log" >&2
  fi
done

# 6. A port it cannot serve on, 0 among them (subscribers reach the
# statestore at the flag's port, not one the kernel picked): exit 1.
for value in 0 -1 65536; do
  # One that serves instead is ended by the time-out (exit 124).
  (timeout 120 env -u JAVA_HOME -u CLASSPATH -u JAVA_TOOL_OPTIONS LD_LIBRARY_PATH="$clean_ld_path" \
     GLOG_logtostderr=1 "$PENNARD" --state_store_port="$value" >"$WORK/port$value.log" 2>&1)
  rc=$?
  want="--state_store_port=$value is not a port the daemon can serve on: pennard serves --state_store_port"
  if [[ $rc == 1 ]] && grep -E '^E[0-9]' "$WORK/port$value.log" | grep -qF -- "$want"; then
    echo "ok: --state_store_port=$value -> exit 1 with: $want"
  else
    fail "--state_store_port=$value: exit $rc; log:"; tail -20 "$WORK/port$value.log" >&2
  fi
done
exit "$failures"
EOF

unshare -n bash "$WORK/in-namespace.sh" "$PENNARD" "$WORK" || failures=$((failures + $?))
if [[ $failures != 0 ]]; then
  echo "$failures check(s) failed" >&2
  exit 1
fi
echo "pennard process checks passed"
