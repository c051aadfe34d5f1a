// Copyright (c) the Orvex developers.

#include "service/utf8-reply-protocol.h"

#include "util/utf8-text.h"

namespace orvex {

using apache::thrift::protocol::TProtocol;

// The decorator wants shared ownership; the wrapped protocol belongs to the
// caller, so the pointer is shared with no owner (no allocation).
Utf8ReplyProtocol::Utf8ReplyProtocol(TProtocol* wrapped)
  : TProtocolDecorator(std::shared_ptr<TProtocol>(std::shared_ptr<TProtocol>(), wrapped)),
    wrapped_(wrapped) {}

uint32_t Utf8ReplyProtocol::writeString_virt(const std::string& str) {
  if (IsValidUtf8(str.data(), str.size())) return wrapped_->writeString(str);
  std::string text;
  AppendUtf8Replacing(str.data(), str.size(), &text);
  return wrapped_->writeString(text);
}

bool OrvexQuendleProcessor::dispatchCall(TProtocol* in, TProtocol* out, const std::string& name,
                                         int32_t seqid, void* call_context) {
  Utf8ReplyProtocol text(out);
  return OrvexServiceProcessor::dispatchCall(in, &text, name, seqid, call_context);
}

}  // namespace orvex
