#!/usr/bin/python3
# Copyright (c) the Orvex developers.
#
# An independent writer of Hadoop SequenceFiles (version 6, Text values) and
# Hive RCFiles, for the scanner tests and benchmarks. It is written from the
# published layouts of the two formats, not from the C++ readers, so the two
# sides can disagree. Standard library only, plus python3-snappy for the
# block framing of SnappyCodec.
#
# Reads one JSON request on stdin and writes the file named by "out":
#   {"format": "seq" | "rc",
#    "out": path,
#    "rows": [[text or null, ...], ...],         # one list of field texts per row
#    "compression": "none" | "record" | "block",  # "record"/"block": SequenceFile;
#                                                 # RCFile: anything but none compresses
#    "codec": class name (default DefaultCodec),
#    "sync_interval": bytes between sync markers (default 2000),
#    "rows_per_group": rows per RCFile row group (default 100),
#    "field_delim": ",", "null": "\\N",           # SequenceFile value text
#    "rc_seq_form": false,                        # RCFile in the "SEQ" 6 form
#    "key_class", "value_class": class names to write instead of the right ones,
#    "metadata": [[key, value], ...] extra header metadata (RCFile: replaces the
#                column count entry when "num_cols" is given as null),
#    "num_cols": RCFile column count written to the metadata (default: width of rows),
#    "sync": 32 hex digits (default: random),
#    "header_padding": bytes of one extra metadata value (long headers),
#    "codec_name_override": text written as the codec name}
# Prints a JSON line with the file's length and the offsets at which each sync
# marker (its 16 bytes) begins, and each record's or row group's offset.
import bz2
import gzip
import json
import os
import struct
import sys
import zlib

DEFAULT_CODEC = "org.apache.hadoop.io.compress.DefaultCodec"
GZIP_CODEC = "org.apache.hadoop.io.compress.GzipCodec"
BZIP2_CODEC = "org.apache.hadoop.io.compress.BZip2Codec"
SNAPPY_CODEC = "org.apache.hadoop.io.compress.SnappyCodec"
TEXT_CLASS = "org.apache.hadoop.io.Text"
BYTES_CLASS = "org.apache.hadoop.io.BytesWritable"
RC_KEY_CLASS = "org.apache.hadoop.hive.ql.io.RCFile$KeyBuffer"
RC_VALUE_CLASS = "org.apache.hadoop.hive.ql.io.RCFile$ValueBuffer"
RC_NUM_COLS = "hive.io.rcfile.column.number"


def vlong(i):
    """Hadoop's WritableUtils.writeVLong."""
    if -112 <= i <= 127:
        return struct.pack(">b", i)
    length = -112
    if i < 0:
        i ^= -1
        length = -120
    tmp = i
    while tmp != 0:
        tmp >>= 8
        length -= 1
    out = struct.pack(">b", length)
    n = -(length + 120) if length < -120 else -(length + 112)
    for idx in range(n, 0, -1):
        out += bytes([(i >> ((idx - 1) * 8)) & 0xFF])
    return out


def text(b):
    """A Text: VInt byte count, then the bytes."""
    if isinstance(b, str):
        b = b.encode("latin-1")
    return vlong(len(b)) + b


def int32(i):
    return struct.pack(">i", i)


def snappy_block(data):
    """Hadoop's BlockCompressorStream over SnappyCompressor: for each chunk of
    input, its uncompressed length, then each compressed piece's length and
    bytes (all lengths 4-byte big-endian)."""
    import snappy
    out = b""
    chunk = 256 * 1024
    pos = 0
    while True:
        piece = data[pos:pos + chunk]
        out += int32(len(piece))
        if piece:
            c = snappy.compress(piece)
            out += int32(len(c)) + c
        pos += chunk
        if pos >= len(data):
            break
    return out


def compress(codec, data):
    if codec == DEFAULT_CODEC:
        return zlib.compress(data)
    if codec == GZIP_CODEC:
        return gzip.compress(data)
    if codec == BZIP2_CODEC:
        return bz2.compress(data)
    if codec == SNAPPY_CODEC:
        return snappy_block(data)
    raise ValueError("no compressor for " + codec)


def field_bytes(v, null):
    if v is None:
        return null.encode("latin-1")
    return v.encode("latin-1")


class Out:
    def __init__(self, sync, interval):
        self.buf = bytearray()
        self.sync = sync
        self.interval = interval
        self.last_sync = 0
        self.sync_offsets = []
        self.record_offsets = []

    def write(self, b):
        self.buf += b

    def pos(self):
        return len(self.buf)

    def write_sync_marker(self):
        self.sync_offsets.append(self.pos())
        self.write(self.sync)
        self.last_sync = self.pos()

    def maybe_sync(self):
        # SequenceFile.Writer.checkAndWriteSync / RCFile's: the escape, then
        # the marker, once the interval since the last one has passed.
        if self.pos() >= self.last_sync + self.interval:
            self.write(int32(-1))
            self.write_sync_marker()


def metadata(pairs):
    out = int32(len(pairs))
    for k, v in pairs:
        out += text(k) + text(v)
    return out


