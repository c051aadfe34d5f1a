#!/usr/bin/python3
# The decimal operators', casts' and rounding functions' rules in exact
# arithmetic (Python integers, and the decimal module at 80 digits), for
# decimal-operators-test. One case a line on stdin, one answer a line on
# stdout. Values are unscaled integers; p and s a type's precision and
# scale, pr and sr the result's:
#   <op> p1 s1 x p2 s2 y pr sr     op: add subtract multiply divide mod
#                                  (the unscaled result) or eq ne ge gt le
#                                  lt ("true"/"false")
#   int2dec v pr sr                an integer into DECIMAL
#   dbl2dec bits pr sr             a double (its 64 bits in hex) into DECIMAL
#   str2dec hex pr sr              a text (its bytes in hex, "-" when empty)
#   round <how> p s x pr sr        truncate/floor/ceil/round to scale sr
#   roundneg <how> p s x pr k      to a multiple of 10^k, result scale 0
#   dec2int bits p s x             the whole part in a bits-wide integer
#   dec2dbl p s x / dec2flt p s x  the bits of the double or float, in hex
#   dec2str p s x                  the text
# "NULL" is a NULL without a message (zero divisor, text that is no number
# of the type), "OVERFLOW" a NULL with the overflow message.
#
# The rules are the built-ins', not exact SQL arithmetic: products and
# quotients truncate toward zero; a 16-byte product overflows on the full
# product before it is scaled down; alignment of scales past 38 digits
# overflows; a 4- or 8-byte result overflows only when the final value does
# not fit the result's precision. Casts between decimals truncate; a double
# is multiplied by 10^scale in double precision (the power built by
# repeated multiplication) and truncated; rounding halves go away from
# zero; every stored decimal must fit its type's precision.
import decimal
import math
import re
import struct
import sys

CTX = decimal.Context(prec=80, rounding=decimal.ROUND_DOWN, Emax=999, Emin=-999)
decimal.setcontext(CTX)
MAX = 10**38 - 1


def width(precision):
    return 4 if precision <= 9 else 8 if precision <= 18 else 16


def value(unscaled, scale):
    return decimal.Decimal(unscaled).scaleb(-scale)


def unscaled(d, scale):
    """d at 'scale', truncated toward zero."""
    return int(d.scaleb(scale).to_integral_value(rounding=decimal.ROUND_DOWN))


def aligned(x, s1, y, s2):
    """Both at the larger scale, or None past 38 digits."""
    s = max(s1, s2)
    xa, ya = unscaled(value(x, s1), s), unscaled(value(y, s2), s)
    if (s1 < s and abs(xa) > MAX) or (s2 < s and abs(ya) > MAX):
        return None
    return xa, ya


def arithmetic(op, p1, s1, x, p2, s2, y, pr, sr):
    a, b = value(x, s1), value(y, s2)
    if op in ("add", "subtract"):
        if aligned(x, s1, y, s2) is None:
            return "OVERFLOW"
        r = unscaled(a + b if op == "add" else a - b, sr)
        if abs(r) > MAX:
            return "OVERFLOW"
    elif op == "multiply":
        if x == 0 or y == 0:
            return "0"
        if abs(x) > MAX // abs(y):
            return "OVERFLOW"
        r = unscaled(a * b, sr)
    elif op == "divide":
        if y == 0:
            return "NULL"
        r = unscaled(a / b, sr)
        if abs(r) > MAX:
            return "OVERFLOW"
    else:  # mod
        if y == 0:
            return "NULL"
        al = aligned(x, s1, y, s2)
        if al is None:
            return "OVERFLOW"
        xa, ya = al
        r = abs(xa) % abs(ya) * (-1 if xa < 0 else 1)
    if width(pr) < 16 and abs(r) >= 10**pr:
        return "OVERFLOW"
    return str(r)


COMPARE = {"eq": lambda c: c == 0, "ne": lambda c: c != 0, "ge": lambda c: c >= 0,
           "gt": lambda c: c > 0, "le": lambda c: c <= 0, "lt": lambda c: c < 0}


def trunc_div(x, m):
    """x / m toward zero."""
    q = abs(x) // m
    return q if x >= 0 else -q


