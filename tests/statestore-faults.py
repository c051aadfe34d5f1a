#!/usr/bin/python3
# Copyright (c) the Orvex developers.
#
# Fault injection against a running statestore: starts pennard and several
# statestore-probe processes on 127.0.0.1 with fast flags, kills or stops
# some of them (or pennard), and checks the probes' JSON views and pennard's
# "/subscribers" and "/topics" pages. Each case runs its own cluster in its
# own temporary directory on ports the kernel hands out, and stops exactly
# the processes it started.
#
#   statestore-faults.py --pennard PATH --probe PATH [--case NAME ...] [--keep]
#   statestore-faults.py --pennard PATH --probe PATH --starvation-table
#
# The table runs 16 healthy probes beside 0, 10, 100 and 500 hostile
# subscribers (that hang, answer 20 s late, or reset every connection) and
# prints, per row, the healthy probes' longest gap between updates, their
# missed heartbeats and how long pennard took to drop the hostile ones; the
# test suite runs two of its rows as cases.
#
# Run with Debian's python3 (the standard library only).

import argparse
import json
import os
import re
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time
import traceback
import urllib.request
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import testports  # noqa: E402

HEARTBEAT_MS = 100
MAX_MISSED = 5
SUSPECT_MISSED = 2
# The statestore gives up on one update after this long (a stopped probe
# answers nothing).
UPDATE_RPC_TIMEOUT_MS = 500
SUBSCRIBER_TIMEOUT_S = 3
RETRY_INTERVAL_MS = 500
CNXN_ATTEMPTS = 3
# The subscriber looks at the statestore's state this often.
RECOVERY_POLL_S = 5
# Room for a loaded machine and sanitizer builds on every bound below.
SLACK_S = 1.0

# Debian's libfaketime moves pennard's wall clock (never its monotonic one)
# by the offset written in a file, which it reads at every call.
LIBFAKETIME = "/usr/lib/x86_64-linux-gnu/faketime/libfaketimeMT.so.1"

TRANSIENT = "probe-transient"
DURABLE = "probe-durable"

# pennard declares a subscriber failed after MAX_MISSED + 1 consecutive
# failed updates; a stopped subscriber makes each take the update time-out
# twice (the call and its one repeat on a new connection), followed by the
# heartbeat interval. A probe that is gone refuses the connection at once.
FAILURE_BOUND_S = (MAX_MISSED + 1) * (2 * UPDATE_RPC_TIMEOUT_MS + HEARTBEAT_MS) / 1000.0 + 2.0
HEARTBEAT_WORKERS = 10
# Serve the subscribers that do not answer, apart from the heartbeat workers.
PROBATION_WORKERS = 32
# Hostile subscribers per probe process.
HOSTILE_PER_PROCESS = 100
# A probe's updates may come at twice the interval after a skip, and late
# under load, but never so late that it would think the statestore lost.
MAX_GAP_MS = 2000


def monotonic_ms():
    # CLOCK_MONOTONIC, the clock the probes stamp their updates with.
    return int(time.clock_gettime(time.CLOCK_MONOTONIC) * 1000)


def free_port():
    # Held by this process until it exits (tests/testports.py).
    return testports.pick_port()


class CaseFailure(Exception):
    pass


def check(condition, message):
    if not condition:
        raise CaseFailure(message)


def wait_until(condition, timeout_s, what, interval_s=0.05):
    """Polls 'condition' until it returns a true value; fails after timeout_s."""
    deadline = time.monotonic() + timeout_s
    last_error = None
    while True:
        try:
            value = condition()
            if value:
                return value
        except (OSError, ValueError, KeyError) as e:
            last_error = e
        if time.monotonic() >= deadline:
            raise CaseFailure("timed out after %.1f s waiting for %s%s" %
                              (timeout_s, what,
                               "" if last_error is None else " (last error: %s)" % last_error))
        time.sleep(interval_s)


