#!/usr/bin/python3
"""A scripted Ruvel resource manager for tests: an independent Thrift runtime
(Debian's Python Thrift library over bindings the Thrift compiler generated
from our Ruvel definitions; it shares the definitions, not our code).

scripted-ruvel-manager.py GEN_PY_DIR LOG_FILE [PORT]

Serves RuvelAMService on a loopback port (PORT, or one the kernel picks) and
prints "port=P" once it listens.
Every request it receives and every notification it sends is appended to
LOG_FILE as one JSON line {"direction": "received"|"sent", "method": M,
"json": "<the message as JSON text, identifiers as [hi, lo]>", "bytes":
"<its binary-protocol serialization, in hex>"}. Then it reads
commands from its input, one JSON object per line, and answers each with one
JSON line on its output ({"ok": true, ...} or {"ok": false, "error": ...}):

  {"cmd": "script", "method": M, "actions": [A, ...]}
      answers the next calls of method M with these actions in turn, then as
      by default. Any method: "drop" (closes the connection without an
      answer), or an object {"code": C, "msgs": [...]} (that status, nothing
      else done). Register: "ok" (the default: a fresh handle), "same" (the
      handle it gave last), "hold" (waits for the command
      "release_hold", then as "ok"). Reserve and Expand: "grant" (the default: OK,
      then an AM notification listing the id in
      allocated_reservation_ids with one allocated resource per asked
      resource, its location copying askedLocation), "reject" (OK, then the
      id in rejected_reservation_ids), "silent" (OK, no notification),
      "restart" (forget every handle, then answer as for an unknown handle),
      "messages" (OK with error_msgs ["scripted note"], and a grant).
  {"cmd": "nodes", "nodes": [...]}      the node list GetNodes answers
  {"cmd": "restart"}                    forgets every handle: every call but
      Register then answers REQUEST_ERROR "Unknown handle hi:lo"
  {"cmd": "am_notification", "fields": {...}}
      ("route_by_handle": true among the fields: to the daemon that
      registered the notification's handle, else to the last registered)
  {"cmd": "nm_notification", "fields": {...}}
      calls the registered callback with a notification holding these fields
      (identifier lists as [[hi, lo], ...]); answers the response's status
  {"cmd": "heartbeats", "count": N}     N heartbeats on one connection
  {"cmd": "unknown_method", "name": M}  a call of M on the callback
      connection; answers the exception reply's type and message
  {"cmd": "drop"}                       closes the callback connection (the
      next notification opens a new one)
  {"cmd": "wait_notifications", "count": N}
      waits until N notifications of grants and rejections were sent
Grants and rejections go to the callback service of the registration that
gave the request's handle (several daemons may register).
The program ends when its input closes.
"""
import json
import os
import random
import sys
import threading

sys.path.insert(0, sys.argv[1])

from thrift import TSerialization  # noqa: E402
from thrift.Thrift import TApplicationException, TMessageType  # noqa: E402
from thrift.protocol import TBinaryProtocol  # noqa: E402
from thrift.server import TServer  # noqa: E402
from thrift.transport import TSocket, TTransport  # noqa: E402

from Ruvel import RuvelAMService, RuvelNotificationService  # noqa: E402
from Ruvel import ttypes as T  # noqa: E402

LOG = open(sys.argv[2], "a", buffering=1)
LOCK = threading.Lock()
COND = threading.Condition(LOCK)


def to_json(value):
    """A generated struct (or list of them) as plain JSON values."""
    if isinstance(value, T.TUniqueId):
        return [value.hi, value.lo]
    if isinstance(value, list):
        return [to_json(v) for v in value]
    if hasattr(value, "thrift_spec"):
        out = {}
        for spec in value.thrift_spec:
            if spec is None:
                continue
            v = getattr(value, spec[2])
            if v is not None:
                out[spec[2]] = to_json(v)
        return out
    if isinstance(value, bytes):
        return value.decode("utf-8", "replace")
    return value


def uid(pair):
    return T.TUniqueId(hi=pair[0], lo=pair[1])


def fresh_id():
    return T.TUniqueId(hi=random.getrandbits(63), lo=random.getrandbits(63))


def status(code=T.TStatusCode.OK, msgs=None):
    return T.TStatus(status_code=code, error_code=0, error_msgs=msgs or [])


