#!/usr/bin/env python3
"""Checks our HiveServer2 definition against the outside party's published one.

HiveServer2 clients in the wild are generated from the published definition,
a later version of the same contract. Every enumerator, structure, field
(id, name, type, requiredness, default) and method of ours must appear in it
unchanged, except for the differences listed in ALLOWED, each with its
reason. Both files go through the Thrift compiler's JSON description
(`thrift --gen json`), which resolves the later file's typedefs.

Usage: check-published-definition.py THRIFT OURS.thrift PUBLISHED.thrift
Prints one line per difference and exits 1 when any is not allowed.
"""
import json
import os
import subprocess
import sys
import tempfile

# What may differ, and why.
ALLOWED = {
    ("method", "GetLog"): "dropped from the published definition after this version",
    ("struct", "TGetLogReq"): "request of the dropped GetLog",
    ("struct", "TGetLogResp"): "response of the dropped GetLog",
    ("default", "TOpenSessionReq.client_protocol"):
        "each version defaults to its own newest protocol; ours is V5",
    ("default", "TOpenSessionResp.serverProtocolVersion"):
        "each version defaults to its own newest protocol; ours is V5",
}
# The column-oriented TColumn (row sets' optional `columns`) was redesigned
# for protocol V6 (one typed value list and a null bitmap per column); the
# members of this version keep their ids, names and types. The daemon never
# sends or reads `columns`, and a V6 row set written by a newer peer is
# skipped member by member (other wire types) rather than misread.
for _member in ("boolColumn", "byteColumn", "i16Column", "i32Column", "i64Column",
                "doubleColumn", "stringColumn"):
    ALLOWED[("field", "TColumn." + _member)] = "column-oriented form redesigned in V6"


def describe(thrift, path):
    with tempfile.TemporaryDirectory() as out:
        subprocess.run([thrift, "--gen", "json", "-out", out, path], check=True,
                       stderr=subprocess.DEVNULL)
        name = os.path.splitext(os.path.basename(path))[0] + ".json"
        with open(os.path.join(out, name)) as f:
            return json.load(f)


def field_shape(field):
    return {k: field.get(k) for k in ("name", "typeId", "type", "required")}


def compare(ours, theirs):
    """Yields (kind, name, text) for every difference."""
    their_enums = {e["name"]: {m["name"]: m["value"] for m in e["members"]}
                   for e in theirs["enums"]}
    for enum in ours["enums"]:
        members = their_enums.get(enum["name"])
        if members is None:
            yield ("enum", enum["name"], "enumeration missing")
            continue
        for m in enum["members"]:
            if members.get(m["name"]) != m["value"]:
                yield ("enumerator", enum["name"] + "." + m["name"],
                       "value %s, published %s" % (m["value"], members.get(m["name"])))

    their_structs = {s["name"]: s for s in theirs["structs"]}
    for struct in ours["structs"]:
        other = their_structs.get(struct["name"])
        if other is None:
            yield ("struct", struct["name"], "structure missing")
            continue
        for key in ("isUnion", "isException"):
            if struct[key] != other[key]:
                yield ("kind", struct["name"], "%s %s, published %s" %
                       (key, struct[key], other[key]))
        their_fields = {f["key"]: f for f in other["fields"]}
        for f in struct["fields"]:
            name = struct["name"] + "." + f["name"]
            o = their_fields.get(f["key"])
            if o is None:
                yield ("field", name, "field %d missing" % f["key"])
                continue
            if field_shape(f) != field_shape(o):
                yield ("field", name, "%s, published %s" % (field_shape(f), field_shape(o)))
            if f.get("default") != o.get("default"):
                yield ("default", name, "default %s, published %s" %
                       (f.get("default"), o.get("default")))
        # A required field the published version added would be demanded of
        # our messages by its readers.
        ours_keys = {f["key"] for f in struct["fields"]}
        for key, o in their_fields.items():
            if key not in ours_keys and o["required"] == "required":
                yield ("field", struct["name"] + "." + o["name"],
                       "published adds required field %d" % key)

    their_methods = {fn["name"]: fn for s in theirs["services"] for fn in s["functions"]}
    for service in ours["services"]:
        for fn in service["functions"]:
            other = their_methods.get(fn["name"])
            if other is None:
                yield ("method", fn["name"], "method missing")
                continue
            for key in ("returnTypeId", "returnType", "oneway", "arguments", "exceptions"):
                if fn.get(key) != other.get(key):
                    yield ("method", fn["name"], "%s %s, published %s" %
                           (key, fn.get(key), other.get(key)))


def main(thrift, ours_path, theirs_path):
    ours = describe(thrift, ours_path)
    theirs = describe(thrift, theirs_path)
    bad = 0
    seen = set()
    for kind, name, text in compare(ours, theirs):
        reason = ALLOWED.get((kind, name))
        seen.add((kind, name))
        if reason:
            print("allowed  %s %s: %s (%s)" % (kind, name, text, reason))
        else:
            print("DIFFERS  %s %s: %s" % (kind, name, text))
            bad += 1
    # An allowance that no longer matches anything is stale.
    for key in ALLOWED:
        if key not in seen:
            print("STALE    allowance %s %s matched nothing" % key)
            bad += 1
    counts = (len(ours["enums"]), len(ours["structs"]),
              sum(len(s["functions"]) for s in ours["services"]))
    print("%d enumerations, %d structures, %d methods compared; %d not allowed" %
          (counts + (bad,)))
    return 1 if bad else 0


if __name__ == "__main__":
    sys.exit(main(*sys.argv[1:4]))
