#!/usr/bin/python3
# Copyright (c) the Orvex developers.
"""One of the two independent HiveServer2 clients of the end-to-end tests:
Debian's Python Thrift library over bindings the Thrift compiler generated
from our TCLIService definitions (it shares the definitions, none of the
daemon's code). It runs the steps of a scenario file (scenario.json, read
the same way by hs2-scenario.js) and prints one JSON line per step: the
response with every set field, binary fields as their length, values in the
common form both clients print. The checks live in the test that reads the
lines, so the two clients cannot drift apart in what they judge.

hs2-scenario.py GEN_PY_DIR PORT WEB_PORT SCENARIO_FILE [CASE ...]

A step with "metric" reads that metric from the daemon's /jsonmetrics page.
"""
import base64
import copy
import json
import sys
import time
import urllib.request

sys.path.insert(0, sys.argv[1])

from thrift.Thrift import TType  # noqa: E402
from thrift.protocol import TBinaryProtocol  # noqa: E402
from thrift.transport import TSocket, TTransport  # noqa: E402

from TCLIService import TCLIService  # noqa: E402
from TCLIService import ttypes as hs2  # noqa: E402

POLL_DEADLINE_S = 300
SAFE_INT = 2 ** 53


def out(obj):
    sys.stdout.write(json.dumps(obj, sort_keys=True) + "\n")
    sys.stdout.flush()


def norm_int(v):
    return v if -SAFE_INT <= v <= SAFE_INT else str(v)


def normalize(value, ttype, spec):
    """The common JSON form of a Thrift value of type 'ttype'."""
    if value is None:
        return None
    if ttype == TType.STRUCT:
        cls = spec[0]
        result = {}
        for field in cls.thrift_spec:
            if field is None:
                continue
            _, ftype, name, fspec, _ = field
            v = getattr(value, name)
            if v is None:
                continue
            result[name] = normalize(v, ftype, fspec)
        return result
    if ttype == TType.LIST or ttype == TType.SET:
        etype, espec = spec[0], spec[1]
        return [normalize(v, etype, espec) for v in value]
    if ttype == TType.MAP:
        ktype, kspec, vtype, vspec = spec[0], spec[1], spec[2], spec[3]
        return {str(k): normalize(v, vtype, vspec) for k, v in value.items()}
    if ttype == TType.STRING:
        if spec == "BINARY" or isinstance(value, bytes):
            return {"bytes": len(value)}
        return value
    if ttype in (TType.I08, TType.I16, TType.I32, TType.I64):
        return norm_int(value)
    if ttype == TType.DOUBLE:
        return value
    if ttype == TType.BOOL:
        return bool(value)
    return value


def resp_spec(cls):
    return (cls, cls.thrift_spec)


class MissingValue(Exception):
    """A step names a value an earlier step did not get: it is not sent."""


class Saved:
    def __init__(self):
        self.values = {}
        self.secrets = []

    def get(self, path):
        parts = path.split(".")
        v = self.values.get(parts[0])
        for p in parts[1:]:
            v = getattr(v, p) if v is not None else None
        return v


def set_path(obj, path, value):
    parts = path.split(".")
    for p in parts[:-1]:
        obj = getattr(obj, p)
    setattr(obj, parts[-1], value)


def build(ttype, spec, value, saved):
    """A Thrift value of type 'ttype' from the scenario's JSON."""
    if isinstance(value, dict) and "$ref" in value:
        v = copy.deepcopy(saved.get(value["$ref"]))
        if v is None:
            raise MissingValue(value["$ref"])
        for path, new in value.get("set", {}).items():
            set_path(v, path, resolve_leaf(new, saved))
        return v
    if isinstance(value, dict) and any(k.startswith("$") for k in value):
        return resolve_leaf(value, saved)
    if ttype == TType.STRUCT:
        cls = spec[0]
        obj = cls()
        for field in cls.thrift_spec:
            if field is None:
                continue
            _, ftype, name, fspec, _ = field
            if name in value:
                setattr(obj, name, build(ftype, fspec, value[name], saved))
        return obj
    if ttype == TType.MAP:
        return {build(spec[0], spec[1], k, saved): build(spec[2], spec[3], v, saved)
                for k, v in value.items()}
    if ttype == TType.LIST:
        return [build(spec[0], spec[1], v, saved) for v in value]
    if ttype == TType.STRING and spec == "BINARY" and isinstance(value, str):
        return value.encode()
    return value


