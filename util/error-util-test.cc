// Copyright (c) the Orvex developers.

#include "util/error-util.h"

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace orvex {
namespace {

TEST(ErrorUtilTest, GetStrErrMsg) {
  errno = 0;
  EXPECT_EQ("", GetStrErrMsg());
  errno = ENOENT;
  EXPECT_EQ("Error(2): No such file or directory", GetStrErrMsg());
  errno = EACCES;
  EXPECT_EQ("Error(13): Permission denied", GetStrErrMsg());
  // A number the C library has no text for still gets one.
  errno = 123456;
  EXPECT_EQ(0, GetStrErrMsg().find("Error(123456): "));
  EXPECT_GT(GetStrErrMsg().size(), strlen("Error(123456): "));
}

// Stands in for the catalog's table name message.
struct TableName {
  std::string db_name;
  std::string table_name;
};

TEST(ErrorUtilTest, TablesMissingStatsWarning) {
  EXPECT_EQ("", GetTablesMissingStatsWarning(std::vector<TableName>()));
  EXPECT_EQ("WARNING: The following tables are missing relevant table and/or column "
            "statistics.\ndb1.t1,db2.t2,.t3",
            GetTablesMissingStatsWarning(
                std::vector<TableName>{{"db1", "t1"}, {"db2", "t2"}, {"", "t3"}}));
}

}  // namespace
}  // namespace orvex
