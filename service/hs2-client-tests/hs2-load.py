#!/usr/bin/python3
# Copyright (c) the Orvex developers.
"""Load and faults for one orvexd over HiveServer2, from an independent
client (Debian's Python Thrift library over bindings generated from our
definitions). Prints one JSON object on its last line.

hs2-load.py GEN_PY_DIR random PORT CLIENTS SECONDS SEED
    CLIENTS threads, each on its own connections, for SECONDS: execute a
    statement, then at random fetch all of it, fetch part and close, cancel
    and close, close at once, or drop the connection (with the session and
    the operation left open). Reports the submissions, the query ids, the
    statements per second and the p50/p99 latencies of ExecuteStatement and
    FetchResults.
hs2-load.py GEN_PY_DIR capacity PORT WEB_PORT HOLD WAIT
    HOLD connections open a session each and keep it; then WAIT more send
    OpenSession. While the HOLD keep theirs, none of the WAIT is answered;
    once WAIT + 4 of the HOLD close, every WAIT is served.
hs2-load.py GEN_PY_DIR ddl-select PORTS DDL SELECTS SECONDS
    On a cluster (PORTS: the daemons' HiveServer2 ports, comma-separated):
    DDL threads creating and dropping tables of their own, SELECTS threads
    running the SELECTs below, each thread on the daemon of its index (round
    robin), for SECONDS; a thread whose connection fails connects anew.
    Reports per port the statements that succeeded and failed (with the
    wall-clock time of the last failure and some texts), the DDL per second
    and the p50/p99 latencies of a DDL.
hs2-load.py GEN_PY_DIR ddl-mix PORTS DDL SELECTS SECONDS
    As ddl-select, but each round of a DDL thread N is CREATE TABLE of its
    own, CREATE TABLE shop.mix_ctas_N AS SELECT (the plan registry's entry
    ctas_N, which the caller writes), COMPUTE STATS of that table, and DROP
    of both. Reports besides, per kind of statement, how many succeeded and
    failed, the rate and the p50/p99 latencies.
hs2-load.py GEN_PY_DIR hold-fetch PORT
    Opens a session, runs a statement, fetches one page, prints
    {"query_id": ...} and then waits forever (the test kills it).
hs2-load.py GEN_PY_DIR cancel-fetch PORT SQL
    Runs SQL (whose rows take far longer than the test may wait, such as a
    long sleep()) until it has started, starts a fetch of one row,
    and once that fetch has been outstanding for 3 s cancels the statement
    from a second connection. Reports whether the fetch had ended before the
    cancel, the cancel's status and seconds, the fetch's status, error and
    seconds after the cancel began (null when it had not ended 120 s after
    it), GetOperationStatus's status afterwards and the error of a next
    statement on the same session (null when it ran).
"""
import json
import os
import random
import struct
import sys
import threading
import time

sys.path.insert(0, sys.argv[1])
# The shared helpers sit beside this file: no bytecode left in the tree.
sys.dont_write_bytecode = True

from thrift.protocol import TBinaryProtocol  # noqa: E402
from thrift.transport import TSocket, TTransport  # noqa: E402

from TCLIService import TCLIService  # noqa: E402
from TCLIService import ttypes as hs2  # noqa: E402
from loadkit import STATEMENTS, drop, metric, percentile, wait_until  # noqa: E402


def query_id_text(guid):
    hi, lo = struct.unpack("<QQ", guid)
    return "%x:%x" % (hi, lo)


def connect(port, timeout_s=600):
    sock = TSocket.TSocket("127.0.0.1", port)
    sock.setTimeout(timeout_s * 1000)
    transport = TTransport.TBufferedTransport(sock)
    transport.open()
    return transport, TCLIService.Client(TBinaryProtocol.TBinaryProtocol(transport))


def open_session(client, user="load"):
    resp = client.OpenSession(hs2.TOpenSessionReq(client_protocol=5, username=user))
    if resp.status.statusCode != 0:
        raise RuntimeError("OpenSession: %s" % resp.status.errorMessage)
    return resp.sessionHandle


