// Copyright (c) the Orvex developers.

#include "service/query-options.h"

#include <strings.h>

#include <cctype>
#include <cstdint>
#include <limits>
#include <vector>

#include <boost/algorithm/string.hpp>
#include <gflags/gflags.h>
#include <glog/logging.h>

#include "generated/OrvexInternalService_types.h"
#include "generated/OrvexService_types.h"
#include "util/parse-util.h"
#include "util/query-option-names.h"

// Converts query options between text and TQueryOptions fields. A list enters through
// ParseQueryOptions, which cuts it into pairs and hands each to SetQueryOptions; that resolves the
// name with GetQueryOption, picks a parser by the field's type and calls the Thrift setter.
// TQueryOptionsToMap goes the other way, walking QueryOptionNames and rendering each field. The
// two switches must cover the same options, because a known option without a case ends the
// process. The flag below is read each time a client sets DEBUG_ACTION, not when a query runs.
DEFINE_bool(allow_client_debug_actions, true,
            "If false, clients may not set the DEBUG_ACTION query option (its actions can "
            "hold a query, and its admission slot, until it is cancelled); the daemon's own "
            "--default_query_options still may.");

namespace orvex {

namespace {

// The lengths are compared first because strcasecmp stops at a NUL byte: a std::string holding
// "gzip", a NUL and more text would otherwise match "gzip".
bool EqualsIgnoreCase(const std::string& a, const char* b) {
  return a.size() == strlen(b) && strcasecmp(a.c_str(), b) == 0;
}

// Leading white space, an optional sign and the digits up to the first
// other character; no number gives 0, a number past the type's range its
// nearest bound. Never an error.
template <typename T>
T LenientInt(const std::string& text) {
  size_t i = 0;
  while (i < text.size() && std::isspace(static_cast<unsigned char>(text[i]))) ++i;
  bool negative = false;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) {
    negative = text[i] == '-';
    ++i;
  }
  // Accumulated as a negative number, which reaches the type's minimum.
  const T min = std::numeric_limits<T>::min();
  T value = 0;
  bool saturated = false;
  for (; i < text.size() && std::isdigit(static_cast<unsigned char>(text[i])); ++i) {
    int digit = text[i] - '0';
    if (saturated) continue;
    // Tests whether value * 10 - digit would fall below min, without computing it. For int32_t,
    // min is -2147483648. With value -214748364 and digit 8 the bound is -2147483640 / 10 =
    // -214748364, so the digit is accepted and gives exactly min. With digit 9 the division
    // truncates toward zero to -214748363, value lies below it, and the result saturates.
    if (value < (min + digit) / 10) {
      saturated = true;
      value = min;
      continue;
    }
    value = static_cast<T>(value * 10 - digit);
  }
  if (negative) return value;
  // The minimum has no positive counterpart, so negating it would overflow. It gets here without a
  // minus sign either from saturation or from the exact digits, as "2147483648" does for int32_t,
  // and both give the maximum, 2147483647.
  if (value == min) return std::numeric_limits<T>::max();
  return static_cast<T>(-value);
}

// Anything but "true" in any case or exactly "1" is false, without an error: "yes", "01", " true"
// and the empty string all turn an option off.
bool ParseBool(const std::string& value) {
  return EqualsIgnoreCase(value, "true") || value == "1";
}

}  // namespace

// Folds a failed lookup into -1, which is why callers must test the result before using it as an
// option number.
int GetQueryOption(const std::string& key) {
  TOrvexQueryOptions::type option;
  if (!LookUpQueryOption(key, &option).ok()) return -1;
  return static_cast<int>(option);
}