class State:
    def __init__(self):
        self.handles = set()
        self.callback = None  # (host, port) of the last registration
        self.callback_of = {}  # (hi, lo) of a handle -> (host, port) it registered
        self.nodes = []
        self.scripts = {m: [] for m in ["Register", "Unregister", "Reserve", "Expand",
                                        "Release", "GetNodes"]}
        self.last_handle = None
        self.hold = threading.Event()
        self.sent = 0
        self.rm_ids = 0


STATE = State()


class Callback:
    """One long-lived connection to a daemon's notification service: the one
    at 'address', or without it that of the last registration."""

    def __init__(self, address=None):
        self.address = address
        self.transport = None
        self.client = None
        self.lock = threading.Lock()

    def _connect(self):
        with LOCK:
            host, port = self.address or STATE.callback
        sock = TSocket.TSocket(host, port)
        self.transport = TTransport.TBufferedTransport(sock)
        prot = TBinaryProtocol.TBinaryProtocol(self.transport)
        self.client = RuvelNotificationService.Client(prot)
        self.transport.open()

    def call(self, fn):
        with self.lock:
            if self.client is None:
                self._connect()
            return fn(self.client)

    def drop(self):
        with self.lock:
            if self.transport is not None:
                self.transport.close()
            self.transport = None
            self.client = None


CALLBACK = Callback()
# Several daemons may register, each with its own callback service: a
# notification goes to the one that registered its handle.
CALLBACKS = {}


def callback_for(handle):
    with LOCK:
        address = STATE.callback_of.get((handle.hi, handle.lo)) if handle else None
        if address is None:
            return CALLBACK
        return CALLBACKS.setdefault(address, Callback(address))


def send_am_notification(request, by_handle=True):
    log("sent", "AMNotification", request)
    target = callback_for(request.am_handle) if by_handle else CALLBACK
    return target.call(lambda c: c.AMNotification(request))


def grant(reservation_id, resources):
    allocated = []
    for r in resources:
        with LOCK:
            STATE.rm_ids += 1
            rm_id = "rm-%d" % STATE.rm_ids
        allocated.append(T.TAllocatedResource(
            reservation_id=reservation_id, client_resource_id=r.client_resource_id,
            rm_resource_id=rm_id, v_cpu_cores=r.v_cpu_cores, memory_mb=r.memory_mb,
            location=r.askedLocation))
    return allocated


class Notifier(threading.Thread):
    """Sends grants and rejections after the call that caused them has been
    answered, in the order the calls came."""

    def __init__(self):
        super().__init__(daemon=True)
        self.queue = []

    def put(self, request):
        with COND:
            self.queue.append(request)
            COND.notify_all()

    def run(self):
        while True:
            with COND:
                while not self.queue:
                    COND.wait()
                request = self.queue.pop(0)
            try:
                send_am_notification(request)
            except Exception as e:  # the daemon went away: noted, not fatal
                LOG.write(json.dumps({"notification_failed": str(e)}) + "\n")
            with COND:
                STATE.sent += 1
                COND.notify_all()


NOTIFIER = Notifier()


def log(direction, method, message):
    data = TSerialization.serialize(message, TBinaryProtocol.TBinaryProtocolFactory())
    line = json.dumps({"direction": direction, "method": method,
                       "json": json.dumps(to_json(message), sort_keys=True),
                       "bytes": data.hex()})
    with LOCK:
        LOG.write(line + "\n")


def unknown(handle):
    return status(T.TStatusCode.REQUEST_ERROR,
                  ["Unknown handle %d:%d" % (handle.hi, handle.lo)])


