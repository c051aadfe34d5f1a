#!/usr/bin/python3
"""An independent client and server of the catalog service and of the two
client-facing services (OrvexService over the Quendle service on the Quendle
port, OrvexHiveServer2Service over TCLIService on the HiveServer2 port):
Debian's Python Thrift library over Python bindings that the Thrift compiler
generated from our definitions (it shares the definitions, not our code).

Every method of the four services is called with arguments whose every
field holds a value other than its default (down to a depth of eight),
and answered once with such a success value and once with each declared
exception. All files live in DIR:
  KEY.args             the call's arguments (KEY is "Service.method")
  KEY.VARIANT.result   its result struct: VARIANT "ok" (success), or the
                       name of the declared exception field that is set
  KEY.answer           the result the serving side is to answer next
  KEY.received         the arguments the serving side read (C++ server)
  KEY.VARIANT.got      the result the calling side read (C++ client)
  calls                one "KEY VARIANT" line per call

service-peer.py GEN_PY_DIR JSON_DIR gen SEED DIR
    checks every wrapper struct of the catalog service and OrvexService
    (field ids, names, types) against the services' method tables, then
    writes the calls.
service-peer.py GEN_PY_DIR JSON_DIR client QUENDLE_PORT HS2_PORT CATALOG_PORT DIR
    makes every call against the C++ servers: each answer must be the
    expected result and each KEY.received the arguments sent.
service-peer.py GEN_PY_DIR JSON_DIR serve DIR
    serves the three services on loopback ports, printed as one line
    "quendle=P hs2=P catalog=P", until its input closes; a call whose
    arguments differ from KEY.args is refused and noted in DIR/server-failures.
service-peer.py GEN_PY_DIR JSON_DIR check DIR
    compares every KEY.VARIANT.got with KEY.VARIANT.result.
Each of client and check prints "N passed, M failed" and every failure.
"""
import importlib.util
import os
import random
import shutil
import sys
import threading

_spec = importlib.util.spec_from_file_location(
    "catalog_peer", os.path.join(os.path.dirname(os.path.abspath(__file__)), "catalog-peer.py"))
peer = importlib.util.module_from_spec(_spec)
_spec.loader.exec_module(peer)
peer.init(sys.argv[1], sys.argv[2])
# Deep enough that every leaf of a HiveServer2 row set is filled.
peer.MAX_DEPTH = 8

from thrift.Thrift import TType  # noqa: E402
from thrift.protocol import TBinaryProtocol  # noqa: E402
from thrift.server import TServer  # noqa: E402
from thrift.transport import TSocket, TTransport  # noqa: E402

import CatalogService.CatalogService as catalog_service  # noqa: E402
import OrvexService.OrvexHiveServer2Service as hs2_extension  # noqa: E402
import OrvexService.OrvexService as orvex_service  # noqa: E402
import quendle.QuendleService as quendle_service  # noqa: E402
import TCLIService.TCLIService as tcli_service  # noqa: E402

# Service, its module, the port that serves it.
SERVICES = [("CatalogService", catalog_service, "catalog"),
            ("OrvexService", orvex_service, "quendle"),
            ("QuendleService", quendle_service, "quendle"),
            ("TCLIService", tcli_service, "hs2")]
S, STR = TType.STRUCT, TType.STRING

# The method tables: per method in definition order, the argument fields and
# the result fields (success at 0, declared exceptions at 1 and 2), each as
# (id, name, type, struct name).
WRAPPERS = {
    "CatalogService": [
        ("ExecDdl", [(1, "req", S, "TDdlExecRequest")], [(0, "success", S, "TDdlExecResponse")]),
        ("GetCatalogObject", [(1, "req", S, "TGetCatalogObjectRequest")],
         [(0, "success", S, "TGetCatalogObjectResponse")]),
        ("ResetMetadata", [(1, "req", S, "TResetMetadataRequest")],
         [(0, "success", S, "TResetMetadataResponse")]),
        ("UpdateCatalog", [(1, "req", S, "TUpdateCatalogRequest")],
         [(0, "success", S, "TUpdateCatalogResponse")]),
        ("GetFunctions", [(1, "req", S, "TGetFunctionsRequest")],
         [(0, "success", S, "TGetFunctionsResponse")]),
        ("PrioritizeLoad", [(1, "req", S, "TPrioritizeLoadRequest")],
         [(0, "success", S, "TPrioritizeLoadResponse")]),
    ],
    "OrvexService": [
        ("Cancel", [(1, "query_id", S, "QueryHandle")],
         [(0, "success", S, "TStatus"), (1, "error", S, "QuendleException")]),
        ("ResetCatalog", [], [(0, "success", S, "TStatus")]),
        ("ResetTable", [(1, "request", S, "TResetTableReq")], [(0, "success", S, "TStatus")]),
        ("GetRuntimeProfile", [(1, "query_id", S, "QueryHandle")],
         [(0, "success", STR, None), (1, "error", S, "QuendleException")]),
        ("CloseInsert", [(1, "handle", S, "QueryHandle")],
         [(0, "success", S, "TInsertResult"), (1, "error", S, "QueryNotFoundException"),
          (2, "error2", S, "QuendleException")]),
        ("PingOrvexService", [], [(0, "success", S, "TPingOrvexServiceResp")]),
        ("GetExecSummary", [(1, "handle", S, "QueryHandle")],
         [(0, "success", S, "TExecSummary"), (1, "error", S, "QueryNotFoundException"),
          (2, "error2", S, "QuendleException")]),
    ],
}


