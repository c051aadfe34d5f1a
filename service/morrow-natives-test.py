#!/usr/bin/python3
# Copyright (c) the Orvex developers.
#
# The frontend-support natives from a Java process of its own: a harness
# compiled with javac (MorrowHarness) loads libmorrow, runs under
# -Xcheck:jni, and calls each native with bytes this script builds with
# Debian's Python Thrift library from the project's own definitions; the
# answers are read back the same way. A scripted catalog service on
# loopback (the same bindings) answers the load prioritisations.
#
# With --orvexd the same requests also go to the natives a query daemon
# registered on the Java class, through the planner's test-only entry, and
# every answer must equal the library's.

import argparse
import os
import re
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time
sys.path.insert(0, os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "tests"))
import testports  # noqa: E402

ARGS = None
# A local copy in a library cache: its directory and name are the process's.
COPY = re.compile(r"[^\s:']*/orvex-udfs\.\d+\.[A-Za-z0-9]+/[^\s:']*")


def parse_args():
    p = argparse.ArgumentParser()
    p.add_argument("--java", required=True)
    p.add_argument("--classpath", required=True)
    p.add_argument("--libmorrow", required=True)
    p.add_argument("--bindings", required=True)
    p.add_argument("--udf-dir", required=True)
    p.add_argument("--udf-jar", required=True)
    p.add_argument("--corrupt-so", required=True)
    p.add_argument("--cxx", default="c++")
    p.add_argument("--orvexd")
    return p.parse_args()


def free_port():
    # Held by this process until it exits (tests/testports.py).
    return testports.pick_port()


# ---- Thrift ----

def load_bindings(path):
    sys.path.insert(0, path)
    global TSerialization, TBinaryProtocol, TTransport, TSocket, TServer
    global Frontend, Types, CatalogService, CatalogServiceTypes, CatalogObjects, Status
    global TCLIService, hs2, Exprs, Internal, Results
    from thrift import TSerialization
    from thrift.protocol import TBinaryProtocol
    from thrift.transport import TTransport, TSocket
    from thrift.server import TServer
    import Frontend.ttypes as Frontend
    import Types.ttypes as Types
    import CatalogService.CatalogService as CatalogService
    import CatalogService.ttypes as CatalogServiceTypes
    import CatalogObjects.ttypes as CatalogObjects
    import Status.ttypes as Status
    import Exprs.ttypes as Exprs
    import OrvexInternalService.ttypes as Internal
    import Results.ttypes as Results
    from TCLIService import TCLIService
    import TCLIService.ttypes as hs2


def to_bytes(obj):
    return TSerialization.serialize(obj, TBinaryProtocol.TBinaryProtocolFactory())


def from_bytes(cls, data):
    obj = cls()
    TSerialization.deserialize(obj, data, TBinaryProtocol.TBinaryProtocolFactory())
    return obj


# ---- The scripted catalog service ----

class ScriptedCatalog:
    """CatalogService on loopback whose PrioritizeLoad answers as 'mode'
    says: "ok", "error" (an error status) or "hangup" (the connection closed
    in the middle of the call). Records every request it read."""

    def __init__(self):
        self.mode = "ok"
        self.requests = []
        self.lock = threading.Lock()
        handler = self

        class Handler:
            def PrioritizeLoad(self, req):
                with handler.lock:
                    handler.requests.append(req)
                    mode = handler.mode
                if mode == "hangup":
                    # Propagates out of the processor: the server closes the
                    # connection without a reply.
                    raise TTransport.TTransportException(message="scripted hang-up")
                resp = CatalogServiceTypes.TPrioritizeLoadResponse()
                if mode == "ok":
                    resp.status = Status.TStatus(status_code=Status.TStatusCode.OK)
                else:
                    resp.status = Status.TStatus(status_code=Status.TStatusCode.RUNTIME_ERROR,
                                                 error_msgs=["scripted load failure"])
                return resp

        self.socket = TSocket.TServerSocket(host="127.0.0.1", port=0)
        self.socket.listen()
        self.port = self.socket.handle.getsockname()[1]
        self.server = TServer.TThreadedServer(
            CatalogService.Processor(Handler()), self.socket,
            TTransport.TBufferedTransportFactory(), TBinaryProtocol.TBinaryProtocolFactory(),
            daemon=True)
        # listen() ran already; serve() would listen again on a new port.
        self.socket.listen = lambda: None
        threading.Thread(target=self.server.serve, daemon=True).start()


# ---- The harness ----