class Cluster:
    """One pennard and its probes, all children of this script."""

    def __init__(self, args, name):
        self.args = args
        self.update_rpc_timeout_ms = UPDATE_RPC_TIMEOUT_MS
        # When set, pennard runs under libfaketime with this offset file.
        self.pennard_clock_file = None
        self.dir = tempfile.mkdtemp(prefix="statestore-faults-%s-" % name)
        self.state_store_port = free_port()
        self.webserver_port = free_port()
        self.pennard = None
        self.pennard_starts = 0
        self.probes = {}
        self.probe_starts = {}

    # --- processes -------------------------------------------------------

    def start_pennard(self):
        self.pennard_starts += 1
        log = open(os.path.join(self.dir, "pennard.%d.log" % self.pennard_starts), "w")
        cmd = [self.args.pennard,
               "--state_store_port=%d" % self.state_store_port,
               "--webserver_port=%d" % self.webserver_port,
               "--webserver_interface=127.0.0.1",
               "--statestore_heartbeat_frequency_ms=%d" % HEARTBEAT_MS,
               "--statestore_max_missed_heartbeats=%d" % MAX_MISSED,
               "--statestore_suspect_heartbeats=%d" % SUSPECT_MISSED,
               "--statestore_update_rpc_timeout_ms=%d" % self.update_rpc_timeout_ms,
               "--logtostderr", "--log_dir=%s" % self.dir]
        env = dict(os.environ)
        if self.pennard_clock_file is not None:
            # A sanitizer's runtime must come first in the list of loaded
            # libraries.
            ldd = subprocess.run(["ldd", self.args.pennard], capture_output=True, text=True).stdout
            preload = re.findall(r"=> (\S*lib[at]san\.so\S*)", ldd)[:1] + [LIBFAKETIME]
            env.update({"LD_PRELOAD": " ".join(preload),
                        "FAKETIME_TIMESTAMP_FILE": self.pennard_clock_file,
                        "FAKETIME_NO_CACHE": "1", "DONT_FAKE_MONOTONIC": "1"})
        self.pennard = subprocess.Popen(cmd, stdout=log, stderr=subprocess.STDOUT,
                                        stdin=subprocess.DEVNULL, env=env)
        log.close()
        wait_until(lambda: self.pennard.poll() is None and self.page("/subscribers") is not None
                   and self.port_open(self.state_store_port),
                   60, "pennard to serve")

    def start_probe(self, probe_id, extra=()):
        view = self.view_path(probe_id)
        if os.path.exists(view):
            os.unlink(view)
        self.probe_starts[probe_id] = self.probe_starts.get(probe_id, 0) + 1
        log = open(os.path.join(self.dir, "%s.%d.log" % (probe_id, self.probe_starts[probe_id])),
                   "w")
        cmd = [self.args.probe,
               "--probe_id=%s" % probe_id,
               "--probe_statestore_address=127.0.0.1:%d" % self.state_store_port,
               "--probe_view_file=%s" % view,
               "--statestore_subscriber_timeout_seconds=%d" % SUBSCRIBER_TIMEOUT_S,
               "--statestore_subscriber_cnxn_retry_interval_ms=%d" % RETRY_INTERVAL_MS,
               "--statestore_subscriber_cnxn_attempts=%d" % CNXN_ATTEMPTS,
               "--logtostderr", "-v=1", "--log_dir=%s" % self.dir] + list(extra)
        self.probes[probe_id] = subprocess.Popen(cmd, stdout=log, stderr=subprocess.STDOUT,
                                                 stdin=subprocess.DEVNULL)
        log.close()

    def signal_probe(self, probe_id, sig):
        self.probes[probe_id].send_signal(sig)

    def kill_probe(self, probe_id):
        proc = self.probes.pop(probe_id)
        proc.send_signal(signal.SIGKILL)
        proc.wait()

    def kill_pennard(self):
        self.pennard.send_signal(signal.SIGKILL)
        self.pennard.wait()
        self.pennard = None

    def stop_all(self):
        procs = list(self.probes.values())
        if self.pennard is not None:
            procs.append(self.pennard)
        for proc in procs:
            if proc.poll() is None:
                proc.send_signal(signal.SIGCONT)
                proc.send_signal(signal.SIGKILL)
        for proc in procs:
            proc.wait()
        self.probes = {}
        self.pennard = None

    def cleanup(self, keep):
        if keep:
            print("  kept %s" % self.dir)
        else:
            shutil.rmtree(self.dir, ignore_errors=True)

    # --- observations ----------------------------------------------------

    @staticmethod
    def port_open(port):
        with socket.socket() as s:
            s.settimeout(1)
            return s.connect_ex(("127.0.0.1", port)) == 0

    def page(self, path):
        try:
            with urllib.request.urlopen("http://127.0.0.1:%d%s" % (self.webserver_port, path),
                                        timeout=5) as reply:
                return reply.read().decode("utf-8", "replace")
        except OSError:
            return None

    def subscribers(self):
        """pennard's "/subscribers": id -> (address, topics, transient entries, reg id)."""
        text = self.page("/subscribers")
        if text is None:
            raise OSError("no /subscribers page")
        rows = re.findall(r"<tr><td>(.*?)</td><td>(.*?)</td><td>(.*?)</td><td>(.*?)</td>"
                          r"<td>(.*?)</td></tr>", text)
        return {r[0]: (r[1], int(r[2]), int(r[3]), r[4]) for r in rows}

    def topics(self):
        """pennard's "/topics": topic -> number of entries (tombstones included)."""
        text = self.page("/topics")
        if text is None:
            raise OSError("no /topics page")
        rows = re.findall(r"<tr><td>(.*?)</td><td>(\d+)</td><td>(\d+)</td>", text)
        return {r[0]: int(r[1]) for r in rows}

    def view_path(self, probe_id):
        return os.path.join(self.dir, "%s.json" % probe_id)

    def view(self, probe_id):
        with open(self.view_path(probe_id)) as f:
            return json.load(f)

    def views(self, ids=None):
        return {i: self.view(i) for i in (ids if ids is not None else self.probes)}

    def pennard_log(self):
        with open(os.path.join(self.dir, "pennard.%d.log" % self.pennard_starts)) as f:
            return f.read()

    def log_of(self, probe_id):
        with open(os.path.join(self.dir, "%s.%d.log" % (probe_id, self.probe_starts[probe_id]))) as f:
            return f.read()


