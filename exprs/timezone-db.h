// Copyright (c) the Orvex developers.
//
// The time-zone rules that the zone conversions of timestamps apply. The
// zone table is part of the program (generated at build time from the zone
// file that Boost.DateTime publishes) and is loaded from
// memory, once per process, when the execution environment constructs its
// member; from then on it is only read, by any number of threads.

#ifndef ORVEX_EXPRS_TIMEZONE_DB_H
#define ORVEX_EXPRS_TIMEZONE_DB_H

#include <string>
#include <vector>

#include <boost/date_time/local_time/local_time.hpp>
#include <boost/shared_ptr.hpp>

namespace orvex {

class TimestampValue;

typedef boost::date_time::time_zone_base<boost::posix_time::ptime, char> TimezoneBase;
typedef boost::shared_ptr<TimezoneBase> TimezonePtr;

class TimezoneDatabase {
 public:
  // Loads the embedded table unless an earlier construction did. A table
  // that does not load is logged and leaves the database empty.
  TimezoneDatabase();
  // The database stays loaded until the process ends.
  ~TimezoneDatabase() {}
  TimezoneDatabase(const TimezoneDatabase&) = delete;
  TimezoneDatabase& operator=(const TimezoneDatabase&) = delete;

  // The zone that 'tz' names at the moment 'tv', or null. In order:
  //  - "Europe/Moscow", "Moscow" and "MSK" in any letter case name Moscow's
  //    constant +4 zone from April 2011 on ('tv' must have a date for this);
  //  - "UTC" and "GMT", spelt exactly so, name a zone of offset zero without
  //    summer time;
  //  - a name without "/" is looked for, with letter case, among each
  //    region's summer-time abbreviation, standard abbreviation, summer-time
  //    name and standard name; the first region in ascending ID order that
  //    carries it wins (the empty name finds the first region without
  //    summer time);
  //  - any other name must be a region ID exactly.
  static TimezonePtr FindTimezone(const std::string& tz, const TimestampValue& tv);

  // Every region ID loaded, in ascending byte order.
  static const std::vector<std::string>& region_list() { return tz_region_list_; }

  // The zone table: Boost's zone file layout, a header line then
  // one line per zone, NUL-terminated.
  static const char* TIMEZONE_DATABASE_STR;

 private:
  // Fills the database, the region list and the name index from the table.
  static void Load();

  static boost::local_time::tz_database tz_database_;
  static std::vector<std::string> tz_region_list_;
};

}  // namespace orvex

#endif
