#!/usr/bin/python3
"""An independent Quendle client: Debian's Python Thrift library over Python
bindings that the Thrift compiler generated from our Quendle and
OrvexService definitions. Runs the scenario against one orvexd and prints
one JSON object per step ({"id", "out"}); quendle-client-test.cc checks them
and compares the fetched rows with DuckDB's.

quendle-scenario.py GEN_PY_DIR QUENDLE_PORT
quendle-scenario.py GEN_PY_DIR QUENDLE_PORT hold-fetch
    (one statement fetched in part, its handle printed, then the client
    waits to be killed)
quendle-scenario.py GEN_PY_DIR QUENDLE_PORT table TABLE GATE WEB_PORT
    runs the rows of the scenario table TABLE (JSON lines, shared with the
    C++ client of quendle-client-test.cc, which describes the calls) and
    prints one {"id", "out", "rows"} per row; "open_gate" creates the file
    GATE.
quendle-scenario.py GEN_PY_DIR QUENDLE_PORT hostile PID ROUNDS MAX_MESSAGE MAX_STATEMENT
    hostile fields in every call, ROUNDS times over: one {"id", "out",
    "expect", "serving"} per row ("out" bounded: long texts as their
    length; "expect" a POSIX regular expression over "out" as compact JSON;
    "serving" whether a ping answered after it), and after each round
    {"round", "rss_kb" (of process PID), "seconds"}.
"""
import json
import re
import sys
import threading
import time
import urllib.request

sys.path.insert(0, sys.argv[1])

from thrift.Thrift import TApplicationException  # noqa: E402
from thrift.protocol import TBinaryProtocol  # noqa: E402
from thrift.transport import TSocket, TTransport  # noqa: E402

from OrvexService import OrvexService  # noqa: E402
from OrvexService.ttypes import TResetTableReq  # noqa: E402
from quendle.ttypes import Query, QueryHandle, QuendleException  # noqa: E402

PORT = int(sys.argv[2])


def emit(step, out):
    print(json.dumps({"id": step, "out": out}, ensure_ascii=True), flush=True)


def raised(call):
    """What the call raised as a list, or the call's result."""
    try:
        return {"ok": call()}
    except TApplicationException as e:
        return {"raised": ["TApplicationException", e.type, e.message]}
    except QuendleException as e:
        return {"raised": ["QuendleException", e.message, e.SQLState]}


def connect():
    transport = TTransport.TBufferedTransport(TSocket.TSocket("127.0.0.1", PORT))
    transport.open()
    return transport, OrvexService.Client(TBinaryProtocol.TBinaryProtocol(transport))


def fetch_all(c, h, size):
    pages, rows = [], []
    for _ in range(100000):
        r = c.fetch(h, False, size)
        pages.append({"ready": r.ready, "start_row": r.start_row, "columns": r.columns,
                      "n": len(r.data), "has_more": r.has_more})
        rows.extend(r.data)
        if not r.has_more:
            break
    return pages, rows


def text(s):
    return s if isinstance(s, str) else s.decode("utf-8", "replace")


