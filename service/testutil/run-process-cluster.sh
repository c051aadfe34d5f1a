#!/usr/bin/env bash
# Runs one query on N backend processes and a driver process (the
# coordinator's daemon) on loopback, all orvex-fragment-process:
#
#   run-process-cluster.sh <orvex-fragment-process> <N> <request file> \
#       <fragment hosts, e.g. "|0,1,2|0,1,2"> [extra backend flags...]
#
# Each process gets its own scratch directory (its logs, ready and result
# files) under one temporary directory; the script waits for every port,
# prints the driver's result and every backend's clean-stop report, and
# stops only the processes it started. Exits non-zero when a process did not
# start or did not end cleanly.
set -euo pipefail

program=$1
n=$2
request=$3
hosts=$4
shift 4

work=$(mktemp -d /tmp/orvex-process-cluster-XXXXXX)
pids=()
cleanup() {
  for pid in "${pids[@]}"; do
    kill -CONT "$pid" 2>/dev/null || true
    kill -KILL "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
  done
  rm -rf "$work"
}
trap cleanup EXIT

await() {  # <file> <seconds>
  local deadline=$((SECONDS + $2))
  while [ ! -s "$1" ]; do
    if [ $SECONDS -ge $deadline ]; then
      echo "timed out waiting for $1" >&2
      return 1
    fi
    sleep 0.05
  done
}

backends=""
for ((i = 0; i < n; i++)); do
  dir=$work/backend$i
  mkdir -p "$dir"
  "$program" --mode=backend --log_dir="$dir" --ready_file="$dir/ready" \
    --result_file="$dir/result" "$@" &
  pids+=($!)
done
for ((i = 0; i < n; i++)); do
  await "$work/backend$i/ready" 60
  backends+="${backends:+,}127.0.0.1:$(cat "$work/backend$i/ready")"
done

mkdir -p "$work/driver"
"$program" --mode=driver --log_dir="$work/driver" --request="$request" \
  --backends="$backends" --fragment_hosts="$hosts" --ready_file="$work/driver/ready" \
  --result_file="$work/driver/result" --rows_file="$work/driver/rows" &
driver=$!
pids+=($driver)
await "$work/driver/result" 600
wait "$driver"
echo "driver:"
cat "$work/driver/result"

status=0
for ((i = 0; i < n; i++)); do
  kill -TERM "${pids[$i]}"
  if ! wait "${pids[$i]}"; then
    echo "backend $i did not end cleanly" >&2
    status=1
  fi
  echo "backend $i:"
  cat "$work/backend$i/result"
done
pids=()
exit $status