def asan_preload():
    """The sanitizer runtime a sanitized libmorrow needs first in a process
    whose program (java) has none."""
    out = subprocess.run(["readelf", "-d", ARGS.libmorrow], capture_output=True, text=True).stdout
    libs = []
    for name in ("libasan.so", "libubsan.so"):
        if name in out:
            path = subprocess.run([ARGS.cxx, "-print-file-name=" + name], capture_output=True,
                                  text=True).stdout.strip()
            libs.append(path)
    return ":".join(libs)


class Harness:
    def __init__(self, workdir, flags, hdfs_root, flagfile=None):
        if flagfile is None:
            flagfile = os.path.join(workdir, "morrow.flags.%d" % len(os.listdir(workdir)))
            with open(flagfile, "w") as f:
                f.write("\n".join(flags) + "\n")
        env = dict(os.environ)
        env["ORVEX_MORROW_FLAGFILE"] = flagfile
        env["ORVEX_HDFS_ROOT"] = hdfs_root
        preload = asan_preload()
        if preload:
            env["LD_PRELOAD"] = preload
            # The JVM takes SIGSEGV for its own checks; its allocations are
            # no leaks of ours.
            env["ASAN_OPTIONS"] = "handle_segv=0:allow_user_segv_handler=1:detect_leaks=0"
        self.stderr_path = os.path.join(workdir, "harness.%d.err" % len(os.listdir(workdir)))
        self.stderr = open(self.stderr_path, "w")
        self.proc = subprocess.Popen(
            [ARGS.java, "-Xcheck:jni", "-XX:ErrorFile=" + os.path.join(workdir, "hs_err_%p.log"),
             "-cp", ARGS.classpath, "com.halvane.orvex.test.MorrowHarness", ARGS.libmorrow],
            stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=self.stderr, env=env,
            cwd=workdir, text=True)

    def send(self, line):
        self.proc.stdin.write(line + "\n")
        self.proc.stdin.flush()
        answer = self.proc.stdout.readline()
        if not answer:
            raise RuntimeError("harness ended; stderr:\n" + self.log())
        return answer.rstrip("\n")

    def call(self, native, *payloads):
        words = [native] + [("-" if p is None else p.hex() or ".") for p in payloads]
        answer = self.send(" ".join(words))
        return parse_answer(answer)

    def log(self):
        if not self.stderr.closed:
            self.stderr.flush()
        with open(self.stderr_path, errors="replace") as f:
            return f.read()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        # Whatever happened, the process does not outlive its case.
        if self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait()
        if not self.stderr.closed:
            self.stderr.close()

    def close(self):
        if self.proc.poll() is None:
            self.proc.stdin.close()
            self.proc.wait(timeout=120)
        if not self.stderr.closed:
            self.stderr.close()
        return self.proc.returncode


def parse_answer(answer):
    """("ok", bytes or None) or ("exc", class, message)."""
    if answer.startswith("OK "):
        data = answer[3:]
        return ("ok", None if data == "-" else bytes.fromhex(data))
    if answer.startswith("EXC "):
        parts = answer.split(" ", 2)
        return ("exc", parts[1], bytes.fromhex(parts[2] if len(parts) > 2 else "").decode())
    raise RuntimeError("unexpected answer: " + answer)


FAILURES = []
CHECKS = [0]


def check(cond, what):
    CHECKS[0] += 1
    if not cond:
        FAILURES.append(what)
        print("FAIL: " + what, flush=True)


# ---- The cases ----

def col(t, **kw):
    return Types.TColumnType(type=t, **kw)


# TPrimitiveType values.
INT, BIGINT, STRING = 5, 6, 12
EVALUATE, PREPARE, CLOSE = 0, 1, 2
FOUND, BINARY_NOT_FOUND, SYMBOL_NOT_FOUND = 0, 1, 2


def lookup(location, symbol, binary, args=(), ret=None, symbol_type=EVALUATE, var_args=False):
    p = Frontend.TSymbolLookupParams(location=location, symbol=symbol, fn_binary_type=binary,
                                     arg_types=list(args), has_var_args=var_args,
                                     symbol_type=symbol_type)
    if ret is not None:
        p.ret_arg_type = ret
    return p


def demangle(symbol):
    return subprocess.run(["c++filt", symbol], capture_output=True, text=True).stdout.strip()


