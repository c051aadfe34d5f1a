// Copyright (c) the Orvex developers.

#include "util/table-printer.h"

#include <gtest/gtest.h>

namespace orvex {
namespace {

// Compares whole rendered tables, blanks included, so a change in padding, alignment or cutting
// shows up as a different string. The tests build their own printers, add columns before rows and
// check the result of ToString, while the last one expects the process to die on a row of the
// wrong width.
TEST(TablePrinterTest, OneLeftAlignedColumn) {
  TablePrinter printer;
  printer.AddColumn("A", true);
  printer.AddRow({"x"});
  printer.AddRow({"yyy"});
  EXPECT_EQ(">>A    \n"
            "-----\n"
            "x    \n"
            "yyy  ",
            printer.ToString(">>"));
}

TEST(TablePrinterTest, AlignmentAndSeparatingBlanks) {
  TablePrinter printer;
  printer.AddColumn("a", true);
  printer.AddColumn("b", false);
  printer.AddRow({"x", "y"});
  EXPECT_EQ("a    b\n"
            "------\n"
            "x    y",
            printer.ToString());

  // A middle column carries a blank on each side; the outer columns only on
  // their inner side.
  TablePrinter three;
  // The longest texts are 4, 3 and 5 characters; with 2 added to each, the fields are 6, 5 and 7
  // wide, hence 18 dashes.
  three.AddColumn("left", true);
  three.AddColumn("mid", false);
  three.AddColumn("right", false);
  three.AddRow({"1", "22", "333"});
  EXPECT_EQ("left   mid   right\n"
            "------------------\n"
            "1       22     333",
            three.ToString());
}

TEST(TablePrinterTest, WidthCap) {
  struct Case {
    std::string value;
    std::string row_line;
  };
  // At a cap of 3, "abc" just fits, while "abcd" leaves no room for a character before its "...".
  const Case cases[] = {
      {"abcdefgh", "l   ...  r "},
      {"abc", "l   abc  r "},
      {"abcd", "l   ...  r "},
  };
  for (const Case& c : cases) {
    TablePrinter printer;
    printer.set_max_output_width(3);
    printer.AddColumn("L", true);
    printer.AddColumn("M", false);
    printer.AddColumn("R", true);
    printer.AddRow({"l", c.value, "r"});
    EXPECT_EQ("L     M  R \n"
              "-----------\n" + c.row_line,
              printer.ToString())
        << c.value;
  }

  // A wider cap cuts to cap - 3 characters followed by "...".
  TablePrinter printer;
  printer.set_max_output_width(6);
  printer.AddColumn("Operator", true);
  printer.AddRow({"01:AGGREGATE"});
  EXPECT_EQ("Ope...  \n--------\n01:...  ", printer.ToString());

  // Removing the cap again shows everything.
  printer.set_max_output_width(-1);
  // The printer still holds the full text, so the 12 characters plus 2 give 14 dashes.
  EXPECT_EQ("Operator      \n--------------\n01:AGGREGATE  ", printer.ToString());
}

TEST(TablePrinterTest, UncappedColumnFitsLongestCell) {
  const std::string long_cell(100, 'z');
  TablePrinter printer;
  printer.AddColumn("c", false);
  printer.AddRow({"1"});
  printer.AddRow({long_cell});
  std::string text = printer.ToString();
  // The field is 100 + 2 wide, so a one-character cell gets 101 blanks in front.
  EXPECT_EQ(std::string(101, ' ') + "c\n" + std::string(102, '-') + "\n" +
                std::string(101, ' ') + "1\n  " + long_cell,
            text);
}

TEST(TablePrinterTest, NoRowsEndsAfterRule) {
  TablePrinter printer;
  printer.AddColumn("Host", true);
  printer.AddColumn("Rows", false);
  // The first line feed is the prefix; the last one ends the rule even without rows.
  EXPECT_EQ("\nHost    Rows\n------------\n", printer.ToString("\n"));
}

TEST(TablePrinterDeathTest, RowOfWrongWidth) {
  TablePrinter printer;
  printer.AddColumn("a", true);
  printer.AddColumn("b", true);
  EXPECT_DEATH(printer.AddRow({"only one"}), "row.size\\(\\) == labels_.size\\(\\)");
}

}  // namespace
}  // namespace orvex
