#!/usr/bin/python3
# Copyright (c) the Orvex developers.
#
# Reference answers for math-functions-test, one output line per input line
# on standard input. Needs Debian's python3 (ctypes reaches the C library).
#
#   libm:  "<fn> <x bits> [<y bits>]" (doubles as 16 hex digits) -> result bits,
#          the C library called through ctypes, so the answer is bit-exact.
#   rand:  "<state> <count>" -> count values of the generator, one per line,
#          each as the 16 hex digits of the double.
#   conv:  "<text as hex> <from_base> <to_base>" -> the converted text, or NULL.

import ctypes
import ctypes.util
import struct
import sys

libm = ctypes.CDLL(ctypes.util.find_library("m"))
libc = ctypes.CDLL(ctypes.util.find_library("c"))
for name in ("sin", "asin", "cos", "acos", "tan", "atan", "exp", "log", "log10", "sqrt",
             "floor", "ceil"):
    getattr(libm, name).restype = ctypes.c_double
    getattr(libm, name).argtypes = [ctypes.c_double]
for name in ("pow", "fmod"):
    getattr(libm, name).restype = ctypes.c_double
    getattr(libm, name).argtypes = [ctypes.c_double, ctypes.c_double]
libm.fmodf.restype = ctypes.c_float
libm.fmodf.argtypes = [ctypes.c_float, ctypes.c_float]
libc.rand_r.restype = ctypes.c_int
libc.rand_r.argtypes = [ctypes.POINTER(ctypes.c_uint)]


def to_double(bits):
    return struct.unpack("<d", struct.pack("<Q", int(bits, 16)))[0]


def to_bits(d):
    return "%016x" % struct.unpack("<Q", struct.pack("<d", d))[0]


PI = 3.141592653589793
LN2 = 0.6931471805599453

# Python's float arithmetic is IEEE double arithmetic; math raises on domain
# errors, so every library function goes through ctypes instead.
UNARY = {
    "sin": libm.sin, "asin": libm.asin, "cos": libm.cos, "acos": libm.acos,
    "tan": libm.tan, "atan": libm.atan, "exp": libm.exp, "ln": libm.log,
    "log10": libm.log10, "sqrt": libm.sqrt,
    "log2": lambda x: div(libm.log(x), LN2),
    "radians": lambda x: (PI * x) / 180.0,
    "degrees": lambda x: (180.0 * x) / PI,
}
BINARY = {
    "log": lambda b, x: div(libm.log(x), libm.log(b)),
    "pow": libm.pow,
    "pmod": lambda a, b: libm.fmod(libm.fmod(a, b) + b, b),
}


# What x86 division gives for 0/0: the default NaN, sign bit set.
DEFAULT_NAN = struct.unpack("<d", struct.pack("<Q", 0xfff8000000000000))[0]


def div(a, b):
    # IEEE division as the processor does it, where Python would raise for a
    # zero divisor: a NaN operand comes through, 0/0 is the default NaN.
    if b == 0.0:
        if a != a:
            return a
        if a == 0.0:
            return DEFAULT_NAN
        negative = (a < 0) != (struct.pack("<d", b)[7] >= 0x80)
        return float("-inf") if negative else float("inf")
    return a / b


def libm_line(fields):
    args = [to_double(f) for f in fields[1:]]
    if fields[0] in UNARY:
        return to_bits(UNARY[fields[0]](*args))
    return to_bits(BINARY[fields[0]](*args))


def rand_lines(fields):
    state, count = int(fields[0]), int(fields[1])
    out = []
    for _ in range(count):
        s = ctypes.c_uint(state)
        value = libc.rand_r(ctypes.byref(s))
        state = value  # the value returned is the next state
        out.append(to_bits(value / 2147483647.0))
    return out


DIGITS = "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZ"
MAX = 2**63 - 1
WHITESPACE = b" \t\n\v\f\r"


def parse_once(text, base):
    """(value, outcome) of reading 'text' in 'base'."""
    if not text:
        return 0, "failure"
    i = 0
    negative = text[0:1] == b"-"
    if text[0:1] in (b"-", b"+"):
        i = 1
    limit = MAX + 1 if negative else MAX
    first = i
    value = 0
    while i < len(text):
        c = chr(text[i])
        if "0" <= c <= "9":
            d = ord(c) - ord("0")
        elif "a" <= c <= "z":
            d = ord(c) - ord("a") + 10
        elif "A" <= c <= "Z":
            d = ord(c) - ord("A") + 10
        else:
            if i == first or any(b not in WHITESPACE for b in text[i:]):
                return 0, "failure"
            break
        if d >= base:
            break
        value = value * base + d
        if value > limit:
            return (-limit if negative else limit), "overflow"
        i += 1
    return (-value if negative else value), "success"


def parse(text, base):
    value, outcome = parse_once(text, base)
    if outcome == "success":
        return value, outcome
    return parse_once(text.lstrip(WHITESPACE), base)


def digits(n, base):
    out = ""
    while True:
        out = DIGITS[n % base] + out
        n //= base
        if n == 0:
            return out


def conv_line(fields):
    text = bytes.fromhex(fields[0]) if fields[0] != "-" else b""
    from_base, to_base = int(fields[1]), int(fields[2])
    if not 2 <= abs(from_base) <= 36 or not 2 <= abs(to_base) <= 36:
        return "NULL"
    value, outcome = parse(text, abs(from_base))
    if from_base < 0 and value >= 0:
        return "NULL"
    if outcome == "overflow":
        value = -1
    elif outcome == "failure":
        return "0"
    if to_base < 0:
        return ("-" if value < 0 else "") + digits(abs(value), -to_base)
    return digits(value % 2**64, to_base)


def main():
    mode = sys.argv[1]
    out = []
    for line in sys.stdin:
        fields = line.split()
        if mode == "libm":
            out.append(libm_line(fields))
        elif mode == "rand":
            out.extend(rand_lines(fields))
        elif mode == "conv":
            out.append(conv_line(fields))
    sys.stdout.write("\n".join(out) + ("\n" if out else ""))


main()
