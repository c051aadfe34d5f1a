#!/usr/bin/python3
# Copyright (c) the Orvex developers.
#
# orvexd started as a process, one row per start-up case: its exit code,
# the ERROR text it logs and which of its three ports ever accepted a
# connection before it ended (probe threads that keep connecting and record
# every accept, so no accept is missed for want of a wait). A case that
# serves is stopped once it has logged "Orvex has started.".

import argparse
import concurrent.futures
import itertools
import json
import os
import re
import resource
import shutil
import signal
import socket
import ssl
import subprocess
import sys
import tempfile
import threading
import time
import urllib.request
sys.path.insert(0, os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "tests"))
import testports  # noqa: E402

START_TIMEOUT_S = 240


def free_port():
    # Held by this process until it exits, from below the ephemeral range
    # (tests/testports.py): a case that must not open its ports once saw
    # another test's daemon listening on a port it had just been handed.
    return testports.pick_port()


def _listening_inodes(port):
    """Socket inodes of the listeners on a local TCP port."""
    inodes = set()
    for table in ("/proc/net/tcp", "/proc/net/tcp6"):
        try:
            with open(table) as f:
                next(f)
                for line in f:
                    fields = line.split()
                    local, state, inode = fields[1], fields[3], fields[9]
                    if state == "0A" and int(local.rsplit(":", 1)[1], 16) == port:
                        inodes.add(inode)
        except OSError:
            pass
    return inodes


def _socket_inodes(pid):
    inodes = set()
    try:
        for fd in os.listdir("/proc/%d/fd" % pid):
            try:
                target = os.readlink("/proc/%d/fd/%s" % (pid, fd))
            except OSError:
                continue
            if target.startswith("socket:["):
                inodes.add(target[8:-1])
    except OSError:
        pass
    return inodes


class Probe:
    """Keeps connecting to a port until stopped; records whether the daemon
    ever accepted on it."""

    def __init__(self, port):
        self.port = port
        self.pid = None
        self.accepted = False
        self._stop = threading.Event()
        self._thread = threading.Thread(target=self._run, daemon=True)
        self._thread.start()

    def _owned_by_daemon(self):
        # Another process listening on the port is not the daemon. With the
        # listener already gone the daemon closed it just now, which counts.
        # Before the daemon is spawned nothing of its can listen.
        if self.pid is None:
            return False
        listeners = _listening_inodes(self.port)
        if not listeners:
            return True
        return bool(listeners & _socket_inodes(self.pid))

    def _run(self):
        while not self._stop.is_set() and not self.accepted:
            try:
                with socket.create_connection(("127.0.0.1", self.port), 0.5) as s:
                    # A connect to a port nobody listens on can pick that
                    # same port as its own and connect to itself: not the
                    # daemon.
                    if s.getsockname() != s.getpeername() and self._owned_by_daemon():
                        self.accepted = True
            except OSError:
                pass
            if not self.accepted:
                time.sleep(0.01)

    def stop(self):
        self._stop.set()
        self._thread.join()


# Threads a case under a thread limit may have at once: room for a daemon
# that serves with its default flags (about 400 here, the JVM's share growing
# with the processors), far fewer than a thread-count flag of 100000 asks for.
THREAD_LIMIT = 1000


_limited_cases = itertools.count()


def limit_threads(limit):
    """A preexec function: the daemon may have at most 'limit' threads. Root
    is not held to the limit, so as root the daemon runs as a user id of its
    own, which no other process has."""
    if os.geteuid() != 0:
        # The limit counts every process of this user: room for them too.
        tasks = 0
        for pid in os.listdir("/proc"):
            try:
                if pid.isdigit() and os.stat("/proc/" + pid).st_uid == os.getuid():
                    tasks += len(os.listdir("/proc/%s/task" % pid))
            except OSError:
                pass
        limit += tasks
    # One user id per case: cases run at once, and the limit counts all of
    # a user's threads.
    uid = 2000000000 + (os.getpid() % 100000) * 100 + next(_limited_cases)

    def preexec():
        if os.geteuid() == 0:
            os.setgroups([])
            os.setgid(uid)
            os.setuid(uid)
        resource.setrlimit(resource.RLIMIT_NPROC, (limit, limit))
    return preexec


