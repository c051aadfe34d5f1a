#!/usr/bin/python3
# orvex-scan over generated files, against the answers Python computes from
# the same bytes: every query shape, one and several scanner threads, small
# splits (many per file) and code generation on and off; then the refusals
# of a bad table spec or query.
import os
import random
import shutil
import subprocess
import sys
import tempfile

program = sys.argv[1]
tmp = tempfile.mkdtemp(prefix="orvex-scan-test.")
failures = []


def run(args):
    env = dict(os.environ)
    return subprocess.run([program] + args, capture_output=True, text=True, env=env)


try:
    rnd = random.Random(7)
    # int, bigint, double, string; '|' fields, a '\N' null now and then, and
    # a last line without a line end in the second file.
    files = []
    rows = []
    for f in range(2):
        lines = []
        for _ in range(3000 + f * 1000):
            a = rnd.randrange(10)
            b = rnd.randrange(-2**40, 2**40)
            c = rnd.choice(["\\N", str(rnd.randrange(-1000, 1000))])
            d = "".join(rnd.choice("xyz,") for _ in range(rnd.randrange(6)))
            lines.append("%d|%d|%s|%s" % (a, b, c, d))
            rows.append((a, b, None if c == "\\N" else int(c), d))
        path = os.path.join(tmp, "part%d.txt" % f)
        with open(path, "w") as out:
            out.write("\n".join(lines) + ("\n" if f == 0 else ""))
        files.append(path)
    spec = os.path.join(tmp, "t.spec")
    with open(spec, "w") as out:
        out.write("# four columns\ncolumns = int, bigint, int, string\nfield_delim = |\n"
                  "line_delim = \\n\nnull = \\N\n")

    n = len(rows)
    sum_b = sum(r[1] for r in rows)
    sum_c = sum(r[2] for r in rows if r[2] is not None)
    sel = [r for r in rows if r[0] == 3]
    sel_sum = sum(r[1] for r in sel)
    counts = [n, n, sum(1 for r in rows if r[2] is not None), n]
    cases = [
        (["--query=count"], "%d" % n),
        (["--query=sum", "--sum_column=1"], "%d|%d" % (n, sum_b)),
        (["--query=sum", "--sum_column=2"], "%d|%d" % (n, sum_c)),
        (["--query=all"], "|".join(str(x) for x in [n] + counts)),
        (["--query=conjunct", "--sum_column=1", "--conjunct_column=0", "--conjunct_value=3"],
         "%d|%d" % (len(sel), sel_sum)),
    ]
    for query, want in cases:
        for threads in ("1", "3"):
            for codegen in ("true", "false"):
                args = ["--table=" + spec, "--threads=" + threads, "--codegen=" + codegen,
                        "--split_bytes=4099", "--repeat=2"] + query + files
                p = run(args)
                got = [l for l in p.stdout.splitlines() if not l.startswith("run ")]
                if p.returncode != 0 or got != [want, want]:
                    failures.append("%s: exit %d, %r, want %r; %s" %
                                    (" ".join(args), p.returncode, got, want, p.stderr[-500:]))

    bad_spec = os.path.join(tmp, "bad.spec")
    refusals = [
        ("columns = int, varchar(3)\n", ["--query=count"], "Unknown column type"),
        ("columns = int\nfield_delim = ab\n", ["--query=count"], "not one character"),
        ("columns = int\nrows = 3\n", ["--query=count"], "unknown key"),
        ("columns = int, string\n", ["--query=sum", "--sum_column=1"], "not a numeric column"),
        ("columns = int\n", ["--query=median"], "Unknown query"),
    ]
    for text, query, message in refusals:
        with open(bad_spec, "w") as out:
            out.write(text)
        p = run(["--table=" + bad_spec] + query + files[:1])
        if p.returncode != 1 or message not in p.stderr:
            failures.append("%r %s: exit %d, stderr %r" % (text, query, p.returncode, p.stderr))
    p = run(["--table=" + spec, os.path.join(tmp, "missing.txt")])
    if p.returncode != 1 or "not a readable file" not in p.stderr:
        failures.append("missing file: exit %d, %r" % (p.returncode, p.stderr))
finally:
    shutil.rmtree(tmp, ignore_errors=True)

for f in failures:
    print("FAILED:", f)
print("%d failures" % len(failures))
sys.exit(1 if failures else 0)
