#!/usr/bin/python3
"""An independent reader and writer of the catalog, DDL, planner and
client-facing messages: Debian's Python Thrift library over Python bindings
that the Thrift compiler generated from our definitions (it shares the
definitions, not our code).

catalog-peer.py GEN_PY_DIR JSON_DIR make SEED COUNT OUT
    writes COUNT random instances of every structure of the five files, one
    "File.Struct HEX" line each, built from the bindings' own field tables
    (requiredness and unions from the compiler's JSON description).
catalog-peer.py GEN_PY_DIR JSON_DIR check SEED COUNT IN
    builds the same instances again, reads IN (the same lines, rewritten by
    another implementation) and compares each after decoding (maps and sets
    compare without order); prints "N checked, M differ" and each
    difference.
"""
import importlib
import json
import os
import random
import sys

from thrift.Thrift import TType
from thrift.protocol import TBinaryProtocol
from thrift.transport import TTransport

FILES = ["JniCatalog", "CatalogService", "CatalogInternalService", "Frontend", "OrvexService"]
# Below this depth only what is demanded is filled, so instances stay small.
MAX_DEPTH = 5


def load_descriptions(json_dir):
    """(Python package, struct) -> (is_union, {field name: requiredness})."""
    out = {}
    for name in os.listdir(json_dir):
        if not name.endswith(".json"):
            continue
        with open(os.path.join(json_dir, name)) as f:
            doc = json.load(f)
        package = doc.get("namespaces", {}).get("py", name[:-len(".json")])
        for s in doc.get("structs", []):
            out[(package, s["name"])] = (s["isUnion"],
                                         {x["name"]: x["required"] for x in s["fields"]})
    return out


DESC = {}


def init(gen_py_dir, json_dir):
    """Makes the bindings importable and reads their description; before
    anything else here is used."""
    sys.path.insert(0, gen_py_dir)
    DESC.update(load_descriptions(json_dir))


def describe(cls):
    return DESC[(cls.__module__.split(".")[0], cls.__name__)]


def structures():
    out = []
    for f in FILES:
        m = importlib.import_module(f + ".ttypes")
        for name in sorted(dir(m)):
            cls = getattr(m, name)
            if isinstance(cls, type) and cls.__module__ == m.__name__ and \
                    hasattr(cls, "thrift_spec"):
                out.append((f + "." + name, cls))
    return out


def hashable(ttype):
    # Python holds lists, maps, sets and structures in unhashable objects, so
    # it cannot read a map or set keyed by them.
    return ttype not in (TType.LIST, TType.MAP, TType.SET, TType.STRUCT)


def text(rng):
    alphabet = "ab_-/.=:' \u00e9\u4e2d"
    return "".join(rng.choice(alphabet) for _ in range(rng.randint(0, 6)))


def value(rng, ttype, args, depth, full=False, default=None):
    """A random value of the type; with 'full', one that differs from
    'default' (and from the type's zero), with every field of a structure
    above MAX_DEPTH filled and containers never empty."""
    if full and ttype not in (TType.LIST, TType.SET, TType.MAP, TType.STRUCT):
        if ttype == TType.BOOL:
            return not default
        while True:
            v = value(rng, ttype, args, depth)
            if v != default and v not in (0, "", b""):
                return v
    if ttype == TType.BOOL:
        return rng.random() < 0.5
    if ttype == TType.BYTE:
        return rng.randint(-128, 127)
    if ttype == TType.I16:
        return rng.randint(-2 ** 15, 2 ** 15 - 1)
    if ttype == TType.I32:
        # Enumerations too: values without a name included.
        return rng.choice([0, 1, 2, 7, -1, 20, rng.randint(-2 ** 31, 2 ** 31 - 1)])
    if ttype == TType.I64:
        return rng.choice([0, -1, 2 ** 63 - 1, -2 ** 63, rng.randint(-2 ** 63, 2 ** 63 - 1)])
    if ttype == TType.DOUBLE:
        return rng.choice([0.0, -0.5, 1e300, rng.uniform(-1e6, 1e6)])
    if ttype == TType.STRING:
        if args == "BINARY":
            return bytes(rng.randint(0, 255) for _ in range(rng.randint(0, 6)))
        return text(rng)
    if ttype == TType.STRUCT:
        return instance(rng, args[0], depth + 1, full)
    n = 0 if depth >= MAX_DEPTH else rng.randint(1 if full else 0, 2)
    if ttype in (TType.MAP, TType.SET) and not hashable(args[0]):
        n = 0  # only a demanded field gets here: it stays empty
    if ttype == TType.LIST:
        return [value(rng, args[0], args[1], depth + 1, full) for _ in range(n)]
    if ttype == TType.SET:
        return set(value(rng, args[0], args[1], depth + 1, full) for _ in range(n))
    if ttype == TType.MAP:
        return {value(rng, args[0], args[1], depth + 1, full):
                value(rng, args[2], args[3], depth + 1, full) for _ in range(n)}
    raise ValueError("type %d" % ttype)


