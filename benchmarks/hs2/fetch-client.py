#!/usr/bin/python3
# Copyright (c) the Orvex developers.
"""One statement's whole result fetched over HiveServer2 by Debian's Python
Thrift library (bindings generated from our definitions), for the fetch
benchmark. Prints "<rows> <seconds> <bytes read>": the time from
ExecuteStatement to the last FetchResults, the bytes the socket received.

fetch-client.py GEN_PY_DIR PORT MAX_ROWS SQL
"""
import os
import sys
import time

sys.path.insert(0, sys.argv[1])
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from thrift.protocol import TBinaryProtocol  # noqa: E402

import counting_socket  # noqa: E402

from TCLIService import TCLIService  # noqa: E402
from TCLIService import ttypes as hs2  # noqa: E402


def main():
    port, max_rows, sql = int(sys.argv[2]), int(sys.argv[3]), sys.argv[4]
    transport = counting_socket.open_transport(port)
    client = TCLIService.Client(TBinaryProtocol.TBinaryProtocolAccelerated(transport))
    session = client.OpenSession(hs2.TOpenSessionReq(client_protocol=5, username="bench")).sessionHandle
    counting_socket.RECEIVED[0] = 0
    start = time.perf_counter()
    op = client.ExecuteStatement(hs2.TExecuteStatementReq(sessionHandle=session, statement=sql)).operationHandle
    rows = 0
    while True:
        r = client.FetchResults(hs2.TFetchResultsReq(operationHandle=op, orientation=0, maxRows=max_rows))
        if r.status.statusCode != 0:
            raise SystemExit("fetch failed: " + r.status.errorMessage)
        for row in r.results.rows:
            for v in row.colVals:
                pass
        rows += len(r.results.rows)
        if not r.hasMoreRows:
            break
    elapsed = time.perf_counter() - start
    client.CloseOperation(hs2.TCloseOperationReq(operationHandle=op))
    print(rows, elapsed, counting_socket.RECEIVED[0])


main()
