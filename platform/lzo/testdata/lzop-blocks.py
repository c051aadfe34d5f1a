#!/usr/bin/python3
# Writes an lzop file whose blocks are compressed by python3-lzo (the LZO
# library's own LZO1X compressors), one block per input file, so that tests
# control the block boundaries and the checksum flags:
#
#   lzop-blocks.py OUT FLAGS LEVEL IN...
#
# FLAGS is the header's flag word (e.g. 0x303 for Adler-32 and CRC-32 of
# both the uncompressed and the compressed bytes), LEVEL 1 or 9. A block
# that does not shrink is stored. Prints the file offset of each block's
# header, one a line, then that of the end marker.
import struct
import sys
import zlib

import lzo

out, flags, level = sys.argv[1], int(sys.argv[2], 0), int(sys.argv[3])
method = 1 if level == 1 else 3
header = struct.pack(">HHHBBI", 0x1040, 0x20A0, 0x0940, method, level, flags)
header += struct.pack(">III", 0o100644, 0, 0) + bytes([4]) + b"data"
check = zlib.crc32(header) if flags & 0x1000 else zlib.adler32(header)
data = b"\x89LZO\x00\r\n\x1a\n" + header + struct.pack(">I", check & 0xFFFFFFFF)
offsets = []
for name in sys.argv[4:]:
    block = open(name, "rb").read()
    packed = lzo.compress(block, level, False)
    stored = len(packed) >= len(block)
    if stored:
        packed = block
    offsets.append(len(data))
    data += struct.pack(">II", len(block), len(packed))
    if flags & 0x1:
        data += struct.pack(">I", zlib.adler32(block) & 0xFFFFFFFF)
    if flags & 0x100:
        data += struct.pack(">I", zlib.crc32(block) & 0xFFFFFFFF)
    if not stored and flags & 0x2:
        data += struct.pack(">I", zlib.adler32(packed) & 0xFFFFFFFF)
    if not stored and flags & 0x200:
        data += struct.pack(">I", zlib.crc32(packed) & 0xFFFFFFFF)
    data += packed
offsets.append(len(data))
data += struct.pack(">I", 0)
open(out, "wb").write(data)
for offset in offsets:
    print(offset)