def lookup_table(root):
    """(name, params, code, symbol check, error text check). A symbol check
    is the exact symbol, or a callable on it; an error check the exact text,
    or a callable."""
    B = Types.TFunctionBinaryType
    so = "/udfs/test-udfs.so"
    ir = "/udfs/test-udfs.ll"
    fc = "orvex_udf::FunctionContext*, orvex_udf::FunctionContext::FunctionStateScope"

    def demangles_to(text):
        return lambda s: demangle(s) == text

    def contains(*parts):
        return lambda e: all(p in e for p in parts)

    return [
        ("a symbol found as given, whatever the argument types",
         lookup(so, "TestUdfCloseCalls", B.NATIVE, [col(STRING), col(BIGINT)], col(STRING)),
         FOUND, "TestUdfCloseCalls", None),
        ("a mangled symbol found as given",
         lookup(so, "_ZN8test_udf7AddIntsEPN9orvex_udf15FunctionContextERKNS0_6IntValES5_",
                B.NATIVE, [col(STRING)]),
         FOUND, "_ZN8test_udf7AddIntsEPN9orvex_udf15FunctionContextERKNS0_6IntValES5_", None),
        ("a mangled name not found: no mangling tried",
         lookup(so, "_ZN8test_udf7MissingEv", B.NATIVE, [col(INT), col(INT)], col(INT)),
         SYMBOL_NOT_FOUND, None, "Could not find symbol '_ZN8test_udf7MissingEv' in: " + so),
        ("UDF_EVALUATE, two INTs and a return type, found through its mangled name",
         lookup(so, "test_udf::SumInto", B.NATIVE, [col(INT), col(INT)], col(INT)),
         FOUND, demangles_to("test_udf::SumInto(orvex_udf::FunctionContext*, "
                             "orvex_udf::IntVal const&, orvex_udf::IntVal const&, "
                             "orvex_udf::IntVal*)"), None),
        ("UDF_EVALUATE, two INTs and a return type, not found",
         lookup(so, "test_udf::AddInts", B.NATIVE, [col(INT), col(INT)], col(INT)),
         SYMBOL_NOT_FOUND, None,
         "Could not find function test_udf::AddInts(INT, INT) returns INT in: " + so +
         "\nCheck that function name, arguments, and return type are correct."),
        ("UDF_EVALUATE without a return type, found",
         lookup(so, "test_udf::AddInts", B.NATIVE, [col(INT), col(INT)]),
         FOUND, demangles_to("test_udf::AddInts(orvex_udf::FunctionContext*, "
                             "orvex_udf::IntVal const&, orvex_udf::IntVal const&)"), None),
        ("UDF_EVALUATE without a return type, not found",
         lookup(so, "test_udf::AddInts", B.NATIVE, [col(BIGINT)]),
         SYMBOL_NOT_FOUND, None,
         "Could not find function test_udf::AddInts(BIGINT) in: " + so +
         "\nCheck that symbol and argument types are correct."),
        ("variable arguments",
         lookup(so, "test_udf::VarSum", B.NATIVE, [col(BIGINT), col(BIGINT)], var_args=True),
         FOUND, demangles_to("test_udf::VarSum(orvex_udf::FunctionContext*, "
                             "orvex_udf::BigIntVal const&, int, orvex_udf::BigIntVal const*)"),
         None),
        ("UDF_PREPARE found",
         lookup(so, "test_udf::CountPrepare", B.NATIVE, [col(STRING)], symbol_type=PREPARE),
         FOUND, demangles_to("test_udf::CountPrepare(orvex_udf::FunctionContext*, "
                             "orvex_udf::FunctionContext::FunctionStateScope)"), None),
        ("UDF_PREPARE not found names the function-context arguments",
         lookup(so, "test_udf::NoPrepare", B.NATIVE, [col(STRING), col(INT)], col(INT),
                symbol_type=PREPARE),
         SYMBOL_NOT_FOUND, None,
         "Could not find function test_udf::NoPrepare(" + fc + ") returns INT in: " + so +
         "\nCheck that function name, arguments, and return type are correct."),
        ("UDF_CLOSE not found names the function-context arguments",
         lookup(so, "test_udf::NoClose", B.NATIVE, [col(BIGINT)], symbol_type=CLOSE),
         SYMBOL_NOT_FOUND, None,
         "Could not find function test_udf::NoClose(" + fc + ") in: " + so +
         "\nCheck that symbol and argument types are correct."),
        ("an IR module, found through its mangled name",
         lookup(ir, "test_udf::AddInts", B.IR, [col(INT), col(INT)]),
         FOUND, demangles_to("test_udf::AddInts(orvex_udf::FunctionContext*, "
                             "orvex_udf::IntVal const&, orvex_udf::IntVal const&)"), None),
        ("BUILTIN: a built-in of the program",
         lookup("", "_ZN5orvex13MathFunctions2PiEPNS_4ExprEPNS_8TupleRowE", B.BUILTIN),
         FOUND, "_ZN5orvex13MathFunctions2PiEPNS_4ExprEPNS_8TupleRowE", None),
        ("BUILTIN: a symbol of the C library is no built-in",
         lookup("", "system", B.BUILTIN), SYMBOL_NOT_FOUND, None, None),
        ("BUILTIN: a missing library is no missing binary",
         lookup("/udfs/missing.so", "test_udf::AddInts", B.BUILTIN, [col(INT), col(INT)]),
         SYMBOL_NOT_FOUND, None, None),
        ("BUILTIN: a location leaving the root is no missing binary",
         lookup("/udfs/../../etc/passwd", "system", B.BUILTIN),
         SYMBOL_NOT_FOUND, None, contains("'..'")),
        ("a missing library",
         lookup("/udfs/missing.so", "f", B.NATIVE), BINARY_NOT_FOUND, None,
         contains("/udfs/missing.so")),
        ("a location with '..'",
         lookup("/udfs/../udfs/test-udfs.so", "TestUdfCloseCalls", B.NATIVE), BINARY_NOT_FOUND,
         None, contains("Refused library location", "'..'")),
        ("a symbolic link out of the root",
         lookup("/udfs/escape.so", "TestUdfCloseCalls", B.NATIVE), BINARY_NOT_FOUND, None,
         contains("Refused library location '/udfs/escape.so'", "symbolic link")),
        ("a directory link out of the root",
         lookup("/outside/test-udfs.so", "TestUdfCloseCalls", B.NATIVE), BINARY_NOT_FOUND,
         None, contains("symbolic link")),
        ("a symbolic link inside the root is followed",
         lookup("/udfs/alias.so", "TestUdfCloseCalls", B.NATIVE), FOUND, "TestUdfCloseCalls",
         None),
        ("hdfs: without an authority",
         lookup("hdfs:///udfs/test-udfs.so", "TestUdfCloseCalls", B.NATIVE), FOUND,
         "TestUdfCloseCalls", None),
        ("another authority",
         lookup("hdfs://othernn:8020/udfs/test-udfs.so", "TestUdfCloseCalls", B.NATIVE),
         BINARY_NOT_FOUND, None, contains("othernn:8020")),
        ("another scheme",
         lookup("file://" + root + "/udfs/test-udfs.so", "TestUdfCloseCalls", B.NATIVE),
         BINARY_NOT_FOUND, None, contains("Refused library location", "default HDFS")),
        ("a relative path",
         lookup("udfs/test-udfs.so", "TestUdfCloseCalls", B.NATIVE), BINARY_NOT_FOUND, None,
         contains("not an absolute path")),
        ("a corrupt shared object",
         lookup("/udfs/corrupt.so", "f", B.NATIVE), BINARY_NOT_FOUND, None,
         contains("corrupt")),
        ("a jar (HIVE): cached, the class name as given",
         lookup("/jars/udfs.jar", "org.example.Udf", B.HIVE), FOUND, "org.example.Udf", None),
    ]