class Manager:
    def _known(self, handle):
        with LOCK:
            return (handle.hi, handle.lo) in STATE.handles

    def Register(self, request):
        log("received", "Register", request)
        action = self._next_action("Register")
        if action == "hold":
            STATE.hold.wait(120)
            STATE.hold.clear()
        scripted = self._scripted(action)
        if scripted is not None:
            return T.TRuvelAMRegisterResponse(status=scripted)
        with LOCK:
            if action == "same" and STATE.last_handle is not None:
                handle = STATE.last_handle
            else:
                handle = fresh_id()
            STATE.last_handle = handle
            STATE.handles.add((handle.hi, handle.lo))
            cb = request.notification_callback_service
            STATE.callback = (cb.hostname, cb.port)
            STATE.callback_of[(handle.hi, handle.lo)] = STATE.callback
        return T.TRuvelAMRegisterResponse(status=status(), am_handle=handle)

    def _scripted(self, action):
        """The status of a scripted answer, or None; drops the connection
        for "drop"."""
        if action == "drop":
            raise TTransport.TTransportException(message="scripted drop")
        if isinstance(action, dict):
            return status(action["code"], action.get("msgs"))
        return None

    def Unregister(self, request):
        log("received", "Unregister", request)
        scripted = self._scripted(self._next_action("Unregister"))
        if scripted is not None:
            return T.TRuvelAMUnregisterResponse(status=scripted)
        if not self._known(request.am_handle):
            return T.TRuvelAMUnregisterResponse(status=unknown(request.am_handle))
        with LOCK:
            STATE.handles.discard((request.am_handle.hi, request.am_handle.lo))
        return T.TRuvelAMUnregisterResponse(status=status())

    def GetNodes(self, request):
        log("received", "GetNodes", request)
        scripted = self._scripted(self._next_action("GetNodes"))
        if scripted is not None:
            return T.TRuvelAMGetNodesResponse(status=scripted)
        if not self._known(request.am_handle):
            return T.TRuvelAMGetNodesResponse(status=unknown(request.am_handle))
        with LOCK:
            nodes = list(STATE.nodes)
        return T.TRuvelAMGetNodesResponse(status=status(), nodes=nodes)

    def _next_action(self, method):
        with LOCK:
            script = STATE.scripts[method]
            if script:
                return script.pop(0)
        return "grant" if method in ("Reserve", "Expand") else "ok"

    def _answer(self, method, handle, id_, resources):
        action = self._next_action(method)
        scripted = self._scripted(action)
        if scripted is not None:
            return scripted
        if action == "restart":
            with LOCK:
                STATE.handles.clear()
        if not self._known(handle):
            return unknown(handle)
        if action in ("grant", "messages"):
            NOTIFIER.put(T.TRuvelAMNotificationRequest(
                version=T.TRuvelServiceVersion.V1, am_handle=handle, heartbeat=False,
                allocated_reservation_ids=[id_],
                allocated_resources=grant(id_, resources)))
        elif action == "reject":
            NOTIFIER.put(T.TRuvelAMNotificationRequest(
                version=T.TRuvelServiceVersion.V1, am_handle=handle, heartbeat=False,
                rejected_reservation_ids=[id_]))
        if action == "messages":
            return status(msgs=["scripted note"])
        return status()

    def Reserve(self, request):
        log("received", "Reserve", request)
        id_ = request.reservation_id or fresh_id()
        st = self._answer("Reserve", request.am_handle, id_, request.resources)
        return T.TRuvelAMReservationResponse(status=st, reservation_id=id_)

    def Expand(self, request):
        log("received", "Expand", request)
        id_ = request.expansion_id or fresh_id()
        st = self._answer("Expand", request.am_handle, id_, [request.resource])
        return T.TRuvelAMReservationExpansionResponse(status=st, expansion_id=id_)

    def Release(self, request):
        log("received", "Release", request)
        scripted = self._scripted(self._next_action("Release"))
        if scripted is not None:
            return T.TRuvelAMReleaseResponse(status=scripted)
        if not self._known(request.am_handle):
            return T.TRuvelAMReleaseResponse(status=unknown(request.am_handle))
        return T.TRuvelAMReleaseResponse(status=status())


def ids(pairs):
    return [uid(p) for p in pairs]


ID_LISTS = ["allocated_reservation_ids", "rejected_reservation_ids",
            "rejected_client_resource_ids", "lost_client_resource_ids",
            "preempted_reservation_ids", "preempted_client_resource_ids",
            "admin_released_reservation_ids", "lost_reservation_ids"]


def am_request(fields):
    req = T.TRuvelAMNotificationRequest(version=T.TRuvelServiceVersion.V1,
                                        am_handle=T.TUniqueId(hi=0, lo=0), heartbeat=False)
    for key, value in fields.items():
        if key in ID_LISTS:
            value = ids(value)
        elif key == "am_handle":
            value = uid(value)
        elif key == "allocated_resources":
            value = [T.TAllocatedResource(
                reservation_id=uid(r["reservation_id"]),
                client_resource_id=uid(r["client_resource_id"]),
                rm_resource_id=r["rm_resource_id"], v_cpu_cores=r["v_cpu_cores"],
                memory_mb=r["memory_mb"], location=r["location"]) for r in value]
        setattr(req, key, value)
    return req


