#!/usr/bin/python3
# Copyright (c) the Orvex developers.
"""Decodes profile log lines with Python's own base64 and zlib and Debian's
Thrift library (compact protocol, bindings generated from our
definitions): for every line "<ms> <query id> <archive>" prints one JSON
object {"ms", "id", "nodes": [[name, num_children, {info strings},
{event sequence name: [[label, nanoseconds], ...]}], ...]} with the nodes in
the tree's pre-order. A line that does not decode ends
the program with an error.

profile-lines.py GEN_PY_DIR < lines
"""
import base64
import json
import sys
import zlib

sys.path.insert(0, sys.argv[1])

from thrift.protocol import TCompactProtocol  # noqa: E402
from thrift.transport import TTransport  # noqa: E402

from RuntimeProfile.ttypes import TRuntimeProfileTree  # noqa: E402


def main():
    for line in sys.stdin.read().split("\n"):
        if not line:
            continue
        ms, query_id, archive = line.split(" ")
        raw = zlib.decompress(base64.b64decode(archive, validate=True))
        tree = TRuntimeProfileTree()
        tree.read(TCompactProtocol.TCompactProtocol(TTransport.TMemoryBuffer(raw)))
        print(json.dumps({"ms": int(ms), "id": query_id,
                          "nodes": [[n.name, n.num_children, n.info_strings, events(n)]
                                    for n in tree.nodes]}))


def events(node):
    return {s.name: [[label, ts] for label, ts in zip(s.labels, s.timestamps)]
            for s in (node.event_sequences or [])}


main()