def own_methods(module):
    """The methods a service module declares itself, in definition order."""
    return [name for name, v in vars(module.Iface).items()
            if callable(v) and not name.startswith("_")]


def fields(cls):
    return [s for s in cls.thrift_spec if s is not None]


def described(spec):
    fid, ttype, name, args, _ = spec
    return (fid, name, ttype, args[0].__name__ if ttype == S else None)


def check_wrappers():
    problems = []
    for service, module, _ in SERVICES:
        if service not in WRAPPERS:
            continue
        table = WRAPPERS[service]
        if own_methods(module) != [m for m, _, _ in table]:
            problems.append("%s methods %r" % (service, own_methods(module)))
        for method, args, result in table:
            for kind, want in (("args", args), ("result", result)):
                cls = getattr(module, "%s_%s" % (method, kind), None)
                got = [described(s) for s in fields(cls)] if cls else None
                if got != want:
                    problems.append("%s.%s_%s: %r, not %r" % (service, method, kind, got, want))
    # The extensions: OrvexService over the Quendle service, and a
    # HiveServer2 service that adds nothing to TCLIService.
    if orvex_service.Iface.__bases__ != (quendle_service.Iface,):
        problems.append("OrvexService extends %r" % (orvex_service.Iface.__bases__,))
    if hs2_extension.Iface.__bases__ != (tcli_service.Iface,) or own_methods(hs2_extension) or \
            [n for n in dir(hs2_extension) if n.endswith("_args") or n.endswith("_result")]:
        problems.append("OrvexHiveServer2Service is not TCLIService alone")
    return problems


encode, decode = peer.encode, peer.decode


def read(path):
    with open(path, "rb") as f:
        return f.read()


def write(path, data):
    with open(path, "wb") as f:
        f.write(data)


def methods():
    """(key, module, method, port) for every method of the four services."""
    for service, module, port in SERVICES:
        for method in own_methods(module):
            yield service + "." + method, module, method, port


def wrappers(module, method):
    return getattr(module, method + "_args"), getattr(module, method + "_result")


def filled(rng, cls, only=None):
    return cls(**{name: peer.value(rng, ttype, args, 0, True, default)
                  for _, ttype, name, args, default in fields(cls)
                  if only is None or name == only})


def gen(seed, out_dir):
    problems = check_wrappers()
    for p in problems:
        print("wrapper differs: " + p)
    rng = random.Random(seed)
    calls = []
    for key, module, method, _ in methods():
        args_cls, result_cls = wrappers(module, method)
        write(os.path.join(out_dir, key + ".args"), encode(filled(rng, args_cls)))
        for fid, _, name, _, _ in fields(result_cls):
            variant = "ok" if fid == 0 else name
            write(os.path.join(out_dir, "%s.%s.result" % (key, variant)),
                  encode(filled(rng, result_cls, name)))
            calls.append("%s %s" % (key, variant))
        if not any(f[0] == 0 for f in fields(result_cls)):
            # A void method: its success is an empty result.
            write(os.path.join(out_dir, key + ".ok.result"), encode(result_cls()))
            calls.append(key + " ok")
    write(os.path.join(out_dir, "calls"), ("\n".join(calls) + "\n").encode())
    print("%d calls" % len(calls))
    return 0 if not problems else 1


def call_list(out_dir):
    with open(os.path.join(out_dir, "calls")) as f:
        return [line.split() for line in f if line.strip()]


def lookup(key):
    service, method = key.split(".")
    for s, module, port in SERVICES:
        if s == service:
            return module, method, port
    raise KeyError(key)


def outcome(result, variant):
    """What a call answered with 'result' returns (variant "ok") or raises."""
    if variant == "ok":
        return getattr(result, "success", None)
    return getattr(result, variant)


