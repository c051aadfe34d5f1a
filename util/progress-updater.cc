// Copyright (c) the Orvex developers.

#include "util/progress-updater.h"

#include <glog/logging.h>

#include "gutil/strings/substitute.h"

using std::string;

namespace orvex {

// Adds finished units to an atomic counter and logs when the whole percentage has risen far enough
// since the last logged one. Update and ToString each read the counter once and build their text
// from that reading, so count and percentage in a line agree even while other threads add units.
ProgressUpdater::ProgressUpdater(const string& label, int64_t total, int update_period)
  : label_(label),
    logging_level_(2),
    total_(total),
    update_period_(update_period),
    num_complete_(0),
    last_output_percentage_(0) {}

ProgressUpdater::ProgressUpdater()
  : logging_level_(2), total_(0), update_period_(0), num_complete_(0),
    last_output_percentage_(0) {}

int ProgressUpdater::Percentage(int64_t num_complete) const {
  // Dividing as double keeps the fraction: 2 of 3 gives 66, where integer division would give 0.
  return static_cast<int>(static_cast<double>(num_complete) / total_ * 100);
}

string ProgressUpdater::ProgressText(int64_t num_complete, int percentage) const {
  if (num_complete >= total_) {
    return strings::Substitute("$0 100% Complete ($1 out of $2)", label_, num_complete, total_);
  }
  return strings::Substitute("$0: $1% Complete ($2 out of $3)", label_, percentage,
                             num_complete, total_);
}

void ProgressUpdater::Update(int64_t delta) {
  DCHECK_GE(delta, 0);
  if (delta == 0) return;
  num_complete_ += delta;
  int old_percentage = last_output_percentage_;
  int64_t num_complete = num_complete_;
  // Returning here also keeps a zero total away from the division in Percentage.
  if (num_complete >= total_) {
    VLOG(logging_level_) << ProgressText(num_complete, 100);
    return;
  }
  int new_percentage = Percentage(num_complete);
  // With a period of 1 and 2% logged last, 3% stays silent and 4% is logged.
  if (new_percentage - old_percentage > update_period_) {
    // Whether or not another thread got there first, this step is logged.
    last_output_percentage_.Swap(old_percentage, new_percentage);
    VLOG(logging_level_) << ProgressText(num_complete, new_percentage);
  }
}

string ProgressUpdater::ToString() const {
  int64_t num_complete = num_complete_;
  return ProgressText(num_complete, num_complete >= total_ ? 100 : Percentage(num_complete));
}

}  // namespace orvex
