// Copyright (c) the Orvex developers.
//
// Rows of text cells laid out as a fixed-width plain-text table with a title
// row and a dashed rule, for log lines and profiles.

#ifndef ORVEX_UTIL_TABLE_PRINTER_H
#define ORVEX_UTIL_TABLE_PRINTER_H

#include <cstdint>
#include <sstream>
#include <string>
#include <vector>

namespace orvex {

class TablePrinter {
 public:
  TablePrinter() {}

  // Appends a column. All columns are added before the first row.
  void AddColumn(const std::string& label, bool left_align);

  // Caps the text width of every column; longer cells are cut and end in
  // "...". -1 removes the cap; any other cap must be at least 3.
  void set_max_output_width(int32_t width);

  // Appends a row; it must have exactly one cell per column.
  void AddRow(const std::vector<std::string>& row);

  // The table: 'prefix', the title row, the rule, then the rows separated by
  // line feeds (none after the last row).
  std::string ToString(const std::string& prefix = "") const;

 private:
  void PrintRow(const std::vector<std::string>& row, const std::vector<int>& widths,
                std::stringstream* out) const;

  std::vector<std::string> labels_;
  std::vector<bool> left_align_;
  int32_t max_output_width_ = -1;
  std::vector<std::vector<std::string>> rows_;
  // Per column, the longest text seen: its title or any cell.
  std::vector<size_t> max_col_widths_;
};

}  // namespace orvex

#endif
