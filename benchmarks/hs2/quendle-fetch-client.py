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
import sys
import time

sys.path.insert(0, sys.argv[1])

from thrift.protocol import TBinaryProtocol  # noqa: E402
from thrift.transport import TSocket, TTransport  # noqa: E402

from OrvexService import OrvexService  # noqa: E402
from quendle.ttypes import Query  # noqa: E402

received = [0]
plain_read = TSocket.TSocket.read


def counting_read(self, sz):
    data = plain_read(self, sz)
    received[0] += len(data)
    return data


TSocket.TSocket.read = counting_read


def main():
    port, fetch_size, sql = int(sys.argv[2]), int(sys.argv[3]), sys.argv[4]
    sock = TSocket.TSocket("127.0.0.1", port)
    sock.setTimeout(600000)
    transport = TTransport.TBufferedTransport(sock, 1 << 20)
    transport.open()
    client = OrvexService.Client(TBinaryProtocol.TBinaryProtocolAccelerated(transport))
    received[0] = 0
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
    print(rows, elapsed, received[0])


main()
