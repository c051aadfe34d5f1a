// Copyright (c) the Orvex developers.
//
// The time-zone rules that the zone conversions of timestamps apply, loaded
// once per process by constructing the execution environment's member.
//
// So far constructing it loads nothing: the embedded zone table and the
// lookups complete the class.

#ifndef ORVEX_EXPRS_TIMEZONE_DB_H
#define ORVEX_EXPRS_TIMEZONE_DB_H

namespace orvex {

class TimezoneDatabase {
 public:
  TimezoneDatabase() {}
  ~TimezoneDatabase() {}
  TimezoneDatabase(const TimezoneDatabase&) = delete;
  TimezoneDatabase& operator=(const TimezoneDatabase&) = delete;
};

}  // namespace orvex

#endif