def entries(view, topic):
    return view["topics"].get(topic, {}).get("entries", {})


def converged(cluster, ids, durable_extra=()):
    """Every probe in 'ids' sees every probe's latest value in both topics (the
    durable one also holds 'durable_extra'), and pennard lists each with the
    registration id the probe holds."""
    views = cluster.views(ids)
    subs = cluster.subscribers()
    for i, v in views.items():
        if i not in subs or subs[i][3] != v["registration_id"]:
            return False
        for topic, want in ((TRANSIENT, set(ids)), (DURABLE, set(ids) | set(durable_extra))):
            seen = entries(v, topic)
            if not want <= set(seen):
                return False
            for owner in ids:
                recent = views[owner]["published"].get(topic, {}).get("hashes", [])
                if seen[owner]["hash"] not in recent:
                    return False
    return True


def wait_converged(cluster, ids, timeout_s, durable_extra=()):
    wait_until(lambda: converged(cluster, ids, durable_extra), timeout_s,
               "the views of %s to converge" % ",".join(sorted(ids)), interval_s=0.2)


def gaps_ms(view, start_ms, end_ms):
    """Gaps between consecutive updates that end inside [start_ms, end_ms],
    and the open gap from the last update to end_ms."""
    times = view["update_times_ms"]
    gaps = [b - a for a, b in zip(times, times[1:]) if start_ms <= b <= end_ms]
    before = [t for t in times if t <= end_ms]
    if before:
        gaps.append(end_ms - before[-1])
    return gaps


def check_intervals(cluster, ids, start_ms, end_ms, what, bound_ms=MAX_GAP_MS):
    """Every probe of 'ids' got updates at most 'bound_ms' apart and never
    lost the statestore; returns the longest gap."""
    longest = 0
    for i, v in cluster.views(ids).items():
        gaps = gaps_ms(v, start_ms, end_ms)
        check(gaps, "%s: %s had no updates to judge" % (what, i))
        worst = max(gaps)
        check(worst <= bound_ms,
              "%s: %s went %d ms without an update (bound %d ms)" % (what, i, worst, bound_ms))
        check(not v["disconnect_times_ms"], "%s: %s lost the statestore" % (what, i))
        longest = max(longest, worst)
    print("  %s: longest gap between updates %d ms" % (what, longest))
    return longest


def start_cluster(cluster, ids, extra=None):
    cluster.start_pennard()
    for i in ids:
        cluster.start_probe(i, (extra or {}).get(i, ()))
    wait_converged(cluster, ids, 60)


