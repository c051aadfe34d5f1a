// Copyright (c) the Orvex developers.

#include "exprs/timezone-db.h"

#include <exception>
#include <mutex>
#include <sstream>
#include <unordered_map>

#include <boost/algorithm/string/predicate.hpp>
#include <glog/logging.h>

#include "runtime/timestamp-value.h"

namespace orvex {

using boost::local_time::posix_time_zone;

boost::local_time::tz_database TimezoneDatabase::tz_database_;
std::vector<std::string> TimezoneDatabase::tz_region_list_;

namespace {

// Moscow moved to a constant +4 hours in 2011; the table's line for it is
// older than that. Boost reads the offsets with their sign as written.
const TimezonePtr MOSCOW_ZONE_SINCE_2011(new posix_time_zone("MSK+04MSK+00,M3.5.0,M10.5.0"));

// "UTC" and "GMT" as abbreviations would otherwise first meet a zone that
// has summer time (Antarctica/Troll is UTC in winter and +2 in summer).
const TimezonePtr UTC_ZONE(new posix_time_zone("UTC+00"));
const TimezonePtr GMT_ZONE(new posix_time_zone("GMT+00"));

// Abbreviations and names, each to the first region in ID order that
// carries it. Filled once with the database and only read afterwards.
std::unordered_map<std::string, TimezonePtr>* name_index =
    new std::unordered_map<std::string, TimezonePtr>();

std::once_flag load_once;

}  // namespace

TimezoneDatabase::TimezoneDatabase() { std::call_once(load_once, &TimezoneDatabase::Load); }

void TimezoneDatabase::Load() {
  // The loader reads the table back through its own parser, which throws on
  // a malformed line; the embedded table has none, but a failure must not
  // stop the daemon's start-up.
  try {
    std::istringstream table(TIMEZONE_DATABASE_STR);
    std::string header;
    std::getline(table, header);  // the column names
    tz_database_.load_from_stream(table);
  } catch (const std::exception& e) {
    LOG(ERROR) << "Could not load the timezone database: " << e.what();
    return;
  }
  tz_region_list_ = tz_database_.region_list();
  for (const std::string& region : tz_region_list_) {
    TimezonePtr zone = tz_database_.time_zone_from_region(region);
    CHECK(zone != nullptr) << region;
    for (const std::string& name : {zone->dst_zone_abbrev(), zone->std_zone_abbrev(),
                                    zone->dst_zone_name(), zone->std_zone_name()}) {
      name_index->emplace(name, zone);
    }
  }
}

TimezonePtr TimezoneDatabase::FindTimezone(const std::string& tz, const TimestampValue& tv) {
  const boost::gregorian::date& d = tv.get_date();
  if (!d.is_special()) {
    boost::gregorian::date::ymd_type ymd = d.year_month_day();
    if ((ymd.year > 2011 || (ymd.year == 2011 && ymd.month > 3)) &&
        (boost::iequals(tz, "Europe/Moscow") || boost::iequals(tz, "Moscow") ||
         boost::iequals(tz, "MSK"))) {
      return MOSCOW_ZONE_SINCE_2011;
    }
  }
  if (tz == "UTC") return UTC_ZONE;
  if (tz == "GMT") return GMT_ZONE;
  if (tz.find('/') == std::string::npos) {
    auto it = name_index->find(tz);
    return it == name_index->end() ? TimezonePtr() : it->second;
  }
  return tz_database_.time_zone_from_region(tz);
}

}  // namespace orvex
