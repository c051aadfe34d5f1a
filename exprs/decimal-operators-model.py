#!/usr/bin/python3
# The decimal operators' rules in exact arithmetic (the decimal module at 80
# digits), for decimal-operators-test. One case a line on stdin:
#   op p1 s1 x p2 s2 y pr sr
# with x and y unscaled integers; one answer a line on stdout: the result's
# unscaled integer, "true"/"false" for comparisons, "NULL" for a zero
# divisor and "OVERFLOW" for a result the operators give as NULL with the
# overflow message.
#
# The rules are the operators', not exact SQL arithmetic: products and
# quotients truncate toward zero; a 16-byte product overflows on the full
# product before it is scaled down; alignment of scales past 38 digits
# overflows; a 4- or 8-byte result overflows only when the final value does
# not fit the result's precision.
import decimal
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


def main():
    out = []
    for line in sys.stdin:
        f = line.split()
        if not f:
            continue
        op = f[0]
        p1, s1, x, p2, s2, y, pr, sr = (int(v) for v in f[1:])
        if op in COMPARE:
            a, b = value(x, s1), value(y, s2)
            c = (a > b) - (a < b)
            out.append("true" if COMPARE[op](c) else "false")
        else:
            out.append(arithmetic(op, p1, s1, x, p2, s2, y, pr, sr))
    sys.stdout.write("\n".join(out) + "\n")


if __name__ == "__main__":
    main()
