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

// The compact wire bytes of 'profile' now; false when it cannot be
// serialised.
bool SerializeWire(const RuntimeProfile& profile, string* wire) {
  TRuntimeProfileTree thrift_object;
  profile.ToThrift(&thrift_object);
  ThriftSerializer serializer(true, 1024);
  return serializer.Serialize(thrift_object, wire).ok();
}

// Appends base64(zlib(wire)) to 'out'.
void AppendEncodedWire(const string& wire, string* out) {
  std::unique_ptr<Codec> compressor = Compressors()->Take();
  // One call into a buffer of the deflate bound, which always suffices.
  const int wire_len = static_cast<int>(wire.size());
  std::vector<uint8_t> compressed(compressor->MaxOutputLen(wire_len));
  int compressed_len = static_cast<int>(compressed.size());
  uint8_t* compressed_data = compressed.data();
  Status status = compressor->ProcessBlock(true, wire_len,
                                           reinterpret_cast<const uint8_t*>(wire.data()),
                                           &compressed_len, &compressed_data);
  Compressors()->Give(std::move(compressor), status.ok());
  if (!status.ok()) {
    LOG(WARNING) << "Could not compress a profile: " << status.GetErrorMsg();
    return;
  }
  compressed.resize(compressed_len);
  Base64Append(compressed, out);
}

// Appends the archive text of 'profile' to 'out'.
void AppendArchiveString(const RuntimeProfile& profile, string* out) {
  string wire;
  if (!SerializeWire(profile, &wire)) return;
  AppendEncodedWire(wire, out);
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

std::shared_ptr<const ProfileArchive> ProfileArchive::Take(const RuntimeProfile& profile) {
  std::shared_ptr<ProfileArchive> archive = std::make_shared<ProfileArchive>();
  // A tree that does not serialise archives as "" (nothing to encode).
  if (!SerializeWire(profile, &archive->wire_)) archive->wire_.clear();
  return archive;
}

std::shared_ptr<const ProfileArchive> ProfileArchive::FromText(string text) {
  std::shared_ptr<ProfileArchive> archive = std::make_shared<ProfileArchive>();
  std::call_once(archive->once_, [&] {
    archive->text_ = std::move(text);
    archive->encoded_.store(true, std::memory_order_release);
  });
  return archive;
}

const string& ProfileArchive::text() const {
  std::call_once(once_, [this] {
    if (!wire_.empty()) AppendEncodedWire(wire_, &text_);
    string().swap(wire_);
    encoded_.store(true, std::memory_order_release);
  });
  return text_;
}

bool ProfileArchive::encoded() const { return encoded_.load(std::memory_order_acquire); }

}  // namespace orvex
