// Copyright (c) the Orvex developers.

#include "exprs/timezone-db.h"

#include <sched.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <iostream>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "runtime/timestamp-value.h"

namespace orvex {
namespace {

using boost::gregorian::date;
using boost::posix_time::hours;
using boost::posix_time::ptime;
using boost::posix_time::time_duration;

TimestampValue Day(int y, int m, int d) { return TimestampValue(date(y, m, d), hours(12)); }

// Local time minus UTC at the UTC instant 'utc'.
time_duration OffsetAt(const TimezonePtr& zone, const ptime& utc) {
  boost::local_time::local_date_time ldt(utc, zone);
  return ldt.local_time() - utc;
}

class TimezoneDatabaseTest : public testing::Test {
 protected:
  static void SetUpTestSuite() { static TimezoneDatabase db; }
  static TimezonePtr Region(const std::string& id) {
    TimezonePtr z = TimezoneDatabase::FindTimezone(id, Day(2000, 1, 1));
    EXPECT_TRUE(z != nullptr) << id;
    return z;
  }
};

TEST_F(TimezoneDatabaseTest, TheWholeTableLoads) {
  const std::vector<std::string>& regions = TimezoneDatabase::region_list();
  ASSERT_EQ(519u, regions.size());
  EXPECT_EQ("Africa/Abidjan", regions.front());
  EXPECT_EQ("Pacific/Yap", regions.back());
  EXPECT_TRUE(std::is_sorted(regions.begin(), regions.end()));
  // The table's own text: the header line and the last zone's line.
  EXPECT_EQ(0, strncmp(TimezoneDatabase::TIMEZONE_DATABASE_STR, "\"ID\",\"STD ABBR\",", 16));
  std::string table(TimezoneDatabase::TIMEZONE_DATABASE_STR);
  ASSERT_FALSE(table.empty());
  EXPECT_EQ('\n', table.back());
  EXPECT_NE(std::string::npos, table.find("\n\"Pacific/Yap\","));
  // A second construction neither reloads nor changes anything.
  TimezoneDatabase again;
  EXPECT_EQ(519u, TimezoneDatabase::region_list().size());
}

// Since April 2011 the Moscow names give a constant +4 zone, ignoring case;
// before, they go through the ordinary rules, where only the table's own
// spellings are found.
TEST_F(TimezoneDatabaseTest, MoscowRule) {
  const ptime jan(date(2013, 1, 15), hours(0)), jul(date(2013, 7, 15), hours(0));
  for (const char* name : {"MSK", "msk", "Moscow", "MOSCOW", "Europe/Moscow",
                           "europe/moscow", "EUROPE/MOSCOW"}) {
    SCOPED_TRACE(name);
    TimezonePtr z = TimezoneDatabase::FindTimezone(name, Day(2011, 4, 1));
    ASSERT_TRUE(z != nullptr);
    EXPECT_EQ(hours(4), OffsetAt(z, jan));
    EXPECT_EQ(hours(4), OffsetAt(z, jul));
    EXPECT_EQ(z, TimezoneDatabase::FindTimezone(name, Day(2025, 12, 31)));
  }

  const TimestampValue before = Day(2011, 3, 31);
  TimezonePtr moscow = TimezoneDatabase::FindTimezone("Europe/Moscow", before);
  ASSERT_TRUE(moscow != nullptr);
  EXPECT_EQ(hours(3), moscow->base_utc_offset());
  EXPECT_FALSE(moscow->has_dst());
  EXPECT_EQ(hours(3), OffsetAt(moscow, jul));
  // "MSK" is an abbreviation here: the first region in ID order carrying it.
  EXPECT_EQ(Region("Europe/Minsk"), TimezoneDatabase::FindTimezone("MSK", before));
  EXPECT_TRUE(TimezoneDatabase::FindTimezone("Moscow", before) == nullptr);
  EXPECT_TRUE(TimezoneDatabase::FindTimezone("europe/moscow", before) == nullptr);
  EXPECT_TRUE(TimezoneDatabase::FindTimezone("msk", before) == nullptr);
}

TEST_F(TimezoneDatabaseTest, LookupByName) {
  struct Case {
    const char* name;
    const char* region;  // null: no zone
  } cases[] = {
      {"America/New_York", "America/New_York"},
      {"america/new_york", nullptr},   // region IDs keep their case
      {"America/New_York ", nullptr},  // and are never trimmed
      {"Nowhere/Else", nullptr},
      {"EST/", nullptr},  // a "/" makes it a region ID, never an abbreviation
      {"EST", "America/Atikokan"},   // shared abbreviation: the first ID
      {"EDT", "America/Detroit"},    // summer-time abbreviation
      {"CET", "Africa/Algiers"},
      {"est", nullptr},              // abbreviations keep their case too
      {"", "Africa/Abidjan"},        // the first zone without summer time
      {"Etc/UTC", "Etc/UTC"},
      {"utc", nullptr},
      {"Utc", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TimezonePtr z = TimezoneDatabase::FindTimezone(c.name, Day(2014, 6, 1));
    if (c.region == nullptr) {
      EXPECT_TRUE(z == nullptr);
    } else {
      EXPECT_EQ(Region(c.region), z);
    }
  }
}

// Without their own rule "UTC" would find Antarctica/Troll, two hours ahead
// in summer.
TEST_F(TimezoneDatabaseTest, UtcAndGmtHaveNoOffset) {
  for (const char* name : {"UTC", "GMT"}) {
    SCOPED_TRACE(name);
    TimezonePtr z = TimezoneDatabase::FindTimezone(name, Day(2014, 7, 1));
    ASSERT_TRUE(z != nullptr);
    EXPECT_FALSE(z->has_dst());
    EXPECT_EQ(name, z->std_zone_abbrev());
    for (int month : {1, 7}) {
      EXPECT_EQ(hours(0), OffsetAt(z, ptime(date(2014, month, 15), hours(13))));
    }
  }
  TimezonePtr troll = Region("Antarctica/Troll");
  EXPECT_EQ(hours(2), OffsetAt(troll, ptime(date(2014, 7, 15), hours(13))));
}

// The zones the table gives behave as the rules in their lines say.
TEST_F(TimezoneDatabaseTest, ZonesFollowTheirRules) {
  TimezonePtr ny = Region("America/New_York");
  EXPECT_EQ(hours(-5), OffsetAt(ny, ptime(date(2014, 1, 15), hours(12))));
  EXPECT_EQ(hours(-4), OffsetAt(ny, ptime(date(2014, 7, 15), hours(12))));
  TimezonePtr sydney = Region("Australia/Sydney");
  EXPECT_EQ(hours(11), OffsetAt(sydney, ptime(date(2014, 1, 15), hours(12))));
  EXPECT_EQ(hours(10), OffsetAt(sydney, ptime(date(2014, 7, 15), hours(12))));
  TimezonePtr kolkata = Region("Asia/Kolkata");
  EXPECT_EQ(hours(5) + boost::posix_time::minutes(30),
            OffsetAt(kolkata, ptime(date(2014, 7, 15), hours(12))));
}

// The load reads the table from memory: with a read-only "/tmp" (in a
// mount namespace of its own) a fresh process still gets every zone. Exits
// with 5 where the process may not make the namespace.
void LoadWithReadOnlyTmp() {
  if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
      mount("/tmp", "/tmp", nullptr, MS_BIND, nullptr) != 0 ||
      mount(nullptr, "/tmp", nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr) != 0) {
    _exit(5);
  }
  char path[] = "/tmp/orvex.tzdb.XXXXXX";
  if (mkstemp(path) >= 0) _exit(3);
  if (!TimezoneDatabase::region_list().empty()) _exit(4);
  TimezoneDatabase db;
  bool loaded = TimezoneDatabase::region_list().size() == 519 &&
                TimezoneDatabase::FindTimezone("Europe/Paris", Day(2014, 1, 1)) != nullptr;
  _exit(loaded ? 0 : 1);
}

TEST(TimezoneDatabaseLoadTest, LoadsWithReadOnlyTmp) {
  testing::FLAGS_gtest_death_test_style = "threadsafe";
  auto loaded_or_not_privileged = [](int status) {
    if (WIFEXITED(status) && WEXITSTATUS(status) == 5) {
      std::cerr << "No mount namespace for this process: not checked\n";
      return true;
    }
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
  };
  EXPECT_EXIT(LoadWithReadOnlyTmp(), loaded_or_not_privileged, "");
}

// Threads that construct the database and look zones up at the same time
// all see the whole table.
TEST(TimezoneDatabaseLoadTest, ConcurrentLoadAndLookups) {
  std::vector<std::thread> threads;
  std::vector<int> found(8, 0);
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([i, &found] {
      TimezoneDatabase db;
      for (const char* name : {"America/Chicago", "CST", "EST", "Europe/Berlin", "MSK"}) {
        found[i] += TimezoneDatabase::FindTimezone(name, Day(2010, 5, 5)) != nullptr;
      }
    });
  }
  for (std::thread& t : threads) t.join();
  for (int n : found) EXPECT_EQ(5, n);
}

}  // namespace
}  // namespace orvex
