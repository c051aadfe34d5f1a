// Copyright (c) the Orvex developers.

#include "service/hs2-row-writer.h"

#include <cstring>

#include <glog/logging.h>
#include <thrift/TApplicationException.h>
#include <thrift/protocol/TBinaryProtocol.h>
#include <thrift/transport/TBufferTransports.h>

#include "generated/TCLIService.h"
#include "runtime/decimal-value.h"
#include "runtime/raw-value.h"
#include "runtime/string-value.h"
#include "runtime/tuple.h"
#include "service/utf8-reply-protocol.h"
#include "util/utf8-text.h"

namespace orvex {

using apache::thrift::protocol::TProtocol;
using apache::thrift::protocol::TType;
namespace tp = apache::thrift::protocol;

namespace {

// Binary protocol pieces: every number big-endian, a field header is its
// type byte and 16-bit id, a struct ends with a zero byte.
inline char* PutI16(char* p, int16_t v) {
  // Unsigned, so the shift brings in no sign bits: 258 is written as 01 02, and -2 as ff fe.
  const uint16_t u = static_cast<uint16_t>(v);
  p[0] = static_cast<char>(u >> 8);
  p[1] = static_cast<char>(u);
  return p + 2;
}

inline char* PutI32(char* p, int32_t v) {
  // The unconditional swap gives big-endian bytes on a little-endian host: 258 becomes 00 00 01
  // 02. memcpy is used because p can have any alignment in the row buffer.
  const uint32_t u = __builtin_bswap32(static_cast<uint32_t>(v));
  memcpy(p, &u, 4);
  return p + 4;
}

inline char* PutI64(char* p, int64_t v) {
  const uint64_t u = __builtin_bswap64(static_cast<uint64_t>(v));
  memcpy(p, &u, 8);
  return p + 8;
}

// Takes three bytes: a list field with id 1 is 0f 00 01. Like the other Put helpers it checks no
// bounds, so the caller must have reserved the room, and it returns the position after what it
// wrote.
inline char* PutField(char* p, TType type, int16_t id) {
  *p++ = static_cast<char>(type);
  return PutI16(p, id);
}

// The union member ids of TColumnValue.
enum Member : int16_t {
  // These ids go on the wire, so they must match the generated union. FLOAT shares DOUBLE_VAL, and
  // whatever is sent as text shares STRING_VAL.
  BOOL_VAL = 1, BYTE_VAL = 2, I16_VAL = 3, I32_VAL = 4, I64_VAL = 5, DOUBLE_VAL = 6,
  STRING_VAL = 7
};

// The most a fixed-width value takes: union field header (3), member field
// header (3), 8 bytes, two stops.
constexpr size_t kMaxFixedValueBytes = 16;

// A NULL of 'member': the member present, its value absent.
inline char* PutNull(char* p, Member member) {
  // Five bytes in all, which is what AppendRow reserves for a null text: a NULL INT is 0c 00 04 00
  // 00.
  p = PutField(p, tp::T_STRUCT, member);
  *p++ = 0;  // end of the member
  *p++ = 0;  // end of the union
  return p;
}

// The headers before a member's value.
inline char* PutValueHeader(char* p, Member member, TType type) {
  // Six bytes: the first header opens the member's struct inside the union, the second announces
  // field 1 of that struct, the value itself. PutStops must follow the value to close both.
  p = PutField(p, tp::T_STRUCT, member);
  return PutField(p, type, 1);
}

// Closes what PutValueHeader opened: the first zero ends the member's struct, the second ends the
// union.
inline char* PutStops(char* p) {
  *p++ = 0;
  *p++ = 0;
  return p;
}

}  // namespace

// Replaces the content of 'text'. 'value' must not be null; AppendRow writes NULLs before it gets
// here. A decimal's slot width follows from its type, and loading it with another width would read
// the wrong bytes.
void Hs2ValueText(const void* value, const ColumnType& type, std::string* text) {
  DCHECK(value != nullptr);
  if (type.type == TYPE_DECIMAL) {
    switch (type.GetByteSize()) {
      case 4:
        *text = LoadSlot<Decimal4Value>(value).ToString(type);
        return;
      case 8:
        *text = LoadSlot<Decimal8Value>(value).ToString(type);
        return;
      default:
        *text = LoadSlot<Decimal16Value>(value).ToString(type);
        return;
    }
  }
  text->clear();
  RawValue::PrintValue(value, type, -1, text);
}

// Settles each column's encoding once, so that AppendRow need not look at Thrift types for every
// value. Types without a case of their own, such as decimals, timestamps and CHAR, become TEXT;
// the full ColumnType is kept because AppendText needs it to print them.
Hs2RowWriter::Hs2RowWriter(const std::vector<TColumnType>& column_types) {
  columns_.reserve(column_types.size());
  for (const TColumnType& t : column_types) {
    Kind kind;
    switch (t.type) {
      case TPrimitiveType::NULL_TYPE: kind = Kind::NULL_ONLY; break;
      case TPrimitiveType::BOOLEAN: kind = Kind::BOOL; break;
      case TPrimitiveType::TINYINT: kind = Kind::BYTE; break;
      case TPrimitiveType::SMALLINT: kind = Kind::I16; break;
      case TPrimitiveType::INT: kind = Kind::I32; break;
      case TPrimitiveType::BIGINT: kind = Kind::I64; break;
      case TPrimitiveType::FLOAT: kind = Kind::FLOAT; break;
      case TPrimitiveType::DOUBLE: kind = Kind::DOUBLE; break;
      case TPrimitiveType::STRING: kind = Kind::STRING; break;
      default: kind = Kind::TEXT; break;
    }
    columns_.push_back(Column{kind, ColumnType(t)});
  }
}

// Claims n bytes at the end of the written part and returns where they start. size_ counts the
// bytes in use, buffer_.size() is only the capacity. The resize can move the buffer, so a pointer
// from an earlier call must not be used after the next one.
char* Hs2RowWriter::Grow(size_t n) {
  if (size_ + n > buffer_.size()) {
    // Doubling keeps the copying low over many rows: with 4090 of 4096 bytes in use, a request for
    // 16 needs 4106 and grows the buffer to 8192.
    size_t capacity = buffer_.size() < 4096 ? 4096 : buffer_.size();
    while (capacity < size_ + n) capacity *= 2;
    buffer_.resize(capacity);
  }
  char* p = &buffer_[size_];
  size_ += n;
  return p;
}

void Hs2RowWriter::AppendText(const void* value, const Column& column) {
  char fixed[RawValue::MAX_FIXED_TEXT_LEN];
  // Stays negative for types other than timestamp and decimal, which sends them to the slower
  // printing below, as does a negative result of PrintFixedValue.
  int len = -1;
  if (column.type.type == TYPE_TIMESTAMP || column.type.type == TYPE_DECIMAL) {
    len = RawValue::PrintFixedValue(value, column.type, -1, fixed);
  }
  // Declared outside the branch because 'text' may point into it until the value has been copied
  // to the buffer.
  std::string slow;
  const char* text = fixed;
  if (len < 0) {
    Hs2ValueText(value, column.type, &slow);
    text = slow.data();
    len = static_cast<int>(slow.size());
  }
  // A timestamp's or a decimal's text is ASCII; CHAR and other texts hold
  // the column's bytes, which need not be UTF-8.
  if (column.type.type == TYPE_TIMESTAMP || column.type.type == TYPE_DECIMAL) {
    PutString(text, static_cast<size_t>(len));
  } else {
    PutText(text, static_cast<size_t>(len));
  }
}

void Hs2RowWriter::PutString(const char* bytes, size_t len) {
  // Headers (6), length (4), the bytes, two stops: "abc" takes 15 bytes. The claim is exact, so
  // nothing is given back afterwards.
  char* p = Grow(6 + 4 + len + 2);
  p = PutValueHeader(p, STRING_VAL, tp::T_STRING);
  p = PutI32(p, static_cast<int32_t>(len));
  // An empty value may come with a null pointer, which memcpy must not be given.
  if (len > 0) memcpy(p, bytes, len);
  PutStops(p + len);
}

// Replacement has to come before the length is written, as it can change the size: the two
// ill-formed bytes c0 af become two U+FFFD, six bytes.
void Hs2RowWriter::PutReplacedText(const char* bytes, size_t len) {
  std::string text;
  AppendUtf8Replacing(bytes, len, &text);
  PutString(text.data(), text.size());
}

// Takes one slot pointer per column, null for NULL, and appends a complete TRow. The row is
// counted only at its end; WriteResponse announces that count ahead of the bytes, so the two must
// agree.
void Hs2RowWriter::AppendRow(const std::vector<void*>& values) {
  DCHECK_EQ(values.size(), columns_.size());
  // TRow: the colVals field and its list header.
  char* p = Grow(3 + 5);
  p = PutField(p, tp::T_LIST, 1);
  *p++ = static_cast<char>(tp::T_STRUCT);
  // The last use of p: the values below call Grow again, which may move the buffer.
  PutI32(p, static_cast<int32_t>(columns_.size()));
  for (size_t i = 0; i < columns_.size(); ++i) {
    const void* v = values[i];
    const Column& c = columns_[i];
    if (c.kind == Kind::STRING) {
      if (v == nullptr) {
        PutNull(Grow(5), STRING_VAL);
        continue;
      }
      const StringValue s = LoadSlot<StringValue>(v);
      // A length of zero or less is sent as an empty string, which the client can tell from NULL
      // because its value field is present.
      PutText(s.ptr, s.len > 0 ? static_cast<size_t>(s.len) : 0);
      continue;
    }
    if (c.kind == Kind::TEXT) {
      if (v == nullptr) {
        PutNull(Grow(5), STRING_VAL);
      } else {
        AppendText(v, c);
      }
      continue;
    }
    // Fixed-width values: reserve the most, give back what is unused.
    char* start = Grow(kMaxFixedValueBytes);
    // No Grow may happen until the unused bytes are returned below: q points into the buffer, and
    // the return assumes this claim is the last one.
    char* q = start;
    switch (c.kind) {
      case Kind::NULL_ONLY:
        // A column of the null type has no member of its own, so it is sent as a boolean without a
        // value.
        q = PutNull(q, BOOL_VAL);
        break;
      case Kind::BOOL:
        if (v == nullptr) {
          q = PutNull(q, BOOL_VAL);
        } else {
          q = PutValueHeader(q, BOOL_VAL, tp::T_BOOL);
          *q++ = LoadSlot<uint8_t>(v) != 0 ? 1 : 0;
          q = PutStops(q);
        }
        break;
      case Kind::BYTE:
        if (v == nullptr) {
          q = PutNull(q, BYTE_VAL);
        } else {
          q = PutValueHeader(q, BYTE_VAL, tp::T_BYTE);
          *q++ = static_cast<char>(LoadSlot<int8_t>(v));
          q = PutStops(q);
        }
        break;
      case Kind::I16:
        if (v == nullptr) {
          q = PutNull(q, I16_VAL);
        } else {
          q = PutStops(PutI16(PutValueHeader(q, I16_VAL, tp::T_I16), LoadSlot<int16_t>(v)));
        }
        break;
      case Kind::I32:
        if (v == nullptr) {
          q = PutNull(q, I32_VAL);
        } else {
          // For 258 this writes 0c 00 04, 08 00 01, 00 00 01 02, 00 00: 12 of the 16 reserved
          // bytes.
          q = PutStops(PutI32(PutValueHeader(q, I32_VAL, tp::T_I32), LoadSlot<int32_t>(v)));
        }
        break;
      case Kind::I64:
        if (v == nullptr) {
          q = PutNull(q, I64_VAL);
        } else {
          q = PutStops(PutI64(PutValueHeader(q, I64_VAL, tp::T_I64), LoadSlot<int64_t>(v)));
        }
        break;
      case Kind::FLOAT:
      case Kind::DOUBLE:
        if (v == nullptr) {
          q = PutNull(q, DOUBLE_VAL);
        } else {
          // A FLOAT is widened to double, as the member holds only doubles.
          const double d = c.kind == Kind::FLOAT ? static_cast<double>(LoadSlot<float>(v))
                                                 : LoadSlot<double>(v);
          int64_t bits;
          // Copies the bit pattern rather than converting the number, so that negative zero,
          // infinities and NaNs go out as they are.
          memcpy(&bits, &d, 8);
          q = PutStops(PutI64(PutValueHeader(q, DOUBLE_VAL, tp::T_DOUBLE), bits));
        }
        break;
      default:
        // STRING and TEXT never get here, as they were handled before the switch; a new Kind needs
        // a case of its own.
        LOG(FATAL) << "unhandled column kind";
    }
    // A BIGINT uses all 16 bytes, a boolean 9 and a NULL 5, so 0, 7 or 11 are returned. Without
    // this, leftover bytes would sit between values and the client would misread the rest of the
    // row.
    size_ -= kMaxFixedValueBytes - static_cast<size_t>(q - start);
  }
  *Grow(1) = 0;  // end of the TRow
  ++num_rows_;
}

void Hs2RowWriter::AppendRow(const hs2::TRow& row) {
  // Rare (planner rows, a few per statement): through the generated writer,
  // whose bytes these are by definition.
  auto memory = std::make_shared<apache::thrift::transport::TMemoryBuffer>();
  apache::thrift::protocol::TBinaryProtocol protocol(memory);
  // Ill-formed text has to be replaced here, because WriteResponse later sends the buffer past the
  // protocol layer.
  Utf8ReplyProtocol text(&protocol);
  row.write(&text);
  uint8_t* bytes;
  uint32_t n;
  // Borrows the memory buffer's own storage, so the bytes must be copied while 'memory' is alive.
  memory->getBuffer(&bytes, &n);
  memcpy(Grow(n), bytes, n);
  ++num_rows_;
}

// Wraps the collected rows in the reply's structure and returns the number of bytes written. The
// writer is left unchanged.
uint32_t Hs2RowWriter::WriteResponse(const hs2::TFetchResultsResp& resp, TProtocol* out) const {
  // The field order and presence of TFetchResultsResp's and TRowSet's
  // generated writers.
  uint32_t xfer = 0;
  xfer += out->writeStructBegin("TFetchResultsResp");
  xfer += out->writeFieldBegin("status", tp::T_STRUCT, 1);
  xfer += resp.status.write(out);
  xfer += out->writeFieldEnd();
  if (resp.__isset.hasMoreRows) {
    xfer += out->writeFieldBegin("hasMoreRows", tp::T_BOOL, 2);
    xfer += out->writeBool(resp.hasMoreRows);
    xfer += out->writeFieldEnd();
  }
  // Rows only come with a row set; a writer's rows without one would be
  // lost, and a caller never fills both.
  DCHECK(resp.__isset.results || num_rows_ == 0);
  if (resp.__isset.results) {
    const hs2::TRowSet& rs = resp.results;
    xfer += out->writeFieldBegin("results", tp::T_STRUCT, 3);
    xfer += out->writeStructBegin("TRowSet");
    xfer += out->writeFieldBegin("startRowOffset", tp::T_I64, 1);
    xfer += out->writeI64(rs.startRowOffset);
    xfer += out->writeFieldEnd();
    xfer += out->writeFieldBegin("rows", tp::T_LIST, 2);
    // The count precedes the elements, so it covers both sources: one row object in the response
    // and five collected rows announce six. The objects go first.
    xfer += out->writeListBegin(tp::T_STRUCT,
                                static_cast<uint32_t>(rs.rows.size() + num_rows_));
    for (const hs2::TRow& row : rs.rows) xfer += row.write(out);
    if (size_ > 0) {
      // Bypasses the protocol, so 'out' must be a binary protocol that passes each write straight
      // to its transport; otherwise these bytes would land out of order. dispatchCall checks for
      // this.
      out->getTransport()->write(reinterpret_cast<const uint8_t*>(buffer_.data()),
                                 static_cast<uint32_t>(size_));
      xfer += static_cast<uint32_t>(size_);
    }
    xfer += out->writeListEnd();
    xfer += out->writeFieldEnd();
    if (rs.__isset.columns) {
      xfer += out->writeFieldBegin("columns", tp::T_LIST, 3);
      xfer += out->writeListBegin(tp::T_STRUCT, static_cast<uint32_t>(rs.columns.size()));
      for (const hs2::TColumn& column : rs.columns) xfer += column.write(out);
      xfer += out->writeListEnd();
      xfer += out->writeFieldEnd();
    }
    xfer += out->writeFieldStop();
    xfer += out->writeStructEnd();
    xfer += out->writeFieldEnd();
  }
  xfer += out->writeFieldStop();
  xfer += out->writeStructEnd();
  return xfer;
}

// ---------------------------------------------------------------------------

Status Hs2WireRowSet::AddOneRow(const std::vector<void*>& row, const std::vector<int>&) {
  // Checked before anything is appended, so a refused row leaves no partial bytes in the buffer
  // and is not counted.
  if (row.size() != metadata_.columns.size()) {
    return WrongWidth(row.size(), metadata_.columns.size());
  }
  writer_->AppendRow(row);
  return Status::OK;
}

Status Hs2WireRowSet::AddOneRow(const TResultRow& row) {
  const size_t num_col = row.colVals.size();
  if (num_col != metadata_.columns.size()) return WrongWidth(num_col, metadata_.columns.size());
  hs2::TRow trow;
  trow.colVals.resize(num_col);
  for (size_t i = 0; i < num_col; ++i) {
    // The column's type is passed along with the value, so the conversion can pick the member that
    // fits the column even when the planner's value is NULL.
    OrvexServer::TColumnValueToHiveServer2TColumnValue(
        row.colVals[i], metadata_.columns[i].columnType, &trow.colVals[i]);
  }
  writer_->AppendRow(trow);
  return Status::OK;
}

// Copies a range of cached rows and returns how many were added. A count of -1 takes the rest, and
// a start past the end adds none: from a cache of two rows, (0, -1) gives 2 and (5, 1) gives 0.
int Hs2WireRowSet::AddRows(const QueryResultSet* other, int start, int count) {
  const auto* o = dynamic_cast<const OrvexServer::TRowQueryResultSet*>(other);
  DCHECK(o != nullptr) << "rows are added only from a result cache";
  // Covers release builds, where the DCHECK is compiled out: another kind of set adds no rows.
  if (o == nullptr) return 0;
  const std::vector<hs2::TRow>& rows = o->rowset().rows;
  const size_t k = RangeLength(rows.size(), start, count);
  for (size_t i = 0; i < k; ++i) writer_->AppendRow(rows[start + i]);
  return static_cast<int>(k);
}

int64_t Hs2WireRowSet::BytesSize(int, int) {
  // Never a cache: nothing is held past the call.
  return 0;
}

// ---------------------------------------------------------------------------

OrvexHs2Processor::OrvexHs2Processor(std::shared_ptr<OrvexServer> server)
  : OrvexHiveServer2ServiceProcessor(server), server_(std::move(server)) {}

bool OrvexHs2Processor::dispatchCall(TProtocol* in, TProtocol* out, const std::string& name,
                                     int32_t seqid, void* call_context) {
  // Every reply's strings as UTF-8 text; the writer's rows are made so as
  // they are appended.
  Utf8ReplyProtocol text(out);
  // The rows' bytes go to the transport as they are: only the binary
  // protocol (every server's, and the only one whose bytes these are).
  if (name == "FetchResults" &&
      dynamic_cast<tp::TBinaryProtocolT<apache::thrift::transport::TTransport>*>(out) !=
          nullptr) {
    // Gets the wrapper, so the status strings become UTF-8 as well, while the type check above
    // looks at the protocol beneath it.
    ProcessFetchResults(seqid, in, &text, call_context);
    return true;
  }
  return OrvexHiveServer2ServiceProcessor::dispatchCall(in, &text, name, seqid, call_context);
}

void OrvexHs2Processor::ProcessFetchResults(int32_t seqid, TProtocol* in, TProtocol* out,
                                            void* call_context) {
  // The generated process step, with the reply written by the row writer.
  void* ctx = nullptr;
  if (eventHandler_ != nullptr) {
    ctx = eventHandler_->getContext("TCLIService.FetchResults", call_context);
  }
  // Frees the handler's context on every way out, including the early return after a failed fetch.
  apache::thrift::TProcessorContextFreer freer(eventHandler_.get(), ctx,
                                               "TCLIService.FetchResults");
  if (eventHandler_ != nullptr) eventHandler_->preRead(ctx, "TCLIService.FetchResults");
  hs2::TCLIService_FetchResults_args args;
  args.read(in);
  // The request must be read to its end before the reply starts, or its leftover bytes would be
  // taken for the next call.
  in->readMessageEnd();
  uint32_t bytes = in->getTransport()->readEnd();
  if (eventHandler_ != nullptr) eventHandler_->postRead(ctx, "TCLIService.FetchResults", bytes);

  hs2::TFetchResultsResp resp;
  std::unique_ptr<Hs2RowWriter> rows;
  // Only the fetch itself is covered: an exception while reading the request or writing the reply
  // passes to the caller, since a half-written reply cannot be followed by an error message.
  try {
    server_->FetchResults(resp, args.req, &rows);
  } catch (const std::exception& e) {
    if (eventHandler_ != nullptr) eventHandler_->handlerError(ctx, "TCLIService.FetchResults");
    apache::thrift::TApplicationException x(e.what());
    // Carries the request's seqid, as the normal reply does, so that the client can match it to
    // its call.
    out->writeMessageBegin("FetchResults", tp::T_EXCEPTION, seqid);
    x.write(out);
    out->writeMessageEnd();
    out->getTransport()->writeEnd();
    out->getTransport()->flush();
    // Nothing may follow the exception message: a second reply to the same call would put the
    // connection out of step.
    return;
  }
  if (eventHandler_ != nullptr) eventHandler_->preWrite(ctx, "TCLIService.FetchResults");
  out->writeMessageBegin("FetchResults", tp::T_REPLY, seqid);
  // TCLIService_FetchResults_result with its success field.
  out->writeStructBegin("TCLIService_FetchResults_result");
  // Thrift gives a method's return value field id 0 in its result struct.
  out->writeFieldBegin("success", tp::T_STRUCT, 0);
  if (rows != nullptr) {
    rows->WriteResponse(resp, out);
  } else {
    // The server set no writer, so whatever rows there are sit in the response object, and the
    // generated code writes them.
    resp.write(out);
  }
  out->writeFieldEnd();
  out->writeFieldStop();
  out->writeStructEnd();
  out->writeMessageEnd();
  bytes = out->getTransport()->writeEnd();
  // The transport may hold the reply back until it is flushed, which would leave the client
  // waiting.
  out->getTransport()->flush();
  if (eventHandler_ != nullptr) eventHandler_->postWrite(ctx, "TCLIService.FetchResults", bytes);
}

}  // namespace orvex