def run_case(args, name, flags, expect_serve, env_extra=None, after_start=None,
             classpath=None, thread_limit=None):
    ports = {"quendle": free_port(), "hs2": free_port(), "be": free_port()}
    web_port = free_port()
    log_dir = tempfile.mkdtemp(prefix="orvexd-startup-")
    os.makedirs(log_dir + "/scratch")
    if thread_limit is not None:
        # Another user id writes its logs and scratch files there.
        os.chmod(log_dir, 0o777)
        os.chmod(log_dir + "/scratch", 0o777)
    cmd = [args.orvexd, "--use_statestore=false", "--logtostderr",
           "--log_dir=" + log_dir, "--webserver_interface=127.0.0.1",
           "--webserver_port=%d" % web_port, "--scratch_dirs=" + log_dir + "/scratch",
           "--quendle_port=%d" % ports["quendle"], "--hs2_port=%d" % ports["hs2"],
           "--be_port=%d" % ports["be"]]
    cmd += [f.replace("{log_dir}", log_dir) for f in flags]
    env = dict(os.environ)
    env["CLASSPATH"] = classpath or args.classpath
    env.update(env_extra or {})
    probes = {k: Probe(p) for k, p in ports.items()}
    proc = subprocess.Popen(cmd, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, env=env,
                            text=True, errors="replace",
                            preexec_fn=limit_threads(thread_limit) if thread_limit else None)
    for p in probes.values():
        p.pid = proc.pid
    lines = []
    started = threading.Event()

    def reader():
        for line in proc.stdout:
            lines.append(line.rstrip("\n"))
            if "Orvex has started." in line:
                started.set()

    t = threading.Thread(target=reader, daemon=True)
    t.start()
    result = {"name": name, "ports": ports, "web_port": web_port}
    deadline = time.time() + START_TIMEOUT_S
    while time.time() < deadline and proc.poll() is None and not started.is_set():
        time.sleep(0.05)
    if started.is_set():
        # Every port accepts once the daemon says so.
        for _ in range(200):
            if all(p.accepted for p in probes.values()):
                break
            time.sleep(0.05)
        if after_start is not None:
            result["after"] = after_start(result)
        proc.send_signal(signal.SIGKILL)
    elif proc.poll() is None:
        proc.kill()
    rc = proc.wait()
    t.join()
    for p in probes.values():
        p.stop()
    result["rc"] = rc
    result["started"] = started.is_set()
    result["accepted"] = sorted(k for k, p in probes.items() if p.accepted)
    result["lines"] = lines
    result["errors"] = [l for l in lines if l.startswith("E")]
    shutil.rmtree(log_dir, ignore_errors=True)
    return result


def jsonmetrics(result):
    url = "http://127.0.0.1:%d/jsonmetrics" % result["web_port"]
    with urllib.request.urlopen(url, timeout=10) as r:
        return r.read().decode()


def varz(result):
    url = "http://127.0.0.1:%d/varz?raw" % result["web_port"]
    with urllib.request.urlopen(url, timeout=10) as r:
        return r.read().decode()