def check_lookup(name, result, code, sym, err):
    if code is not None:
        check(result.result_code == code,
              "%s: result_code %s, expected %s (%s)" % (name, result.result_code, code,
                                                       result.error_msg))
    if sym is not None:
        ok = sym(result.symbol) if callable(sym) else result.symbol == sym
        check(ok, "%s: symbol %r" % (name, result.symbol))
    if err is not None:
        ok = err(result.error_msg or "") if callable(err) else result.error_msg == err
        check(ok, "%s: error_msg %r" % (name, result.error_msg))
    if code == FOUND:
        check(result.error_msg is None, "%s: error_msg set on success" % name)
    elif code is not None:
        check(result.symbol is None, "%s: symbol set on failure" % name)


def make_root(tmp):
    root = os.path.join(tmp, "hdfs")
    outside = os.path.join(tmp, "outside")
    for d in (root + "/udfs", root + "/jars", outside):
        os.makedirs(d)
    shutil.copy(os.path.join(ARGS.udf_dir, "test-udfs-gcc.so"), root + "/udfs/test-udfs.so")
    shutil.copy(os.path.join(ARGS.udf_dir, "test-udfs.ll"), root + "/udfs/test-udfs.ll")
    shutil.copy(ARGS.corrupt_so, root + "/udfs/corrupt.so")
    shutil.copy(ARGS.udf_jar, root + "/jars/udfs.jar")
    shutil.copy(os.path.join(ARGS.udf_dir, "test-udfs-gcc.so"), outside + "/test-udfs.so")
    os.symlink(outside + "/test-udfs.so", root + "/udfs/escape.so")
    os.symlink(outside, root + "/outside")
    os.symlink(root + "/udfs/test-udfs.so", root + "/udfs/alias.so")
    return root


