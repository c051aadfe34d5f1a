#!/usr/bin/python3
# Copyright (c) the Orvex developers.
"""One statement's whole result fetched over Quendle as tab-separated text
lines by Debian's Python Thrift library (bindings generated from our
Quendle and OrvexService definitions), for the fetch benchmark. Prints
"<rows> <seconds> <bytes read>": the time from query to the last fetch,
the bytes the socket received. Each line is split into its fields, as a
client reading the values must.

quendle-fetch-client.py GEN_PY_DIR PORT FETCH_SIZE SQL
"""
import os
import sys
import time

sys.path.insert(0, sys.argv[1])
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from thrift.protocol import TBinaryProtocol  # noqa: E402

import counting_socket  # noqa: E402

from OrvexService import OrvexService  # noqa: E402
from quendle.ttypes import Query  # noqa: E402


def main():
    port, fetch_size, sql = int(sys.argv[2]), int(sys.argv[3]), sys.argv[4]
    transport = counting_socket.open_transport(port)
    client = OrvexService.Client(TBinaryProtocol.TBinaryProtocolAccelerated(transport))
    counting_socket.RECEIVED[0] = 0
    start = time.perf_counter()
    handle = client.query(Query(query=sql, hadoop_user="bench"))
    rows = 0
    while True:
        r = client.fetch(handle, False, fetch_size)
        for line in r.data:
            line.split("\t")
        rows += len(r.data)
        if not r.has_more:
            break
    elapsed = time.perf_counter() - start
    client.close(handle)
    print(rows, elapsed, counting_socket.RECEIVED[0])


main()
