# Copyright (c) the Orvex developers.
"""Pieces shared by the load clients (hs2-load.py, quendle-load.py): the
statements they run over the fixture warehouse, ending a connection without
a word, latency percentiles, a daemon's metric read from its web server and
a bounded wait."""
import json
import time
import urllib.request

# Statements over the fixture warehouse's shop tables.
STATEMENTS = [
    "SELECT id, name, balance FROM shop.customers WHERE id < 50 ORDER BY id",
    "SELECT region, count(*) FROM shop.customers GROUP BY region",
    "SELECT o.id, o.qty, c.name FROM shop.orders o JOIN shop.customers c ON o.customer_id = c.id "
    "WHERE o.qty > 6",
    "SELECT count(*), sum(qty), max(price) FROM shop.orders",
    "SELECT id, note FROM shop.orders WHERE note IS NOT NULL",
]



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