def run_cases(who, caller, root, catalog, cache_dir):
    """Every request of the tables through 'caller' (the library harness or
    the daemon), checked; returns the answers by case."""
    answers = {}
    B = Types.TFunctionBinaryType

    # The symbol lookup table.
    for name, params, code, sym, err in lookup_table(root):
        ans = caller.call("NativeLookupSymbol", to_bytes(params))
        if ans[0] != "ok":
            check(False, "%s: %s: exception %r" % (who, name, ans))
            continue
        result = from_bytes(Frontend.TSymbolLookupResult, ans[1])
        answers[name] = ans
        check_lookup(who + ": " + name, result, code, sym, err)

    # Requests that make no sense: an exception, and the library serves on.
    bad = [
        ("an unknown binary type", lookup("/udfs/test-udfs.so", "x", 7),
         "Unknown function binary type 7"),
        ("an unknown symbol type",
         lookup("/udfs/test-udfs.so", "test_udf::Nope", B.NATIVE, symbol_type=9),
         "Unknown symbol type 9"),
        ("an argument type with no layout",
         lookup("/udfs/test-udfs.so", "test_udf::Nope", B.NATIVE, [col(99)]),
         "invalid column type 99"),
    ]
    for name, params, text in bad:
        ans = caller.call("NativeLookupSymbol", to_bytes(params))
        check(ans[0] == "exc" and ans[1] == "com.halvane.orvex.common.InternalException"
              and text in ans[2], "%s: %r" % (name, ans))
        answers[name] = ans

    # NativeCacheJar.
    ans = caller.call("NativeCacheJar",
                 to_bytes(Frontend.TCacheJarParams(hdfs_location="/jars/udfs.jar")))
    res = from_bytes(Frontend.TCacheJarResult, ans[1])
    check(res.status.status_code == 0 and res.local_path is not None,
          who + ": NativeCacheJar copies: %s" % res)
    if res.local_path:
        with open(res.local_path, "rb") as f, open(ARGS.udf_jar, "rb") as g:
            check(f.read() == g.read(), "the cached jar holds the jar's bytes")
        check(res.local_path.startswith(cache_dir + "/"), "the copy is in the cache")
    # The copy's name is the process's own.
    res.local_path = "<copy>" if res.local_path else None
    answers["jar copy"] = ("ok", to_bytes(res))
    for loc, text in [("/jars/missing.jar", "/jars/missing.jar"),
                      ("/jars/../udfs/test-udfs.so", "'..'"),
                      ("/udfs/escape.so", "symbolic link"),
                      ("hdfs://elsewhere/jars/udfs.jar", "elsewhere")]:
        ans = caller.call("NativeCacheJar", to_bytes(Frontend.TCacheJarParams(hdfs_location=loc)))
        res = from_bytes(Frontend.TCacheJarResult, ans[1])
        check(res.status.status_code != 0 and res.local_path is None and
              any(text in m for m in res.status.error_msgs),
              "NativeCacheJar %s fails with %r: %s" % (loc, text, res))
        answers["jar " + loc] = ans

    # NativePrioritizeLoad against the scripted catalog service.
    req = CatalogServiceTypes.TPrioritizeLoadRequest(
        protocol_version=0,
        object_descs=[CatalogObjects.TCatalogObject(
            type=CatalogObjects.TCatalogObjectType.TABLE, catalog_version=0,
            table=CatalogObjects.TTable(db_name="default", tbl_name="t1"))])
    for mode, expect in [("ok", 0), ("error", "scripted load failure"),
                         ("hangup", "PrioritizeLoad call to 127.0.0.1"), ("ok", 0)]:
        catalog.mode = mode
        before = len(catalog.requests)
        ans = caller.call("NativePrioritizeLoad", to_bytes(req))
        check(ans[0] == "ok", "NativePrioritizeLoad %s: %r" % (mode, ans))
        answers["prioritize %d %s" % (len(answers), mode)] = ans
        if ans[0] != "ok":
            continue
        res = from_bytes(CatalogServiceTypes.TPrioritizeLoadResponse, ans[1])
        check(len(catalog.requests) == before + 1 and catalog.requests[-1] == req,
              "NativePrioritizeLoad %s: the catalog read the request" % mode)
        if expect == 0:
            check(res.status is not None and res.status.status_code == 0,
                  "NativePrioritizeLoad ok: %s" % res)
        else:
            check(res.status is not None and res.status.status_code != 0 and
                  any(expect in m for m in res.status.error_msgs),
                  "NativePrioritizeLoad %s: %s" % (mode, res))
    check("scripted load failure" in caller.log(), who + ": an error status is logged")

    # Constant folding: literals come back as the values the planner reads,
    # one per expression, and an empty batch as an empty row.
    ctx = Internal.TQueryCtx(
        request=Internal.TClientRequest(stmt="select 41", query_options=Internal.TQueryOptions()),
        query_id=Types.TUniqueId(hi=1, lo=2),
        session=Internal.TSessionState(
            session_id=Types.TUniqueId(hi=3, lo=4), session_type=0, database="default",
            connected_user="morrow", network_address=Types.TNetworkAddress("127.0.0.1", 1)),
        now_string="2026-01-02 03:04:05", pid=1)
    E = Exprs.TExprNodeType

    def literal(node_type, t, **member):
        return Exprs.TExpr(nodes=[Exprs.TExprNode(node_type=node_type, type=col(t),
                                                  num_children=0, **member)])
    batch = Exprs.TExprBatch(exprs=[
        literal(E.INT_LITERAL, BIGINT, int_literal=Exprs.TIntLiteral(value=41)),
        literal(E.STRING_LITERAL, STRING, string_literal=Exprs.TStringLiteral(value="abc")),
        literal(E.BOOL_LITERAL, 2, bool_literal=Exprs.TBoolLiteral(value=True)),
        literal(E.NULL_LITERAL, INT)])
    for name, b, expected in [
            ("fold literals", batch,
             [Results.TColumnValue(long_val=41), Results.TColumnValue(string_val="abc"),
              Results.TColumnValue(bool_val=True), Results.TColumnValue()]),
            ("fold nothing", Exprs.TExprBatch(exprs=[]), [])]:
        ans = caller.call("NativeEvalConstExprs", to_bytes(b), to_bytes(ctx))
        answers[name] = ans
        ok = ans[0] == "ok" and from_bytes(Results.TResultRow, ans[1]).colVals == expected
        check(ok, "%s: %s: %r" % (who, name, ans))

    # Bytes that do not deserialize, per native.
    junk = [b"", b"\x0b\x00\x01\xff\xff\xff\x00", b"\xff" * 7, None]
    for native, struct in [("NativeCacheJar", "TCacheJarParams"),
                           ("NativeLookupSymbol", "TSymbolLookupParams"),
                           ("NativePrioritizeLoad", "TPrioritizeLoadRequest")]:
        for data in junk:
            ans = caller.call(native, data)
            answers["junk %s %r" % (native, data)] = ans
            check(ans[0] == "exc" and ans[1] == "com.halvane.orvex.common.InternalException"
                  and ans[2] == "couldn't deserialize " + struct,
                  "%s with %r: %r" % (native, data, ans))
    for data in junk:
        ans = caller.call("NativeEvalConstExprs", data, data)
        answers["junk NativeEvalConstExprs %r" % data] = ans
        check(ans[0] == "exc" and ans[2] == "couldn't deserialize TExprBatch",
              "NativeEvalConstExprs with %r: %r" % (data, ans))

    # Still serving after all of it.
    ans = caller.call("NativeLookupSymbol",
                      to_bytes(lookup("/udfs/test-udfs.so", "TestUdfCloseCalls", B.NATIVE)))
    check(ans[0] == "ok" and from_bytes(Frontend.TSymbolLookupResult, ans[1]).result_code == 0,
          who + ": serving after the bad requests")
    return answers


