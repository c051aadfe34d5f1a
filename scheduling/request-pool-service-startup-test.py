#!/usr/bin/python3
# Copyright (c) the Orvex developers.
#
# orvexd started as a process with the flag-mode pool settings, one row per
# case: the limits the daemon's pool service takes from the flags (its INFO
# line), or for a setting it cannot use the exit code 1, the ERROR text and
# no port that ever accepted a connection. Reuses the start-up harness of
# service/orvexd-startup-test.py.

import argparse
import concurrent.futures
import importlib.util
import os
import re
import sys


def load_harness(source_dir):
    path = os.path.join(source_dir, "service", "orvexd-startup-test.py")
    spec = importlib.util.spec_from_file_location("orvexd_startup", path)
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return module


def physical_mem():
    with open("/proc/meminfo") as f:
        for line in f:
            if line.startswith("MemTotal:"):
                return int(line.split()[1]) * 1024
    raise RuntimeError("no MemTotal")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--orvexd", required=True)
    parser.add_argument("--classpath", required=True)
    parser.add_argument("--source-dir", required=True)
    args = parser.parse_args()
    harness = load_harness(args.source_dir)

    tenth = int(float(physical_mem()) * (10 / 100.0))
    # name, flags, expected "max_requests max_queued mem_limit" or, for a
    # start-up that must fail, the ERROR text.
    cases = [
        ("mem limit unset", [], "20 50 -1"),
        ("mem limit empty", ["--default_pool_mem_limit="], "20 50 -1"),
        ("mem limit 0", ["--default_pool_mem_limit=0"], "20 50 -1"),
        ("mem limit -1", ["--default_pool_mem_limit=-1"], "20 50 -1"),
        ("mem limit 1.5g", ["--default_pool_mem_limit=1.5g"], "20 50 1610612736"),
        ("mem limit 10%", ["--default_pool_mem_limit=10%"], "20 50 %d" % tenth),
        ("mem limit 512", ["--default_pool_mem_limit=512"], "20 50 512"),
        ("requests switch wins over 0",
         ["--default_pool_max_requests=0", "--disable_pool_max_requests",
          "--default_pool_max_queued=7", "--default_pool_mem_limit=2g",
          "--disable_pool_mem_limits"], "-1 7 -1"),
        ("mem limit abc", ["--default_pool_mem_limit=abc"],
         Exception("Unable to parse default pool mem limit from 'abc'.")),
        ("mem limit -5", ["--default_pool_mem_limit=-5"],
         Exception("Unable to parse default pool mem limit from '-5'.")),
        ("resource management without pools", ["--enable_rm"],
         Exception("If resource management is enabled, -fair_scheduler_allocation_path "
                   "is required.")),
    ]

    def one(case):
        name, flags, _ = case
        serves = not isinstance(case[2], Exception)
        return case, harness.run_case(args, name, flags, serves)

    failures = []
    with concurrent.futures.ThreadPoolExecutor(max_workers=4) as pool:
        for case, r in pool.map(one, cases):
            name, flags, expected = case
            problems = []
            if isinstance(expected, Exception):
                if r["rc"] != 1:
                    problems.append("exit code %s, not 1" % r["rc"])
                if r["started"] or r["accepted"]:
                    problems.append("ports accepted: %s" % r["accepted"])
                if not any(str(expected) in l for l in r["errors"]):
                    problems.append("no ERROR line with %r" % str(expected))
            else:
                if not r["started"]:
                    problems.append("did not start")
                got = None
                for l in r["lines"]:
                    m = re.search(r"Request pools from flags: default-pool with "
                                  r"max_requests=(-?\d+) max_queued=(-?\d+) mem_limit=(-?\d+)", l)
                    if m:
                        got = " ".join(m.groups())
                if got != expected:
                    problems.append("limits %s, expected %s" % (got, expected))
            status = "ok" if not problems else "FAILED: " + "; ".join(problems)
            print("%-40s rc=%-4s %s" % (name, r["rc"], status))
            if problems:
                failures.append(name)
                print("\n".join("    " + l for l in r["lines"][-30:]))
    if failures:
        print("failed: %s" % failures)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
