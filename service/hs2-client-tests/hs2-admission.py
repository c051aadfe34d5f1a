#!/usr/bin/python3
# Copyright (c) the Orvex developers.
"""Load for admission control: many HiveServer2 clients (the Python client
of hs2-rows.py, one connection and session each) typing statements into one
or more orvexd at once, while a sampler reads every daemon's "/jsonmetrics"
page at a fixed interval.

hs2-admission.py GEN_PY_DIR < LOAD.json
    LOAD: {"clients": [{"port": HS2_PORT, "count": N}, ...],
           "sql": SQL, "overlay": {KEY: VALUE} (the statement's confOverlay),
           "seconds": S (each client loops until S seconds have passed;
                         without it each client runs one statement),
           "stagger_ms": MS (client i, once its session is open, sends its
                            first statement i * MS after the load began),
           "web_ports": [PORT, ...], "interval_ms": MS,
           "prefix": metric-key prefix kept from the samples}
    "{client}" in SQL stands for the client's index.
    Prints one JSON object: {"statements": [{"client", "port", "start",
    "end" (seconds since the load began), "status", "error", "rows"}],
    "samples": [{"t", "port", "metrics": {KEY: VALUE}}]}.
"""
import importlib.util
import json
import os
import sys
import threading
import time
import urllib.request

HERE = os.path.dirname(os.path.abspath(__file__))
_spec = importlib.util.spec_from_file_location("hs2_rows", os.path.join(HERE, "hs2-rows.py"))
hs2_rows = importlib.util.module_from_spec(_spec)
_spec.loader.exec_module(hs2_rows)
hs2 = hs2_rows.hs2


class OverlayStatement(hs2_rows.Statement):
    """A statement sent with a confOverlay (query options of its own)."""

    def __init__(self, client, session, sql, overlay):
        self.client = client
        self.sql = sql
        self.result = {"sql": sql, "status": 0, "error": None, "rows": [], "pages": 0}
        resp = client.ExecuteStatement(hs2.TExecuteStatementReq(
            sessionHandle=session, statement=sql, confOverlay=overlay))
        self.op = resp.operationHandle
        self.note(resp.status)


def run_client(index, port, spec, begin, out, lock):
    transport, client = hs2_rows.connect(port)
    try:
        resp = client.OpenSession(hs2.TOpenSessionReq(client_protocol=5, username="load"))
        session = resp.sessionHandle
        deadline = begin + spec.get("seconds", 0)
        sql = spec["sql"].replace("{client}", str(index))
        slot = begin + index * spec.get("stagger_ms", 0) / 1000.0
        if slot > time.monotonic():
            time.sleep(slot - time.monotonic())
        while True:
            start = time.monotonic() - begin
            s = OverlayStatement(client, session, sql, spec.get("overlay", {}))
            if s.op is not None and s.result["status"] == 0:
                while s.fetch(1024):
                    pass
            r = s.finish()
            entry = {"client": index, "port": port, "start": start,
                     "end": time.monotonic() - begin, "status": r["status"],
                     "error": r["error"], "rows": len(r["rows"])}
            with lock:
                out.append(entry)
            if "seconds" not in spec or time.monotonic() >= deadline:
                break
        client.CloseSession(hs2.TCloseSessionReq(sessionHandle=session))
    except Exception as e:  # a broken connection is an outcome too
        with lock:
            out.append({"client": index, "port": port, "start": 0, "end": 0,
                        "status": -1, "error": "client: %r" % e, "rows": 0})
    finally:
        transport.close()


def sample(spec, begin, stop, samples):
    prefix = spec.get("prefix", "admission-controller.")
    interval = spec.get("interval_ms", 100) / 1000.0
    while not stop.is_set():
        for port in spec.get("web_ports", []):
            try:
                with urllib.request.urlopen("http://127.0.0.1:%d/jsonmetrics" % port,
                                            timeout=30) as r:
                    page = json.loads(r.read().decode("utf-8"))
            except Exception:
                continue
            kept = {k: v for k, v in flatten(page) if k.startswith(prefix)}
            samples.append({"t": time.monotonic() - begin, "port": port, "metrics": kept})
        stop.wait(interval)


def flatten(page):
    """(key, value) of every metric of a "/jsonmetrics" page."""
    if isinstance(page, dict):
        for k, v in page.items():
            if isinstance(v, (dict, list)):
                yield from flatten(v)
            else:
                yield k, v
    elif isinstance(page, list):
        for v in page:
            yield from flatten(v)


def main():
    spec = json.load(sys.stdin)
    begin = time.monotonic()
    out, samples, lock = [], [], threading.Lock()
    stop = threading.Event()
    sampler = threading.Thread(target=sample, args=(spec, begin, stop, samples))
    sampler.start()
    threads = []
    index = 0
    for group in spec["clients"]:
        for _ in range(group["count"]):
            t = threading.Thread(target=run_client,
                                 args=(index, group["port"], spec, begin, out, lock))
            t.start()
            threads.append(t)
            index += 1
    for t in threads:
        t.join()
    stop.set()
    sampler.join()
    print(json.dumps({"statements": out, "samples": samples}))


if __name__ == "__main__":
    main()
