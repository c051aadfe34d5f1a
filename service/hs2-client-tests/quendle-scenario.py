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
"""
import json
import sys
import time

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


if len(sys.argv) > 3 and sys.argv[3] == "hold-fetch":
    hold_fetch()
else:
    main()