def run_library_cases(tmp, root, catalog):
    cache_dir = os.path.join(tmp, "libcache")
    os.makedirs(cache_dir)
    flags = ["--local_library_dir=" + cache_dir, "--catalog_service_host=127.0.0.1",
             "--catalog_service_port=%d" % catalog.port, "--logtostderr=true"]
    with Harness(tmp, flags, root) as h:
        # Before the runtime exists a native says so instead of crashing.
        ans = h.call("NativeLookupSymbol", to_bytes(lookup("", "system", 0)))
        check(ans[0] == "exc" and "NativeFeTestInit" in ans[2],
              "a native before NativeFeTestInit: %r" % (ans,))
        check(h.send("NativeFeTestInit") == "OK -", "NativeFeTestInit")
        answers = run_cases("libmorrow", h, root, catalog, cache_dir)
        log = h.log()
        check("WARNING in native method" not in log and "WARNING: JNI local refs" not in log,
              "no JNI warnings:\n" + log[-3000:])
        rc = h.close()
        check(rc == 0, "harness exit %s:\n%s" % (rc, h.log()[-3000:]))
        return answers


def run_unreachable(tmp, root):
    port = free_port()  # nothing listens there
    cache_dir = os.path.join(tmp, "libcache-unreachable")
    os.makedirs(cache_dir)
    flags = ["--local_library_dir=" + cache_dir, "--catalog_service_host=127.0.0.1",
             "--catalog_service_port=%d" % port, "--logtostderr=true"]
    with Harness(tmp, flags, root) as h:
        check(h.send("NativeFeTestInit") == "OK -", "NativeFeTestInit (unreachable)")
        req = CatalogServiceTypes.TPrioritizeLoadRequest(protocol_version=0, object_descs=[])
        ans = h.call("NativePrioritizeLoad", to_bytes(req))
        res = from_bytes(CatalogServiceTypes.TPrioritizeLoadResponse, ans[1])
        check(res.status is not None and res.status.status_code != 0 and
              any(("127.0.0.1:%d" % port) in m for m in res.status.error_msgs),
              "NativePrioritizeLoad unreachable: %s" % res)
        check(h.close() == 0, "harness exit (unreachable)")


