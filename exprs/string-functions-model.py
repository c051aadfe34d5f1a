#!/usr/bin/python3
# Copyright (c) the Orvex developers.
#
# A small, independent model of the byte string functions, written from
# their definitions, for string-functions-test to compare with. Reads one
# JSON call per line: {"fn": name, "args": [...]} where strings are hex
# (bytes) and integers are numbers, null for SQL NULL; prints one line per
# call: "NULL" or the result (hex for strings, decimal for integers).

import json
import sys

INT32_MAX = 2**31 - 1


def lower(s):
    return bytes(c + 32 if 65 <= c <= 90 else c for c in s)


def upper(s):
    return bytes(c - 32 if 97 <= c <= 122 else c for c in s)


def isspace(c):
    return c in b" \t\n\v\f\r"


def initcap(s):
    out, start = bytearray(), True
    for c in s:
        if isspace(c):
            out.append(c)
            start = True
        else:
            out += upper(bytes([c])) if start else lower(bytes([c]))
            start = False
    return bytes(out)


def translate(s, frm, to):
    out = bytearray()
    for c in s:
        k = frm.find(bytes([c]))
        if k < 0:
            out.append(c)
        elif k < len(to):
            out.append(to[k])
    return bytes(out)


def ascii_(s):
    if not s:
        return 0
    return s[0] - 256 if s[0] >= 128 else s[0]


def instr(s, sub):
    if not sub:
        return 0
    return s.find(sub) + 1


def locate_pos(sub, s, pos):
    if pos <= 0 or pos > len(s) or not sub:
        return 0
    k = s[pos - 1:].find(sub)
    return 0 if k < 0 else pos + k


def substring(s, pos, length=None):
    if pos < 0:
        pos = len(s) + pos + 1
    if pos <= 0 or pos > len(s):
        return b""
    n = len(s) - pos + 1
    if length is not None:
        n = min(n, length)
    if n <= 0:
        return b""
    return s[pos - 1:pos - 1 + n]


def left(s, n):
    return s[:max(0, min(n, len(s)))]


def right(s, n):
    n = max(0, min(n, len(s)))
    return s[len(s) - n:] if n else b""


def space(n):
    if n > INT32_MAX:
        return None
    return b" " * max(n, 0)


def repeat(s, n):
    if not s or n <= 0:
        return b""
    if len(s) * n > INT32_MAX:
        return None
    return s * n


def pad(s, n, p, on_left):
    if n < 0 or n > INT32_MAX:
        return None
    if n <= len(s):
        return s[:n]
    if not p:
        return s
    fill = (p * ((n - len(s)) // len(p) + 1))[:n - len(s)]
    return fill + s if on_left else s + fill


def find_in_set(s, lst):
    if b"," in s:
        return 0
    tokens = lst.split(b",")
    # The empty token after a trailing comma is never compared.
    if len(tokens) > 1 and lst.endswith(b","):
        tokens = tokens[:-1]
    for i, t in enumerate(tokens):
        if t == s:
            return i + 1
    return 0


def concat_ws(sep, *parts):
    return sep.join(parts)


FUNCTIONS = {
    "length": len,
    "lower": lower,
    "upper": upper,
    "initcap": initcap,
    "reverse": lambda s: s[::-1],
    "translate": translate,
    "trim": lambda s: s.strip(b" "),
    "ltrim": lambda s: s.lstrip(b" "),
    "rtrim": lambda s: s.rstrip(b" "),
    "ascii": ascii_,
    "instr": instr,
    "locate": lambda sub, s: instr(s, sub),
    "locate_pos": locate_pos,
    "substring": substring,
    "left": left,
    "right": right,
    "space": space,
    "repeat": repeat,
    "lpad": lambda s, n, p: pad(s, n, p, True),
    "rpad": lambda s, n, p: pad(s, n, p, False),
    "concat": lambda *parts: b"".join(parts),
    "concat_ws": concat_ws,
    "find_in_set": find_in_set,
}


def main():
    for line in sys.stdin:
        call = json.loads(line)
        args = [bytes.fromhex(a) if isinstance(a, str) else a for a in call["args"]]
        if any(a is None for a in args):
            print("NULL")
            continue
        result = FUNCTIONS[call["fn"]](*args)
        if result is None:
            print("NULL")
        elif isinstance(result, bytes):
            print(result.hex())
        else:
            print(result)


if __name__ == "__main__":
    main()
