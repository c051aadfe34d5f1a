#!/usr/bin/python3
# Copyright (c) the Orvex developers.
"""Statement round trips over HiveServer2 from CLIENTS connections at once
(Debian's Python Thrift library): each connection alternates blocks of
ExecuteStatement + CloseOperation of a LIMIT 0 statement with blocks of
GetInfo calls for SECONDS, so both kinds share the same connections and
load. Prints "<statement round trips/s> <GetInfo calls/s>". Mode
first-row instead prints the median seconds from ExecuteStatement to the
first row of SQL over 20 runs.

round-trips.py GEN_PY_DIR PORT CLIENTS SECONDS [SQL]
round-trips.py GEN_PY_DIR PORT first-row SQL
"""
import statistics
import sys
import threading
import time

sys.path.insert(0, sys.argv[1])

from thrift.protocol import TBinaryProtocol  # noqa: E402
from thrift.transport import TSocket, TTransport  # noqa: E402

from TCLIService import TCLIService  # noqa: E402
from TCLIService import ttypes as hs2  # noqa: E402

BLOCK = 10


def connect(port):
    sock = TSocket.TSocket("127.0.0.1", port)
    sock.setTimeout(600000)
    transport = TTransport.TBufferedTransport(sock)
    transport.open()
    client = TCLIService.Client(TBinaryProtocol.TBinaryProtocolAccelerated(transport))
    session = client.OpenSession(hs2.TOpenSessionReq(client_protocol=5, username="bench")).sessionHandle
    return transport, client, session


def round_trips(port, clients, seconds, sql):
    lock = threading.Lock()
    totals = {"stmt": 0, "stmt_s": 0.0, "info": 0, "info_s": 0.0}
    deadline = time.time() + seconds

    def worker():
        transport, client, session = connect(port)
        stmt = n_stmt = info = n_info = 0
        stmt_s = info_s = 0.0
        while time.time() < deadline:
            t0 = time.perf_counter()
            for _ in range(BLOCK):
                r = client.ExecuteStatement(hs2.TExecuteStatementReq(
                    sessionHandle=session, statement=sql))
                client.CloseOperation(hs2.TCloseOperationReq(operationHandle=r.operationHandle))
            t1 = time.perf_counter()
            for _ in range(BLOCK):
                client.GetInfo(hs2.TGetInfoReq(sessionHandle=session, infoType=17))
            t2 = time.perf_counter()
            stmt_s += t1 - t0
            info_s += t2 - t1
            n_stmt += BLOCK
            n_info += BLOCK
        transport.close()
        with lock:
            totals["stmt"] += n_stmt
            totals["stmt_s"] += stmt_s
            totals["info"] += n_info
            totals["info_s"] += info_s

    threads = [threading.Thread(target=worker) for _ in range(clients)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    # Per connection, calls per second of the time spent on that kind.
    print(totals["stmt"] / totals["stmt_s"] * clients, totals["info"] / totals["info_s"] * clients)


def first_row(port, sql):
    transport, client, session = connect(port)
    times = []
    for _ in range(20):
        t0 = time.perf_counter()
        r = client.ExecuteStatement(hs2.TExecuteStatementReq(sessionHandle=session, statement=sql))
        f = client.FetchResults(hs2.TFetchResultsReq(operationHandle=r.operationHandle, orientation=0,
                                                     maxRows=1))
        times.append(time.perf_counter() - t0)
        assert f.results.rows, f.status
        client.CloseOperation(hs2.TCloseOperationReq(operationHandle=r.operationHandle))
    print(statistics.median(times))


if sys.argv[3] == "first-row":
    first_row(int(sys.argv[2]), sys.argv[4])
else:
    round_trips(int(sys.argv[2]), int(sys.argv[3]), float(sys.argv[4]),
                sys.argv[5] if len(sys.argv) > 5 else "SELECT id FROM shop.customers LIMIT 0")
