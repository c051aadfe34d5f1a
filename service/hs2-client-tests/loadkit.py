# Copyright (c) the Orvex developers.
"""Pieces shared by the load clients (hs2-load.py, quendle-load.py): ending
a connection without a word, latency percentiles, a daemon's metric read
from its web server and a bounded wait."""
import json
import time
import urllib.request


def drop(transport):
    """Ends the connection without a word (no CloseSession)."""
    try:
        transport.close()
    except Exception:
        pass


def percentile(values, p):
    if not values:
        return 0.0
    values = sorted(values)
    return values[min(len(values) - 1, int(p * len(values)))]


def metric(web_port, name):
    url = "http://127.0.0.1:%d/jsonmetrics?metric=%s" % (web_port, name)
    with urllib.request.urlopen(url, timeout=60) as r:
        return json.loads(r.read().decode()).get(name)


def wait_until(condition, timeout_s=300):
    deadline = time.time() + timeout_s
    while time.time() < deadline:
        if condition():
            return True
        time.sleep(0.05)
    return False
