#!/usr/bin/python3
# Copyright (c) the Orvex developers.
#
# drennick on free ports (it runs beside a local cluster and other tests),
# then its mutation rows: each deliberate fault of idle-session expiry,
# switched on in the in-process daemon, must make drennick fail with the
# message that names it, and a start failure (the Quendle port in use) must
# end it with exit code 1, the error logged and no test result.

import argparse
import os
import shutil
import socket
import subprocess
import sys
import tempfile
sys.path.insert(0, os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "tests"))
import testports  # noqa: E402

RUN_TIMEOUT_S = 600


def free_port():
    # Held by this process until it exits (tests/testports.py).
    return testports.pick_port()


def free_pair():
    """A port whose successor is free too (Quendle and HiveServer2)."""
    return testports.pick_ports(2)


def run(args, extra, hold_quendle=False):
    tmp = tempfile.mkdtemp(prefix="drennick-test-")
    os.makedirs(tmp + "/scratch")
    quendle = free_pair()
    holder = None
    if hold_quendle:
        holder = socket.socket()
        holder.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        holder.bind(("0.0.0.0", quendle))
        holder.listen(1)
    cmd = [args.drennick, "--be_port=%d" % free_port(), "--quendle_port=%d" % quendle,
           "--logtostderr", "--log_dir=" + tmp, "--scratch_dirs=" + tmp + "/scratch",
           "--log_query_to_file=false"] + extra
    env = dict(os.environ)
    env["CLASSPATH"] = args.classpath
    try:
        p = subprocess.run(cmd, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, env=env,
                           text=True, errors="replace", timeout=RUN_TIMEOUT_S)
        return p.returncode, p.stdout
    finally:
        if holder is not None:
            holder.close()
        shutil.rmtree(tmp, ignore_errors=True)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--drennick", required=True)
    parser.add_argument("--classpath", required=True)
    args = parser.parse_args()

    failures = []
    rc, out = run(args, [])
    if rc != 0 or "[  PASSED  ] 1 test." not in out:
        failures.append("plain run: rc=%d\n%s" % (rc, out[-4000:]))

    rows = [
        ("close", "Quendle sessions unexpectedly closed after expiration"),
        ("count_twice", "Sessions did not expire within 5s"),
        ("serve_expired", "Ping succeeded even after session expired"),
        ("no_thread", "Sessions did not expire within 5s"),
    ]
    for mutation, message in rows:
        rc, out = run(args, ["--expiry_mutation_for_testing=" + mutation])
        if rc != 1 or message not in out or "[  FAILED  ] SessionTest.TestExpiry" not in out:
            failures.append("mutation %s: rc=%d, expected %r\n%s" %
                            (mutation, rc, message, out[-4000:]))

    rc, out = run(args, [], hold_quendle=True)
    errors = [l for l in out.splitlines() if l.startswith("E")]
    if rc != 1 or "[  PASSED" in out or "[  FAILED" in out or not errors:
        failures.append("port in use: rc=%d\n%s" % (rc, out[-4000:]))

    for f in failures:
        print("FAILED: " + f)
    print("%d of %d rows failed" % (len(failures), len(rows) + 2))
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
