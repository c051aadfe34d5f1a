#!/usr/bin/python3
# Checks that programs export every built-in the planner can name: each
# symbol of every line of every exprs/builtins/*.tsv must be a function
# defined in the program's dynamic symbol table, both as the mangled name
# the planner sends (nm -D --defined-only) and as the demangled signature
# that name stands for (nm -D --defined-only -C), so that a scope class, a
# parameter type or 'signed char' against 'char' that drifted shows up by
# name. Lines are checked for their form first: four tab-separated fields,
# known type names, a name that demangles into the orvex namespace.
#
# The aggregate calls (aggregate.calls: per SQL aggregate and argument type
# the result and intermediate types and the entry points) are checked too:
# nine fields, known types, each entry point a line of aggregate.tsv whose
# demangled parameters take the call's argument and intermediate types,
# one line per call, and every argument type the planner's aggregates
# accept present. Without programs only the tables are checked.
#
#   check-builtin-census.py <exprs/builtins dir> [<program>...]
import glob
import os
import re
import subprocess
import sys

TYPES = {"BOOLEAN", "TINYINT", "SMALLINT", "INT", "BIGINT", "FLOAT", "DOUBLE", "STRING",
         "TIMESTAMP", "DECIMAL", "DECIMAL4", "DECIMAL8", "DECIMAL16", "CHAR", "ANY"}


def table_lines(path):
    """(place, tab-separated fields) of each line of a table that is not blank or a comment."""
    with open(path) as f:
        for number, line in enumerate(f, 1):
            line = line.rstrip("\n")
            if not line.strip() or line.startswith("#"):
                continue
            yield f"{os.path.basename(path)}:{number}", line.split("\t")


def read_census(directory):
    """(file, line number, symbol) of every entry; exits on a malformed line."""
    entries = []
    problems = []
    files = sorted(glob.glob(os.path.join(directory, "*.tsv")))
    if not files:
        sys.exit(f"no census files in {directory}")
    for path in files:
        for where, fields in table_lines(path):
            if len(fields) == 5 and fields[4] == "nondeterministic":
                fields = fields[:4]
            if len(fields) != 4:
                problems.append(f"{where}: {len(fields)} fields, not 4 (or a fifth "
                                "'nondeterministic')")
                continue
            symbol, sql_name, ret, args = fields
            if not re.fullmatch(r"_Z\w+", symbol):
                problems.append(f"{where}: '{symbol}' is no mangled name")
            if not sql_name:
                problems.append(f"{where}: empty SQL name (write '-')")
            # "-": a function with no SQL result, such as the prepare and
            # close functions of a UDF-interface built-in.
            if ret not in TYPES and ret != "-":
                problems.append(f"{where}: unknown return type '{ret}'")
            if args != "-":
                arg_list = args.split(",")
                if arg_list[-1] == "...":
                    arg_list = arg_list[:-1]
                elif arg_list[-1].endswith("..."):
                    arg_list[-1] = arg_list[-1][:-3]
                for a in arg_list:
                    if a not in TYPES:
                        problems.append(f"{where}: unknown argument type '{a}'")
            entries.append((where, symbol, sql_name, ret, args))
    # One symbol may serve several SQL names and argument lists (aliases,
    # optional arguments); what must not happen is a line given twice, or
    # one SQL call form naming two functions, which would make the plan
    # builder's choice depend on the order of the files.
    seen_lines = {}
    seen_calls = {}
    for where, symbol, sql_name, ret, args in entries:
        line = (symbol, sql_name, ret, args)
        if line in seen_lines:
            problems.append(f"{where}: line listed again (first at {seen_lines[line]})")
        seen_lines.setdefault(line, where)
        if sql_name == "-":
            continue
        call = (sql_name, args)
        if call in seen_calls and seen_calls[call][1] != symbol:
            problems.append(f"{where}: {sql_name}({args}) names {symbol}, but "
                            f"{seen_calls[call][0]} names {seen_calls[call][1]}")
        seen_calls.setdefault(call, (where, symbol))
    return [(e[0], e[1]) for e in entries], problems


# The argument types each aggregate the planner plans must have a call for
# ("-": count(*)).
NUMERIC = ["TINYINT", "SMALLINT", "INT", "BIGINT", "FLOAT", "DOUBLE", "DECIMAL"]
ORDERED = ["BOOLEAN"] + NUMERIC + ["STRING", "TIMESTAMP"]
AGGREGATE_CALLS = {
    "count": ["-", "ANY"],
    "sum": NUMERIC,
    "min": ORDERED,
    "max": ORDERED,
    "ndv": ORDERED,
}

# The value class a type is passed as to an aggregate's entry points.
VAL_CLASS = {"BOOLEAN": "BooleanVal", "TINYINT": "TinyIntVal", "SMALLINT": "SmallIntVal",
             "INT": "IntVal", "BIGINT": "BigIntVal", "FLOAT": "FloatVal", "DOUBLE": "DoubleVal",
             "STRING": "StringVal", "TIMESTAMP": "TimestampVal", "DECIMAL": "DecimalVal",
             "ANY": "AnyVal"}