def round_to(how, x, s, sr):
    """x at scale s to scale sr (which may be negative), by 'how'."""
    if sr >= s:
        return x * 10**(sr - s)
    m = 10**(s - sr)
    q, r = divmod(abs(x), m)
    if r != 0 and ((how == "ceil" and x > 0) or (how == "floor" and x < 0) or
                   (how == "round" and 2 * r >= m)):
        q += 1
    return q if x >= 0 else -q


def fits(v, p):
    return str(v) if abs(v) < 10**p else "OVERFLOW"


def double_power(s):
    p = 1.0
    for _ in range(s):
        p *= 10.0
    return p


def from_double(d, pr, sr):
    if not math.isfinite(d) or abs(math.trunc(d)) >= 10**(pr - sr):
        return "OVERFLOW"
    return fits(math.trunc(d * double_power(sr)), pr)


def parse(text, pr, sr):
    """The text's decimal: blanks, one sign, digits with points (a point after
    the first changes nothing), blanks; NULL when it is none or has more
    integer digits than pr - sr; fraction digits past sr are dropped."""
    m = re.fullmatch(rb"[ \t\n\v\f\r]*([+-]?)([0-9.]*)[ \t\n\v\f\r]*", text)
    if not m:
        return "NULL"
    body = m.group(2)
    whole, _, fraction = body.partition(b".")
    fraction = fraction.replace(b".", b"")
    whole = whole.lstrip(b"0")
    if len(whole) > pr - sr:
        return "NULL"
    digits = (whole + fraction[:sr].ljust(sr, b"0")).decode() or "0"
    v = int(digits)
    return str(-v if m.group(1) == b"-" else v)


def wrap(v, bits):
    v %= 1 << bits
    return v - (1 << bits) if v >= 1 << (bits - 1) else v


def to_text(x, s):
    whole, frac = divmod(abs(x), 10**s)
    text = ("-" if x < 0 else "") + str(whole)
    return text + ("." + str(frac).rjust(s, "0") if s > 0 else "")


def one(f):
    op = f[0]
    if op == "int2dec":
        v, pr, sr = map(int, f[1:])
        return "OVERFLOW" if abs(v) >= 10**(pr - sr) else str(v * 10**sr)
    if op == "dbl2dec":
        d = struct.unpack("<d", bytes.fromhex(f[1])[::-1])[0]
        return from_double(d, int(f[2]), int(f[3]))
    if op == "str2dec":
        text = b"" if f[1] == "-" else bytes.fromhex(f[1])
        return parse(text, int(f[2]), int(f[3]))
    if op == "round":
        how = f[1]
        p, s, x, pr, sr = map(int, f[2:])
        return fits(round_to(how, x, s, sr), pr)
    if op == "roundneg":
        how = f[1]
        p, s, x, pr, k = map(int, f[2:])
        t = trunc_div(x, 10**s)
        if abs(t) >= 10**pr:
            return "OVERFLOW"
        return fits(round_to(how, t, 0, -k) * 10**k, pr)
    if op == "dec2int":
        bits, p, s, x = map(int, f[1:])
        return str(wrap(trunc_div(x, 10**s), bits))
    if op in ("dec2dbl", "dec2flt"):
        p, s, x = map(int, f[1:])
        d = float(x) / double_power(s)
        if op == "dec2dbl":
            return "%016x" % struct.unpack("<Q", struct.pack("<d", d))[0]
        return "%08x" % struct.unpack("<I", struct.pack("<f", d))[0]
    if op == "dec2str":
        p, s, x = map(int, f[1:])
        return to_text(x, s)
    p1, s1, x, p2, s2, y, pr, sr = (int(v) for v in f[1:])
    if op in COMPARE:
        a, b = value(x, s1), value(y, s2)
        c = (a > b) - (a < b)
        return "true" if COMPARE[op](c) else "false"
    return arithmetic(op, p1, s1, x, p2, s2, y, pr, sr)


def main():
    out = []
    for line in sys.stdin:
        f = line.split()
        if f:
            out.append(one(f))
    sys.stdout.write("\n".join(out) + "\n")


if __name__ == "__main__":
    main()
