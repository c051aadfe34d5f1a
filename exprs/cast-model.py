#!/usr/bin/python3
# Copyright (c) the Orvex developers.
#
# An independent model of the casts between the fixed-width types and from
# them to STRING and TIMESTAMP, for exprs/cast-functions-test. Reads lines
#   <source word> <target word> <input> <output>
# as the test evaluated them and prints every line whose output differs from
# the model's, then "agree <n> differ <m>".
#
# Encodings: integers and BOOLEAN in decimal, FLOAT and DOUBLE as "nan" or
# the hexadecimal bits of the value, STRING and TIMESTAMP results as their
# text, NULL as "NULL". The float-to-float conversions are the C library's
# own (ctypes); everything else is arithmetic on Python's exact integers
# and dates.

import ctypes
import datetime
import math
import struct
import sys

WIDTH = {'char': 8, 'short': 16, 'int': 32, 'long': 64}


def decode(word, text):
    if text == 'nan':
        return math.nan
    if word == 'float':
        return struct.unpack('<f', struct.pack('<I', int(text, 16)))[0]
    if word == 'double':
        return struct.unpack('<d', struct.pack('<Q', int(text, 16)))[0]
    return int(text)


def encode(word, value):
    if word in ('float', 'double'):
        if math.isnan(value):
            return 'nan'
        if word == 'float':
            return '%08x' % struct.unpack('<I', struct.pack('<f', value))[0]
        return '%016x' % struct.unpack('<Q', struct.pack('<d', value))[0]
    if word == 'bool':
        return '1' if value else '0'
    return str(value)


def wrap(x, bits):
    m = 1 << bits
    x %= m
    return x - m if x >= m // 2 else x


def trunc_or_min(x, bits):
    lo, hi = -(1 << (bits - 1)), 1 << (bits - 1)
    if math.isnan(x) or math.isinf(x):
        return lo
    t = math.trunc(x)
    return t if lo <= t < hi else lo


def int_to_f32(x):
    """Round an integer to the nearest single, ties to even."""
    m = abs(x)
    if m.bit_length() > 24:
        shift = m.bit_length() - 24
        q, r = divmod(m, 1 << shift)
        half = 1 << (shift - 1)
        if r > half or (r == half and q & 1):
            q += 1
        m = q << shift
    return float(-m if x < 0 else m)


def int_to_f64(x):
    return float(x)  # correctly rounded, ties to even


EPOCH = datetime.date(1970, 1, 1)
FIRST_DAY = datetime.date(1400, 1, 1)


def timestamp_text(seconds, nanos):
    """Seconds and nanoseconds since the epoch as the timestamp's text; ""
    for an instant outside 1400-01-01 to 9999-12-31."""
    days, rem = divmod(seconds * 10**9 + nanos, 86400 * 10**9)
    first = (FIRST_DAY - EPOCH).days
    last = (datetime.date(9999, 12, 31) - EPOCH).days
    if not first <= days <= last:
        return ''
    day = EPOCH + datetime.timedelta(days=days)
    secs, frac = divmod(rem, 10**9)
    text = '%04d-%02d-%02d %02d:%02d:%02d' % (day.year, day.month, day.day, secs // 3600,
                                              secs // 60 % 60, secs % 60)
    return text + ('.%09d' % frac if frac else '')


def to_timestamp(src, v):
    if src in ('float', 'double'):
        if math.isnan(v) or math.isinf(v) or abs(v) >= 2.0**62:
            return ''
        whole = math.trunc(v)
        # The same double arithmetic as the conversion: (v - whole) * 1e9,
        # truncated.
        return timestamp_text(whole, math.trunc((v - float(whole)) * 1e9))
    return timestamp_text(int(v), 0)


def convert(src, dst, v):
    if dst == 'TimestampValue':
        return to_timestamp(src, v)
    if dst == 'StringValue':
        if src == 'bool':
            return '1' if v else '0'
        if src == 'float':
            return 'nan' if math.isnan(v) else '%.9g' % v
        if src == 'double':
            return 'nan' if math.isnan(v) else '%.17g' % v
        return str(v)
    if dst == 'bool':
        return v != 0
    floating = src in ('float', 'double')
    if dst in WIDTH:
        if floating:
            if dst == 'long':
                return trunc_or_min(v, 64)
            return wrap(trunc_or_min(v, 32), WIDTH[dst])
        return wrap(int(v), WIDTH[dst])
    if dst == 'float':
        if floating:
            return ctypes.c_float(v).value
        return int_to_f32(int(v))
    if dst == 'double':
        if floating:
            return v
        return int_to_f64(int(v))
    raise ValueError(dst)


def main():
    passed = failed = 0
    for line in sys.stdin:
        src, dst, given, got = line.rstrip('\n').split('\t')
        expected = convert(src, dst, decode(src, given))
        if dst not in ('StringValue', 'TimestampValue'):
            expected = encode(dst, expected)
        if expected == got:
            passed += 1
        else:
            failed += 1
            if failed <= 50:
                print('Cast_%s_%s(%s): got %s, expected %s' % (src, dst, given, got, expected))
    print('agree %d differ %d' % (passed, failed))


main()
