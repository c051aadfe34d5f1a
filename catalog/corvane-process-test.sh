#!/usr/bin/env bash
# corvane as a process: a port flag it cannot serve on ends the start with
# exit 1 and an error naming the flag, before anything listens. Port 0 is
# refused too: the daemon advertises the flag's value, so a port the kernel
# picked would be one nobody could reach.
#
# Usage: corvane-process-test.sh <corvane binary> <class path>
set -uo pipefail

CORVANE=$1
CLASSPATH_ARG=$2
failures=0
fail() {
  echo "FAILED: $*" >&2
  failures=$((failures + 1))
}
WORK=$(mktemp -d)
trap 'rm -rf "$WORK"' EXIT

want_tail="is not a port the daemon can serve on: corvane serves both --catalog_service_port and --state_store_subscriber_port"
for flag in catalog_service_port state_store_subscriber_port; do
  for value in 0 -1 65536; do
    log="$WORK/$flag$value.log"
    # A daemon that serves instead is ended by the time-out (exit 124).
    CLASSPATH="$CLASSPATH_ARG" GLOG_logtostderr=1 timeout 120 "$CORVANE" \
      --enable_webserver=false --log_dir="$WORK" "--$flag=$value" >"$log" 2>&1
    rc=$?
    want="--$flag=$value $want_tail"
    if [[ $rc == 1 ]] && grep -E '^E[0-9]' "$log" | grep -qF -- "$want"; then
      echo "ok: --$flag=$value -> exit 1 with: $want"
    else
      fail "--$flag=$value: exit $rc; log:"; tail -20 "$log" >&2
    fi
  done
done
if [[ $failures != 0 ]]; then
  echo "$failures check(s) failed" >&2
  exit 1
fi
echo "corvane process checks passed"