# --- cases ---------------------------------------------------------------


def case_kill_probe(cluster):
    """kill -9 a probe, then start it again under the same id."""
    ids = ["p0", "p1", "p2", "p3"]
    start_cluster(cluster, ids)
    others = ids[:3]
    before = cluster.views()
    old_registration = cluster.subscribers()["p3"][3]

    killed_ms = monotonic_ms()
    cluster.kill_probe("p3")
    wait_until(lambda: "p3" not in cluster.subscribers(), FAILURE_BOUND_S,
               "p3 to leave /subscribers")
    wait_until(lambda: all("p3" not in entries(v, TRANSIENT) and
                           v["topics"][TRANSIENT]["deletions_seen"].get("p3", 0) > 0
                           for v in cluster.views(others).values()),
               FAILURE_BOUND_S, "p3's transient key to arrive as a deletion")
    # p3's last value: its last write reached pennard or died with it.
    published = cluster.view("p3")["published"][DURABLE]["hashes"][-2:]
    after_failure = cluster.views(others)
    time.sleep(1)
    end_ms = monotonic_ms()
    for i, v in cluster.views(others).items():
        durable = entries(v, DURABLE)
        check(durable.get("p3") == entries(after_failure["p0"], DURABLE).get("p3") and
              durable.get("p3", {}).get("hash") in published,
              "%s: p3's durable entry is %s, not its last value" % (i, durable.get("p3")))
        check(set(entries(v, TRANSIENT)) == set(others),
              "%s: transient keys %s" % (i, sorted(entries(v, TRANSIENT))))
        check(set(durable) == set(ids), "%s: durable keys %s" % (i, sorted(durable)))
        for topic in (TRANSIENT, DURABLE):
            deleted = set(v["topics"][topic]["deletions_seen"]) - {"p3"}
            check(not deleted, "%s: deletions of %s in %s" % (i, sorted(deleted), topic))
        check(v["registration_id"] == before[i]["registration_id"], "%s re-registered" % i)
    check_intervals(cluster, others, killed_ms - 1000, end_ms, "after killing p3")

    cluster.start_probe("p3")
    wait_converged(cluster, ids, 30)
    subs = cluster.subscribers()
    check(subs["p3"][3] != old_registration,
          "p3 kept its registration id %s" % old_registration)
    v3 = cluster.view("p3")
    check(v3["registration_id"] == subs["p3"][3], "p3 holds %s, pennard lists %s" %
          (v3["registration_id"], subs["p3"][3]))
    for topic, want in ((TRANSIENT, set(others)), (DURABLE, set(ids))):
        t = v3["topics"][topic]
        check(t["full_updates"] == 1, "p3 had %d full updates of %s" % (t["full_updates"], topic))
        check(want <= set(t["last_full_keys"]),
              "p3's first update of %s holds %s, not every live key %s" %
              (topic, sorted(t["last_full_keys"]), sorted(want)))


def stop_probes(cluster, ids, stopped, bound_ms):
    start_cluster(cluster, ids)
    healthy = [i for i in ids if i not in stopped]
    before = cluster.views()
    stopped_ms = monotonic_ms()
    for i in stopped:
        cluster.signal_probe(i, signal.SIGSTOP)
    try:
        # More stopped probes than workers wait for each other's time-outs.
        rounds = (len(stopped) + HEARTBEAT_WORKERS - 1) // HEARTBEAT_WORKERS
        wait_until(lambda: not (set(stopped) & set(cluster.subscribers())),
                   FAILURE_BOUND_S * rounds, "the stopped probes to leave /subscribers")
        failed_s = (monotonic_ms() - stopped_ms) / 1000.0
        remaining = 10 - failed_s
        if remaining > 0:
            time.sleep(remaining)
        end_ms = monotonic_ms()
        check_intervals(cluster, healthy, stopped_ms, end_ms, "while %d probes were stopped" %
                        len(stopped), bound_ms)
        for i, v in cluster.views(healthy).items():
            check(v["registration_id"] == before[i]["registration_id"], "%s re-registered" % i)
            check(not set(entries(v, TRANSIENT)) & set(stopped),
                  "%s still sees transient keys of stopped probes" % i)
    finally:
        for i in stopped:
            cluster.signal_probe(i, signal.SIGCONT)
    # The stopped probes notice the silence and register again.
    wait_converged(cluster, ids, SUBSCRIBER_TIMEOUT_S + RECOVERY_POLL_S + 30)
    print("  %d stopped probes declared failed after %.1f s" % (len(stopped), failed_s))