def usable(spec):
    _, ttype, _, args, _ = spec
    if ttype == TType.MAP:
        return hashable(args[0]) and usable((0, args[2], "", args[3], None))
    if ttype == TType.SET:
        return hashable(args[0])
    if ttype == TType.LIST:
        return usable((0, args[0], "", args[1], None))
    return True


def instance(rng, cls, depth, full=False):
    """A random instance; with 'full', every field that Python can hold is
    set to a value other than its default, down to MAX_DEPTH."""
    is_union, required = describe(cls)
    # Fields left out keep what the constructor gives (declared defaults),
    # as a reader of the bytes will. Exceptions take their fields only
    # there.
    fields = {}
    specs = [s for s in cls.thrift_spec if s is not None]
    if is_union:
        spec = rng.choice([s for s in specs if usable(s)])
        fields[spec[2]] = value(rng, spec[1], spec[3], depth, full)
        return cls(**fields)
    for spec in specs:
        fid, ttype, name, args, default = spec
        # Plain fields are always written by our writers, so instances
        # always hold them too.
        demanded = required[name] != "optional"
        if not demanded and (depth >= MAX_DEPTH or not usable(spec) or
                             (not full and rng.random() < 0.3)):
            continue
        fields[name] = value(rng, ttype, args, depth, full and depth < MAX_DEPTH, default)
    return cls(**fields)


def encode(msg):
    buf = TTransport.TMemoryBuffer()
    msg.write(TBinaryProtocol.TBinaryProtocol(buf))
    return buf.getvalue()


def decode(cls, data):
    msg = cls()
    msg.read(TBinaryProtocol.TBinaryProtocol(TTransport.TMemoryBuffer(data)))
    return msg


def instances(seed, count):
    rng = random.Random(seed)
    for name, cls in structures():
        for _ in range(count):
            yield name, cls, instance(rng, cls, 0)


def main():
    init(sys.argv[1], sys.argv[2])
    mode, seed, count, path = sys.argv[3], int(sys.argv[4]), int(sys.argv[5]), sys.argv[6]
    if mode == "make":
        with open(path, "w") as out:
            for name, _, msg in instances(seed, count):
                out.write("%s %s\n" % (name, encode(msg).hex()))
        return 0
    with open(path) as f:
        lines = [line.split() for line in f if line.strip()]
    checked = differ = 0
    for (name, cls, msg), line in zip(instances(seed, count), lines):
        checked += 1
        got_name, data = line[0], bytes.fromhex(line[1] if len(line) > 1 else "")
        back = decode(cls, data) if got_name == name else None
        if back != msg:
            differ += 1
            print("%s differs: %r != %r" % (name, back, msg))
    print("%d checked, %d differ" % (checked, differ))
    return 0 if differ == 0 and checked == len(lines) else 1


if __name__ == "__main__":
    sys.exit(main())
