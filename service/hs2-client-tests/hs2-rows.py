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
hs2-rows.py GEN_PY_DIR PORT hold SQL GO_FILE
    Runs SQL, fetches one page of 10 rows, prints {"fetched", "more"} and
    waits until GO_FILE exists; then fetches the rest in pages of 1024 and
    prints the same line as above for SQL (the rows only counted: "count").
    The test does its harm between the two.
"""
import json
import os
import sys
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


def main():
    port = int(sys.argv[2])
    transport, client = connect(port)
    resp = client.OpenSession(hs2.TOpenSessionReq(client_protocol=5, username="e2e"))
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
