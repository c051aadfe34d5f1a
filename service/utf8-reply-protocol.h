// Copyright (c) the Orvex developers.
//
// The replies of the client-facing services (HiveServer2, Quendle) with
// every Thrift 'string' well-formed UTF-8. Thrift defines 'string' as text,
// and client libraries decode it strictly: Python's Thrift library fails
// the whole reply on one bad byte, so a client would lose a result because
// a byte-wise substr() cut a character or a text file held a Latin-1 byte.
// STRING values, column names, error messages and log texts can all hold
// such bytes (they echo input), so the replacement is made where the reply
// is written, for every string: each ill-formed subpart becomes U+FFFD (as
// a Java server's string conversion does). 'binary' fields (handle ids) are
// written as they are. Well-formed text is written without a copy.
//
// Only the replies to clients: the servers between daemons carry STRING
// values as bytes, unchanged.

#ifndef ORVEX_SERVICE_UTF8_REPLY_PROTOCOL_H
#define ORVEX_SERVICE_UTF8_REPLY_PROTOCOL_H

#include <cstdint>
#include <memory>
#include <string>

#include <thrift/protocol/TProtocolDecorator.h>

#include "generated/OrvexService.h"

namespace orvex {

// Writes through 'wrapped' (not owned, which must outlive it), with the
// strings made well-formed UTF-8; everything else passes through.
class Utf8ReplyProtocol : public apache::thrift::protocol::TProtocolDecorator {
 public:
  explicit Utf8ReplyProtocol(apache::thrift::protocol::TProtocol* wrapped);

  apache::thrift::protocol::TProtocol* wrapped() const { return wrapped_; }

  uint32_t writeString_virt(const std::string& str) override;

 private:
  apache::thrift::protocol::TProtocol* const wrapped_;
};

// The Quendle processor of the daemon: the generated one, its replies
// written through a Utf8ReplyProtocol.
class OrvexQuendleProcessor : public OrvexServiceProcessor {
 public:
  explicit OrvexQuendleProcessor(std::shared_ptr<OrvexServiceIf> iface)
    : OrvexServiceProcessor(std::move(iface)) {}

 protected:
  bool dispatchCall(apache::thrift::protocol::TProtocol* in,
                    apache::thrift::protocol::TProtocol* out, const std::string& name,
                    int32_t seqid, void* call_context) override;
};

}  // namespace orvex

#endif