def main():
    transport, c = connect()

    emit("bad-config", raised(lambda: c.query(Query(
        query="SELECT 1", configuration=["batch_size"], hadoop_user="bob")).id))

    # Without client authentication the first query names the user.
    h = c.query(Query(query="SELECT id, name, region, balance FROM shop.customers ORDER BY id",
                      configuration=["batch_size=64, num_nodes=1"], hadoop_user="bob"))
    state = c.get_state(h)
    md = c.get_results_metadata(h)
    pages, rows = fetch_all(c, h, 64)
    after = c.fetch(h, False, 64)
    profile = c.GetRuntimeProfile(h)
    c.close(h)
    emit("text-query", {
        "handle_same": h.id == h.log_context, "state": state,
        "metadata": [[f.name, f.type] for f in md.schema.fieldSchemas], "delim": md.delim,
        "pages": pages, "rows": [text(r) for r in rows],
        "after": [after.ready, after.start_row, len(after.data), after.has_more],
        "user_bob": "User: bob" in profile,
        "close_again": raised(lambda: c.close(h)),
        "state_closed": raised(lambda: c.get_state(h)),
        "metadata_closed": raised(lambda: c.get_results_metadata(h).delim)})

    h = c.executeAndWait(Query(
        query="SELECT id, customer_id, qty, price, note FROM shop.orders WHERE customer_id < 20 "
              "ORDER BY id",
        hadoop_user="carol"), "")
    pages, rows = fetch_all(c, h, 100)
    profile = c.GetRuntimeProfile(h)
    c.close(h)
    emit("parquet-wait", {"log_context_is_id": h.log_context == h.id,
                          "rows": [text(r) for r in rows], "pages": len(pages),
                          "user_bob": "User: bob" in profile})

    h = c.executeAndWait(Query(query="SELECT count(*) FROM shop.customers"), "my context")
    emit("wait-context", {"log_context": h.log_context, "rows": fetch_all(c, h, 0)[1]})
    c.close(h)

    emit("syntax", {
        "query": raised(lambda: c.query(Query(query="SELEC 1")).id),
        "explain": raised(lambda: c.explain(Query(query="SELEC 1")).textual),
        "explain_ok": raised(lambda: len(c.explain(Query(
            query="SELECT id FROM shop.customers")).textual) > 0)})

    unknown = QueryHandle(id="1:2", log_context="1:2")
    emit("unknown", {
        "start_over": raised(lambda: c.fetch(unknown, True, 10).has_more),
        "get_log": raised(lambda: c.get_log("1:2")),
        "profile": raised(lambda: c.GetRuntimeProfile(unknown)),
        "summary": raised(lambda: c.GetExecSummary(unknown).nodes)})

    # A statement that fails while it runs: its log and its fetch.
    h = c.query(Query(query="SELECT v FROM shop.broken"))
    for _ in range(6000):
        if c.get_state(h) == 5:
            break
        time.sleep(0.05)
    emit("failed", {"state": c.get_state(h), "log": c.get_log(h.id),
                    "fetch": raised(lambda: c.fetch(h, False, 10).has_more),
                    "fetch_again": raised(lambda: c.fetch(h, False, 10).has_more)})

    h = c.query(Query(query="SELECT id FROM shop.customers ORDER BY id"))
    cancel = c.Cancel(h)
    emit("cancel", {"status": cancel.status_code,
                    "fetch": raised(lambda: c.fetch(h, False, 10).has_more),
                    "fetch_again": raised(lambda: c.fetch(h, False, 10).has_more)})

    # An INSERT once it has ended (the catalog service the test started
    # takes its update): its rows per partition.
    h = c.query(Query(query="INSERT INTO shop.sink SELECT id FROM shop.customers WHERE id < 10"))
    for _ in range(6000):
        if c.get_state(h) in (4, 5):
            break
        time.sleep(0.05)
    emit("insert", {"state": c.get_state(h),
                    "result": raised(lambda: c.CloseInsert(h).rows_appended),
                    "again": raised(lambda: c.CloseInsert(h).rows_appended)})

    # An INSERT whose scan fails: the error once, at query() when the
    # failure came first or at CloseInsert after the statement ended.
    failing = raised(lambda: c.query(Query(
        query="INSERT INTO shop.sink SELECT CAST(v AS INT) FROM shop.broken")))
    out = {"query": failing if "raised" in failing else {"ok": True}}
    if "ok" in failing:
        h = failing["ok"]
        for _ in range(6000):
            if c.get_state(h) in (4, 5):
                break
            time.sleep(0.05)
        out.update({"state": c.get_state(h),
                    "result": raised(lambda: c.CloseInsert(h).rows_appended),
                    "again": raised(lambda: c.CloseInsert(h).rows_appended)})
    emit("insert-failed", out)

    h = c.query(Query(query="SELECT region, count(*) FROM shop.customers GROUP BY region"))
    live = c.GetRuntimeProfile(h)
    running_summary = raised(lambda: len(c.GetExecSummary(h).nodes))
    fetch_all(c, h, 0)
    c.close(h)
    archived = c.GetRuntimeProfile(h)
    emit("profile", {"live": live.startswith("Query (id=" + h.id + ")"),
                     "archived": archived.startswith("Query (id=" + h.id + ")"),
                     "running_summary": running_summary, "id": h.id,
                     "archived_summary": raised(lambda: len(c.GetExecSummary(h).nodes) > 0)})

    config = c.get_default_configuration(True)
    emit("small", {"reset_catalog": [c.ResetCatalog().status_code, c.ResetCatalog().error_msgs],
                   "reset_table": [c.ResetTable(TResetTableReq(db_name="a", table_name="b"))
                                   .status_code],
                   "ping": c.PingOrvexService().version, "echo": c.echo("h\u00e9llo"),
                   "dump_config": c.dump_config(),
                   "last_config": [config[-1].key, config[-1].value]})

    transport.close()