def parameters(demangled):
    """The parameter types of a demangled function, namespaces dropped."""
    end = demangled.rfind(")")
    depth = 0
    start = -1
    for i in range(end, -1, -1):
        c = demangled[i]
        if c in ")>":
            depth += 1
        elif c in "(<":
            depth -= 1
            if depth == 0 and c == "(":
                start = i
                break
    if start < 0:
        return None
    params = []
    depth = 0
    current = ""
    for c in demangled[start + 1:end]:
        if c in "(<":
            depth += 1
        elif c in ")>":
            depth -= 1
        if c == "," and depth == 0:
            params.append(current.strip())
            current = ""
        else:
            current += c
    if current.strip():
        params.append(current.strip())
    return [re.sub(r"\b\w+::", "", p) for p in params]


def read_calls(directory, entries, names):
    """Problems of aggregate.calls against aggregate.tsv (entries: (where, symbol))."""
    path = os.path.join(directory, "aggregate.calls")
    if not os.path.exists(path):
        return [f"no aggregate.calls in {directory}"]
    aggregate_symbols = {s for w, s in entries if w.startswith("aggregate.tsv:")}
    problems = []
    seen = {}
    for where, fields in table_lines(path):
        if len(fields) != 9:
            problems.append(f"{where}: {len(fields)} fields, not 9")
            continue
        sql_name, arg, result, intermediate, init, update, merge, serialize, finalize = fields
        if not re.fullmatch(r"[a-z_][a-z0-9_]*", sql_name):
            problems.append(f"{where}: '{sql_name}' is no SQL name")
        if arg != "-" and arg not in TYPES:
            problems.append(f"{where}: unknown argument type '{arg}'")
        for what, t in (("result", result), ("intermediate", intermediate)):
            if t not in TYPES or t == "ANY":
                problems.append(f"{where}: unknown {what} type '{t}'")
        call = (sql_name, arg)
        if call in seen:
            problems.append(f"{where}: {sql_name}({arg}) listed again (first at {seen[call]})")
        seen.setdefault(call, where)
        entry_points = (("init", init, True), ("update", update, True), ("merge", merge, True),
                        ("serialize", serialize, False), ("finalize", finalize, False))
        for what, symbol, required in entry_points:
            if symbol == "-":
                if required:
                    problems.append(f"{where}: no {what} function")
                continue
            if symbol not in aggregate_symbols:
                problems.append(f"{where}: {what} function {symbol} is no line of aggregate.tsv")
        # The update takes the argument (none for count(*)) and the
        # intermediate; the merge an intermediate into another.
        state = VAL_CLASS.get(intermediate)
        expected = {
            "update": ["FunctionContext*"] + ([] if arg == "-" else [f"{VAL_CLASS.get(arg)} const&"])
                      + [f"{state}*"],
            "merge": ["FunctionContext*", f"{state} const&", f"{state}*"],
        }
        for what, symbol in (("update", update), ("merge", merge)):
            if symbol not in aggregate_symbols or symbol not in names:
                continue
            got = parameters(names[symbol])
            if got != expected[what]:
                problems.append(f"{where}: {what} function {names[symbol]} does not take "
                                f"({', '.join(expected[what])})")
    for sql_name, args in AGGREGATE_CALLS.items():
        for arg in args:
            if (sql_name, arg) not in seen:
                problems.append(f"aggregate.calls: no line for {sql_name}({arg})")
    return problems


def demangle(symbols):
    out = subprocess.run(["c++filt"], input="\n".join(symbols) + "\n", capture_output=True,
                         text=True, check=True).stdout.split("\n")
    return dict(zip(symbols, out))


def defined_functions(program, demangled):
    args = ["nm", "-D", "--defined-only"] + (["-C"] if demangled else []) + [program]
    out = subprocess.run(args, capture_output=True, text=True, check=True).stdout
    names = set()
    for line in out.splitlines():
        parts = line.split(" ", 2)
        # "address type name"; functions are in the text section.
        if len(parts) == 3 and parts[1] in ("T", "W"):
            names.add(parts[2])
    return names


def main():
    if len(sys.argv) < 2:
        sys.exit("usage: check-builtin-census.py <builtins dir> [<program>...]")
    entries, problems = read_census(sys.argv[1])
    symbols = [s for _, s in entries]
    names = demangle(symbols)
    for where, symbol in entries:
        # A function template's name demangles with its return type first.
        if not re.match(r"(\S+ )?orvex::", names[symbol]):
            problems.append(f"{where}: {symbol} demangles to '{names[symbol]}', "
                            "outside the orvex namespace")
    problems += read_calls(sys.argv[1], entries, names)
    for program in sys.argv[2:]:
        mangled = defined_functions(program, False)
        plain = defined_functions(program, True)
        missing = 0
        for where, symbol in entries:
            if symbol not in mangled or names[symbol] not in plain:
                problems.append(f"{os.path.basename(program)} does not export "
                                f"{names[symbol]} ({symbol}, {where})")
                missing += 1
        print(f"{os.path.basename(program)}: {len(entries) - missing} of {len(entries)} "
              "built-ins exported")
    for p in problems:
        print(p)
    if problems:
        print(f"{len(problems)} problem(s)")
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