def tls_probe(result):
    """Which ports complete a TLS handshake, and which answer a plain
    Thrift call."""
    out = {}
    ctx = ssl.create_default_context()
    ctx.check_hostname = False
    ctx.verify_mode = ssl.CERT_NONE
    for name, port in result["ports"].items():
        tls = False
        try:
            with socket.create_connection(("127.0.0.1", port), 5) as s:
                with ctx.wrap_socket(s) as t:
                    tls = True
        except (OSError, ssl.SSLError):
            pass
        out[name] = tls
    # A plain Quendle call on the TLS port gets no Thrift reply.
    import struct
    call = struct.pack(">I", 0x80010001) + struct.pack(">I", 4) + b"echo" + \
        struct.pack(">I", 1) + b"\x0b" + struct.pack(">h", 1) + struct.pack(">I", 1) + b"x" + \
        b"\x00"
    plain_reply = False
    try:
        with socket.create_connection(("127.0.0.1", result["ports"]["quendle"]), 5) as s:
            s.settimeout(5)
            s.sendall(call)
            plain_reply = s.recv(4) == struct.pack(">I", 0x80010002)
    except OSError:
        pass
    out["plain_quendle_reply"] = plain_reply
    return out


def build_jar_without(args, tmp, what):
    """A class path whose planner lacks one piece: the boolean overload of
    getHadoopConfig, or the Morrow class."""
    classes = args.classpath.split(":")[0]
    copy = os.path.join(tmp, what)
    shutil.copytree(classes, copy)
    rest = ":".join(args.classpath.split(":")[1:])
    if what == "morrow":
        os.remove(os.path.join(copy, "com/halvane/orvex/service/Morrow.class"))
    else:
        src = os.path.join(args.source_dir,
                           "platform/java/src/com/halvane/orvex/service/JniFrontend.java")
        text = open(src).read()
        cut = re.sub(r"public String getHadoopConfig\(boolean asText\)[^}]*}\n", "", text)
        assert cut != text
        srcdir = os.path.join(tmp, "src-" + what)
        os.makedirs(srcdir)
        path = os.path.join(srcdir, "JniFrontend.java")
        open(path, "w").write(cut)
        subprocess.check_call([args.javac, "-nowarn", "-cp", copy + ":" + rest, "-d", copy, path])
    return copy + ":" + rest


