#!/usr/bin/python3
# Copyright (c) the Orvex developers.
"""Random Quendle load on one orvexd from an independent client (Debian's
Python Thrift library over bindings generated from our Quendle and
OrvexService definitions). Prints one JSON object on its last line.

quendle-load.py GEN_PY_DIR PORT CLIENTS SECONDS SEED
    CLIENTS threads, each on its own connection (its session), for
    SECONDS: a statement through query or executeAndWait, then at random
    fetched whole, fetched in part and closed, cancelled (from a second
    connection, as a client does when its own is blocked) and fetched, or
    left open while the connection is dropped. Reports the submissions,
    the query ids, statements per second and the p50/p99 latencies of
    executeAndWait and fetch, and every error the clients saw.
quendle-load.py GEN_PY_DIR capacity PORT WEB_PORT HOLD WAIT
    HOLD connections are served (a ping each) and kept; WAIT more send a
    ping. While the HOLD keep theirs none of the WAIT is answered (a
    worker serves one connection for its whole life); once WAIT + 4 of the
    HOLD close, every WAIT is answered.
quendle-load.py GEN_PY_DIR hold PORT SQL GO_FILE
    Runs SQL, fetches one page of 10 rows, prints {"fetched", "more"} and
    waits until GO_FILE exists; then fetches the rest in pages of 1024 and
    prints {"status" (0, or 1 when a call raised), "error", "count",
    "rows": []}. The test does its harm between the two.
"""
import json
import os
import random
import sys
import threading
import time

sys.path.insert(0, sys.argv[1])
# The shared helpers sit beside this file: no bytecode left in the tree.
sys.dont_write_bytecode = True

from thrift.protocol import TBinaryProtocol  # noqa: E402
from thrift.transport import TSocket, TTransport  # noqa: E402

from OrvexService import OrvexService  # noqa: E402
from quendle.ttypes import Query, QuendleException  # noqa: E402
from loadkit import STATEMENTS, drop, metric, percentile, wait_until  # noqa: E402


def connect(port):
    sock = TSocket.TSocket("127.0.0.1", port)
    sock.setTimeout(600000)
    transport = TTransport.TBufferedTransport(sock)
    transport.open()
    return transport, OrvexService.Client(TBinaryProtocol.TBinaryProtocol(transport))


