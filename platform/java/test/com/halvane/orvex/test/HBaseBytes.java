// Copyright (c) the Orvex developers.

package com.halvane.orvex.test;

import java.nio.ByteBuffer;
import java.nio.ByteOrder;
import java.nio.charset.StandardCharsets;

/**
 * The bytes Java's own encoder (ByteBuffer, big-endian) gives a value, for
 * native tests that check the binary cells an HBase writer sends against an
 * encoder independent of theirs.
 */
public final class HBaseBytes {
  private HBaseBytes() {}

  /** 'value' as the type names it: BOOLEAN, TINYINT, SMALLINT, INT, BIGINT, FLOAT, DOUBLE. */
  public static byte[] encode(String type, String value) {
    ByteBuffer b;
    switch (type) {
      case "BOOLEAN":
        return new byte[] {(byte) (Boolean.parseBoolean(value) ? 1 : 0)};
      case "TINYINT":
        return new byte[] {Byte.parseByte(value)};
      case "SMALLINT":
        b = ByteBuffer.allocate(2).order(ByteOrder.BIG_ENDIAN).putShort(Short.parseShort(value));
        break;
      case "INT":
        b = ByteBuffer.allocate(4).order(ByteOrder.BIG_ENDIAN).putInt(Integer.parseInt(value));
        break;
      case "BIGINT":
        b = ByteBuffer.allocate(8).order(ByteOrder.BIG_ENDIAN).putLong(Long.parseLong(value));
        break;
      case "FLOAT":
        b = ByteBuffer.allocate(4).order(ByteOrder.BIG_ENDIAN).putFloat(Float.parseFloat(value));
        break;
      case "DOUBLE":
        b = ByteBuffer.allocate(8).order(ByteOrder.BIG_ENDIAN)
            .putDouble(Double.parseDouble(value));
        break;
      default:
        return value.getBytes(StandardCharsets.UTF_8);
    }
    return b.array();
  }
}
