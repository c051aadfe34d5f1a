// Copyright (c) the Orvex developers.

#include "service/query-options.h"

#include <map>
#include <string>
#include <vector>

#include <gflags/gflags.h>
#include <gtest/gtest.h>

#include "generated/OrvexInternalService_types.h"
#include "generated/OrvexService_types.h"
#include "util/mem-info.h"
#include "util/query-option-names.h"

namespace orvex {
namespace {

// Every option's rendered value, for failure messages.
std::string Render(const TQueryOptions& options) {
  std::map<std::string, std::string> map;
  // An ordered map puts the options in name order, so two failure messages can be compared side by
  // side.
  TQueryOptionsToMap(options, &map);
  std::string out;
  for (const auto& e : map) out += e.first + "=" + e.second + " ";
  return out;
}

class QueryOptionsTest : public testing::Test {
 protected:
  // Runs once before the first test of the suite, not once per test.
  static void SetUpTestSuite() { MemInfo::Init(); }
  // gtest builds a new fixture for each test, so the flags are captured before a test body and put
  // back when the fixture is destroyed. Without this, the flag turned off in
  // DebugActionFromClientsCanBeRefused would stay off for whatever runs next, including a repeat
  // of that same test.
  gflags::FlagSaver saver_;
};

// One option given one text: the error (empty: none), and the whole
// structure afterwards compared with the expected one.
TEST_F(QueryOptionsTest, EdgeCases) {
  struct Case {
    std::string text;
    // Compared as the whole message, so rewording an error in the parser means changing the rows
    // here too.
    std::string error;
    // Applied to default options to build the expected result. Null means the options must equal
    // the defaults, and a row may carry both an error and a change when an earlier entry took
    // effect.
    std::function<void(TQueryOptions*)> expect;
  };
  // Several rows pin exact conversions. 2g is 2 * 1024^3 = 2147483648, one more than a signed
  // 32-bit integer holds. V_CPU_CORES=70000 wraps at 16 bits, 70000 - 65536 = 4464, while
  // MAX_ERRORS=99999999999 is clamped to 2147483647. Spaces around an entry are dropped but those
  // next to the equals sign are kept, so "BATCH_SIZE = 7" looks up a name ending in a space, and
  // REQUEST_POOL keeps its leading space while losing the trailing one.
  const std::vector<Case> cases = {
      {"ABORT_ON_ERROR=TRUE", "", [](TQueryOptions* o) { o->__set_abort_on_error(true); }},
      {"abort_on_error=tRuE", "", [](TQueryOptions* o) { o->__set_abort_on_error(true); }},
      {"ABORT_ON_ERROR=1", "", [](TQueryOptions* o) { o->__set_abort_on_error(true); }},
      {"ABORT_ON_ERROR=yes", "", [](TQueryOptions* o) { o->__set_abort_on_error(false); }},
      {"ABORT_ON_ERROR=0", "", [](TQueryOptions* o) { o->__set_abort_on_error(false); }},
      {"ABORT_ON_ERROR=", "", [](TQueryOptions* o) { o->__set_abort_on_error(false); }},
      {"mem_limit=2g", "", [](TQueryOptions* o) { o->__set_mem_limit(2147483648LL); }},
      {"MEM_LIMIT=50%", "Invalid query memory limit with percent '50%'.", nullptr},
      {"MEM_LIMIT=abc", "Failed to parse mem limit from 'abc'.", nullptr},
      {"MEM_LIMIT=", "", [](TQueryOptions* o) { o->__set_mem_limit(0); }},
      {"  BATCH_SIZE=7 ,  NUM_NODES=1  ,", "",
       [](TQueryOptions* o) {
         // Both entries must take effect, and the comma at the end must not count as a malformed
         // third entry.
         o->__set_batch_size(7);
         o->__set_num_nodes(1);
       }},
      {"BATCH_SIZE = 7", "Ignoring invalid configuration option: BATCH_SIZE ", nullptr},
      {"DEBUG_ACTION=a=b",
       "Ignoring invalid configuration option DEBUG_ACTION=a=b: bad format (expected key=value)",
       nullptr},
      {"novalue",
       "Ignoring invalid configuration option novalue: bad format (expected key=value)",
       nullptr},
      {"MAX_ERRORS=12abc", "", [](TQueryOptions* o) { o->__set_max_errors(12); }},
      {"MAX_ERRORS=abc", "", [](TQueryOptions* o) { o->__set_max_errors(0); }},
      {"MAX_ERRORS= -3x", "", [](TQueryOptions* o) { o->__set_max_errors(-3); }},
      {"MAX_ERRORS=99999999999", "", [](TQueryOptions* o) { o->__set_max_errors(2147483647); }},
      {"V_CPU_CORES=70000", "", [](TQueryOptions* o) { o->__set_v_cpu_cores(4464); }},
      {"MAX_SCAN_RANGE_LENGTH=9000000000", "",
       [](TQueryOptions* o) { o->__set_max_scan_range_length(9000000000LL); }},
      {"PARQUET_COMPRESSION_CODEC=", "", [](TQueryOptions* o) {}},
      {"PARQUET_COMPRESSION_CODEC=GZip", "",
       [](TQueryOptions* o) { o->__set_parquet_compression_codec(THdfsCompression::GZIP); }},
      {"PARQUET_COMPRESSION_CODEC=lzo", "Invalid parquet compression codec: lzo", nullptr},
      {"EXPLAIN_LEVEL=Verbose", "",
       [](TQueryOptions* o) { o->__set_explain_level(TExplainLevel::VERBOSE); }},
      {"EXPLAIN_LEVEL=3", "",
       [](TQueryOptions* o) { o->__set_explain_level(TExplainLevel::VERBOSE); }},
      {"EXPLAIN_LEVEL=4", "Invalid explain level: 4", nullptr},
      {"REQUEST_POOL= a b ", "", [](TQueryOptions* o) { o->__set_request_pool(" a b"); }},
      {"NO_SUCH_OPTION=1", "Ignoring invalid configuration option: NO_SUCH_OPTION", nullptr},
      // The options before the error stay set, those after it are not read.
      {"BATCH_SIZE=5,BOGUS=1,NUM_NODES=2", "Ignoring invalid configuration option: BOGUS",
       [](TQueryOptions* o) { o->__set_batch_size(5); }},
      {"", "", [](TQueryOptions* o) {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    // Fresh options for each row, so nothing set by one text can hide a fault in the next.
    TQueryOptions options;
    Status status = ParseQueryOptions(c.text, &options);
    EXPECT_EQ(c.error, status.ok() ? "" : status.GetErrorMsg());
    TQueryOptions expected;
    // Calling an empty std::function throws, so rows with nullptr must skip this.
    if (c.expect) c.expect(&expected);
    EXPECT_TRUE(expected == options) << Render(options);
    // == compares the marks of the optional fields too.
  }
}

TEST_F(QueryOptionsTest, LookUpByNameIgnoresCase) {
  // These numbers are tied to the individual options, so renumbering the options breaks the test;
  // -1 means no match.
  EXPECT_EQ(4, GetQueryOption("mem_limit"));
  EXPECT_EQ(0, GetQueryOption("Abort_On_Error"));
  // The lookup does not trim, so a trailing space makes a different name.
  EXPECT_EQ(-1, GetQueryOption("mem_limit "));
  // The explicit length of 11 keeps the NUL and the x after it in the string. A comparison that
  // stopped at the NUL would see MEM_LIMIT and return 4.
  EXPECT_EQ(-1, GetQueryOption(std::string("MEM_LIMIT\0x", 11)));
}

TEST_F(QueryOptionsTest, DefaultsRendered) {
  std::map<std::string, std::string> map;
  // Options that were never set must still be rendered, with their default values.
  TQueryOptionsToMap(TQueryOptions(), &map);
  // The whole map is compared, so a newly added option fails here until its default is listed.
  // Booleans and EXPLAIN_LEVEL render as numbers, the codec as its name.
  const std::map<std::string, std::string> expected = {
      {"ABORT_ON_DEFAULT_LIMIT_EXCEEDED", "0"}, {"ABORT_ON_ERROR", "0"},
      {"ALLOW_UNSUPPORTED_FORMATS", "0"},       {"BATCH_SIZE", "0"},
      {"DEBUG_ACTION", ""},                     {"DEFAULT_ORDER_BY_LIMIT", "-1"},
      {"DISABLE_CACHED_READS", "0"},            {"DISABLE_CODEGEN", "0"},
      {"DISABLE_OUTERMOST_TOPN", "0"},          {"EXPLAIN_LEVEL", "0"},
      {"HBASE_CACHE_BLOCKS", "0"},              {"HBASE_CACHING", "0"},
      {"MAX_ERRORS", "0"},                      {"MAX_IO_BUFFERS", "0"},
      {"MAX_SCAN_RANGE_LENGTH", "0"},           {"MEM_LIMIT", "0"},
      {"NUM_NODES", "0"},                       {"NUM_SCANNER_THREADS", "0"},
      {"PARQUET_COMPRESSION_CODEC", "SNAPPY"},  {"PARQUET_FILE_SIZE", "0"},
      {"REQUEST_POOL", ""},                     {"RESERVATION_REQUEST_TIMEOUT", "0"},
      {"SYNC_DDL", "0"},                        {"V_CPU_CORES", "0"},
  };
  EXPECT_EQ(expected, map);
}

// For every option and a spread of texts it accepts: rendering the result
// and setting it again on fresh options gives the same field and mark.
TEST_F(QueryOptionsTest, RenderedValuesReadBack) {
  // One list serves options of every type. It includes the limits of 16-bit and 32-bit integers
  // and values beyond them, size suffixes, enum names and text with a space or an equals sign.
  const std::vector<std::string> texts = {
      "", "0", "1", "-1", "true", "FALSE", "yes", "12abc", "  -42", "+7", "2147483647",
      "-2147483648", "99999999999", "-99999999999", "70000", "-70000", "32767", "-32768",
      "9223372036854775807", "1b", "2g", "1.5m", "none", "gzip", "snappy", "minimal",
      "standard", "extended", "verbose", "2", "3", "pool a", "x=y"};
  // Taking the names from QueryOptionNames brings a new option into the test without an edit here.
  for (const std::string& name : QueryOptionNames()) {
    for (const std::string& text : texts) {
      TQueryOptions first;
      // Not every text suits every option; a rejected pair has no value to read back.
      if (!SetQueryOptions(name, text, &first).ok()) continue;
      std::map<std::string, std::string> rendered;
      TQueryOptionsToMap(first, &rendered);
      TQueryOptions second;
      // V_CPU_CORES=70000, for example, is stored as 4464, and it is that stored value, not the
      // original text, that has to survive the second pass. ASSERT ends the test at the first
      // rendering that is refused.
      ASSERT_TRUE(SetQueryOptions(name, rendered[name], &second).ok())
          << name << "=" << text << " rendered " << rendered[name];
      std::map<std::string, std::string> again;
      TQueryOptionsToMap(second, &again);
      EXPECT_EQ(rendered, again) << name << "=" << text;
      EXPECT_TRUE(first == second) << name << "=" << text;
    }
  }
}

TEST_F(QueryOptionsTest, DebugActionFromClientsCanBeRefused) {
  TQueryOptions options;
  EXPECT_TRUE(ParseQueryOptions("DEBUG_ACTION=0:OPEN:WAIT", &options).ok());
  EXPECT_EQ("0:OPEN:WAIT", options.debug_action);
  // Set only after the first parse, which needs client debug actions to be accepted.
  FLAGS_allow_client_debug_actions = false;
  TQueryOptions refused;
  Status status = ParseQueryOptions("DEBUG_ACTION=0:OPEN:WAIT", &refused);
  EXPECT_FALSE(status.ok());
  // A refusal must also leave the field untouched, not just report an error.
  EXPECT_EQ("", refused.debug_action);
  // The daemon's own default options may still carry one.
  TQueryOptions daemon;
  // The flag is still false here, so only the explicit source makes this parse succeed where the
  // same text was refused above.
  EXPECT_TRUE(
      ParseQueryOptions("DEBUG_ACTION=0:OPEN:WAIT", &daemon, QueryOptionSource::DAEMON_CONFIG)
          .ok());
  EXPECT_EQ("0:OPEN:WAIT", daemon.debug_action);
}

}  // namespace
}  // namespace orvex