def case_stop_probe(cluster):
    """kill -STOP one probe of four for 10 s."""
    stop_probes(cluster, ["p0", "p1", "p2", "p3"], ["p3"], MAX_GAP_MS)


def case_stop_many_probes(cluster):
    """kill -STOP 12 of 16 probes for 10 s: more than the heartbeat workers."""
    ids = ["p%d" % i for i in range(16)]
    # Each stopped probe holds a heartbeat worker for one update time-out,
    # and is then served by the probation workers: the healthy probes'
    # updates stay within the usual bound.
    stop_probes(cluster, ids, ids[4:], MAX_GAP_MS)


def case_kill_pennard(cluster):
    """kill -9 pennard, start it again after twice the subscriber time-out."""
    ids = ["p0", "p1", "p2", "p3"]
    start_cluster(cluster, ids)
    before = cluster.views()
    killed_ms = monotonic_ms()
    cluster.kill_pennard()
    time.sleep(2 * SUBSCRIBER_TIMEOUT_S)
    down = cluster.views()
    for i, v in down.items():
        late = [t for t in v["update_times_ms"] if t > killed_ms + 500]
        check(not late, "%s ran callbacks while pennard was down" % i)
        for topic in (TRANSIENT, DURABLE):
            check(set(entries(v, topic)) == set(entries(before[i], topic)) or
                  set(entries(before[i], topic)) <= set(entries(v, topic)),
                  "%s dropped entries of %s while pennard was down" % (i, topic))
    # Nothing at all changes while it is down.
    time.sleep(0.5)
    for i, v in cluster.views().items():
        for topic in (TRANSIENT, DURABLE):
            check(entries(v, topic) == entries(down[i], topic),
                  "%s changed its view of %s while pennard was down" % (i, topic))
        check(v["updates"] == down[i]["updates"], "%s got updates while pennard was down" % i)

    cluster.start_pennard()
    # A probe whose look at the statestore's state falls after the restart
    # still finds it silent since the kill, and reports the loss then.
    wait_until(lambda: all(v["disconnect_times_ms"] for v in cluster.views().values()),
               SUBSCRIBER_TIMEOUT_S + RECOVERY_POLL_S + SLACK_S, "every probe to report the loss")
    lost = cluster.views()
    for i, v in lost.items():
        lost_after_s = (v["disconnect_times_ms"][0] - killed_ms) / 1000.0
        check(SUBSCRIBER_TIMEOUT_S < lost_after_s <= SUBSCRIBER_TIMEOUT_S + RECOVERY_POLL_S
              + SLACK_S, "%s reported the loss %.2f s after the kill" % (i, lost_after_s))
    wait_converged(cluster, ids, RECOVERY_POLL_S + 30)
    for i, v in cluster.views().items():
        check(v["registration_id"] != before[i]["registration_id"], "%s kept its old id" % i)
        for topic in (TRANSIENT, DURABLE):
            stale = set(v["topics"][topic]["deletions_seen"]) & set(ids)
            check(not stale, "%s saw deletions of live keys %s in %s" % (i, sorted(stale), topic))
        check(len(v["connect_times_ms"]) >= 2, "%s does not report the reconnection" % i)
    print("  loss reported after %s s" % ", ".join(
        "%.2f" % ((v["disconnect_times_ms"][0] - killed_ms) / 1000.0) for v in lost.values()))


