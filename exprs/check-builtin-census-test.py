#!/usr/bin/python3
# The census check against the real tables (they must pass) and against
# copies with one fault each (each must be reported, naming it). Only the
# tables are read: no program is given.
#
#   check-builtin-census-test.py <exprs/builtins dir>
import os
import shutil
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
CHECK = os.path.join(HERE, "check-builtin-census.py")


def run(directory):
    out = subprocess.run([sys.executable, CHECK, directory], capture_output=True, text=True)
    return out.returncode, out.stdout + out.stderr


def edit_call(sql_name, arg, column, change):
    """An edit of the aggregate.calls line of sql_name(arg): column 'column' changed."""
    def apply(lines):
        for i, line in enumerate(lines):
            fields = line.split("\t")
            if len(fields) == 9 and fields[0] == sql_name and fields[1] == arg:
                fields[column] = change(fields[column])
                lines[i] = "\t".join(fields)
                return lines
        raise AssertionError(f"no line {sql_name}({arg})")
    return apply


def drop_call(sql_name, arg):
    def apply(lines):
        return [l for l in lines if not l.startswith(f"{sql_name}\t{arg}\t")]
    return apply


def duplicate_call(sql_name, arg):
    def apply(lines):
        line = next(l for l in lines if l.startswith(f"{sql_name}\t{arg}\t"))
        return lines + [line]
    return apply


def append(line):
    return lambda lines: lines + [line]


# (what is wrong, edit of aggregate.calls, text the report must hold)
CASES = [
    ("eight fields", append("sum\tINT\tBIGINT\tBIGINT\ta\tb\tc\td"), "8 fields, not 9"),
    ("unknown argument type", edit_call("min", "INT", 1, lambda f: "INTEGER"),
     "unknown argument type 'INTEGER'"),
    ("unknown intermediate type", edit_call("sum", "DOUBLE", 3, lambda f: "REAL"),
     "unknown intermediate type 'REAL'"),
    ("no SQL name", edit_call("max", "INT", 0, lambda f: "Max-Int"), "'Max-Int' is no SQL name"),
    ("an entry point outside aggregate.tsv",
     edit_call("min", "BIGINT", 6, lambda f: "_ZN5orvex18AggregateFunctions7NoSuchMergeEv"),
     "merge function _ZN5orvex18AggregateFunctions7NoSuchMergeEv is no line of aggregate.tsv"),
    ("a scalar built-in as update", edit_call("max", "DOUBLE", 5, lambda f: scalar_symbol()),
     "is no line of aggregate.tsv"),
    ("no init function", edit_call("count", "ANY", 4, lambda f: "-"), "no init function"),
    ("update of another argument type",
     edit_call("sum", "TINYINT", 5, lambda f: f.replace("10TinyIntVal", "11SmallIntVal")),
     "does not take (FunctionContext*, TinyIntVal const&, BigIntVal*)"),
    ("update of another intermediate",
     edit_call("min", "STRING", 5, lambda f: call_symbol("min", "INT", 5)),
     "does not take (FunctionContext*, StringVal const&, StringVal*)"),
    ("merge of another intermediate",
     edit_call("ndv", "INT", 6, lambda f: call_symbol("sum", "INT", 6)),
     "does not take (FunctionContext*, StringVal const&, StringVal*)"),
    ("count(*)'s update for count(x)",
     edit_call("count", "ANY", 5, lambda f: call_symbol("count", "-", 5)),
     "does not take (FunctionContext*, AnyVal const&, BigIntVal*)"),
    ("a call given twice", duplicate_call("max", "TIMESTAMP"),
     "max(TIMESTAMP) listed again"),
    ("a missing call", drop_call("sum", "DECIMAL"), "no line for sum(DECIMAL)"),
    ("count(*) missing", drop_call("count", "-"), "no line for count(-)"),
]

TABLES = None


def call_symbol(sql_name, arg, column):
    for line in TABLES:
        fields = line.split("\t")
        if len(fields) == 9 and fields[0] == sql_name and fields[1] == arg:
            return fields[column]
    raise AssertionError(f"no line {sql_name}({arg})")


def scalar_symbol():
    with open(os.path.join(BUILTINS, "math.tsv")) as f:
        for line in f:
            if line.startswith("_Z"):
                return line.split("\t")[0]
    raise AssertionError("no symbol in math.tsv")


def main():
    global TABLES, BUILTINS
    BUILTINS = sys.argv[1]
    with open(os.path.join(BUILTINS, "aggregate.calls")) as f:
        TABLES = f.read().split("\n")
    failures = 0
    code, report = run(BUILTINS)
    if code != 0:
        print(f"FAIL: the tables as they stand: {report}")
        failures += 1
    for what, edit, expected in CASES:
        with tempfile.TemporaryDirectory() as tmp:
            copy = os.path.join(tmp, "builtins")
            shutil.copytree(BUILTINS, copy)
            with open(os.path.join(copy, "aggregate.calls"), "w") as f:
                f.write("\n".join(edit(list(TABLES))))
            code, report = run(copy)
            if code == 0 or expected not in report:
                print(f"FAIL: {what}: exit {code}, report:\n{report}")
                failures += 1
            else:
                print(f"ok: {what}")
    # Without the calls table the check fails too.
    with tempfile.TemporaryDirectory() as tmp:
        copy = os.path.join(tmp, "builtins")
        shutil.copytree(BUILTINS, copy)
        os.remove(os.path.join(copy, "aggregate.calls"))
        code, report = run(copy)
        if code == 0 or "no aggregate.calls" not in report:
            print(f"FAIL: without aggregate.calls: exit {code}, report:\n{report}")
            failures += 1
    print(f"{len(CASES) + 2 - failures} of {len(CASES) + 2} passed")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