def write_seq(req, out):
    codec = req.get("codec", DEFAULT_CODEC)
    mode = req.get("compression", "none")
    delim = req.get("field_delim", ",")
    null = req.get("null", "\\N")
    out.write(b"SEQ\x06")
    out.write(text(req.get("key_class", BYTES_CLASS)))
    out.write(text(req.get("value_class", TEXT_CLASS)))
    out.write(bytes([1 if mode != "none" else 0]))
    out.write(bytes([1 if mode == "block" else 0]))
    if mode != "none":
        out.write(text(req.get("codec_name_override", codec)))
    pairs = [list(p) for p in req.get("metadata", [])]
    if req.get("header_padding"):
        pairs.append(["padding", "p" * req["header_padding"]])
    out.write(metadata(pairs))
    out.write_sync_marker()
    values = []
    for row in req["rows"]:
        values.append(delim.encode("latin-1").join(field_bytes(v, null) for v in row))
    # BytesWritable key of no bytes: its 4-byte length.
    key = int32(0)
    if mode in ("none", "record"):
        for v in values:
            out.maybe_sync()
            out.record_offsets.append(out.pos())
            value = text(v)
            if mode == "record":
                value = compress(codec, value)
            out.write(int32(len(key) + len(value)))
            out.write(int32(len(key)))
            out.write(key)
            out.write(value)
        return
    # Block compression: a block is written whenever the buffered values
    # reach the interval (SequenceFile.BlockCompressWriter's
    # compressionBlockSize), each block after an escape and a marker.
    per_block = []
    size = 0
    blocks = []
    for v in values:
        per_block.append(v)
        size += len(v) + 2
        if size >= out.interval:
            blocks.append(per_block)
            per_block = []
            size = 0
    if per_block:
        blocks.append(per_block)
    for block in blocks:
        out.write(int32(-1))
        out.write_sync_marker()
        out.record_offsets.append(out.pos())
        out.write(vlong(len(block)))
        key_lengths = b"".join(vlong(len(key)) for _ in block)
        keys = key * len(block)
        value_texts = [text(v) for v in block]
        value_lengths = b"".join(vlong(len(t)) for t in value_texts)
        for section in (key_lengths, keys, value_lengths, b"".join(value_texts)):
            c = compress(codec, section)
            out.write(vlong(len(c)))
            out.write(c)


def rc_lengths(lengths):
    """Hive's run-length form of a column's field lengths: a length that
    repeats is written once, then ~(number of repeats)."""
    out = b""
    prev = None
    run = 0
    for n in lengths:
        if n == prev:
            run += 1
            continue
        if prev is not None:
            out += vlong(prev)
            if run > 0:
                out += vlong(~run)
        prev = n
        run = 0
    if prev is not None:
        out += vlong(prev)
        if run > 0:
            out += vlong(~run)
    return out


def write_rc(req, out):
    codec = req.get("codec", DEFAULT_CODEC)
    compressed = req.get("compression", "none") != "none"
    null = req.get("null", "\\N")
    rows = req["rows"]
    width = max((len(r) for r in rows), default=0)
    num_cols = req.get("num_cols", width)
    if req.get("rc_seq_form"):
        out.write(b"SEQ\x06")
        out.write(text(req.get("key_class", RC_KEY_CLASS)))
        out.write(text(req.get("value_class", RC_VALUE_CLASS)))
        out.write(bytes([1 if compressed else 0]))
        out.write(bytes([1 if req.get("block_flag") else 0]))
    else:
        out.write(b"RCF\x01")
        out.write(bytes([1 if compressed else 0]))
    if compressed:
        out.write(text(req.get("codec_name_override", codec)))
    pairs = []
    if num_cols is not None:
        pairs.append([RC_NUM_COLS, str(num_cols)])
    pairs += [list(p) for p in req.get("metadata", [])]
    if req.get("header_padding"):
        pairs.append(["padding", "p" * req["header_padding"]])
    out.write(metadata(pairs))
    out.write_sync_marker()
    per_group = req.get("rows_per_group", 100)
    cols = num_cols if isinstance(num_cols, int) and num_cols >= 0 else width
    for start in range(0, len(rows), per_group):
        group = rows[start:start + per_group]
        out.maybe_sync()
        out.record_offsets.append(out.pos())
        key = vlong(len(group))
        data = b""
        for c in range(cols):
            fields = [field_bytes(r[c] if c < len(r) else None, null) for r in group]
            column = b"".join(fields)
            stored = compress(codec, column) if compressed else column
            lengths = rc_lengths([len(f) for f in fields])
            key += vlong(len(stored)) + vlong(len(column)) + vlong(len(lengths)) + lengths
            data += stored
        stored_key = compress(codec, key) if compressed else key
        out.write(int32(len(stored_key) + len(data)))
        out.write(int32(len(key)))
        out.write(int32(len(stored_key)))
        out.write(stored_key)
        out.write(data)


def main():
    req = json.load(sys.stdin)
    sync = bytes.fromhex(req["sync"]) if "sync" in req else os.urandom(16)
    out = Out(sync, req.get("sync_interval", 2000))
    if req["format"] == "seq":
        write_seq(req, out)
    else:
        write_rc(req, out)
    with open(req["out"], "wb") as f:
        f.write(out.buf)
    print(json.dumps({"length": out.pos(), "syncs": out.sync_offsets,
                      "records": out.record_offsets}))


if __name__ == "__main__":
    main()