def case_stop_pennard(cluster):
    """kill -STOP pennard beyond the subscriber time-out, then -CONT."""
    ids = ["p0", "p1", "p2", "p3"]
    start_cluster(cluster, ids)
    cluster.pennard.send_signal(signal.SIGSTOP)
    try:
        time.sleep(SUBSCRIBER_TIMEOUT_S + 3)
    finally:
        cluster.pennard.send_signal(signal.SIGCONT)
    resumed_ms = monotonic_ms()
    wait_converged(cluster, ids, SUBSCRIBER_TIMEOUT_S + 2 * RECOVERY_POLL_S + 30)
    subs = cluster.subscribers()
    check(set(subs) == set(ids), "pennard lists %s" % sorted(subs))
    # Back to one update per interval: a second heartbeat job for one
    # registration would double the rate.
    time.sleep(3)
    end_ms = monotonic_ms()
    for i, v in cluster.views().items():
        registrations = len(re.findall(r"Subscriber registration ID: ", cluster.log_of(i)))
        check(registrations >= 1, "%s logged no registration" % i)
        times = [t for t in v["update_times_ms"] if end_ms - 2500 <= t <= end_ms]
        check(len(times) >= 2, "%s has no updates after resuming" % i)
        rate = (len(times) - 1) * 1000.0 / (times[-1] - times[0])
        check(rate <= 1.5 * 1000.0 / HEARTBEAT_MS,
              "%s gets %.1f updates/s, more than one job's %d" % (i, rate, 1000 / HEARTBEAT_MS))
        check(rate >= 0.25 * 1000.0 / HEARTBEAT_MS, "%s gets only %.1f updates/s" % (i, rate))
        check(v["registration_id"] == subs[i][3], "%s holds %s, pennard lists %s" %
              (i, v["registration_id"], subs[i][3]))
        print("  %s: %d registrations logged, %.1f updates/s" % (i, registrations, rate))
    print("  converged %.1f s after SIGCONT" % ((end_ms - 3000 - resumed_ms) / 1000.0))


def glog_time(line):
    """Seconds since the epoch of a glog line ("I20261218 04:20:03.289366 ...")."""
    m = re.match(r"[IWEF](\d{8} \d\d:\d\d:\d\d\.\d+)", line)
    return time.mktime(time.strptime(m.group(1)[:17], "%Y%m%d %H:%M:%S")) if m else None


def pennard_clock_offset(cluster, witness):
    """Starts a probe named 'witness' and returns how far pennard's wall clock,
    as its log stamps the registration, is from ours."""
    now = time.time()
    cluster.start_probe(witness)
    line = wait_until(lambda: [l for l in cluster.pennard_log().splitlines()
                               if "Registering: %s" % witness in l], 30,
                      "pennard to log the registration of %s" % witness)[0]
    return glog_time(line) - now


def case_wall_clock_step(cluster):
    """Step every probe's and pennard's wall clock an hour forward, then back."""
    ids = ["p0", "p1", "p2", "p3"]
    fake_pennard = os.path.exists(LIBFAKETIME)
    if fake_pennard:
        cluster.pennard_clock_file = os.path.join(cluster.dir, "pennard-clock")
        with open(cluster.pennard_clock_file, "w") as f:
            f.write("+0\n")
    else:
        print("  %s is missing: only the probes' clocks are stepped" % LIBFAKETIME)
    start_cluster(cluster, ids)
    before = cluster.views()
    subs_before = cluster.subscribers()
    start_ms = monotonic_ms()

    def step_pennard(offset_s, witness):
        if not fake_pennard:
            return
        with open(cluster.pennard_clock_file + ".new", "w") as f:
            f.write("%+d\n" % offset_s)
        os.rename(cluster.pennard_clock_file + ".new", cluster.pennard_clock_file)
        offset = pennard_clock_offset(cluster, witness)
        check(abs(offset - offset_s) < 120, "pennard's clock is %+d s off, not %+d s" %
              (offset, offset_s))
        ids.append(witness)

    for i in list(ids):
        cluster.signal_probe(i, signal.SIGUSR1)
    step_pennard(3600, "witness-forward")
    wait_until(lambda: all(v["wall_clock_step_s"] == 3600 for v in cluster.views(ids[:4]).values()),
               10, "the forward step")
    time.sleep(SUBSCRIBER_TIMEOUT_S + 1)
    # One signal at a time: a second one sent while the first is pending is
    # merged with it.
    for step in (0, -3600):
        for i in ids[:4]:
            cluster.signal_probe(i, signal.SIGUSR2)
        wait_until(lambda: all(v["wall_clock_step_s"] == step
                               for v in cluster.views(ids[:4]).values()),
                   10, "the backward step to %d s" % step)
    step_pennard(-3600, "witness-back")
    time.sleep(SUBSCRIBER_TIMEOUT_S + 1)
    end_ms = monotonic_ms()
    check_intervals(cluster, ids[:4], start_ms, end_ms, "across the wall-clock steps")
    subs = cluster.subscribers()
    check({i: subs.get(i) for i in subs_before} == subs_before, "pennard's subscribers changed")
    check("has failed" not in cluster.pennard_log(), "pennard declared a subscriber failed")
    for i, v in cluster.views(ids[:4]).items():
        check(v["registration_id"] == before[i]["registration_id"], "%s re-registered" % i)
        check("entering recovery mode" not in cluster.log_of(i), "%s entered recovery" % i)