def hold_fetch():
    transport, c = connect()
    h = c.query(Query(query="SELECT id, note FROM shop.orders ORDER BY id", hadoop_user="victim"))
    r = c.fetch(h, False, 10)
    print(json.dumps({"query_id": h.id, "fetched": len(r.data), "more": r.has_more}), flush=True)
    while True:
        time.sleep(60)


def bounded(v):
    """A short view of an answer: long texts as their length, long lists
    cut, Thrift structures as their fields."""
    if isinstance(v, bytes):
        v = v.decode("utf-8", "backslashreplace")
    if isinstance(v, str):
        return v if len(v) <= 300 else "<%d bytes>" % len(v)
    if isinstance(v, list):
        return [bounded(x) for x in v[:5]] + (["<%d items>" % len(v)] if len(v) > 5 else [])
    if isinstance(v, dict):
        return {str(k): bounded(x) for k, x in list(v.items())[:20]}
    if v is None or isinstance(v, (bool, int, float)):
        return v
    return bounded(vars(v))


def raw_strings():
    """Lets the Thrift library send bytes as they are (a text that is not
    UTF-8) and read back texts that are not UTF-8 as bytes."""
    from thrift.protocol import TProtocol as tp
    tp.str_to_binary = lambda s: s if isinstance(s, bytes) else s.encode("utf-8")

    def to_str(b):
        try:
            return b.decode("utf-8")
        except UnicodeDecodeError:
            return b
    tp.binary_to_str = to_str


def rss_kb(pid):
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    return -1