def random_load(port, clients, seconds, seed):
    lock = threading.Lock()
    stats = {"submissions": 0, "query_ids": [], "execute_ms": [], "fetch_ms": [], "errors": [],
             "actions": {}}
    deadline = time.time() + seconds

    def worker(n):
        rng = random.Random(seed * 1000 + n)
        transport = client = session = None
        while time.time() < deadline:
            try:
                if transport is None:
                    transport, client = connect(port)
                    session = open_session(client)
                stmt = rng.choice(STATEMENTS)
                t0 = time.time()
                with lock:
                    stats["submissions"] += 1
                resp = client.ExecuteStatement(hs2.TExecuteStatementReq(sessionHandle=session,
                                                                        statement=stmt))
                t1 = time.time()
                if resp.status.statusCode != 0:
                    with lock:
                        stats["errors"].append(resp.status.errorMessage)
                    continue
                op = resp.operationHandle
                action = rng.choice(["fetch-all", "fetch-part", "cancel", "close", "drop",
                                     "fetch-all", "fetch-part"])
                with lock:
                    stats["execute_ms"].append((t1 - t0) * 1000)
                    stats["query_ids"].append(query_id_text(op.operationId.guid))
                    stats["actions"][action] = stats["actions"].get(action, 0) + 1
                if action in ("fetch-all", "fetch-part"):
                    more = True
                    pages = 0
                    while more and (action == "fetch-all" or pages < 2):
                        f0 = time.time()
                        fr = client.FetchResults(hs2.TFetchResultsReq(
                            operationHandle=op, orientation=0, maxRows=rng.choice([1, 7, 100, 1024])))
                        with lock:
                            stats["fetch_ms"].append((time.time() - f0) * 1000)
                        if fr.status.statusCode != 0:
                            with lock:
                                stats["errors"].append(fr.status.errorMessage)
                            break
                        more = fr.hasMoreRows
                        pages += 1
                if action == "cancel":
                    client.CancelOperation(hs2.TCancelOperationReq(operationHandle=op))
                if action == "drop":
                    drop(transport)
                    transport = None
                    continue
                client.CloseOperation(hs2.TCloseOperationReq(operationHandle=op))
                if rng.random() < 0.1:
                    client.CloseSession(hs2.TCloseSessionReq(sessionHandle=session))
                    session = open_session(client)
            except Exception as e:  # a dropped or failed connection: start afresh
                with lock:
                    stats["errors"].append("%s: %s" % (type(e).__name__, e))
                if transport is not None:
                    drop(transport)
                transport = None
        if transport is not None:
            drop(transport)

    start = time.time()
    threads = [threading.Thread(target=worker, args=(n,)) for n in range(clients)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    elapsed = time.time() - start
    return {
        "submissions": stats["submissions"],
        "query_ids": stats["query_ids"],
        "statements_per_s": len(stats["execute_ms"]) / elapsed,
        "execute_p50_ms": percentile(stats["execute_ms"], 0.5),
        "execute_p99_ms": percentile(stats["execute_ms"], 0.99),
        "fetch_p50_ms": percentile(stats["fetch_ms"], 0.5),
        "fetch_p99_ms": percentile(stats["fetch_ms"], 0.99),
        "fetches": len(stats["fetch_ms"]),
        "actions": stats["actions"],
        "errors": stats["errors"][:20],
        "num_errors": len(stats["errors"]),
    }


def capacity(port, web_port, hold, wait):
    gauge = "orvex-server.num-open-hiveserver2-sessions"
    held = []
    for _ in range(hold):
        transport, client = connect(port)
        held.append((transport, client, open_session(client)))
    result = {"held_sessions": metric(web_port, gauge)}
    answered = []
    sent = threading.Semaphore(0)
    lock = threading.Lock()

    def waiter():
        transport, client = connect(port)
        # Connecting succeeds (the listen queue takes it); the call waits
        # for a worker.
        client.send_OpenSession(hs2.TOpenSessionReq(client_protocol=5, username="waiter"))
        sent.release()
        resp = client.recv_OpenSession()
        with lock:
            answered.append(resp.status.statusCode)
        # Keep the session until the process ends.
        waiters_transports.append(transport)

    waiters_transports = []
    threads = [threading.Thread(target=waiter, daemon=True) for _ in range(wait)]
    for t in threads:
        t.start()
    for _ in range(wait):
        sent.acquire()
    # The calls have left; none is answered while every worker is held.
    # The pause only gives a wrong answer the chance to show itself.
    time.sleep(3)
    with lock:
        result["answered_while_held"] = len(answered)
    result["sessions_while_held"] = metric(web_port, gauge)
    release = min(hold, wait + 4)
    for transport, client, session in held[:release]:
        client.CloseSession(hs2.TCloseSessionReq(sessionHandle=session))
        transport.close()
    for t in threads:
        t.join(600)
    result["answered_after_release"] = len(answered)
    result["answered_ok"] = sum(1 for s in answered if s == 0)
    result["sessions_after_release"] = metric(web_port, gauge)
    for transport, client, session in held[release:]:
        transport.close()
    for transport in waiters_transports:
        transport.close()
    wait_until(lambda: metric(web_port, gauge) == 0)
    result["sessions_at_end"] = metric(web_port, gauge)
    return result


def hold_fetch(port):
    transport, client = connect(port)
    session = open_session(client, "victim")
    resp = client.ExecuteStatement(hs2.TExecuteStatementReq(
        sessionHandle=session, statement="SELECT id, note FROM shop.orders ORDER BY id"))
    op = resp.operationHandle
    fr = client.FetchResults(hs2.TFetchResultsReq(operationHandle=op, orientation=0, maxRows=10))
    print(json.dumps({"query_id": query_id_text(op.operationId.guid),
                      "fetched": len(fr.results.rows) if fr.results else -1,
                      "more": fr.hasMoreRows}), flush=True)
    while True:
        time.sleep(60)


def cancel_fetch(port, sql):
    transport, client = connect(port)
    session = open_session(client, "sleeper")
    resp = client.ExecuteStatement(hs2.TExecuteStatementReq(sessionHandle=session, statement=sql))
    if resp.status.statusCode != 0:
        return {"error": "ExecuteStatement: %s" % resp.status.errorMessage}
    op = resp.operationHandle
    # Started (its rows may be waiting in a fragment): the fetch waits for them.
    state = None
    deadline = time.time() + 600
    while time.time() < deadline:
        state = client.GetOperationStatus(hs2.TGetOperationStatusReq(operationHandle=op)).operationState
        if state not in (hs2.TOperationState.INITIALIZED_STATE, hs2.TOperationState.PENDING_STATE):
            break
        time.sleep(0.05)
    if state not in (hs2.TOperationState.RUNNING_STATE, hs2.TOperationState.FINISHED_STATE):
        return {"error": "operation state %s before the fetch" % state}
    fetched = {}

    def fetch():
        fr = client.FetchResults(hs2.TFetchResultsReq(operationHandle=op, orientation=0, maxRows=1))
        fetched["status"] = fr.status.statusCode
        fetched["error"] = fr.status.errorMessage
        fetched["end"] = time.time()

    fetcher = threading.Thread(target=fetch, daemon=True)
    fetcher.start()
    fetcher.join(3)
    result = {"query_id": query_id_text(op.operationId.guid),
              "fetch_ended_before_cancel": not fetcher.is_alive()}
    # The cancel comes over a connection of its own, as a user's second
    # client would send it; its guard is far below the statement's sleep.
    side_transport, side = connect(port, 120)
    started = time.time()
    try:
        cancel = side.CancelOperation(hs2.TCancelOperationReq(operationHandle=op))
        result["cancel_status"] = cancel.status.statusCode
        result["cancel_error"] = cancel.status.errorMessage
    except Exception as e:  # the guard ran out
        result["cancel_status"] = None
        result["cancel_error"] = repr(e)
    result["cancel_s"] = time.time() - started
    fetcher.join(120)
    result["fetch_status"] = fetched.get("status")
    result["fetch_error"] = fetched.get("error")
    result["fetch_s"] = fetched["end"] - started if "end" in fetched else None
    if fetcher.is_alive():
        # main ends the process, fetch and all.
        return result
    # A failed fetch ended the statement; the session serves on.
    result["state_status"] = client.GetOperationStatus(
        hs2.TGetOperationStatusReq(operationHandle=op)).status.statusCode
    result["next_error"] = run_statement(client, session, "SELECT k FROM shop.typed WHERE k = 1")
    client.CloseSession(hs2.TCloseSessionReq(sessionHandle=session))
    transport.close()
    side_transport.close()
    return result


def run_statement(client, session, stmt):
    """Runs one statement to its end; None or the error text."""
    resp = client.ExecuteStatement(hs2.TExecuteStatementReq(sessionHandle=session, statement=stmt))
    if resp.status.statusCode != 0:
        return resp.status.errorMessage or "error status"
    op = resp.operationHandle
    try:
        while True:
            st = client.GetOperationStatus(hs2.TGetOperationStatusReq(operationHandle=op))
            if st.status.statusCode != 0:
                return st.status.errorMessage or "error status"
            if st.operationState == hs2.TOperationState.FINISHED_STATE:
                break
            if st.operationState not in (hs2.TOperationState.INITIALIZED_STATE,
                                         hs2.TOperationState.RUNNING_STATE,
                                         hs2.TOperationState.PENDING_STATE):
                # The text comes with the fetch.
                fr = client.FetchResults(hs2.TFetchResultsReq(operationHandle=op, orientation=0,
                                                              maxRows=1024))
                return fr.status.errorMessage or "operation state %s" % st.operationState
            time.sleep(0.01)
        more = True
        while more:
            fr = client.FetchResults(hs2.TFetchResultsReq(operationHandle=op, orientation=0, maxRows=1024))
            if fr.status.statusCode != 0:
                return fr.status.errorMessage or "fetch error"
            more = fr.hasMoreRows
        return None
    finally:
        try:
            client.CloseOperation(hs2.TCloseOperationReq(operationHandle=op))
        except Exception:
            pass


def ddl_rounds(mix, n, round_no):
    """The statements of round ROUND_NO of DDL thread N, each with its kind."""
    if not mix:
        table = "shop.load_%d_%d" % (n, round_no)
        return [("create", "CREATE TABLE %s (a INT)" % table), ("drop", "DROP TABLE IF EXISTS %s" % table)]
    table = "shop.mix_%d_%d" % (n, round_no)
    ctas = "shop.mix_ctas_%d" % n
    return [("create", "CREATE TABLE %s (a INT, b STRING)" % table),
            ("ctas", "/*plan:ctas_%d*/ CREATE TABLE %s AS SELECT id, name FROM shop.customers" % (n, ctas)),
            ("compute_stats", "COMPUTE STATS %s" % ctas),
            ("drop", "DROP TABLE IF EXISTS %s" % table),
            ("drop", "DROP TABLE IF EXISTS %s" % ctas)]


def ddl_select(ports, ddl_clients, select_clients, seconds, mix=False):
    lock = threading.Lock()
    per_port = {p: {"ok": 0, "failed": 0, "last_failure": 0.0, "texts": [], "last_ok": 0.0} for p in ports}
    ddl_ms = []
    kinds = {}
    deadline = time.time() + seconds
    selects = ["SELECT region, count(*) FROM shop.customers GROUP BY region",
               "SELECT count(*), max(name) FROM shop.customers WHERE id % 3 = 1"]

    def note(port, error, started):
        with lock:
            s = per_port[port]
            if error is None:
                s["ok"] += 1
                s["last_ok"] = time.time()
            else:
                s["failed"] += 1
                s["last_failure"] = time.time()
                if len(s["texts"]) < 8:
                    s["texts"].append(error[:300])

    def worker(n, ddl):
        port = ports[n % len(ports)]
        transport = client = session = None
        round_no = 0
        while time.time() < deadline:
            started = time.time()
            try:
                if transport is None:
                    transport, client = connect(port, 180)
                    session = open_session(client)
                if ddl:
                    statements = ddl_rounds(mix, n, round_no)
                    round_no += 1
                    for kind, stmt in statements:
                        t0 = time.time()
                        error = run_statement(client, session, stmt)
                        with lock:
                            k = kinds.setdefault(kind, {"ms": [], "failed": 0})
                            if error is None:
                                ddl_ms.append((time.time() - t0) * 1000)
                                k["ms"].append((time.time() - t0) * 1000)
                            else:
                                k["failed"] += 1
                        note(port, error, t0)
                else:
                    note(port, run_statement(client, session, selects[round_no % len(selects)]), started)
                    round_no += 1
            except Exception as e:  # a connection that failed: connect anew
                note(port, "%s: %s" % (type(e).__name__, e), started)
                drop(transport) if transport is not None else None
                transport = None
                time.sleep(0.2)
        if transport is not None:
            try:
                client.CloseSession(hs2.TCloseSessionReq(sessionHandle=session))
            except Exception:
                pass
            drop(transport)

    threads = [threading.Thread(target=worker, args=(n, True)) for n in range(ddl_clients)]
    threads += [threading.Thread(target=worker, args=(n, False)) for n in range(select_clients)]
    start = time.time()
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    elapsed = time.time() - start
    per_kind = {kind: {"count": len(k["ms"]), "failed": k["failed"], "per_s": len(k["ms"]) / elapsed,
                       "p50_ms": percentile(k["ms"], 0.5), "p99_ms": percentile(k["ms"], 0.99)}
                for kind, k in kinds.items()}
    selects_ok = sum(v["ok"] for v in per_port.values()) - len(ddl_ms)
    per_kind["select"] = {"count": selects_ok, "per_s": selects_ok / elapsed}
    return {"per_port": {str(p): v for p, v in per_port.items()}, "ddl_count": len(ddl_ms),
            "ddl_per_s": len(ddl_ms) / elapsed, "ddl_p50_ms": percentile(ddl_ms, 0.5),
            "ddl_p99_ms": percentile(ddl_ms, 0.99), "per_kind": per_kind, "end": time.time()}


def main():
    mode = sys.argv[2]
    if mode == "random":
        out = random_load(int(sys.argv[3]), int(sys.argv[4]), float(sys.argv[5]), int(sys.argv[6]))
    elif mode == "capacity":
        out = capacity(int(sys.argv[3]), int(sys.argv[4]), int(sys.argv[5]), int(sys.argv[6]))
    elif mode in ("ddl-select", "ddl-mix"):
        out = ddl_select([int(p) for p in sys.argv[3].split(",")], int(sys.argv[4]), int(sys.argv[5]),
                         float(sys.argv[6]), mode == "ddl-mix")
    elif mode == "cancel-fetch":
        out = cancel_fetch(int(sys.argv[3]), sys.argv[4])
    elif mode == "hold-fetch":
        hold_fetch(int(sys.argv[3]))
        return
    else:
        raise SystemExit("unknown mode " + mode)
    print(json.dumps(out), flush=True)
    os._exit(0)


if __name__ == "__main__":
    main()