def make_certificate(tmp):
    cert = os.path.join(tmp, "cert.pem")
    key = os.path.join(tmp, "key.pem")
    subprocess.check_call(
        ["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", key, "-out",
         cert, "-days", "2", "-subj", "/CN=127.0.0.1"],
        stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    return cert, key


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--orvexd", required=True)
    parser.add_argument("--classpath", required=True)
    parser.add_argument("--javac", required=True)
    parser.add_argument("--source-dir", required=True)
    parser.add_argument("--case", default=None)
    args = parser.parse_args()

    tmp = tempfile.mkdtemp(prefix="orvexd-startup-jars-")
    try:
        cert, key = make_certificate(tmp)
        no_overload = build_jar_without(args, tmp, "overload")
        no_morrow = build_jar_without(args, tmp, "morrow")
        in_use = socket.socket()
        in_use.bind(("127.0.0.1", 0))
        in_use.listen(1)
        busy_port = in_use.getsockname()[1]
        ldap = ["--enable_ldap_auth", "--ldap_uri=ldap://127.0.0.1:9"]

        # name, flags, serves, expected ERROR text (a substring), expected
        # ports accepted (for the cases that end), extra checks.
        cases = [
            ("serves", [], True, None, None),
            ("bad default options", ["--default_query_options=a"], False,
             "Invalid default query options. Please check -default_query_options.", []),
            ("proxy config trailing separator",
             ["--authorized_proxy_user_config=etl=alice;"] + ldap, False,
             "Invalid proxy user configuration. No mapping value specified", []),
            ("delegation without authentication", ["--authorized_proxy_user_config=etl=alice"],
             False, "--authorized_proxy_user_config needs client authentication", []),
            ("delegation with LDAP", ["--authorized_proxy_user_config=etl=alice"] + ldap, True,
             None, None),
            ("no boolean getHadoopConfig", [], False, "getHadoopConfig", []),
            ("no Morrow class", [], False, "Morrow", []),
            ("planner configuration problem", ["--server_name=s1"], False,
             "Aborting Orvex Server startup due to improper configuration", []),
            ("planner configuration problem, no abort",
             ["--server_name=s1", "--abort_on_config_error=false"], True, None, None),
            ("unusable scratch", ["--scratch_dirs=/proc/no-such/scratch"], False,
             "Aborting Orvex Server startup due to improperly configured scratch directories.",
             []),
            ("unusable scratch, no abort",
             ["--scratch_dirs=/proc/no-such/scratch", "--abort_on_config_error=false"], True,
             None, None),
            ("unusable audit dir", ["--audit_event_log_dir=/proc/no-such/audit"], False,
             "Aborting Orvex Server startup due to failure initializing audit event logging", []),
            ("unusable profile dir", ["--profile_log_dir=/proc/no-such/profiles"], True, None,
             None),
            ("certificate without key", ["--ssl_server_certificate=" + cert], False,
             "SSL private key path may not be blank", []),
            ("certificate and key",
             ["--ssl_server_certificate=" + cert, "--ssl_private_key=" + key], True, None, None),
            ("port flag 0", ["--hs2_port=0"], False, "--hs2_port=0", []),
            # The subscriber's port counts only while a statestore is followed
            # (before, a bad one surfaced only when the subscriber tried to bind).
            ("subscriber port beyond 65535",
             ["--use_statestore=true", "--state_store_subscriber_port=70000"], False,
             "--state_store_subscriber_port=70000 is not a port the daemon can serve on: orvexd "
             "serves all four of --quendle_port, --hs2_port, --be_port and "
             "--state_store_subscriber_port", []),
            ("subscriber port -1", ["--use_statestore=true", "--state_store_subscriber_port=-1"],
             False, "--state_store_subscriber_port=-1 is not a port", []),
            ("subscriber port unused", ["--state_store_subscriber_port=-1"], True, None, None),
            ("port in use", ["--hs2_port=%d" % busy_port], False, None, None),
            ("unparsable mem_limit", ["--mem_limit=lots"], False,
             "Orvexd services did not start correctly, exiting.  Error: ", ["be"]),
            # Sizes and thread counts below 1: refused as the flags are read
            # (before, a fatal check, an exception from thread creation, or a
            # daemon that reported ready but had no worker to serve).
            ("client message size 0", ["--fe_max_message_size=0"], False,
             "--fe_max_message_size must be positive, not 0", []),
            ("subscriber message size -1", ["--statestore_subscriber_max_message_size=-1"],
             False, "--statestore_subscriber_max_message_size must be positive, not -1", []),
            ("no client workers", ["--fe_service_threads=0"], False,
             "--fe_service_threads must be positive, not 0", []),
            ("cancellation pool -1", ["--cancellation_thread_pool_size=-1"], False,
             "--cancellation_thread_pool_size must be positive, not -1", []),
            ("no HDFS workers", ["--num_hdfs_worker_threads=0"], False,
             "--num_hdfs_worker_threads must be positive, not 0", []),
            # Thread counts the process may not start (under a thread
            # limit): exit 1 with the thread and the reason (before, an
            # uncaught std::system_error and an abort).
            ("serves under a thread limit", [], True, None, None),
            ("disk threads beyond the limit", ["--num_threads_per_disk=100000"], False,
             "Could not start thread disk-io-mgr:work-loop(Disk: 0, Thread: ", None),
            ("HDFS workers beyond the limit", ["--num_hdfs_worker_threads=100000"], False,
             "Could not start thread hdfs-worker-pool:hdfs-worker(", None),
            ("cancellation workers beyond the limit",
             ["--cancellation_thread_pool_size=100000"], False,
             "Could not start thread orvex-server:cancellation-worker(", None),
            ("client workers beyond the limit", ["--fe_service_threads=100000"], False,
             "could not start its 100000 worker threads: Could not start thread thrift-server:",
             None),
        ]
        limited = {c[0] for c in cases if "thread limit" in c[0] or "beyond the limit" in c[0]}
        classpaths = {"no boolean getHadoopConfig": no_overload, "no Morrow class": no_morrow}
        checks = {
            "serves": lambda r: (jsonmetrics(r), varz(r), tls_probe(r)),
            "unusable profile dir": varz,
            "certificate and key": tls_probe,
        }
        if args.case:
            cases = [c for c in cases if c[0] == args.case]

        def one(case):
            name, flags, serves, error, accepted = case
            return case, run_case(args, name, flags, serves, after_start=checks.get(name),
                                  classpath=classpaths.get(name),
                                  thread_limit=THREAD_LIMIT if name in limited else None)

        failures = []
        with concurrent.futures.ThreadPoolExecutor(max_workers=4) as pool:
            for case, r in pool.map(one, cases):
                name, flags, serves, error, accepted = case
                problems = []
                if serves:
                    if not r["started"]:
                        problems.append("did not start")
                    elif r["accepted"] != ["be", "hs2", "quendle"]:
                        problems.append("ports accepted: %s" % r["accepted"])
                else:
                    if r["rc"] != 1:
                        problems.append("exit code %s, not 1" % r["rc"])
                    if r["started"]:
                        problems.append("it started")
                    if accepted is not None and r["accepted"] != accepted:
                        problems.append("ports accepted %s, expected %s" % (r["accepted"], accepted))
                    if error is not None and not any(error in l for l in r["errors"]):
                        problems.append("no ERROR line with %r" % error)
                if name == "serves" and "after" in r:
                    metrics, flags_page, tls = r["after"]
                    if tls != {"quendle": False, "hs2": False, "be": False,
                               "plain_quendle_reply": True}:
                        problems.append("plain ports: %s" % tls)
                    if '"orvex-server.ready": 1' not in metrics and \
                            '"orvex-server.ready": true' not in metrics:
                        problems.append("orvex-server.ready not true: %s" %
                                        [l for l in metrics.splitlines() if "ready" in l])
                    for flag, default in (("quendle_port", 21000), ("hs2_port", 21050),
                                          ("be_port", 22000)):
                        # The defaults, as the flag registry describes them.
                        out = subprocess.run([args.orvexd, "--helpxml"], capture_output=True,
                                             text=True, env=dict(os.environ, CLASSPATH=args.classpath)).stdout
                        m = re.search(r"<name>%s</name>.*?<default>(\d+)</default>" % flag, out,
                                      re.S)
                        if not m or int(m.group(1)) != default:
                            problems.append("default of %s is not %d" % (flag, default))
                if name == "unusable profile dir" and "after" in r:
                    if "--log_query_to_file=false" not in r["after"]:
                        problems.append("log_query_to_file not switched off")
                    if not any("Query profile archival is disabled" in l for l in r["errors"]):
                        problems.append("no ERROR about profile archival")
                if name == "certificate and key" and "after" in r:
                    for line in ("Enabling SSL for Quendle", "Enabling SSL for HiveServer2"):
                        if not any(line in l for l in r["lines"]):
                            problems.append("no line %r" % line)
                    if r["after"] != {"quendle": True, "hs2": True, "be": False,
                                      "plain_quendle_reply": False}:
                        problems.append("TLS handshakes: %s" % r["after"])
                if name in limited and not serves and not any(
                        "Resource temporarily unavailable" in l for l in r["errors"]):
                    problems.append("no ERROR line with the system's reason")
                if name == "port in use" and not r["errors"]:
                    problems.append("no ERROR line")
                if name == "delegation without authentication" and \
                        not any("Kerberos" in l and "LDAP" in l for l in r["errors"]):
                    problems.append("the error does not name Kerberos and LDAP")
                status = "ok" if not problems else "FAILED: " + "; ".join(problems)
                print("%-45s rc=%-4s accepted=%-22s %s" % (name, r["rc"], r["accepted"], status))
                if problems:
                    failures.append(name)
                    print("\n".join("    " + l for l in r["lines"][-40:]))
        in_use.close()
        if failures:
            print("failed: %s" % failures)
            return 1
        return 0
    finally:
        shutil.rmtree(tmp, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
