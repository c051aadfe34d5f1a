// Copyright (c) the Orvex developers.
//
// Text forms for logs, pages and profiles: ids, enum names, counter values
// with units, the build's version and stack traces.

#ifndef ORVEX_UTIL_DEBUG_UTIL_H
#define ORVEX_UTIL_DEBUG_UTIL_H

#include <cstdint>
#include <cstring>
#include <map>
#include <ostream>
#include <string>

#include <boost/uuid/uuid.hpp>

#include "common/stack-trace.h"
#include "generated/CatalogObjects_types.h"
#include "generated/OrvexInternalService_types.h"
#include "generated/PlanNodes_types.h"
#include "generated/RuntimeProfile_types.h"
#include "generated/Types_types.h"
#include "generated/parquet_types.h"

namespace orvex {

class RowBatch;
class RowDescriptor;
class Tuple;
class TupleDescriptor;
class TupleRow;

// The id as its high half, 'separator' and its low half, each in lower-case
// hexadecimal without leading zeros (the halves as unsigned bit patterns).
std::string PrintId(const TUniqueId& id, const std::string& separator = ":");

// Reads PrintId's form ("hi:lo", each half hexadecimal as strtoul reads it,
// an optional 0x included) or up to two blank-separated decimal integers
// (hi, then lo). Returns false on text left over or a bad piece; fields read
// before the failure stay written. An empty text is true and changes nothing.
bool ParseId(const std::string& text, TUniqueId* id);

// The UUID's bytes 0-7 become 'hi' and bytes 8-15 'lo', each read in the
// machine's byte order. For TUniqueId and the resource manager's id type.
template <typename T>
void UUIDToTUniqueId(const boost::uuids::uuid& uuid, T* unique_id) {
  static_assert(sizeof(uuid.data) == 16, "a UUID has 16 bytes");
  int64_t hi;
  int64_t lo;
  memcpy(&hi, uuid.data, sizeof(hi));
  memcpy(&lo, uuid.data + sizeof(hi), sizeof(lo));
  unique_id->hi = hi;
  unique_id->lo = lo;
}

// Writes PrintId(id); the stream's number base is left as it was.
std::ostream& operator<<(std::ostream& os, const TUniqueId& id);

// The name of 'value' in a generated enum's value-to-name table, or "" for a
// value the table lacks (readers carry such values through unchanged).
std::string EnumName(const std::map<int, const char*>& table, int value);

std::ostream& operator<<(std::ostream& os, const TFunctionBinaryType::type& type);
std::ostream& operator<<(std::ostream& os, const TCatalogObjectType::type& type);
std::ostream& operator<<(std::ostream& os, const THdfsFileFormat::type& type);
std::ostream& operator<<(std::ostream& os, const THdfsCompression::type& type);
std::ostream& operator<<(std::ostream& os, const TSessionType::type& type);
std::ostream& operator<<(std::ostream& os, const TStmtType::type& type);
std::string PrintTCatalogObjectType(const TCatalogObjectType::type& type);
std::string PrintTSessionType(const TSessionType::type& type);
std::string PrintTStmtType(const TStmtType::type& type);
// The name, or "Invalid plan node type" for a value the table lacks.
std::string PrintPlanNodeType(const TPlanNodeType::type& type);
// The Parquet encoding's name, "" for a number without one (files of later
// format revisions carry such numbers). The stream operators of the Parquet
// enums are with them in namespace parquet.
std::string PrintEncoding(const parquet::Encoding::type& type);

// Rows for debugging. A tuple prints as "(" its materialized slots' values,
// blank-separated, ")" ("null" for a null slot, "null" for a null tuple);
// a row as "[" its tuples, blank-separated, "]"; a batch as its rows, each
// followed by a line break. Defined with the rows (runtime/debug-print-rows.cc).
std::string PrintTuple(const Tuple* t, const TupleDescriptor& d);
std::string PrintRow(TupleRow* row, const RowDescriptor& d);
std::string PrintBatch(RowBatch* batch);

// Counter values in human units: 1.50 MB, 2s013ms, 3.20 K/sec.
class PrettyPrinter {
 public:
  // With 'verbose', counts and byte sizes are followed by the raw value in
  // parentheses. CPU_TICKS needs CpuInfo to be initialised.
  static std::string Print(int64_t value, TCounterType::type type, bool verbose = false);
  // The same text appended to 'out'.
  static void Append(int64_t value, TCounterType::type type, bool verbose, std::string* out);
  // 'value' in fixed notation with two decimals, as a stream with
  // std::fixed and precision 2 writes it.
  static void AppendFixed2(double value, std::string* out);
};

// "1.4.2-kmq5 DEBUG (build <revision>)", and unless 'compact' a second line
// "Built on <time>".
std::string GetBuildVersion(bool compact = false);

// The program's short name, " version " and GetBuildVersion(compact).
std::string GetVersionString(bool compact = false);

}  // namespace orvex

namespace parquet {

// The name of the value, nothing for a number without one.
std::ostream& operator<<(std::ostream& os, const Encoding::type& type);
std::ostream& operator<<(std::ostream& os, const CompressionCodec::type& type);
std::ostream& operator<<(std::ostream& os, const Type::type& type);

}  // namespace parquet

#endif
