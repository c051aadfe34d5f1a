# Reads one program's Google Benchmark JSON output (with repetitions) and
# prints the median and the least..greatest value of every ratio: the
# counters named "*_over_*" and the subject/peer pairs that benchmarks/peers
# lists for the program. Called by benchmarks/ratios.
import json
import re
import statistics
import sys
from collections import defaultdict

UNIT_NS = {"ns": 1.0, "us": 1e3, "ms": 1e6, "s": 1e9}


def load_pairs(path, program):
    pairs = []
    with open(path) as f:
        for line in f:
            fields = line.split("#", 1)[0].split()
            if len(fields) == 3 and fields[0] == program:
                pairs.append((fields[1], fields[2]))
    return pairs


def natural(name):
    """Sort key that puts /8 before /16 and threads:4 before threads:15."""
    return [int(part) if part.isdigit() else part for part in re.split(r"(\d+)", name)]


def show(name, values):
    print("  %-64s %6.2f  (%.2f..%.2f, %d runs)" %
          (name, statistics.median(values), min(values), max(values), len(values)))


def main():
    peers_path, program, json_path = sys.argv[1:4]
    with open(json_path) as f:
        runs = [r for r in json.load(f)["benchmarks"] if r.get("run_type") == "iteration"]
    print(program)
    counters = defaultdict(list)
    times = {}
    for r in runs:
        if "error_occurred" in r and r["error_occurred"]:
            continue
        for key, value in r.items():
            if "_over_" in key and isinstance(value, (int, float)):
                counters["%s %s" % (r["run_name"], key)].append(value)
        times[(r["run_name"], r.get("repetition_index", 0))] = (
            r["real_time"] * UNIT_NS[r["time_unit"]])
    for name in sorted(counters, key=natural):
        show(name, counters[name])
    for subject, peer in load_pairs(peers_path, program):
        ratios = defaultdict(list)
        for (run_name, rep), t in sorted(times.items()):
            function, _, rest = run_name.partition("/")
            if function != subject:
                continue
            peer_run = peer + ("/" + rest if rest else "")
            if (peer_run, rep) in times:
                ratios[run_name].append(t / times[(peer_run, rep)])
        if not ratios:
            print("  %s over %s: no matching runs" % (subject, peer))
        for run_name in sorted(ratios, key=natural):
            show("%s over %s" % (run_name, peer), ratios[run_name])


if __name__ == "__main__":
    main()
