#!/usr/bin/python3
# Copyright (c) the Orvex developers.
#
# Writes Avro object container files with Debian's python3-avro (an
# independent implementation of the format) for the Avro scanner tests and
# benchmarks, and optionally re-blocks them with avromod (avro-bin, the C
# library's tool) so blocks are small and cross split boundaries.
#
# Reads one JSON request on stdin:
#   {"schema": the writer's schema (JSON),
#    "out": path,
#    "codec": "null" | "deflate" | "snappy",
#    "rows": [{field: value, ...}, ...],   # decimals as strings, bytes as
#                                           # strings of code points 0-255
#    "block_rows": records per block (default 0: the writer's own blocks),
#    "avromod_block_size": bytes (default 0: no re-blocking)}
# avromod rewrites the schema without "logicalType" and defaults, so a file
# with decimals is re-blocked only when the test expects bytes.
# Prints a JSON line with the file's length and where each sync marker (its
# 16 bytes) begins, the header's first.
import decimal
import json
import os
import subprocess
import sys

import avro.datafile
import avro.io
import avro.schema


def fields_of(schema, match):
    out = set()
    for field in schema.get("fields", []):
        types = field["type"] if isinstance(field["type"], list) else [field["type"]]
        if any(match(t) for t in types):
            out.add(field["name"])
    return out


def is_decimal(t):
    return isinstance(t, dict) and t.get("logicalType") == "decimal"


def is_bytes(t):
    return t == "bytes" or (isinstance(t, dict) and t.get("type") == "bytes" and not is_decimal(t))


def main():
    request = json.load(sys.stdin)
    schema_json = request["schema"]
    schema = avro.schema.parse(json.dumps(schema_json))
    decimals = fields_of(schema_json, is_decimal)
    # Bytes values come as strings of code points 0 to 255.
    byte_fields = fields_of(schema_json, is_bytes)
    out = request["out"]
    path = out + ".tmp" if request.get("avromod_block_size") else out
    block_rows = request.get("block_rows", 0)
    with open(path, "wb") as f:
        writer = avro.datafile.DataFileWriter(f, avro.io.DatumWriter(), schema,
                                              codec=request.get("codec", "null"))
        for n, row in enumerate(request["rows"]):
            row = dict(row)
            for name in decimals:
                if row.get(name) is not None:
                    row[name] = decimal.Decimal(row[name])
            for name in byte_fields:
                if row.get(name) is not None:
                    row[name] = row[name].encode("latin-1")
            writer.append(row)
            if block_rows and (n + 1) % block_rows == 0:
                writer.flush()
        writer.close()
    if request.get("avromod_block_size"):
        subprocess.run(["avromod", "--block-size=%d" % request["avromod_block_size"],
                        "--codec=" + request.get("codec", "null"), path, out], check=True)
        os.unlink(path)
    with open(out, "rb") as f:
        data = f.read()
    with open(out, "rb") as f:
        reader = avro.datafile.DataFileReader(f, avro.io.DatumReader())
        sync = reader.sync_marker
        reader.close()
    syncs = []
    pos = data.find(sync)
    while pos != -1:
        syncs.append(pos)
        pos = data.find(sync, pos + 1)
    print(json.dumps({"length": len(data), "syncs": syncs}))


if __name__ == "__main__":
    main()