def nm_request(fields):
    req = T.TRuvelNMNotificationRequest(
        version=T.TRuvelServiceVersion.V1, nm_handle=T.TUniqueId(hi=0, lo=0),
        node_capacity=T.TNodeCapacity(total_v_cpu_cores=0, total_memory_mb=0,
                                      free_v_cpu_cores=0, free_memory_mb=0),
        preempted_rm_resource_ids=[])
    for key, value in fields.items():
        if key == "nm_handle":
            value = uid(value)
        elif key == "node_capacity":
            value = T.TNodeCapacity(**value)
        setattr(req, key, value)
    return req


def unknown_method(name):
    def call(client):
        prot = client._oprot
        prot.writeMessageBegin(name, TMessageType.CALL, 0)
        prot.writeStructBegin("args")
        prot.writeFieldStop()
        prot.writeStructEnd()
        prot.writeMessageEnd()
        prot.trans.flush()
        iprot = client._iprot
        _, mtype, _ = iprot.readMessageBegin()
        if mtype != TMessageType.EXCEPTION:
            raise RuntimeError("reply of message type %d" % mtype)
        x = TApplicationException()
        x.read(iprot)
        iprot.readMessageEnd()
        return {"type": x.type, "message": x.message}
    return CALLBACK.call(call)


def command(cmd):
    kind = cmd["cmd"]
    if kind == "script":
        with LOCK:
            STATE.scripts[cmd["method"]].extend(cmd["actions"])
        return {}
    if kind == "nodes":
        with LOCK:
            STATE.nodes = list(cmd["nodes"])
        return {}
    if kind == "release_hold":
        STATE.hold.set()
        return {}
    if kind == "restart":
        with LOCK:
            STATE.handles.clear()
        return {}
    if kind == "am_notification":
        fields = dict(cmd["fields"])
        by_handle = bool(fields.pop("route_by_handle", False))
        resp = send_am_notification(am_request(fields), by_handle)
        return {"status": to_json(resp.status)}
    if kind == "nm_notification":
        request = nm_request(cmd["fields"])
        log("sent", "NMNotification", request)
        resp = CALLBACK.call(lambda c: c.NMNotification(request))
        return {"status": to_json(resp.status)}
    if kind == "heartbeats":
        with LOCK:
            handle = next(iter(STATE.handles), (0, 0))
        req = T.TRuvelAMNotificationRequest(version=T.TRuvelServiceVersion.V1,
                                            am_handle=uid(handle), heartbeat=True)
        ok = 0
        for _ in range(cmd["count"]):
            resp = CALLBACK.call(lambda c: c.AMNotification(req))
            if resp.status.status_code == T.TStatusCode.OK:
                ok += 1
        return {"answered_ok": ok}
    if kind == "unknown_method":
        return unknown_method(cmd["name"])
    if kind == "drop":
        CALLBACK.drop()
        with LOCK:
            others = list(CALLBACKS.values())
        for c in others:
            c.drop()
        return {}
    if kind == "wait_notifications":
        with COND:
            ok = COND.wait_for(lambda: STATE.sent >= cmd["count"], timeout=120)
        return {"sent": STATE.sent} if ok else {"error": "timed out", "sent": STATE.sent}
    raise RuntimeError("unknown command " + kind)


def main():
    port = int(sys.argv[3]) if len(sys.argv) > 3 else 0
    server_socket = TSocket.TServerSocket(host="127.0.0.1", port=port)
    processor = RuvelAMService.Processor(Manager())
    server = TServer.TThreadedServer(
        processor, server_socket, TTransport.TBufferedTransportFactory(),
        TBinaryProtocol.TBinaryProtocolFactory())
    server.daemon = True
    server_socket.listen()
    port = server_socket.handle.getsockname()[1]
    # TServerSocket.listen has bound and listened already; serve() calls it
    # again, so keep the bound handle.
    server_socket.listen = lambda: None
    threading.Thread(target=server.serve, daemon=True).start()
    NOTIFIER.start()
    print("port=%d" % port, flush=True)
    for line in sys.stdin:
        line = line.strip()
        if not line:
            continue
        try:
            answer = command(json.loads(line))
            if "error" in answer:
                answer["ok"] = False
            else:
                answer["ok"] = True
        except Exception as e:
            answer = {"ok": False, "error": "%s: %s" % (type(e).__name__, e)}
        print(json.dumps(answer), flush=True)
    LOG.close()
    os._exit(0)


if __name__ == "__main__":
    main()