def resolve_leaf(value, saved):
    if not isinstance(value, dict):
        return value
    if "$ref" in value:
        return build(None, None, value, saved)
    if "$path" in value:
        return copy.deepcopy(saved.get(value["$path"]))
    if "$hex" in value:
        return bytes.fromhex(value["$hex"])
    if "$zeros" in value:
        return bytes(value["$zeros"])
    if "$repeat" in value:
        text, n = value["$repeat"]
        return text * n
    if "$b64" in value:
        return base64.b64decode(value["$b64"]).decode("utf-8")
    if "$i64" in value:
        return int(value["$i64"])
    if "$many" in value:
        n, key_len, value_len = value["$many"]
        return {("k%d" % i).ljust(key_len, "k"): "v" * value_len for i in range(n)}
    raise ValueError("unknown value form %r" % value)


def req_class(call):
    return getattr(hs2, "T%sReq" % call)


def resp_class(call):
    return getattr(hs2, "T%sResp" % call)


def remember_secrets(resp, saved):
    """Every handle secret the daemon handed out, for the log check."""
    for name in ("sessionHandle", "operationHandle"):
        h = getattr(resp, name, None)
        if h is None:
            continue
        ident = h.sessionId if name == "sessionHandle" else h.operationId
        if ident is not None and ident.secret:
            saved.secrets.append(ident.secret.hex())


def run_step(client, step, saved):
    call = step["call"]
    cls = req_class(call)
    req = build(TType.STRUCT, (cls, cls.thrift_spec), step.get("req", {}), saved)
    method = getattr(client, call)
    result = {"id": step["id"]}
    if step.get("poll"):
        until = step["poll"]
        deadline = time.time() + POLL_DEADLINE_S
        polls = 0
        while True:
            resp = method(req)
            polls += 1
            state = resp.operationState
            if resp.status.statusCode != 0 or state in until or time.time() > deadline:
                break
            time.sleep(0.02)
    elif step.get("fetch_all"):
        pages = []
        rows = []
        while True:
            resp = method(req)
            page = {"status": normalize(resp.status, TType.STRUCT, resp_spec(hs2.TStatus))}
            if resp.results is not None:
                page["startRowOffset"] = norm_int(resp.results.startRowOffset)
                page["rows"] = len(resp.results.rows)
                rows += [normalize(r, TType.STRUCT, resp_spec(hs2.TRow)) for r in resp.results.rows]
            if resp.hasMoreRows is not None:
                page["hasMoreRows"] = resp.hasMoreRows
            pages.append(page)
            if resp.status.statusCode != 0 or not resp.hasMoreRows or len(pages) > 100000:
                break
        result["resp"] = {"pages": pages, "rows": rows}
        return result
    else:
        resp = method(req)
    remember_secrets(resp, saved)
    for name, path in step.get("save", {}).items():
        v = resp
        for p in path.split("."):
            v = getattr(v, p) if v is not None else None
        saved.values[name] = v
    result["resp"] = normalize(resp, TType.STRUCT, resp_spec(resp_class(call)))
    return result


def metric(web_port, name):
    url = "http://127.0.0.1:%d/jsonmetrics?metric=%s" % (web_port, name)
    with urllib.request.urlopen(url, timeout=60) as r:
        return json.loads(r.read().decode()).get(name)


def connect(port):
    socket = TSocket.TSocket("127.0.0.1", port)
    socket.setTimeout(POLL_DEADLINE_S * 1000)
    transport = TTransport.TBufferedTransport(socket)
    transport.open()
    return transport, TCLIService.Client(TBinaryProtocol.TBinaryProtocol(transport))


def main():
    port = int(sys.argv[2])
    web_port = int(sys.argv[3])
    scenario = json.load(open(sys.argv[4]))
    wanted = set(sys.argv[5:])
    saved = Saved()
    for case in scenario["cases"]:
        if wanted and case["case"] not in wanted:
            continue
        if "python" not in case.get("clients", ["python", "node"]):
            continue
        if case.get("auth", "nosasl") != "nosasl":
            continue
        transport, client = connect(port)
        for step in case["steps"]:
            if "python" not in step.get("clients", ["python"]):
                continue
            if "metric" in step:
                out({"id": step["id"], "resp": metric(web_port, step["metric"])})
                continue
            if step.get("reconnect"):
                transport.close()
                transport, client = connect(port)
                continue
            try:
                out(run_step(client, step, saved))
            except MissingValue as e:
                out({"id": step["id"], "failure": "no saved value %s" % e})
            except Exception as e:  # a transport or protocol failure of this step
                out({"id": step["id"], "failure": type(e).__name__})
                transport.close()
                transport, client = connect(port)
        transport.close()
    out({"id": "secrets", "resp": sorted(set(saved.secrets))})


if __name__ == "__main__":
    main()
