// Copyright (c) the Orvex developers.

#include "exec/read-write-util.h"

#include <sstream>

namespace orvex {

// Widens each byte to int, because a stream prints a uint8_t as a character; the bytes 0x0a 0xff
// give "a ff ", and a 'len' of 0 an empty string.
std::string ReadWriteUtil::HexDump(const uint8_t* buf, int64_t len) {
  std::stringstream out;
  out << std::hex;
  for (int64_t i = 0; i < len; ++i) out << static_cast<int>(buf[i]) << " ";
  return out.str();
}

Status ReadWriteUtil::ShortBufferError(int64_t needed, int64_t available) {
  return Status("Cannot read " + std::to_string(needed) + " bytes, buffer length is " +
                std::to_string(available));
}

Status ReadWriteUtil::ZLongTooLongError() { return Status("ReadZLong: size is too big"); }

}  // namespace orvex