def hostile(pid, rounds, max_message, max_statement):
    raw_strings()
    conn = {}

    def reconnect():
        if conn:
            try:
                conn["t"].close()
            except Exception:  # noqa: BLE001 - the daemon may have dropped it
                pass
        conn["t"], conn["c"] = connect()

    def c():
        return conn["c"]

    reconnect()

    def answer(call):
        try:
            return {"ok": bounded(call())}
        except TApplicationException as e:
            return {"raised": ["TApplicationException", e.type, bounded(e.message)]}
        except QuendleException as e:
            return {"raised": ["QuendleException", bounded(e.message), e.SQLState]}
        except (TTransport.TTransportException, OSError, EOFError) as e:
            reconnect()
            return {"dropped": type(e).__name__}

    def run_close(q):
        h = c().query(q)
        c().close(h)
        return "ran"

    def live():
        return c().query(Query(query="SELECT id FROM shop.customers ORDER BY id"))

    def fetch_size(n):
        h = live()
        r = c().fetch(h, False, n)
        c().close(h)
        return len(r.data)

    def fresh(q):
        # A connection of its own: the first query names its user.
        reconnect()
        return run_close(q)

    def big_context():
        h = live()
        big = QueryHandle(id=h.id, log_context="x" * (1 << 20))
        r = c().fetch(big, False, 10)
        c().close(big)
        return len(r.data)

    def wait_context():
        h = c().executeAndWait(Query(query="SELECT count(*) FROM shop.customers"), "x" * (1 << 20))
        c().close(h)
        return [len(h.log_context), len(h.id) < 40]

    def many_logs():
        answered = 0
        for i in range(100000):
            if c().get_log("%x:%x" % (i + 1, 7)) != "":
                answered += 1
        return answered

    invalid = r'^\{"raised":\["QuendleException","Invalid query handle","HY000"\]\}$'
    default = r'^\{"raised":\["TApplicationException",0,"Default TException\."\]\}$'
    not_found = r'Query id [0-9a-f]+:[0-9a-f]+ not found\.","HY000"\]\}$'
    general = r'^\{"raised":\["QuendleException","[^"]+","HY000"\]\}$'
    syntax = r'^\{"raised":\["QuendleException","[^"]+","42000"\]\}$'
    rows = []
    for name, text in [("empty", ""), ("zz", "zz"), ("three-parts", "1:2:3"),
                       ("65-digits", "f" * 65), ("wrong-id", "123:456"), ("64KiB", "a" * 65536),
                       ("not-utf8", b"\xff\xfe:\x00")]:
        h = QueryHandle(id=text, log_context=text)
        rows += [
            ("fetch/" + name, lambda h=h: c().fetch(h, False, 10), invalid),
            ("get_state/" + name, lambda h=h: c().get_state(h), default),
            ("get_results_metadata/" + name, lambda h=h: c().get_results_metadata(h), default),
            ("close/" + name, lambda h=h: c().close(h), invalid),
            ("Cancel/" + name, lambda h=h: c().Cancel(h),
             r'^\{"raised":\["QuendleException","Invalid or unknown query handle","HY000"\]\}$'),
            ("CloseInsert/" + name, lambda h=h: c().CloseInsert(h), invalid),
            ("GetRuntimeProfile/" + name, lambda h=h: c().GetRuntimeProfile(h),
             r'^\{"raised":\["QuendleException","GetRuntimeProfile error: ' + not_found),
            ("GetExecSummary/" + name, lambda h=h: c().GetExecSummary(h),
             r'^\{"raised":\["QuendleException","' + not_found),
            ("get_log/" + name, lambda text=text: c().get_log(text), r'^\{"ok":""\}$'),
        ]
    select = "SELECT count(*) FROM shop.customers"
    rows += [
        ("log_context/1MiB", big_context, r'^\{"ok":10\}$'),
        ("clientCtx/1MiB", wait_context, r'^\{"ok":\[1048576,true\]\}$'),
        ("configuration/100000-entries",
         lambda: run_close(Query(query=select, configuration=["batch_size=1"] * 100000)),
         r'^\{"ok":"ran"\}$'),
        ("configuration/1MiB-key",
         lambda: run_close(Query(query=select, configuration=["k" * (1 << 20) + "=1"])), general),
        # Integer options read leniently (digits up to the first other
        # character, saturating): a huge number meets the option's bound at
        # the start, a NUL ends the number, no digits give 0.
        ("configuration/1MiB-value",
         lambda: run_close(Query(query=select, configuration=["batch_size=" + "9" * (1 << 20)])),
         r'^\{"raised":\["QuendleException","The query option batch_size 2147483647 is above '
         r'the largest of [0-9]+ rows\.","42000"\]\}$'),
        ("configuration/NUL-in-key",
         lambda: run_close(Query(query=select, configuration=["batch\0_size=1"])), general),
        ("configuration/NUL-in-value",
         lambda: run_close(Query(query=select, configuration=["batch_size=1\0" + "2"])),
         r'^\{"ok":"ran"\}$'),
        ("configuration/not-utf8",
         lambda: run_close(Query(query=select, configuration=[b"batch_size=\xff"])),
         r'^\{"ok":"ran"\}$'),
        ("query/empty", lambda: run_close(Query(query="")), syntax),
        ("query/over-the-bound",
         lambda: run_close(Query(query="SELECT 1 -- " + "x" * max_statement)),
         r'^\{"raised":\["QuendleException","Statement too long: [0-9]+ bytes, at most ' +
         str(max_statement) + '","42000"\]\}$'),
        ("query/not-utf8",
         lambda: run_close(Query(query=b"SELECT '\xff\xfe' FROM shop.customers")),
         r'^\{"(ok":"ran"|raised":\["QuendleException","[^"]+","42000"\])\}$'),
        ("explain/over-the-bound",
         lambda: len(c().explain(Query(query="SELECT 1 -- " + "x" * max_statement)).textual),
         syntax),
        ("explain/not-utf8",
         lambda: len(c().explain(Query(query=b"SELECT '\xff'")).textual) > 0,
         r'^\{"(ok":true|raised":\["QuendleException","[^"]+","42000"\])\}$'),
        ("fetch_size/-1", lambda: fetch_size(-1), r'^\{"ok":200\}$'),
        ("fetch_size/0", lambda: fetch_size(0), r'^\{"ok":200\}$'),
        ("fetch_size/2^31-1", lambda: fetch_size(2 ** 31 - 1), r'^\{"ok":200\}$'),
        ("echo/under-the-limit", lambda: len(c().echo("e" * (max_message - 1024))),
         r'^\{"ok":' + str(max_message - 1024) + r'\}$'),
        ("echo/over-the-limit", lambda: len(c().echo("e" * (max_message + 1024))),
         r'^\{"dropped":"[A-Za-z]+"\}$'),
        ("echo/not-utf8", lambda: c().echo(b"\xff\xfe"), r'^\{"ok":'),
        ("hadoop_user/64KiB", lambda: fresh(Query(query=select, hadoop_user="u" * 65536)),
         r'^\{"ok":"ran"\}$'),
        ("hadoop_user/NUL", lambda: fresh(Query(query=select, hadoop_user="a\0b")),
         r'^\{"raised":\["QuendleException","Invalid user name: it contains a NUL byte\.",'
         r'"HY000"\]\}$'),
        ("get_log/100000-unknown-ids", many_logs, r'^\{"ok":0\}$'),
    ]
    for r in range(rounds):
        start = time.time()
        for name, call, expect in rows:
            out = answer(call)
            serving = answer(lambda: c().PingOrvexService().version)
            print(json.dumps({"id": name, "out": out, "expect": expect,
                              "serving": "ok" in serving}, ensure_ascii=True), flush=True)
        print(json.dumps({"round": r, "rss_kb": rss_kb(pid), "seconds": time.time() - start}),
              flush=True)


