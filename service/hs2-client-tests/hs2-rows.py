#!/usr/bin/python3
# Copyright (c) the Orvex developers.
"""Types statements into one orvexd over HiveServer2, as a user's client
would (Debian's Python Thrift library over bindings generated from our
TCLIService definitions), and prints what came back.

hs2-rows.py GEN_PY_DIR PORT < STATEMENTS.json
    STATEMENTS.json: a JSON list of statements. For each one line:
    {"sql", "status" (the first non-zero status code met, else 0), "error",
    "state" (the last operation state), "rows" (each value its text, a
    DOUBLE a JSON number, NULL null), "pages", "profile" (GetRuntimeProfile's text when the front-end
    offers it, else absent)}.
    With HS2_SESSION_OPTIONS (a JSON object) in the environment, the session
    is opened with those query options.
hs2-rows.py GEN_PY_DIR PORT hold SQL GO_FILE
    Runs SQL, fetches one page of 10 rows, prints {"fetched", "more"} and
    waits until GO_FILE exists; then fetches the rest in pages of 1024 and
    prints the same line as above for SQL (the rows only counted: "count").
    The test does its harm between the two.
hs2-rows.py GEN_PY_DIR PORT[,PORT...] load CLIENTS SECONDS < STATEMENTS.json
    Runs each statement once on the first daemon for its rows, then CLIENTS
    threads (client i on the i-th port, round robin; each its own
    connection and session) run the statements in turn for SECONDS, every
    result compared with those rows as a multiset (DOUBLEs to 9 digits:
    sums may add in another order). Prints one line {"statements",
    "seconds", "per_second", "failed", "failures" (the first few), "runs"
    (per statement)}.
"""
import json
import os
import sys
import threading
import time

sys.path.insert(0, sys.argv[1])

from thrift.protocol import TBinaryProtocol  # noqa: E402
from thrift.transport import TSocket, TTransport  # noqa: E402

from TCLIService import TCLIService  # noqa: E402
from TCLIService import ttypes as hs2  # noqa: E402

POLL_DEADLINE_S = 600
STATES = hs2.TOperationState._VALUES_TO_NAMES


def connect(port):
    sock = TSocket.TSocket("127.0.0.1", port)
    sock.setTimeout(POLL_DEADLINE_S * 1000)
    transport = TTransport.TBufferedTransport(sock)
    transport.open()
    return transport, TCLIService.Client(TBinaryProtocol.TBinaryProtocol(transport))


def cell(value):
    """The text of one TColumnValue (null for NULL)."""
    for name in ("boolVal", "byteVal", "i16Val", "i32Val", "i64Val", "doubleVal", "stringVal"):
        v = getattr(value, name)
        if v is None:
            continue
        if v.value is None:
            return None
        if name == "boolVal":
            return "true" if v.value else "false"
        if name == "doubleVal":
            return float(v.value)
        if isinstance(v.value, bytes):
            return v.value.decode("utf-8", "replace")
        return str(v.value)
    return None


class Statement:
    def __init__(self, client, session, sql):
        self.client = client
        self.sql = sql
        self.result = {"sql": sql, "status": 0, "error": None, "rows": [], "pages": 0}
        resp = client.ExecuteStatement(hs2.TExecuteStatementReq(sessionHandle=session, statement=sql))
        self.op = resp.operationHandle
        self.note(resp.status)

    def note(self, status):
        if status.statusCode not in (0, 1) and self.result["status"] == 0:
            self.result["status"] = status.statusCode
            self.result["error"] = status.errorMessage
        return self.result["status"] == 0

    def fetch(self, max_rows, keep_rows=True):
        """One page; whether more may follow."""
        fr = self.client.FetchResults(hs2.TFetchResultsReq(operationHandle=self.op, orientation=0,
                                                            maxRows=max_rows))
        if not self.note(fr.status):
            return False
        self.result["pages"] += 1
        rows = fr.results.rows if fr.results is not None and fr.results.rows else []
        if keep_rows:
            self.result["rows"].extend([cell(v) for v in r.colVals] for r in rows)
        else:
            self.result["count"] = self.result.get("count", 0) + len(rows)
        return bool(fr.hasMoreRows)

    def finish(self):
        if self.op is not None:
            st = self.client.GetOperationStatus(hs2.TGetOperationStatusReq(operationHandle=self.op))
            if st.operationState is not None:
                self.result["state"] = STATES.get(st.operationState, st.operationState)
            if st.errorMessage and self.result["error"] is None and self.result["status"] == 0 and \
                    self.result.get("state") == "ERROR_STATE":
                self.result["status"] = 3
                self.result["error"] = st.errorMessage
            self.client.CloseOperation(hs2.TCloseOperationReq(operationHandle=self.op))
        return self.result


    def wait(self):
        """Polls the operation until it ends, as a user's client does
        before it fetches; whether it finished."""
        deadline = time.time() + POLL_DEADLINE_S
        while time.time() < deadline:
            st = self.client.GetOperationStatus(hs2.TGetOperationStatusReq(operationHandle=self.op))
            if not self.note(st.status):
                return False
            state = STATES.get(st.operationState, st.operationState)
            self.result["state"] = state
            if state == "FINISHED_STATE":
                return True
            if state in ("ERROR_STATE", "CANCELED_STATE", "CLOSED_STATE", "UKNOWN_STATE",
                         "UNKNOWN_STATE"):
                if self.result["status"] == 0:
                    self.result["status"] = 3
                    self.result["error"] = st.errorMessage or state
                return False
            time.sleep(0.01)
        self.result["status"] = 3
        self.result["error"] = "still running after %d s" % POLL_DEADLINE_S
        return False