def client(ports, out_dir):
    def connect(port):
        transport = TTransport.TBufferedTransport(TSocket.TSocket("127.0.0.1", port))
        transport.open()
        return TBinaryProtocol.TBinaryProtocol(transport)
    clients = {"quendle": orvex_service.Client(connect(ports[0])),
               "hs2": hs2_extension.Client(connect(ports[1])),
               "catalog": catalog_service.Client(connect(ports[2]))}
    passed = failed = 0
    for key, variant in call_list(out_dir):
        module, method, port = lookup(key)
        args_cls, result_cls = wrappers(module, method)
        args = decode(args_cls, read(os.path.join(out_dir, key + ".args")))
        expected = decode(result_cls, read(os.path.join(out_dir, "%s.%s.result" % (key, variant))))
        shutil.copyfile(os.path.join(out_dir, "%s.%s.result" % (key, variant)),
                        os.path.join(out_dir, key + ".answer"))
        try:
            got = getattr(clients[port], method)(*[getattr(args, f[2]) for f in fields(args_cls)])
        except Exception as e:  # a declared exception is the answer of its variant
            got = e
        problems = []
        want = outcome(expected, variant)
        if type(got) is not type(want) or got != want:
            problems.append("answer %r, not %r" % (got, want))
        received = decode(args_cls, read(os.path.join(out_dir, key + ".received")))
        if received != args:
            problems.append("server read %r, not %r" % (received, args))
        if problems:
            failed += 1
            print("%s %s: %s" % (key, variant, "; ".join(problems)))
        else:
            passed += 1
    print("%d passed, %d failed" % (passed, failed))
    return 0 if failed == 0 else 1


class Handler(object):
    """Answers every method from DIR, refusing arguments other than those
    the call was made with."""

    def __init__(self, out_dir, service_names):
        self.out_dir = out_dir
        self.lock = threading.Lock()
        for key, module, method, _ in methods():
            if key.split(".")[0] in service_names:
                setattr(self, method, self.serving(key, module, method))

    def serving(self, key, module, method):
        args_cls, result_cls = wrappers(module, method)

        def serve(*values):
            got = args_cls(**{f[2]: v for f, v in zip(fields(args_cls), values)})
            want = decode(args_cls, read(os.path.join(self.out_dir, key + ".args")))
            if got != want:
                with self.lock, open(os.path.join(self.out_dir, "server-failures"), "a") as f:
                    f.write("%s read %r, not %r\n" % (key, got, want))
                raise ValueError("arguments differ")
            result = decode(result_cls, read(os.path.join(self.out_dir, key + ".answer")))
            for fid, _, name, _, _ in fields(result_cls):
                if fid > 0 and getattr(result, name) is not None:
                    raise getattr(result, name)
            return getattr(result, "success", None)
        return serve


def serve(out_dir):
    processors = {
        "quendle": orvex_service.Processor(Handler(out_dir, ("OrvexService", "QuendleService"))),
        "hs2": hs2_extension.Processor(Handler(out_dir, ("TCLIService",))),
        "catalog": catalog_service.Processor(Handler(out_dir, ("CatalogService",))),
    }
    ports = {}
    for name, processor in processors.items():
        transport = TSocket.TServerSocket(host="127.0.0.1", port=0)
        transport.listen()
        ports[name] = transport.handle.getsockname()[1]
        transport.listen = lambda: None  # listening already
        server = TServer.TThreadedServer(processor, transport,
                                         TTransport.TBufferedTransportFactory(),
                                         TBinaryProtocol.TBinaryProtocolFactory(), daemon=True)
        threading.Thread(target=server.serve, daemon=True).start()
    print("quendle=%d hs2=%d catalog=%d" % (ports["quendle"], ports["hs2"], ports["catalog"]),
          flush=True)
    sys.stdin.read()
    return 0


def check(out_dir):
    passed = failed = 0
    for key, variant in call_list(out_dir):
        module, method, _ = lookup(key)
        _, result_cls = wrappers(module, method)
        want = decode(result_cls, read(os.path.join(out_dir, "%s.%s.result" % (key, variant))))
        path = os.path.join(out_dir, "%s.%s.got" % (key, variant))
        got = decode(result_cls, read(path)) if os.path.exists(path) else None
        if got != want:
            failed += 1
            print("%s %s: read %r, not %r" % (key, variant, got, want))
        else:
            passed += 1
    failures = os.path.join(out_dir, "server-failures")
    if os.path.exists(failures):
        with open(failures) as f:
            for line in f:
                failed += 1
                print("server: " + line.rstrip())
    print("%d passed, %d failed" % (passed, failed))
    return 0 if failed == 0 else 1


def main():
    mode = sys.argv[3]
    if mode == "gen":
        return gen(int(sys.argv[4]), sys.argv[5])
    if mode == "client":
        return client([int(p) for p in sys.argv[4:7]], sys.argv[7])
    if mode == "serve":
        return serve(sys.argv[4])
    return check(sys.argv[4])


if __name__ == "__main__":
    sys.exit(main())
