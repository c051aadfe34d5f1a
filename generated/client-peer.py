#!/usr/bin/python3
"""An independent client of both client services: Debian's Python Thrift
library over Python bindings that the Thrift compiler generated from our
definitions (so it shares the definitions, not our code). Makes every
Quendle call and a HiveServer2 session against a server of ours and prints
one "name: outcome" line per check, then "N passed, M failed".

client-peer.py GEN_PY_DIR HS2_PORT QUENDLE_PORT
"""
import sys

sys.path.insert(0, sys.argv[1])

from thrift.Thrift import TApplicationException  # noqa: E402
from thrift.protocol import TBinaryProtocol  # noqa: E402
from thrift.transport import TSocket, TTransport  # noqa: E402

from quendle import QuendleService  # noqa: E402
from quendle.ttypes import (Query, QueryHandle, QueryState, QuendleException,  # noqa: E402
                            QueryNotFoundException)
from TCLIService import TCLIService  # noqa: E402
from TCLIService import ttypes as hs2  # noqa: E402

results = {"passed": 0, "failed": 0}


def check(name, got, expected):
    ok = got == expected
    results["passed" if ok else "failed"] += 1
    print("%s: %s%s" % (name, "ok" if ok else "FAILED", "" if ok else
                        " got %r expected %r" % (got, expected)))


def raised(call):
    """What the call raised, as (class name, fields), or None."""
    try:
        call()
    except TApplicationException as e:
        return ("TApplicationException", e.type, e.message)
    except QuendleException as e:
        return ("QuendleException", e.message, e.errorCode, e.SQLState)
    except QueryNotFoundException:
        return ("QueryNotFoundException",)
    return None


def connect(port, service):
    transport = TTransport.TBufferedTransport(TSocket.TSocket("127.0.0.1", port))
    transport.open()
    return transport, service.Client(TBinaryProtocol.TBinaryProtocol(transport))


def quendle_calls(port):
    transport, c = connect(port, QuendleService)
    q = Query(query="select 1", configuration=["mem_limit=1g"], hadoop_user="alice")
    h = c.query(q)
    check("query", (h.id, h.log_context), ("q-1", "q-1"))
    check("query failing", raised(lambda: c.query(Query(query="fail"))),
          ("QuendleException", "toy failure of 'fail'", 42, "HY000"))
    w = c.executeAndWait(Query(query="select 2"), "my-context")
    check("executeAndWait", (w.id, w.log_context), ("q-2", "my-context"))
    check("executeAndWait failing",
          raised(lambda: c.executeAndWait(Query(query="fail"), "")),
          ("QuendleException", "toy failure of 'fail'", 42, "HY000"))
    check("explain", c.explain(q).textual, "plan of select 1 as alice with 1 settings")
    check("explain failing", raised(lambda: c.explain(Query(query="fail"))),
          ("QuendleException", "cannot explain", 42, "HY000"))
    first = c.fetch(h, False, 5)
    check("fetch", (first.ready, first.columns, first.data[0], first.start_row, first.has_more,
                    len(first.data)), (True, ["bigint", "string"], "0\trow-0", 0, True, 5))
    rest = c.fetch(h, False, -1)
    check("fetch the rest", (rest.start_row, len(rest.data), rest.has_more), (5, 2, False))
    unknown = QueryHandle(id="nobody", log_context="nobody")
    undeclared = QueryHandle(id="undeclared", log_context="")
    check("fetch unknown handle", raised(lambda: c.fetch(unknown, False, 1)),
          ("QueryNotFoundException",))
    check("fetch start over", raised(lambda: c.fetch(h, True, 1)),
          ("QuendleException", "start_over is not supported", 42, "HY000"))
    state = c.get_state(h)
    check("get_state", (state, type(state)), (QueryState.FINISHED, int))
    check("get_state unknown", raised(lambda: c.get_state(unknown)),
          ("QueryNotFoundException",))
    # A QuendleException get_state does not declare.
    check("get_state undeclared", raised(lambda: c.get_state(undeclared)),
          ("TApplicationException", 0, "Default TException."))
    md = c.get_results_metadata(h)
    check("get_results_metadata",
          ([(f.name, f.type) for f in md.schema.fieldSchemas], md.delim),
          ([("c0", "bigint"), ("c1", "string")], "\t"))
    check("get_results_metadata undeclared",
          raised(lambda: c.get_results_metadata(undeclared)),
          ("TApplicationException", 0, "Default TException."))
    check("echo", c.echo("h\u00e9llo\x00"), "h\u00e9llo\x00")
    check("dump_config", c.dump_config(), "")
    check("get_log", c.get_log("q-1"), "log of q-1")
    check("get_log unknown", raised(lambda: c.get_log("nobody")), ("QueryNotFoundException",))
    check("get_log undeclared", raised(lambda: c.get_log("undeclared")),
          ("TApplicationException", 0, "Default TException."))
    conf = c.get_default_configuration(True)
    check("get_default_configuration", [(v.key, v.value) for v in conf],
          [("abort_on_error", "false"), ("mem_limit", "0")])
    check("close", c.close(h), None)
    check("close again", raised(lambda: c.close(h)), ("QueryNotFoundException",))
    check("close undeclared", raised(lambda: c.close(undeclared)),
          ("QuendleException", "undeclared failure", 42, "HY000"))
    check("clean", c.clean("q-1"), None)
    check("still serving", c.echo("x"), "x")
    transport.close()