def case_large_value(cluster):
    """One probe publishes 120 MB into the durable topic; a new probe gets it all."""
    ids = ["p0", "p1", "p2"]
    big_bytes = 120 * 1024 * 1024
    # Building, hashing and sending 120 MB takes the probe longer than the
    # fast time-out of the other cases before the first byte of its reply.
    cluster.update_rpc_timeout_ms = 10000
    start_cluster(cluster, ids + ["big"],
                  {"big": ["--probe_durable_value_bytes=%d" % big_bytes,
                           "--probe_publish_every_update=false"]})
    cluster.start_probe("new")
    everyone = ids + ["big", "new"]
    wait_converged(cluster, everyone, 120)
    v = cluster.view("new")
    big = entries(v, DURABLE)["big"]
    check(big["len"] == big_bytes, "the new probe holds %d bytes of big's value" % big["len"])
    check(cluster.view("new")["topics"][DURABLE]["full_updates"] == 1,
          "the new probe needed more than one full update")
    check("big" in v["topics"][DURABLE]["last_full_keys"],
          "big's value was not in the new probe's full update")
    topics = cluster.topics()
    check(topics.get(DURABLE, 0) >= len(everyone), "/topics lists %s" % topics)


def start_hostile(cluster, mode, count):
    """'count' hostile subscribers in processes of up to HOSTILE_PER_PROCESS;
    returns the process names and the subscriber ids."""
    names, ids = [], []
    for first in range(0, count, HOSTILE_PER_PROCESS):
        k = min(HOSTILE_PER_PROCESS, count - first)
        name = "%s%d" % (mode, first // HOSTILE_PER_PROCESS)
        cluster.start_probe(name, ["--probe_hostile_mode=%s" % mode,
                                   "--probe_hostile_count=%d" % k])
        names.append(name)
        ids += ["%s-%d" % (name, i) for i in range(k)]
    return names, ids


def healthy_misses(cluster, views):
    """Failed updates pennard logged for the probes in 'views'."""
    log = cluster.pennard_log()
    return sum(log.count("Unable to update subscriber at 127.0.0.1:%d," % v["port"])
               for v in views.values())


def starvation(cluster, hostile_count, mode, healthy_count=16, min_duration_s=10):
    """Runs 'healthy_count' probes, then 'hostile_count' hostile subscribers of
    'mode' until pennard has dropped them all; checks that the healthy ones
    kept their updates and registrations. Returns a row of the table."""
    ids = ["p%d" % i for i in range(healthy_count)]
    start_cluster(cluster, ids)
    before = cluster.views(ids)
    start_ms = monotonic_ms()
    names, hostile = start_hostile(cluster, mode, hostile_count)
    registered_ms = start_ms
    if names:
        views = wait_until(lambda: [cluster.view(n) for n in names], 60,
                           "the hostile subscribers to register")
        registered_ms = max(max(v["registered_ms"]) for v in views)
        # Each failed update holds a probation worker for a time-out (none
        # for a reset); pennard drops a subscriber after MAX_MISSED + 1.
        hold_s = 0 if mode == "reset" else cluster.update_rpc_timeout_ms / 1000.0
        round_s = max(hostile_count * hold_s / PROBATION_WORKERS, hold_s) + HEARTBEAT_MS / 1000.0
        wait_until(lambda: not (set(hostile) & set(cluster.subscribers())),
                   2 * (MAX_MISSED + 1) * round_s + 30, "pennard to drop the hostile subscribers",
                   interval_s=0.2)
    dropped_s = (monotonic_ms() - registered_ms) / 1000.0
    remaining = min_duration_s - (monotonic_ms() - start_ms) / 1000.0
    if remaining > 0:
        time.sleep(remaining)
    end_ms = monotonic_ms()
    views = cluster.views(ids)
    longest = check_intervals(cluster, ids, start_ms, end_ms, "beside %d %s subscribers" %
                              (hostile_count, mode))
    misses = healthy_misses(cluster, views)
    log = cluster.pennard_log()
    for i in ids:
        check("Subscriber '%s' has failed" % i not in log, "pennard declared %s failed" % i)
        check(views[i]["registration_id"] == before[i]["registration_id"], "%s re-registered" % i)
    row = (hostile_count, mode, longest, misses, dropped_s if names else None)
    print("  %d %s subscribers: healthy longest gap %d ms, healthy missed heartbeats %d, "
          "hostile dropped %s" % (hostile_count, mode, longest, misses,
                                  "after %.1f s" % dropped_s if names else "(none)"), flush=True)
    return row


def case_starvation_none(cluster):
    """16 probes alone: the base line of the starvation rows."""
    starvation(cluster, 0, "hang")


def case_starvation_hung(cluster):
    """16 probes beside 100 subscribers that accept and never answer."""
    starvation(cluster, 100, "hang")


CASES = [
    ("kill-probe", case_kill_probe),
    ("stop-probe", case_stop_probe),
    ("stop-many-probes", case_stop_many_probes),
    ("kill-pennard", case_kill_pennard),
    ("stop-pennard", case_stop_pennard),
    ("wall-clock-step", case_wall_clock_step),
    ("large-value", case_large_value),
    ("starvation-none", case_starvation_none),
    ("starvation-100-hung", case_starvation_hung),
]


def starvation_table(args):
    """Every row of the table, each in a cluster of its own; prints the table."""
    rows = [(0, "hang")] + [(n, m) for m in ("hang", "late", "reset") for n in (10, 100, 500)]
    results = []
    for count, mode in rows:
        cluster = Cluster(args, "table-%d-%s" % (count, mode))
        # pennard's own default: the cases' shorter one is meant to drop
        # stopped probes fast, and on a loaded machine it makes healthy
        # probes miss updates too.
        cluster.update_rpc_timeout_ms = 1000
        try:
            results.append(starvation(cluster, count, mode))
        except CaseFailure as e:
            print("  FAILED: %s" % e)
            results.append((count, mode, None, None, None))
        finally:
            cluster.stop_all()
        cluster.cleanup(args.keep)
    print("| hostile | behaviour | healthy longest gap (ms) | healthy missed heartbeats | "
          "hostile dropped after (s) |")
    print("|---|---|---|---|---|")
    for count, mode, gap, misses, dropped in results:
        print("| %d | %s | %s | %s | %s |" % (count, mode if count else "-",
                                             "failed" if gap is None else gap,
                                             "-" if misses is None else misses,
                                             "-" if dropped is None else "%.1f" % dropped))
    return 0 if all(r[2] is not None for r in results) else 1


def main():
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument("--pennard", required=True)
    parser.add_argument("--probe", required=True)
    parser.add_argument("--case", action="append", choices=[c[0] for c in CASES])
    parser.add_argument("--keep", action="store_true", help="keep the directories")
    parser.add_argument("--starvation-table", action="store_true",
                        help="run every row of the starvation table instead of the cases")
    args = parser.parse_args()
    if args.starvation_table:
        return starvation_table(args)
    passed = failed = 0
    for name, case in CASES:
        if args.case and name not in args.case:
            continue
        cluster = Cluster(args, name)
        started = time.monotonic()
        ok = False
        try:
            print("%s: %s" % (name, case.__doc__), flush=True)
            case(cluster)
            ok = True
        except CaseFailure as e:
            print("  FAILED: %s" % e)
        except Exception:
            traceback.print_exc()
        finally:
            cluster.stop_all()
        print("  %s in %.1f s (%s)" % ("passed" if ok else "failed", time.monotonic() - started,
                                       cluster.dir), flush=True)
        cluster.cleanup(args.keep or not ok)
        if ok:
            passed += 1
        else:
            failed += 1
    print("%d passed, %d failed" % (passed, failed))
    return 0 if failed == 0 else 1


if __name__ == "__main__":
    sys.exit(main())
