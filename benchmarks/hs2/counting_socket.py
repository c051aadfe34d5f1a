# Copyright (c) the Orvex developers.
"""The client side of the fetch benchmarks: a buffered Thrift socket to the
daemon on loopback whose received bytes are counted (RECEIVED[0])."""
from thrift.transport import TSocket, TTransport

RECEIVED = [0]
_plain_read = TSocket.TSocket.read


def _counting_read(self, sz):
    data = _plain_read(self, sz)
    RECEIVED[0] += len(data)
    return data


TSocket.TSocket.read = _counting_read


def open_transport(port):
    """An open buffered transport to 127.0.0.1:port, reads bounded by 10 minutes."""
    sock = TSocket.TSocket("127.0.0.1", port)
    sock.setTimeout(600000)
    transport = TTransport.TBufferedTransport(sock, 1 << 20)
    transport.open()
    return transport