def hs2_session(port):
    transport, c = connect(port, TCLIService)
    opened = c.OpenSession(hs2.TOpenSessionReq(username="py", configuration={"k": "v"}))
    check("OpenSession", (opened.status.statusCode, opened.serverProtocolVersion,
                          len(opened.sessionHandle.sessionId.guid),
                          opened.configuration["client_protocol"]), (0, 3, 16, "4"))
    session = opened.sessionHandle
    info = c.GetInfo(hs2.TGetInfoReq(session, hs2.TGetInfoType.CLI_SERVER_NAME))
    check("GetInfo", info.infoValue.stringValue, "Orvex")
    ex = c.ExecuteStatement(hs2.TExecuteStatementReq(session, "select 1", {"a": "b"}))
    handle = ex.operationHandle
    check("ExecuteStatement", (ex.status.statusCode, handle.operationType, handle.hasResultSet),
          (0, hs2.TOperationType.EXECUTE_STATEMENT, True))
    states = [c.GetOperationStatus(hs2.TGetOperationStatusReq(handle)).operationState
              for _ in range(2)]
    check("GetOperationStatus", states,
          [hs2.TOperationState.RUNNING_STATE, hs2.TOperationState.FINISHED_STATE])
    md = c.GetResultSetMetadata(hs2.TGetResultSetMetadataReq(handle))
    check("GetResultSetMetadata", [col.columnName for col in md.schema.columns],
          ["c0", "c1", "c2", "c3", "c4"])
    rows, offsets = [], []
    orientation = hs2.TFetchOrientation.FETCH_FIRST
    while True:
        r = c.FetchResults(hs2.TFetchResultsReq(handle, orientation, 4))
        orientation = hs2.TFetchOrientation.FETCH_NEXT
        offsets.append(r.results.startRowOffset)
        rows += r.results.rows
        if not r.hasMoreRows:
            break
    check("FetchResults", (offsets, len(rows), rows[3].colVals[0].i64Val.value,
                           rows[1].colVals[1].stringVal.value), ([0, 4], 7, None, "1.25"))
    log = c.GetLog(hs2.TGetLogReq(handle))
    check("GetLog", log.log, "log of select 1")
    for name, call in [
            ("GetTypeInfo", lambda: c.GetTypeInfo(hs2.TGetTypeInfoReq(session))),
            ("GetCatalogs", lambda: c.GetCatalogs(hs2.TGetCatalogsReq(session))),
            ("GetSchemas", lambda: c.GetSchemas(hs2.TGetSchemasReq(session))),
            ("GetTables", lambda: c.GetTables(hs2.TGetTablesReq(session, tableTypes=[]))),
            ("GetTableTypes", lambda: c.GetTableTypes(hs2.TGetTableTypesReq(session))),
            ("GetColumns", lambda: c.GetColumns(hs2.TGetColumnsReq(session))),
            ("GetFunctions", lambda: c.GetFunctions(hs2.TGetFunctionsReq(session, None, None,
                                                                         "f")))]:
        resp = call()
        check(name, (resp.status.statusCode, resp.operationHandle.hasResultSet), (0, True))
    for name, call in [
            ("GetDelegationToken",
             lambda: c.GetDelegationToken(hs2.TGetDelegationTokenReq(session, "o", "r"))),
            ("CancelDelegationToken",
             lambda: c.CancelDelegationToken(hs2.TCancelDelegationTokenReq(session, "t"))),
            ("RenewDelegationToken",
             lambda: c.RenewDelegationToken(hs2.TRenewDelegationTokenReq(session, "t")))]:
        resp = call()
        check(name, (resp.status.statusCode, resp.status.errorMessage, resp.status.sqlState),
              (3, "Not implemented", None))
    check("CancelOperation", c.CancelOperation(hs2.TCancelOperationReq(handle)).status.statusCode,
          0)
    check("CloseOperation", c.CloseOperation(hs2.TCloseOperationReq(handle)).status.statusCode, 0)
    check("CloseOperation again",
          c.CloseOperation(hs2.TCloseOperationReq(handle)).status.statusCode, 3)
    check("CloseSession", c.CloseSession(hs2.TCloseSessionReq(session)).status.statusCode, 0)
    transport.close()


hs2_session(int(sys.argv[2]))
quendle_calls(int(sys.argv[3]))
print("%d passed, %d failed" % (results["passed"], results["failed"]))
sys.exit(1 if results["failed"] else 0)