def main():
    port, clients, seconds, seed = (int(a) for a in sys.argv[2:6])
    lock = threading.Lock()
    stats = {"submissions": 0, "query_ids": [], "wait_ms": [], "fetch_ms": [], "errors": [],
             "actions": {}}
    deadline = time.time() + seconds

    def error(e):
        with lock:
            stats["errors"].append(e.message if isinstance(e, QuendleException)
                                   else "%s: %s" % (type(e).__name__, e))

    def worker(n):
        rng = random.Random(seed * 1000 + n)
        transport = client = None
        side = None  # the second connection, for cancels
        while time.time() < deadline:
            try:
                if transport is None:
                    transport, client = connect(port)
                q = Query(query=rng.choice(STATEMENTS), hadoop_user="load%d" % (n % 4))
                action = rng.choice(["fetch-all", "fetch-part", "wait", "cancel", "drop",
                                     "fetch-all", "wait"])
                with lock:
                    stats["submissions"] += 1
                    stats["actions"][action] = stats["actions"].get(action, 0) + 1
                if action == "wait":
                    t0 = time.time()
                    h = client.executeAndWait(q, "")
                    with lock:
                        stats["wait_ms"].append((time.time() - t0) * 1000)
                else:
                    h = client.query(q)
                with lock:
                    stats["query_ids"].append(h.id)
                if action == "cancel":
                    if side is None:
                        side = connect(port)
                    side[1].Cancel(h)
                if action == "drop":
                    drop(transport)
                    transport = None
                    continue
                pages = 0
                while True:
                    f0 = time.time()
                    try:
                        r = client.fetch(h, False, rng.choice([1, 7, 100, 1024]))
                    except QuendleException as e:
                        # A failed fetch (here only a cancel) ends the statement.
                        error(e)
                        break
                    finally:
                        with lock:
                            stats["fetch_ms"].append((time.time() - f0) * 1000)
                    pages += 1
                    if not r.has_more or (action == "fetch-part" and pages >= 2):
                        client.close(h)
                        break
            except Exception as e:  # a failed connection: start afresh
                error(e)
                if transport is not None:
                    drop(transport)
                transport = None
        for t in (transport, side[0] if side else None):
            if t is not None:
                drop(t)

    start = time.time()
    threads = [threading.Thread(target=worker, args=(n,)) for n in range(clients)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    elapsed = time.time() - start
    print(json.dumps({
        "submissions": stats["submissions"],
        "query_ids": stats["query_ids"],
        "statements_per_s": len(stats["query_ids"]) / elapsed,
        "wait_p50_ms": percentile(stats["wait_ms"], 0.5),
        "wait_p99_ms": percentile(stats["wait_ms"], 0.99),
        "fetch_p50_ms": percentile(stats["fetch_ms"], 0.5),
        "fetch_p99_ms": percentile(stats["fetch_ms"], 0.99),
        "fetches": len(stats["fetch_ms"]),
        "actions": stats["actions"],
        "errors": stats["errors"][:20],
        "num_errors": len(stats["errors"]),
        "error_counts": {e: stats["errors"].count(e) for e in set(stats["errors"])},
    }))


def capacity():
    port, web_port, hold, wait = (int(a) for a in sys.argv[3:7])
    gauge = "orvex-server.num-open-quendle-sessions"
    held = []
    for _ in range(hold):
        transport, client = connect(port)
        client.PingOrvexService()
        held.append(transport)
    result = {"held_sessions": metric(web_port, gauge)}
    answered = []
    kept = []
    sent = threading.Semaphore(0)
    lock = threading.Lock()

    def waiter():
        transport, client = connect(port)
        # The connection is taken by the listen queue; the call waits for
        # a worker.
        client.send_PingOrvexService()
        sent.release()
        client.recv_PingOrvexService()
        with lock:
            answered.append(1)
            kept.append(transport)

    threads = [threading.Thread(target=waiter, daemon=True) for _ in range(wait)]
    for t in threads:
        t.start()
    for _ in range(wait):
        sent.acquire()
    # The pause only gives a wrong answer the chance to show itself.
    time.sleep(3)
    with lock:
        result["answered_while_held"] = len(answered)
    result["sessions_while_held"] = metric(web_port, gauge)
    release = min(hold, wait + 4)
    for transport in held[:release]:
        drop(transport)
    for t in threads:
        t.join(600)
    result["answered_after_release"] = len(answered)
    wait_until(lambda: metric(web_port, gauge) == hold - release + wait)
    result["sessions_after_release"] = metric(web_port, gauge)
    for transport in held[release:] + kept:
        drop(transport)
    wait_until(lambda: metric(web_port, gauge) == 0)
    result["sessions_at_end"] = metric(web_port, gauge)
    print(json.dumps(result))


def hold():
    port, sql, go = int(sys.argv[3]), sys.argv[4], sys.argv[5]
    transport, client = connect(port)
    out = {"status": 0, "error": "", "count": 0, "rows": []}
    more = False
    try:
        h = client.query(Query(query=sql, hadoop_user="e2e"))
        r = client.fetch(h, False, 10)
        out["count"] = len(r.data)
        more = r.has_more
    except QuendleException as e:
        out.update(status=1, error=e.message)
    print(json.dumps({"fetched": out["count"], "more": more, "error": out["error"]}), flush=True)
    deadline = time.time() + 600
    while not os.path.exists(go) and time.time() < deadline:
        time.sleep(0.05)
    try:
        while more:
            r = client.fetch(h, False, 1024)
            out["count"] += len(r.data)
            more = r.has_more
    except QuendleException as e:
        out.update(status=1, error=e.message)
    print(json.dumps(out), flush=True)
    drop(transport)


if __name__ == "__main__":
    if sys.argv[2] == "hold":
        hold()
    elif sys.argv[2] == "capacity":
        capacity()
    else:
        main()