// Each refusal returns before the setter is called, which is what keeps the old value on an error.
// Beyond an unknown name, only MEM_LIMIT, DEBUG_ACTION, PARQUET_COMPRESSION_CODEC and
// EXPLAIN_LEVEL can refuse a value. The plain number and boolean options accept any text: "abc"
// stores 0 in MAX_ERRORS and false in SYNC_DDL, and both then count as set.
Status SetQueryOptions(const std::string& key, const std::string& value,
                       TQueryOptions* query_options, QueryOptionSource source) {
  int option = GetQueryOption(key);
  if (option < 0) return Status("Ignoring invalid configuration option: " + key);
  switch (option) {
    case TOrvexQueryOptions::ABORT_ON_ERROR:
      query_options->__set_abort_on_error(ParseBool(value));
      break;
    case TOrvexQueryOptions::MAX_ERRORS:
      query_options->__set_max_errors(LenientInt<int32_t>(value));
      break;
    case TOrvexQueryOptions::DISABLE_CODEGEN:
      query_options->__set_disable_codegen(ParseBool(value));
      break;
    case TOrvexQueryOptions::BATCH_SIZE:
      query_options->__set_batch_size(LenientInt<int32_t>(value));
      break;
    case TOrvexQueryOptions::MEM_LIMIT: {
      bool is_percent = false;
      int64_t bytes = ParseUtil::ParseMemSpec(value, &is_percent);
      // A negative result is the parser's failure signal, so it is tested before is_percent. A
      // percentage that parses is still refused, since mem_limit is stored as a plain byte count.
      if (bytes < 0) return Status("Failed to parse mem limit from '" + value + "'.");
      if (is_percent) {
        return Status("Invalid query memory limit with percent '" + value + "'.");
      }
      query_options->__set_mem_limit(bytes);
      break;
    }
    case TOrvexQueryOptions::NUM_NODES:
      query_options->__set_num_nodes(LenientInt<int32_t>(value));
      break;
    case TOrvexQueryOptions::MAX_SCAN_RANGE_LENGTH:
      query_options->__set_max_scan_range_length(LenientInt<int64_t>(value));
      break;
    case TOrvexQueryOptions::MAX_IO_BUFFERS:
      query_options->__set_max_io_buffers(LenientInt<int32_t>(value));
      break;
    case TOrvexQueryOptions::NUM_SCANNER_THREADS:
      query_options->__set_num_scanner_threads(LenientInt<int32_t>(value));
      break;
    case TOrvexQueryOptions::ALLOW_UNSUPPORTED_FORMATS:
      query_options->__set_allow_unsupported_formats(ParseBool(value));
      break;
    case TOrvexQueryOptions::DEFAULT_ORDER_BY_LIMIT:
      query_options->__set_default_order_by_limit(LenientInt<int32_t>(value));
      break;
    case TOrvexQueryOptions::DEBUG_ACTION:
      // Both conditions must hold for a refusal, so the daemon's own options pass whatever the
      // flag says. The source parameter defaults to CLIENT, so a caller that leaves it out is held
      // to the flag.
      if (source == QueryOptionSource::CLIENT && !FLAGS_allow_client_debug_actions) {
        return Status(
            "The DEBUG_ACTION query option is not allowed from clients on this daemon "
            "(--allow_client_debug_actions=false).");
      }
      query_options->__set_debug_action(value);
      break;
    case TOrvexQueryOptions::ABORT_ON_DEFAULT_LIMIT_EXCEEDED:
      query_options->__set_abort_on_default_limit_exceeded(ParseBool(value));
      break;
    case TOrvexQueryOptions::PARQUET_COMPRESSION_CODEC:
      // An empty codec succeeds without calling the setter, so the field keeps its earlier value
      // and is not newly marked as set.
      if (value.empty()) break;
      if (EqualsIgnoreCase(value, "none")) {
        query_options->__set_parquet_compression_codec(THdfsCompression::NONE);
      } else if (EqualsIgnoreCase(value, "gzip")) {
        query_options->__set_parquet_compression_codec(THdfsCompression::GZIP);
      } else if (EqualsIgnoreCase(value, "snappy")) {
        query_options->__set_parquet_compression_codec(THdfsCompression::SNAPPY);
      } else {
        return Status("Invalid parquet compression codec: " + value);
      }
      break;
    case TOrvexQueryOptions::HBASE_CACHING:
      query_options->__set_hbase_caching(LenientInt<int32_t>(value));
      break;
    case TOrvexQueryOptions::HBASE_CACHE_BLOCKS:
      query_options->__set_hbase_cache_blocks(ParseBool(value));
      break;
    case TOrvexQueryOptions::PARQUET_FILE_SIZE:
      query_options->__set_parquet_file_size(LenientInt<int32_t>(value));
      break;
    case TOrvexQueryOptions::EXPLAIN_LEVEL: {
      static const char* const kLevels[][2] = {
          {"minimal", "0"}, {"standard", "1"}, {"extended", "2"}, {"verbose", "3"}};
      // The row index is the enum value stored, so the order of kLevels must follow the numbers of
      // TExplainLevel. Both "Verbose" and "3" match row 3. The digit is compared as text, not
      // parsed, so "03" or " 3" is refused.
      for (int level = 0; level < 4; ++level) {
        if (EqualsIgnoreCase(value, kLevels[level][0]) || value == kLevels[level][1]) {
          query_options->__set_explain_level(static_cast<TExplainLevel::type>(level));
          return Status::OK;
        }
      }
      return Status("Invalid explain level: " + value);
    }
    case TOrvexQueryOptions::SYNC_DDL:
      query_options->__set_sync_ddl(ParseBool(value));
      break;
    case TOrvexQueryOptions::REQUEST_POOL:
      query_options->__set_request_pool(value);
      break;
    case TOrvexQueryOptions::V_CPU_CORES:
      // Only the low 16 bits are kept, so a large number wraps instead of stopping at the field's
      // bound: 70000 becomes 70000 - 65536 = 4464, and 40000 becomes -25536.
      query_options->__set_v_cpu_cores(
          static_cast<int16_t>(static_cast<uint16_t>(LenientInt<int32_t>(value) & 0xffff)));
      break;
    case TOrvexQueryOptions::RESERVATION_REQUEST_TIMEOUT:
      query_options->__set_reservation_request_timeout(LenientInt<int32_t>(value));
      break;
    case TOrvexQueryOptions::DISABLE_CACHED_READS:
      query_options->__set_disable_cached_reads(ParseBool(value));
      break;
    case TOrvexQueryOptions::DISABLE_OUTERMOST_TOPN:
      query_options->__set_disable_outermost_topn(ParseBool(value));
      break;
    default:
      // Reached when the name lookup knows an option that this switch has no case for. LOG(FATAL)
      // aborts the process, so a new option needs its case here before its name can be looked up.
      LOG(ERROR) << "Missing exec option implementation: " << key;
      LOG(FATAL) << "Missing exec option implementation: " << key;
  }
  return Status::OK;
}