def with_names(value, names):
    """'value' with every query id of 'names' (name -> id) written as its
    name, so that answers compare across runs."""
    if isinstance(value, str):
        for name, qid in names.items():
            value = re.sub(r"(?<![0-9a-f:])" + re.escape(qid) + r"(?![0-9a-f:])", name, value)
        return value
    if isinstance(value, list):
        return [with_names(v, names) for v in value]
    if isinstance(value, dict):
        return {k: with_names(v, names) for k, v in value.items()}
    return value


def table(path, gate, web_port):
    conns = {1: connect()[1], 2: connect()[1]}
    names = {}  # "$name" -> query id
    blocked = {}

    def handle(row):
        text = row["handle"]
        qid = names.get(text, text)
        return QueryHandle(id=qid, log_context=qid)

    def inflight():
        with urllib.request.urlopen("http://127.0.0.1:%d/inflight_query_ids" % web_port,
                                    timeout=60) as page:
            return page.read().decode().split()

    def run(row):
        c = conns[row.get("conn", 1)]
        call = row["call"]
        q = lambda: Query(query=row["query"], configuration=row.get("configuration"),
                          hadoop_user=row.get("hadoop_user"))
        if call in ("query", "executeAndWait"):
            h = c.query(q()) if call == "query" else c.executeAndWait(q(), row["clientCtx"])
            if "as" in row:
                names["$" + row["as"]] = h.id
            return {"id": h.id, "log_context": h.log_context}
        if call == "explain":
            return {"textual": len(c.explain(q()).textual) > 0}
        if call == "fetch":
            r = c.fetch(handle(row), row["start_over"], row["fetch_size"])
            return {"ready": r.ready, "start_row": r.start_row, "columns": r.columns,
                    "rows": len(r.data), "has_more": r.has_more}
        if call == "fetch_all":
            pages, rows = fetch_all(c, handle(row), row["fetch_size"])
            run.rows = [text(r) for r in rows]
            start, cumulative = 0, True
            for p in pages:
                cumulative = cumulative and p["start_row"] == start
                start += p["n"]
            return {"rows": len(rows), "max_page": max(p["n"] for p in pages),
                    "columns": pages[0]["columns"], "ready": all(p["ready"] for p in pages),
                    "cumulative": cumulative,
                    "has_more_until_last": [p["has_more"] for p in pages] ==
                    [True] * (len(pages) - 1) + [False]}
        if call == "get_state":
            return c.get_state(handle(row))
        if call == "wait_state":
            for _ in range(6000):
                state = c.get_state(handle(row))
                if state in row["states"]:
                    break
                time.sleep(0.05)
            return state
        if call == "get_results_metadata":
            md = c.get_results_metadata(handle(row))
            return {"schema": [[f.name, f.type] for f in md.schema.fieldSchemas], "delim": md.delim}
        if call == "get_log":
            return c.get_log(names.get(row["context"], row["context"]))
        if call == "close":
            return c.close(handle(row))
        if call == "Cancel":
            return c.Cancel(handle(row)).status_code
        if call == "CloseInsert":
            return c.CloseInsert(handle(row)).rows_appended
        if call == "GetRuntimeProfile":
            h = handle(row)
            profile = c.GetRuntimeProfile(h)
            return {"head": profile.startswith("Query (id=" + h.id + ")"),
                    "contains": [s in profile for s in row["contains"]]}
        if call == "GetExecSummary":
            return {"nodes": len(c.GetExecSummary(handle(row)).nodes) > 0}
        if call in ("ResetCatalog", "ResetTable"):
            s = c.ResetCatalog() if call == "ResetCatalog" else c.ResetTable(
                TResetTableReq(db_name="a", table_name="b"))
            return [s.status_code, s.error_msgs]
        if call == "PingOrvexService":
            return c.PingOrvexService().version
        if call == "echo":
            return c.echo(row["text"])
        if call == "dump_config":
            return c.dump_config()
        if call == "get_default_configuration":
            config = c.get_default_configuration(True)
            return {"more_than_one": len(config) > 1, "last": [config[-1].key, config[-1].value]}
        if call == "open_gate":
            open(gate, "w").close()
            return None
        if call == "start_blocked_wait":
            # A connection of its own for the call that blocks: the rows
            # after it use the second connection until it is joined.
            def body():
                blocked["out"] = raised(lambda: c.executeAndWait(q(), "").id)
            blocked["thread"] = threading.Thread(target=body, daemon=True)
            blocked["thread"].start()
            return None
        if call == "join_blocked_wait":
            blocked["thread"].join()
            return blocked["out"]
        if call == "inflight":
            for _ in range(3000):
                ids = inflight()
                if len(ids) == row["count"]:
                    break
                time.sleep(0.1)
            if "as" in row and len(ids) == 1:
                names["$" + row["as"]] = ids[0]
            return len(ids)
        raise ValueError("unknown call " + call)

    with open(path) as f:
        rows = [json.loads(line) for line in f if line.strip()]
    for row in rows:
        run.rows = None
        out = raised(lambda: run(row))
        if row["call"] == "join_blocked_wait":
            out = out["ok"]
        line = {"id": row["id"], "out": with_names(out, names)}
        if run.rows is not None:
            line["rows"] = run.rows
        print(json.dumps(line, ensure_ascii=True), flush=True)


if len(sys.argv) > 3 and sys.argv[3] == "hold-fetch":
    hold_fetch()
elif len(sys.argv) > 3 and sys.argv[3] == "hostile":
    hostile(int(sys.argv[4]), int(sys.argv[5]), int(sys.argv[6]), int(sys.argv[7]))
elif len(sys.argv) > 3 and sys.argv[3] == "table":
    table(sys.argv[4], sys.argv[5], int(sys.argv[6]))
else:
    main()