def run_missing_flagfile(tmp, root):
    missing = os.path.join(tmp, "no-such-flags")
    with Harness(tmp, [], root, flagfile=missing) as h:
        ans = parse_answer(h.send("NativeFeTestInit"))
        check(ans[0] == "exc" and ans[1] == "com.halvane.orvex.common.InternalException" and
              "ORVEX_MORROW_FLAGFILE" in ans[2] and missing in ans[2],
              "NativeFeTestInit with a missing flag file: %r" % (ans,))
        check(h.close() == 0, "the process goes on after the refused flag file")


def run_init_twice(tmp, root):
    cache_dir = os.path.join(tmp, "libcache-twice")
    os.makedirs(cache_dir)
    with Harness(tmp, ["--local_library_dir=" + cache_dir, "--logtostderr=true"], root) as h:
        check(h.send("NativeFeTestInit") == "OK -", "first NativeFeTestInit")
        h.proc.stdin.write("NativeFeTestInit\n")
        h.proc.stdin.flush()
        out = h.proc.stdout.read()
        h.proc.wait(timeout=120)
        check(h.proc.returncode != 0 and out == "", "a second NativeFeTestInit ends the process")
        check("This should only be called once from the FE" in h.log(),
              "the fatal check's message:\n" + h.log()[-2000:])


# ---- The same natives inside orvexd ----

class Daemon:
    """orvexd without a statestore, its JVM with -Xcheck:jni and the
    planner's test plans in 'plans'; call() sends a request to one of the
    natives the daemon registered, through the planner's test-only entry."""

    def __init__(self, tmp, root, catalog_port, cache_dir):
        self.plans = os.path.join(tmp, "plans")
        os.makedirs(self.plans)
        log_dir = os.path.join(tmp, "orvexd-logs")
        os.makedirs(log_dir + "/scratch")
        self.hs2_port = free_port()
        cmd = [ARGS.orvexd, "--use_statestore=false", "--logtostderr",
               "--log_dir=" + log_dir, "--webserver_interface=127.0.0.1",
               "--webserver_port=%d" % free_port(), "--scratch_dirs=" + log_dir + "/scratch",
               "--quendle_port=%d" % free_port(), "--hs2_port=%d" % self.hs2_port,
               "--be_port=%d" % free_port(), "--local_library_dir=" + cache_dir,
               "--catalog_service_host=127.0.0.1", "--catalog_service_port=%d" % catalog_port]
        env = dict(os.environ)
        env["CLASSPATH"] = ARGS.classpath
        env["ORVEX_HDFS_ROOT"] = root
        env["LIBHDFS_OPTS"] = ("-Xcheck:jni -Dorvex.planner.test_plan_dir=" + self.plans +
                               " -XX:ErrorFile=" + os.path.join(tmp, "hs_err_%p.log"))
        env["ASAN_OPTIONS"] = "handle_segv=0:allow_user_segv_handler=1:detect_leaks=0"
        self.log_path = os.path.join(tmp, "orvexd.log")
        self.log_file = open(self.log_path, "w")
        self.proc = subprocess.Popen(cmd, stdout=self.log_file, stderr=subprocess.STDOUT,
                                     env=env, cwd=tmp)
        deadline = time.time() + 240
        while "Orvex has started." not in self.log():
            if self.proc.poll() is not None or time.time() > deadline:
                raise RuntimeError("orvexd did not start:\n" + self.log()[-3000:])
            time.sleep(0.1)
        sock = TSocket.TSocket("127.0.0.1", self.hs2_port)
        sock.setTimeout(120000)
        self.transport = TTransport.TBufferedTransport(sock)
        self.transport.open()
        self.client = TCLIService.Client(TBinaryProtocol.TBinaryProtocol(self.transport))
        opened = self.client.OpenSession(hs2.TOpenSessionReq(username="morrow-test"))
        self.session = opened.sessionHandle
        self.calls = 0

    def log(self):
        self.log_file.flush()
        with open(self.log_path, errors="replace") as f:
            return f.read()

    def call(self, native, *payloads):
        self.calls += 1
        name = "native%d" % self.calls
        words = [native] + [("-" if p is None else p.hex() or ".") for p in payloads]
        with open(os.path.join(self.plans, name + ".txt"), "w") as f:
            f.write("native " + " ".join(words) + "\n")
        resp = self.client.ExecuteStatement(
            hs2.TExecuteStatementReq(self.session, "/* plan:%s */ select 1" % name))
        message = resp.status.errorMessage or ""
        at = message.find("native answer: ")
        if at < 0:
            raise RuntimeError("no native answer: %r" % message)
        return parse_answer(message[at + len("native answer: "):].split("\n")[0].strip())

    def stop(self):
        try:
            self.transport.close()
        except Exception:
            pass
        if self.proc.poll() is None:
            self.proc.kill()
        self.proc.wait()
        self.log_file.close()