// Pieces are applied from left to right straight into query_options, so a repeated key takes its
// last value: "BATCH_SIZE=10,BATCH_SIZE=20" leaves 20. The first failure ends the loop, and later
// pieces are not applied.
Status ParseQueryOptions(const std::string& options, TQueryOptions* query_options,
                         QueryOptionSource source) {
  if (options.empty()) return Status::OK;
  std::vector<std::string> pieces;
  boost::split(pieces, options, boost::is_any_of(","));
  for (std::string& piece : pieces) {
    boost::trim(piece);
    if (piece.empty()) continue;
    std::vector<std::string> pair;
    boost::split(pair, piece, boost::is_any_of("="));
    // Exactly one "=" is required. "REQUEST_POOL=" gives two parts and sets an empty value, while
    // "REQUEST_POOL" gives one and "DEBUG_ACTION=a=b" three, and both are refused. Values in a
    // list therefore cannot contain "=" or a comma. The parts are not trimmed again, so spaces
    // around the "=" stay in the key and the value.
    if (pair.size() != 2) {
      return Status("Ignoring invalid configuration option " + piece +
                    ": bad format (expected key=value)");
    }
    RETURN_IF_ERROR(SetQueryOptions(pair[0], pair[1], query_options, source));
  }
  return Status::OK;
}

