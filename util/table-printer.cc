// Copyright (c) the Orvex developers.

#include "util/table-printer.h"

#include <algorithm>
#include <iomanip>

#include <glog/logging.h>

namespace orvex {

// Lays out text cells in two phases. Adding columns and rows stores the full text and tracks the
// longest length per column; ToString then turns those lengths into field widths and prints titles
// and rows alike through PrintRow. The cap applies only while printing, so it can change between
// calls without losing text.
void TablePrinter::AddColumn(const std::string& label, bool left_align) {
  DCHECK(rows_.empty()) << "columns are added before the first row";
  labels_.push_back(label);
  left_align_.push_back(left_align);
  max_col_widths_.push_back(label.size());
}

void TablePrinter::set_max_output_width(int32_t width) {
  // A cut cell keeps at least its "...".
  DCHECK(width == -1 || width >= 3) << width;
  max_output_width_ = width;
}

void TablePrinter::AddRow(const std::vector<std::string>& row) {
  CHECK(row.size() == labels_.size());
  rows_.push_back(row);
  for (size_t i = 0; i < row.size(); ++i) {
    max_col_widths_[i] = std::max(max_col_widths_[i], row[i].size());
  }
}

void TablePrinter::PrintRow(const std::vector<std::string>& row, const std::vector<int>& widths,
                            std::stringstream* out) const {
  CHECK(row.size() == labels_.size());
  for (size_t i = 0; i < row.size(); ++i) {
    // Takes off the 2 that ToString added for padding.
    const size_t text_width = widths[i] - 2;
    std::string cell;
    if (i != 0) cell += " ";
    if (row[i].size() <= text_width) {
      cell += row[i];
    } else {
      // The subtraction is unsigned, so the text width must be at least 3; a width of 6 keeps 3
      // characters.
      cell.append(row[i], 0, text_width - 3);
      cell += "...";
    }
    if (i != row.size() - 1) cell += " ";
    *out << (left_align_[i] ? std::left : std::right) << std::setw(widths[i]) << cell;
  }
}

std::string TablePrinter::ToString(const std::string& prefix) const {
  std::vector<int> widths;
  int total_width = 0;
  for (size_t width : max_col_widths_) {
    if (max_output_width_ >= 0) width = std::min<size_t>(width, max_output_width_);
    widths.push_back(static_cast<int>(width) + 2);
    total_width += widths.back();
  }

  std::stringstream out;
  out << prefix;
  PrintRow(labels_, widths, &out);
  out << "\n" << std::string(total_width, '-') << "\n";
  for (size_t i = 0; i < rows_.size(); ++i) {
    // The rule has already ended its own line, so the first row needs no line feed.
    if (i != 0) out << "\n";
    PrintRow(rows_[i], widths, &out);
  }
  return out.str();
}

}  // namespace orvex