def normalized(key, ans):
    """An answer with what is the process's own (the names of its local
    copies) taken out."""
    if ans[0] == "exc":
        return (ans[0], ans[1], COPY.sub("<copy>", ans[2]))
    if ans[1] is None:
        return ans
    if key == "jar copy" or key.startswith("jar "):
        res = from_bytes(Frontend.TCacheJarResult, ans[1])
        return ("ok", res.status.status_code, [COPY.sub("<copy>", m) for m in res.status.error_msgs],
                res.local_path)
    if key.startswith("prioritize") or key.startswith("fold"):
        return ("ok", ans[1])
    res = from_bytes(Frontend.TSymbolLookupResult, ans[1])
    return ("ok", res.result_code, res.symbol, COPY.sub("<copy>", res.error_msg or ""))


def run_daemon_cases(tmp, root, catalog, library_answers):
    cache_dir = os.path.join(tmp, "libcache-orvexd")
    os.makedirs(cache_dir)
    d = Daemon(tmp, root, catalog.port, cache_dir)
    try:
        answers = run_cases("orvexd", d, root, catalog, cache_dir)
        for key in library_answers:
            check(key in answers, "orvexd answered %s" % key)
            if key in answers:
                a, b = normalized(key, library_answers[key]), normalized(key, answers[key])
                check(a == b, "the same answer for %s:\n  libmorrow %r\n  orvexd    %r" %
                      (key, a, b))
        log = d.log()
        check("WARNING in native method" not in log and "WARNING: JNI local refs" not in log,
              "orvexd: no JNI warnings")
        # Inside a daemon NativeFeTestInit keeps its fatal check.
        try:
            d.call("NativeFeTestInit")
            check(False, "NativeFeTestInit inside orvexd answered")
        except Exception:
            pass
        d.proc.wait(timeout=120)
        check(d.proc.returncode != 0, "NativeFeTestInit ends orvexd")
        check("This should only be called once from the FE" in d.log(),
              "orvexd: the fatal check's message")
    finally:
        d.stop()


def main():
    global ARGS
    ARGS = parse_args()
    load_bindings(ARGS.bindings)
    tmp = tempfile.mkdtemp(prefix="morrow-natives-test.")
    try:
        root = make_root(tmp)
        catalog = ScriptedCatalog()
        library_answers = run_library_cases(tmp, root, catalog)
        if ARGS.orvexd:
            run_daemon_cases(tmp, root, catalog, library_answers)
        run_unreachable(tmp, root)
        run_init_twice(tmp, root)
        run_missing_flagfile(tmp, root)
    finally:
        shutil.rmtree(tmp, ignore_errors=True)
    if FAILURES:
        print("%d failure(s)" % len(FAILURES))
        sys.exit(1)
    print("all %d checks passed" % CHECKS[0])


if __name__ == "__main__":
    main()
