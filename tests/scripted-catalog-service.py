#!/usr/bin/python3
# Copyright (c) the Orvex developers.
#
# A catalog service on loopback whose answers a test scripts: it speaks the
# CatalogService interface (bindings generated from the project's IDL, run
# by Debian's Python Thrift library) and, call by call, either forwards the
# call to a real corvane or answers as the script says. Query daemons
# pointed at it meet hostile answers from outside their own code.
#
#   scripted-catalog-service.py --bindings DIR --port PORT --script FILE
#                               [--forward-file FILE] [--calls FILE]
#
# The script is a JSON object read at every call: for a method name a list of
# actions, the first of which the call takes (and removes from the file);
# with no action left the call is forwarded to the address (host:port) the
# forward file holds, read at every call. Actions:
#   "forward"       the real corvane's answer
#   "close"         the connection closed with the request read, no reply
#   "hang"          no reply until the client gives up (closes)
#   "no_result"     a reply whose required `result` is missing
#   "error:TEXT"    a reply whose result status is an error with TEXT
#   "not_created"   (ExecDdl) OK, `new_table_created` false, nothing done
#   "bad_object"    a reply whose updated object is a TABLE without its
#                   member
#   "gated:PATH:ACTION"  no reply until the file PATH exists (at most ten
#                   minutes), then ACTION: a test holds a call until its
#                   client has done what must come first
# Each call is appended to the calls file as "METHOD ACTION".
#
# Prints "ready PORT" once it listens. Stops at SIGTERM or when its parent
# dies (stdin closes).

import argparse
import json
import os
import socket
import sys
import threading
import time


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--bindings", required=True)
    parser.add_argument("--port", type=int, required=True)
    parser.add_argument("--script", required=True)
    parser.add_argument("--forward-file")
    parser.add_argument("--calls")
    args = parser.parse_args()
    sys.path.insert(0, args.bindings)

    from thrift.protocol import TBinaryProtocol
    from thrift.server import TServer
    from thrift.transport import TSocket, TTransport
    from CatalogService import CatalogService
    from CatalogService import ttypes as cs
    from CatalogObjects import ttypes as co
    from Status import ttypes as st
    from Types import ttypes as ty

    lock = threading.Lock()

    def take(method):
        # The next action of 'method', removed from the script file.
        with lock:
            try:
                with open(args.script) as f:
                    script = json.load(f)
            except (OSError, ValueError):
                script = {}
            actions = script.get(method) or []
            action = actions.pop(0) if actions else "forward"
            if actions:
                script[method] = actions
            else:
                script.pop(method, None)
            tmp = args.script + ".tmp"
            with open(tmp, "w") as f:
                json.dump(script, f)
            os.replace(tmp, args.script)
            if args.calls:
                with open(args.calls, "a") as f:
                    f.write(method + " " + action.split(":", 1)[0] + "\n")
            return action

    def forward(method, req):
        with open(args.forward_file) as f:
            host, port = f.read().strip().rsplit(":", 1)
        sock = TSocket.TSocket(host, int(port))
        sock.setTimeout(600000)
        transport = TTransport.TBufferedTransport(sock)
        transport.open()
        try:
            client = CatalogService.Client(TBinaryProtocol.TBinaryProtocol(transport))
            return getattr(client, method)(req)
        finally:
            transport.close()

    response_types = {
        "ExecDdl": cs.TDdlExecResponse,
        "ResetMetadata": cs.TResetMetadataResponse,
        "UpdateCatalog": cs.TUpdateCatalogResponse,
        "GetCatalogObject": cs.TGetCatalogObjectResponse,
        "GetFunctions": cs.TGetFunctionsResponse,
        "PrioritizeLoad": cs.TPrioritizeLoadResponse,
    }

    current = threading.local()

    def scripted(method, req):
        action = current.action
        if action == "forward":
            return forward(method, req)
        resp = response_types[method]()
        if action == "no_result":
            return resp
        status = st.TStatus(status_code=st.TStatusCode.OK, error_msgs=[])
        if action.startswith("error:"):
            status = st.TStatus(status_code=st.TStatusCode.INTERNAL_ERROR, error_msgs=[action[6:]])
        if method in ("GetFunctions", "PrioritizeLoad"):
            resp.status = status
            return resp
        if method == "GetCatalogObject":
            resp.catalog_object = co.TCatalogObject(type=co.TCatalogObjectType.TABLE, catalog_version=1)
            return resp
        result = cs.TCatalogUpdateResult(
            catalog_service_id=ty.TUniqueId(hi=1, lo=1), version=1, status=status)
        if action == "bad_object":
            result.updated_catalog_object = co.TCatalogObject(
                type=co.TCatalogObjectType.TABLE, catalog_version=1)
        resp.result = result
        if method == "ExecDdl" and action == "not_created":
            resp.new_table_created = False
        return resp

    class Handler(object):
        pass

    for name in response_types:
        setattr(Handler, name, (lambda m: lambda self, req: scripted(m, req))(name))

    class ScriptedProcessor(CatalogService.Processor):
        # The action is taken before the request is decoded: a fault needs
        # none of it, and the Python library cannot decode every request
        # (a map keyed by a list, as COMPUTE STATS sends, is unhashable).
        def process(self, iprot, oprot):
            name, _, seqid = iprot.readMessageBegin()
            action = take(name) if name in response_types else "forward"
            if action.startswith("gated:"):
                gate, action = action[len("gated:"):].split(":", 1)
                for _ in range(6000):
                    if os.path.exists(gate):
                        break
                    time.sleep(0.1)
            if action == "close":
                raise TTransport.TTransportException(message="scripted close")
            if action == "hang":
                # Long past any receive time-out a test sets.
                time.sleep(120)
                raise TTransport.TTransportException(message="scripted hang ended")
            current.action = action
            if name not in self._processMap:
                return CatalogService.Processor.process(self, _Replay(iprot, name, seqid), oprot)
            self._processMap[name](self, seqid, iprot, oprot)
            return True

    class _Replay(object):
        # A protocol whose next message begin is the one already read.
        def __init__(self, inner, name, seqid):
            self._inner, self._begin = inner, (name, 1, seqid)

        def readMessageBegin(self):
            begin, self._begin = self._begin, None
            return begin if begin else self._inner.readMessageBegin()

        def __getattr__(self, attr):
            return getattr(self._inner, attr)

    processor = ScriptedProcessor(Handler())
    server_socket = TSocket.TServerSocket(host="127.0.0.1", port=args.port)
    server = TServer.TThreadedServer(processor, server_socket, TTransport.TBufferedTransportFactory(),
                                     TBinaryProtocol.TBinaryProtocolFactory(), daemon=True)
    server_socket.listen()
    server_socket.listen = lambda: None
    print("ready %d" % args.port, flush=True)

    def watch_parent():
        sys.stdin.read()
        os._exit(0)

    threading.Thread(target=watch_parent, daemon=True).start()
    server.serve()


if __name__ == "__main__":
    main()
