// Copyright (c) the Orvex developers.
//
// The archive form of a profile (base64 text of the compressed compact
// Thrift tree). Apart from the rest of the profile because it needs the
// codecs, which sit above the memory trackers, which keep their consumption
// in profile counters.

#include "util/runtime-profile.h"

#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <glog/logging.h>

#include "rpc/thrift-util.h"
#include "util/codec.h"
#include "util/url-coding.h"

using std::string;

namespace orvex {

string RuntimeProfile::SerializeToArchiveString() const {
  std::stringstream ss;
  SerializeToArchiveString(&ss);
  return ss.str();
}

void RuntimeProfile::SerializeToArchiveString(std::stringstream* out) const {
  TRuntimeProfileTree thrift_object;
  ToThrift(&thrift_object);
  ThriftSerializer serializer(true, 1024);
  uint32_t serialized_len;
  uint8_t* serialized;
  Status status = serializer.Serialize(thrift_object, &serialized_len, &serialized);
  if (!status.ok()) return;

  std::unique_ptr<Codec> compressor;
  status = Codec::CreateCompressor(nullptr, false, THdfsCompression::DEFAULT, &compressor);
  CHECK(status.ok()) << status.GetErrorMsg();
  // One call into a buffer of the deflate bound, which always suffices.
  std::vector<uint8_t> compressed(compressor->MaxOutputLen(serialized_len));
  int compressed_len = static_cast<int>(compressed.size());
  uint8_t* compressed_data = compressed.data();
  status = compressor->ProcessBlock(true, serialized_len, serialized, &compressed_len,
                                    &compressed_data);
  compressor->Close();
  if (!status.ok()) {
    LOG(WARNING) << "Could not compress the profile of " << name_ << ": "
                 << status.GetErrorMsg();
    return;
  }
  compressed.resize(compressed_len);
  Base64Encode(compressed, out);
}

}  // namespace orvex
