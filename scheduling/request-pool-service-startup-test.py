#!/usr/bin/python3
# Copyright (c) the Orvex developers.
#
# orvexd started as a process with the flag-mode pool settings, one row per
# case: the limits the daemon's pool service takes from the flags (its INFO
# line), or for a setting it cannot use the exit code 1, the ERROR text and
# no port that ever accepted a connection. Then Java mode with class paths
# that cannot give the pool service: a jar of the Java classes without the
# pool class, classes of that name each lacking one of the four members the
# daemon resolves, and a pools file that does not parse. Reuses the start-up
# harness of service/orvexd-startup-test.py.

import argparse
import concurrent.futures
import importlib.util
import os
import re
import shutil
import subprocess
import sys
import tempfile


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

    work = tempfile.mkdtemp(prefix="pool-startup-")
    try:
        cases += java_mode_cases(args, work)
        return run_cases(args, harness, cases)
    finally:
        shutil.rmtree(work, ignore_errors=True)


POOL_CLASS = "com/halvane/orvex/util/RequestPoolService"

# The members the daemon resolves, each left out of one stand-in of the
# class in turn (the others present with the right signatures).
MEMBERS = {
    "constructor": "  public RequestPoolService(String a, String r) {}\n",
    "start": "  public void start() {}\n",
    "resolveRequestPool": "  public byte[] resolveRequestPool(byte[] p) { return p; }\n",
    "getPoolConfig": "  public byte[] getPoolConfig(byte[] p) { return p; }\n",
}


def class_lacking(work, member):
    """A class directory holding a pool class without 'member'."""
    src = os.path.join(work, "src-" + member, "com", "halvane", "orvex", "util")
    os.makedirs(src)
    body = "".join(text for name, text in MEMBERS.items() if name != member)
    if member == "constructor":
        body += "  public RequestPoolService() {}\n"
    with open(os.path.join(src, "RequestPoolService.java"), "w") as f:
        f.write("package com.halvane.orvex.util;\n"
                "public class RequestPoolService {\n" + body + "}\n")
    out = os.path.join(work, "classes-" + member)
    subprocess.run(["javac", "-d", out, os.path.join(src, "RequestPoolService.java")],
                   check=True)
    return out


def jar_without_pool_class(args, work):
    """The test class path with its class directory replaced by a jar of the
    same classes less the pool class (and its inner classes)."""
    entries = args.classpath.split(":")
    classes = entries[0]
    copy = os.path.join(work, "classes-without-pool")
    shutil.copytree(classes, copy, ignore=lambda d, names: [
        n for n in names if d.endswith(os.path.join("orvex", "util"))
        and n.startswith("RequestPoolService")])
    assert not os.path.exists(os.path.join(copy, POOL_CLASS + ".class"))
    jar = os.path.join(work, "without-pool.jar")
    subprocess.run(["jar", "cf", jar, "-C", copy, "."], check=True)
    shutil.rmtree(copy)
    return ":".join([jar] + entries[1:])


def java_mode_cases(args, work):
    pools = os.path.join(work, "pools.conf")
    with open(pools, "w") as f:
        f.write("pool root.a max_requests=2 users=*\ndefault * root.a\n")
    broken = os.path.join(work, "broken.conf")
    with open(broken, "w") as f:
        f.write("pool root.a max_requests=lots\n")
    java = ["--fair_scheduler_allocation_path=" + pools]
    cases = [
        ("java: jar without the pool class", java,
         Exception("NoClassDefFoundError: " + POOL_CLASS), jar_without_pool_class(args, work)),
        ("java: pools file that does not parse",
         ["--fair_scheduler_allocation_path=" + broken],
         Exception("line 1: not a number: lots")),
    ]
    for member in MEMBERS:
        missing = "<init>" if member == "constructor" else member
        cases.append(("java: pool class without " + member, java,
                      Exception("NoSuchMethodError", missing),
                      class_lacking(work, member) + ":" + args.classpath))
    return cases


def run_cases(args, harness, cases):
    def one(case):
        name, flags, expected = case[:3]
        classpath = case[3] if len(case) > 3 else None
        serves = not isinstance(expected, Exception)
        return case, harness.run_case(args, name, flags, serves, classpath=classpath)

    failures = []
    with concurrent.futures.ThreadPoolExecutor(max_workers=4) as pool:
        for case, r in pool.map(one, cases):
            name, flags, expected = case[:3]
            problems = []
            if isinstance(expected, Exception):
                if r["rc"] != 1:
                    problems.append("exit code %s, not 1" % r["rc"])
                if r["started"] or r["accepted"]:
                    problems.append("ports accepted: %s" % r["accepted"])
                # Every part of the expected text in one ERROR line.
                if not any(all(part in l for part in expected.args) for l in r["errors"]):
                    problems.append("no ERROR line with %r" % (expected.args,))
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
