// Copyright (c) the Orvex developers.

#include "util/query-option-names.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "util/ddl-type-names.h"

namespace orvex {
namespace {

// Every option: its name, as clients write it, and the TQueryOptions field
// id it sets, transcribed from the option table rather than from the code.
TEST(QueryOptionNamesTest, EveryNameSelectsItsField) {
  struct Case {
    const char* name;
    int16_t field_id;
  };
  // Rows stand in the order of the enum's values, which is not that of the field ids: MEM_LIMIT is
  // the fifth row, value 4, but sets field 12.
  const Case cases[] = {
      {"ABORT_ON_ERROR", 1}, {"MAX_ERRORS", 2}, {"DISABLE_CODEGEN", 3}, {"BATCH_SIZE", 4},
      {"MEM_LIMIT", 12}, {"NUM_NODES", 5}, {"MAX_SCAN_RANGE_LENGTH", 6},
      {"MAX_IO_BUFFERS", 8}, {"NUM_SCANNER_THREADS", 7}, {"ALLOW_UNSUPPORTED_FORMATS", 9},
      {"DEFAULT_ORDER_BY_LIMIT", 10}, {"DEBUG_ACTION", 11},
      {"ABORT_ON_DEFAULT_LIMIT_EXCEEDED", 13}, {"PARQUET_COMPRESSION_CODEC", 14},
      {"HBASE_CACHING", 15}, {"HBASE_CACHE_BLOCKS", 16}, {"PARQUET_FILE_SIZE", 17},
      {"EXPLAIN_LEVEL", 18}, {"SYNC_DDL", 19}, {"REQUEST_POOL", 20}, {"V_CPU_CORES", 21},
      {"RESERVATION_REQUEST_TIMEOUT", 22}, {"DISABLE_CACHED_READS", 23},
      {"DISABLE_OUTERMOST_TOPN", 24}};
  // Stops the test before the loop could index past the table, and fails when an option is added
  // without a row here.
  ASSERT_EQ(static_cast<size_t>(kNumQueryOptions), sizeof(cases) / sizeof(cases[0]));
  std::vector<std::string> listed;
  for (int v = 0; v < kNumQueryOptions; ++v) {
    const Case& c = cases[v];
    SCOPED_TRACE(c.name);
    TOrvexQueryOptions::type option;
    ASSERT_TRUE(LookUpQueryOption(c.name, &option).ok());
    // The row's position is the expected enum value, so a row out of order fails here.
    EXPECT_EQ(v, option);
    EXPECT_EQ(c.field_id, QueryOptionFieldId(option));
    EXPECT_EQ(c.name, QueryOptionName(option));
    listed.push_back(c.name);
  }
  // Listing gives the table's upper-case names in value order.
  EXPECT_EQ(listed, QueryOptionNames());
}

// Case is the one difference the lookup forgives: a dash, a space at either end, a missing or an
// extra letter, the empty name and a number are all refused.
TEST(QueryOptionNamesTest, LookupIgnoresCaseOnly) {
  struct Case {
    std::string name;
    bool found;
    TOrvexQueryOptions::type option;
  };
  // The row with the embedded null gives its length, 10 (eight letters, the null and X), because a
  // plain literal would end at the null and become the valid SYNC_DDL. It shows that the lookup
  // compares the whole string.
  const Case cases[] = {
      {"SYNC_DDL", true, TOrvexQueryOptions::SYNC_DDL},
      {"sync_ddl", true, TOrvexQueryOptions::SYNC_DDL},
      {"Sync_Ddl", true, TOrvexQueryOptions::SYNC_DDL},
      {"mem_LIMIT", true, TOrvexQueryOptions::MEM_LIMIT},
      {"v_cpu_cores", true, TOrvexQueryOptions::V_CPU_CORES},
      {"SYNC-DDL", false, {}},
      {"sync_ddl ", false, {}},
      {" sync_ddl", false, {}},
      {"SYNC_DD", false, {}},
      {"SYNC_DDLX", false, {}},
      {std::string("SYNC_DDL\0X", 10), false, {}},
      {"", false, {}},
      {"4", false, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // No row expects ABORT_ON_ERROR, so it serves as a marker: a found name must replace it and a
    // refused one must leave it as it was.
    TOrvexQueryOptions::type option = TOrvexQueryOptions::ABORT_ON_ERROR;
    Status status = LookUpQueryOption(c.name, &option);
    EXPECT_EQ(c.found, status.ok());
    if (c.found) {
      EXPECT_EQ(c.option, option);
    } else {
      // The name as given, whatever it holds.
      EXPECT_EQ("Ignoring invalid configuration option: " + c.name, status.GetErrorMsg());
      EXPECT_EQ(TOrvexQueryOptions::ABORT_ON_ERROR, option);
    }
  }
}

TEST(QueryOptionNamesTest, ValuesOutsideTheEnum) {
  // One below the first value, one past the last, since values run from 0 to kNumQueryOptions - 1,
  // and one far beyond. The field id is then -1 and the name empty, so neither function may index
  // a table with such a value unchecked.
  for (int v : {-1, kNumQueryOptions, 1000}) {
    auto option = static_cast<TOrvexQueryOptions::type>(v);
    EXPECT_EQ(-1, QueryOptionFieldId(option));
    EXPECT_EQ("", QueryOptionName(option));
  }
}

// The kinds' names reach profiles and audit records; a number a planner
// sends without a name prints as nothing.
TEST(QueryOptionNamesTest, DdlKindNames) {
  // The three printers follow one rule: a known value gives its enum name, and a number without a
  // name gives an empty string rather than a failure. The casts build such numbers, 20 and -1 for
  // the first printer, 10 and 12 for the other two.
  EXPECT_EQ("CREATE_TABLE_AS_SELECT", PrintTDdlType(TDdlType::CREATE_TABLE_AS_SELECT));
  EXPECT_EQ("DROP_DATA_SOURCE", PrintTDdlType(TDdlType::DROP_DATA_SOURCE));
  EXPECT_EQ("", PrintTDdlType(static_cast<TDdlType::type>(20)));
  EXPECT_EQ("", PrintTDdlType(static_cast<TDdlType::type>(-1)));
  EXPECT_EQ("SHOW_DATA_SRCS", PrintTCatalogOpType(TCatalogOpType::SHOW_DATA_SRCS));
  EXPECT_EQ("", PrintTCatalogOpType(static_cast<TCatalogOpType::type>(10)));
  EXPECT_EQ("SET_CACHED", PrintTAlterTableType(TAlterTableType::SET_CACHED));
  EXPECT_EQ("", PrintTAlterTableType(static_cast<TAlterTableType::type>(12)));
}

}  // namespace
}  // namespace orvex