// Entries are assigned by name, so an existing entry for an option is overwritten and unrelated
// entries in the map stay.
void TQueryOptionsToMap(const TQueryOptions& query_options,
                        std::map<std::string, std::string>* configuration) {
  // Booleans are written as "1" and "0" because ParseBool takes "1" as true and anything
  // unrecognised as false.
  auto b = [](bool v) { return std::string(v ? "1" : "0"); };
  for (const std::string& name : QueryOptionNames()) {
    int option = GetQueryOption(name);
    std::string value;
    switch (option) {
      case TOrvexQueryOptions::ABORT_ON_ERROR: value = b(query_options.abort_on_error); break;
      case TOrvexQueryOptions::MAX_ERRORS: value = std::to_string(query_options.max_errors); break;
      case TOrvexQueryOptions::DISABLE_CODEGEN: value = b(query_options.disable_codegen); break;
      case TOrvexQueryOptions::BATCH_SIZE: value = std::to_string(query_options.batch_size); break;
      case TOrvexQueryOptions::MEM_LIMIT: value = std::to_string(query_options.mem_limit); break;
      case TOrvexQueryOptions::NUM_NODES: value = std::to_string(query_options.num_nodes); break;
      case TOrvexQueryOptions::MAX_SCAN_RANGE_LENGTH:
        value = std::to_string(query_options.max_scan_range_length);
        break;
      case TOrvexQueryOptions::MAX_IO_BUFFERS:
        value = std::to_string(query_options.max_io_buffers);
        break;
      case TOrvexQueryOptions::NUM_SCANNER_THREADS:
        value = std::to_string(query_options.num_scanner_threads);
        break;
      case TOrvexQueryOptions::ALLOW_UNSUPPORTED_FORMATS:
        value = b(query_options.allow_unsupported_formats);
        break;
      case TOrvexQueryOptions::DEFAULT_ORDER_BY_LIMIT:
        value = std::to_string(query_options.default_order_by_limit);
        break;
      case TOrvexQueryOptions::DEBUG_ACTION: value = query_options.debug_action; break;
      case TOrvexQueryOptions::ABORT_ON_DEFAULT_LIMIT_EXCEEDED:
        value = b(query_options.abort_on_default_limit_exceeded);
        break;
      case TOrvexQueryOptions::PARQUET_COMPRESSION_CODEC: {
        auto it = _THdfsCompression_VALUES_TO_NAMES.find(query_options.parquet_compression_codec);
        // A codec number without a name is rendered as the empty string, which SetQueryOptions
        // accepts as leaving the codec alone.
        value = it == _THdfsCompression_VALUES_TO_NAMES.end() ? "" : it->second;
        break;
      }
      case TOrvexQueryOptions::HBASE_CACHING:
        value = std::to_string(query_options.hbase_caching);
        break;
      case TOrvexQueryOptions::HBASE_CACHE_BLOCKS: value = b(query_options.hbase_cache_blocks); break;
      case TOrvexQueryOptions::PARQUET_FILE_SIZE:
        value = std::to_string(query_options.parquet_file_size);
        break;
      case TOrvexQueryOptions::EXPLAIN_LEVEL:
        // Written as a number, which matches the second column of kLevels when it is read back.
        value = std::to_string(static_cast<int>(query_options.explain_level));
        break;
      case TOrvexQueryOptions::SYNC_DDL: value = b(query_options.sync_ddl); break;
      case TOrvexQueryOptions::REQUEST_POOL: value = query_options.request_pool; break;
      case TOrvexQueryOptions::V_CPU_CORES:
        value = std::to_string(query_options.v_cpu_cores);
        break;
      case TOrvexQueryOptions::RESERVATION_REQUEST_TIMEOUT:
        value = std::to_string(query_options.reservation_request_timeout);
        break;
      case TOrvexQueryOptions::DISABLE_CACHED_READS:
        value = b(query_options.disable_cached_reads);
        break;
      case TOrvexQueryOptions::DISABLE_OUTERMOST_TOPN:
        value = b(query_options.disable_outermost_topn);
        break;
      default:
        // Also catches -1, in case QueryOptionNames lists a name that GetQueryOption cannot
        // resolve. Either way the process ends instead of reporting an option with an empty value.
        LOG(ERROR) << "Missing exec option implementation: " << name;
        LOG(FATAL) << "Missing exec option implementation: " << name;
    }
    (*configuration)[name] = value;
  }
}

}  // namespace orvex
