#!/usr/bin/python3
# Copyright (c) the Orvex developers.
#
# The golden hash-partitioning values of runtime/data-stream-sender-test.cc,
# computed independently of the C++ code: which destination a row of given
# partition values reaches among 3 and 7 destinations. Every daemon must
# route alike, so these numbers are a contract between daemons of different
# builds; a change here is a change of the wire protocol.
#
# The row hash: h = 0x811c9dc5; for each partition value in order,
# h = hash(value, h), where
#   - NULL:     combine(0, h)
#   - BOOLEAN:  combine(byte, h)
#   - others:   fnv64to32(bytes of the value, h)
# combine(v, s) = s ^ (v + 0x9e3779b9 + (s << 6) + (s >> 2)) in 32 bits, and
# fnv64to32 is FNV-1a over 64 bits started from the seed in both halves,
# folded to 32 bits as high ^ low. The destination is all 32 bits of h
# modulo the number of destinations.
#
# Bytes of a value: integers little-endian two's complement at their width;
# STRING its characters; DECIMAL the unscaled value at 4, 8 or 16 bytes by
# precision (<= 9, <= 18, else); TIMESTAMP 12 bytes, the nanoseconds of the
# time of day (int64) then the Julian day number (uint32).
#
# FLOAT and DOUBLE are hashed in their key form, not as their raw bytes:
# -0.0 as +0.0 and every NaN as the one quiet NaN 0x7ff8000000000000, so
# that rows a hash join calls equal reach the same destination.
#
# Run: python3 runtime/data-stream-sender-golden.py  (prints the C++ table)

import struct

MASK32 = 0xFFFFFFFF
MASK64 = 0xFFFFFFFFFFFFFFFF
SEED = 0x811C9DC5


def combine(value, seed):
    return (seed ^ ((value + 0x9E3779B9 + ((seed << 6) & MASK32) + (seed >> 2)) & MASK32)) & MASK32


def fnv64to32(data, seed):
    h = (seed << 32) | seed
    for b in data:
        h = ((h ^ b) * 0x100000001B3) & MASK64
    return ((h >> 32) ^ (h & MASK32)) & MASK32


def key_double(v):
    if v != v:
        return struct.pack('<Q', 0x7FF8000000000000)
    if v == 0:
        v = 0.0
    return struct.pack('<d', v)


def julian_day(y, m, d):
    a = (14 - m) // 12
    yy = y + 4800 - a
    mm = m + 12 * a - 3
    return d + (153 * mm + 2) // 5 + 365 * yy + yy // 4 - yy // 100 + yy // 400 - 32045


def decimal_bytes(unscaled, precision):
    width = 4 if precision <= 9 else 8 if precision <= 18 else 16
    return (unscaled & ((1 << (8 * width)) - 1)).to_bytes(width, 'little')


def hash_value(kind, value, seed):
    if value is None:
        return combine(0, seed)
    if kind == 'BOOLEAN':
        return combine(1 if value else 0, seed)
    if kind == 'BIGINT':
        return fnv64to32(struct.pack('<q', value), seed)
    if kind == 'STRING':
        return fnv64to32(value, seed)
    if kind == 'DOUBLE':
        return fnv64to32(key_double(value), seed)
    if kind == 'DOUBLE_BITS':
        return fnv64to32(key_double(struct.unpack('<d', struct.pack('<Q', value))[0]), seed)
    if kind.startswith('DECIMAL'):
        precision = int(kind[len('DECIMAL'):])
        return fnv64to32(decimal_bytes(value, precision), seed)
    if kind == 'TIMESTAMP':
        (y, m, d, nanos) = value
        return fnv64to32(struct.pack('<qI', nanos, julian_day(y, m, d)), seed)
    raise ValueError(kind)


# (name, [(kind, value), ...]) -- kept in step with the C++ table.
CASES = [
    ('BIGINT 0', [('BIGINT', 0)]),
    ('BIGINT 1', [('BIGINT', 1)]),
    ('BIGINT -1', [('BIGINT', -1)]),
    ('BIGINT max', [('BIGINT', 2**63 - 1)]),
    ('STRING empty', [('STRING', b'')]),
    ('STRING a\\0b', [('STRING', b'a\x00b')]),
    ('STRING hello', [('STRING', b'hello')]),
    ('NULL', [('BIGINT', None)]),
    ('DECIMAL(9,2) 123.45', [('DECIMAL9', 12345)]),
    ('DECIMAL(18,4) -98765432.1012', [('DECIMAL18', -987654321012)]),
    ('DECIMAL(38,10) 10^20+7e-10', [('DECIMAL38', 10**30 + 7)]),
    ('DECIMAL(38,0) -1', [('DECIMAL38', -1)]),
    ('TIMESTAMP 2000-01-01 00:00:01.5', [('TIMESTAMP', (2000, 1, 1, 1500000000))]),
    ('TIMESTAMP 1969-12-31 23:59:59.999999999',
     [('TIMESTAMP', (1969, 12, 31, 86399999999999))]),
    ('BOOLEAN true', [('BOOLEAN', True)]),
    ('BOOLEAN false', [('BOOLEAN', False)]),
    ('DOUBLE 1.5', [('DOUBLE', 1.5)]),
    ('DOUBLE +0.0', [('DOUBLE_BITS', 0x0000000000000000)]),
    ('DOUBLE -0.0', [('DOUBLE_BITS', 0x8000000000000000)]),
    ('DOUBLE NaN 0x7ff8000000000001', [('DOUBLE_BITS', 0x7FF8000000000001)]),
    ('DOUBLE NaN 0xfff0000000000123', [('DOUBLE_BITS', 0xFFF0000000000123)]),
    ('BIGINT 42, STRING x', [('BIGINT', 42), ('STRING', b'x')]),
    ('NULL, STRING empty', [('BIGINT', None), ('STRING', b'')]),
    ('STRING empty, NULL', [('STRING', b''), ('BIGINT', None)]),
    ('STRING ab, BOOLEAN true', [('STRING', b'ab'), ('BOOLEAN', True)]),
]


def main():
    for name, values in CASES:
        h = SEED
        for kind, value in values:
            h = hash_value(kind, value, h)
        print('      {"%s", 0x%08xu, %d, %d},' % (name, h, h % 3, h % 7))


if __name__ == '__main__':
    main()
