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
#   check-builtin-census.py <exprs/builtins dir> <program>...
import glob
import os
import re
import subprocess
import sys

TYPES = {"BOOLEAN", "TINYINT", "SMALLINT", "INT", "BIGINT", "FLOAT", "DOUBLE", "STRING",
         "TIMESTAMP", "DECIMAL", "DECIMAL4", "DECIMAL8", "DECIMAL16", "CHAR", "ANY"}


def read_census(directory):
    """(file, line number, symbol) of every entry; exits on a malformed line."""
    entries = []
    problems = []
    files = sorted(glob.glob(os.path.join(directory, "*.tsv")))
    if not files:
        sys.exit(f"no census files in {directory}")
    for path in files:
        with open(path) as f:
            for number, line in enumerate(f, 1):
                line = line.rstrip("\n")
                if not line.strip() or line.startswith("#"):
                    continue
                where = f"{os.path.basename(path)}:{number}"
                fields = line.split("\t")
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
    if len(sys.argv) < 3:
        sys.exit("usage: check-builtin-census.py <builtins dir> <program>...")
    entries, problems = read_census(sys.argv[1])
    symbols = [s for _, s in entries]
    names = demangle(symbols)
    for where, symbol in entries:
        # A function template's name demangles with its return type first.
        if not re.match(r"(\S+ )?orvex::", names[symbol]):
            problems.append(f"{where}: {symbol} demangles to '{names[symbol]}', "
                            "outside the orvex namespace")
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