def run_all(client, session, sql):
    s = Statement(client, session, sql)
    if s.op is not None and s.result["status"] == 0:
        if not s.op.hasResultSet:
            s.wait()
        else:
            while s.fetch(1024):
                pass
    return s.finish()


def canonical_rows(rows):
    """The rows as a sorted list of texts, DOUBLEs to 9 significant digits."""
    out = []
    for r in rows:
        out.append(json.dumps(["%.9g" % v if isinstance(v, float) else v for v in r]))
    out.sort()
    return out


def load(ports, clients, seconds, statements):
    transport, client = connect(ports[0])
    session = client.OpenSession(hs2.TOpenSessionReq(client_protocol=5, username="e2e")).sessionHandle
    expected = []
    for sql in statements:
        r = run_all(client, session, sql)
        if r["status"] != 0:
            print(json.dumps({"statements": 0, "failed": 1, "failures": [r]}), flush=True)
            return
        expected.append(canonical_rows(r["rows"]))
    client.CloseSession(hs2.TCloseSessionReq(sessionHandle=session))
    transport.close()

    lock = threading.Lock()
    runs = [0] * len(statements)
    failures = []
    failed = [0]
    deadline = time.time() + seconds

    def worker(i):
        try:
            t, c = connect(ports[i % len(ports)])
            s = c.OpenSession(hs2.TOpenSessionReq(client_protocol=5, username="e2e%d" % i)).sessionHandle
        except Exception as e:  # noqa: BLE001
            with lock:
                failed[0] += 1
                failures.append("client %d could not connect: %s" % (i, e))
            return
        n = i
        while time.time() < deadline:
            k = n % len(statements)
            n += 1
            try:
                r = run_all(c, s, statements[k])
                ok = r["status"] == 0 and canonical_rows(r["rows"]) == expected[k]
                why = r["error"] if r["status"] != 0 else "rows differ (%d fetched, %d expected)" % (
                    len(r["rows"]), len(expected[k]))
            except Exception as e:  # noqa: BLE001
                ok, why = False, "client error: %s" % e
            with lock:
                runs[k] += 1
                if not ok:
                    failed[0] += 1
                    if len(failures) < 5:
                        failures.append("port %d: %s: %s" % (ports[i % len(ports)], statements[k], why))
        try:
            c.CloseSession(hs2.TCloseSessionReq(sessionHandle=s))
            t.close()
        except Exception:  # noqa: BLE001
            pass

    start = time.time()
    threads = [threading.Thread(target=worker, args=(i,)) for i in range(clients)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    elapsed = time.time() - start
    total = sum(runs)
    print(json.dumps({"statements": total, "seconds": elapsed, "per_second": total / elapsed,
                      "failed": failed[0], "failures": failures, "runs": runs}), flush=True)


def main():
    if len(sys.argv) > 3 and sys.argv[3] == "load":
        load([int(p) for p in sys.argv[2].split(",")], int(sys.argv[4]), float(sys.argv[5]),
             json.load(sys.stdin))
        return
    port = int(sys.argv[2])
    transport, client = connect(port)
    # Query options for the whole session (num_nodes, say), as a JSON object.
    options = json.loads(os.environ.get("HS2_SESSION_OPTIONS", "{}"))
    resp = client.OpenSession(hs2.TOpenSessionReq(client_protocol=5, username="e2e",
                                                  configuration=options or None))
    if resp.status.statusCode != 0:
        raise SystemExit("OpenSession: %s" % resp.status.errorMessage)
    session = resp.sessionHandle
    if len(sys.argv) > 3 and sys.argv[3] == "hold":
        s = Statement(client, session, sys.argv[4])
        more = s.op is not None and s.result["status"] == 0 and s.fetch(10, keep_rows=False)
        print(json.dumps({"fetched": s.result.get("count", 0), "more": more,
                          "error": s.result["error"]}), flush=True)
        deadline = time.time() + POLL_DEADLINE_S
        while not os.path.exists(sys.argv[5]) and time.time() < deadline:
            time.sleep(0.05)
        while more:
            more = s.fetch(1024, keep_rows=False)
        print(json.dumps(s.finish()), flush=True)
    else:
        for sql in json.load(sys.stdin):
            print(json.dumps(run_all(client, session, sql)), flush=True)
    client.CloseSession(hs2.TCloseSessionReq(sessionHandle=session))
    transport.close()


if __name__ == "__main__":
    main()
