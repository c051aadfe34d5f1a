// Copyright (c) the Orvex developers.
//
// The archive form of a profile (base64 text of the compressed compact
// Thrift tree). Apart from the rest of the profile because it needs the
// codecs, which sit above the memory trackers, which keep their consumption
// in profile counters.

#include "util/runtime-profile.h"

#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include <glog/logging.h>

#include "rpc/thrift-util.h"
#include "util/codec.h"
#include "util/url-coding.h"

using std::string;

namespace orvex {

namespace {

// Every closed statement archives its profile. A zlib stream of the fixed
// settings holds some 400 KiB of tables that deflateInit allocates and
// deflateEnd frees; the compressor resets its stream after each block, and
// a reset stream compresses exactly as a new one, so streams are kept for
// the next archive rather than made per call.
class CompressorPool {
 public:
  std::unique_ptr<Codec> Take() {
    {
      std::lock_guard<std::mutex> l(lock_);
      if (!free_.empty()) {
        std::unique_ptr<Codec> kept = std::move(free_.back());
        free_.pop_back();
        return kept;
      }
    }
    std::unique_ptr<Codec> compressor;
    Status status = Codec::CreateCompressor(nullptr, false, THdfsCompression::DEFAULT, &compressor);
    CHECK(status.ok()) << status.GetErrorMsg();
    return compressor;
  }

  // A compressor whose last block failed is not trusted again.
  void Give(std::unique_ptr<Codec> compressor, bool sound) {
    if (!sound) {
      compressor->Close();
      return;
    }
    std::lock_guard<std::mutex> l(lock_);
    // As many as archive at once, within a bound.
    if (free_.size() < kMaxKept) {
      free_.push_back(std::move(compressor));
      return;
    }
    compressor->Close();
  }

 private:
  static const size_t kMaxKept = 16;
  std::mutex lock_;
  std::vector<std::unique_ptr<Codec>> free_;
};

CompressorPool* Compressors() {
  // Never destroyed: archives may be written while the process ends.
  static CompressorPool* pool = new CompressorPool();
  return pool;
}

// Appends the archive text of 'profile' to 'out'.
void AppendArchiveString(const RuntimeProfile& profile, string* out) {
  TRuntimeProfileTree thrift_object;
  profile.ToThrift(&thrift_object);
  ThriftSerializer serializer(true, 1024);
  uint32_t serialized_len;
  uint8_t* serialized;
  Status status = serializer.Serialize(thrift_object, &serialized_len, &serialized);
  if (!status.ok()) return;

  std::unique_ptr<Codec> compressor = Compressors()->Take();
  // One call into a buffer of the deflate bound, which always suffices.
  std::vector<uint8_t> compressed(compressor->MaxOutputLen(serialized_len));
  int compressed_len = static_cast<int>(compressed.size());
  uint8_t* compressed_data = compressed.data();
  status = compressor->ProcessBlock(true, serialized_len, serialized, &compressed_len,
                                    &compressed_data);
  Compressors()->Give(std::move(compressor), status.ok());
  if (!status.ok()) {
    LOG(WARNING) << "Could not compress the profile of " << profile.name() << ": "
                 << status.GetErrorMsg();
    return;
  }
  compressed.resize(compressed_len);
  Base64Append(compressed, out);
}

}  // namespace

string RuntimeProfile::SerializeToArchiveString() const {
  string out;
  AppendArchiveString(*this, &out);
  return out;
}

void RuntimeProfile::SerializeToArchiveString(std::stringstream* out) const {
  string text;
  AppendArchiveString(*this, &text);
  out->write(text.data(), static_cast<std::streamsize>(text.size()));
}

}  // namespace orvex
