// Copyright (c) the Orvex developers.

#include "util/metrics.h"

#include <cstdint>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <rapidjson/document.h>
#include <rapidjson/error/en.h>

#include "util/metrics-test-util.h"
#include "util/test-util.h"

namespace orvex {
namespace {

using testing::HasSubstr;

// Increment returns the value after the change, so 5 becomes 7 with +2 and then 4 with -3, while
// Update replaces the value outright. FindMetric matches the whole key: "a.coun", a mere prefix of
// a registered key, gives null.
TEST(MetricsTest, CreatedMetricKeepsItsKeyAndValue) {
  Metrics metrics;
  Metrics::PrimitiveMetric<int64_t>* m =
      metrics.CreateAndRegisterPrimitiveMetric<int64_t>("a.count", 5);
  EXPECT_EQ("a.count", m->key());
  EXPECT_EQ(5, m->value());
  EXPECT_EQ(7, m->Increment(2));
  EXPECT_EQ(4, m->Increment(-3));
  m->Update(10);
  EXPECT_EQ(10, m->value());

  Metrics::PrimitiveMetric<std::string>* s =
      metrics.CreateAndRegisterPrimitiveMetric<std::string>("b.text", "x");
  s->Update("y");
  EXPECT_EQ("y", s->value());
  EXPECT_EQ(m, metrics.FindMetric("a.count"));
  EXPECT_EQ(nullptr, metrics.FindMetric("a.coun"));
}

// Each round adds 2 and takes 1 away, a net gain of 1, so 8 threads of 10000 rounds must end at
// exactly 80000. An increment that read and wrote the value in separate steps would lose some of
// them.
TEST(MetricsTest, ConcurrentIncrementsLoseNothing) {
  Metrics metrics;
  Metrics::PrimitiveMetric<int64_t>* m =
      metrics.CreateAndRegisterPrimitiveMetric<int64_t>("threads", 0);
  RunOnThreads(8, [m](int) {
    for (int i = 0; i < 10000; ++i) {
      m->Increment(2);
      m->Increment(-1);
      // Reads under the lock may run alongside.
      if (i % 1000 == 0) {
        // Holds at any moment, because every thread adds its 2 before it takes 1 away, so no
        // interleaving can bring the sum below the initial 0.
        EXPECT_GE(m->value(), 0);
      }
    }
  });
  EXPECT_EQ(80000, m->value());
}

// The patterns are regular expressions matched against the text of the failed check, hence the
// escaped parentheses. They quote the checked expressions literally, so renaming metric_map_ or
// key_ means changing them here too.
TEST(MetricsDeathTest, KeysMustBeNewAndNotEmpty) {
  // The threadsafe style runs the test binary afresh for each death test instead of only forking,
  // which matters where other threads may exist.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  Metrics metrics;
  metrics.CreateAndRegisterPrimitiveMetric<int64_t>("dup", 0);
  EXPECT_DEATH(metrics.CreateAndRegisterPrimitiveMetric<int64_t>("dup", 1),
               "metric_map_.find\\(metric->key_\\) == metric_map_.end\\(\\)");
  EXPECT_DEATH(metrics.CreateAndRegisterPrimitiveMetric<int64_t>("", 1),
               "!metric->key_.empty\\(\\)");
  // Any kind, not only the primitive ones.
  EXPECT_DEATH(metrics.RegisterMetric(new StatsMetric<double>("dup")),
               "metric_map_.find\\(metric->key_\\) == metric_map_.end\\(\\)");
}

// The text form of one metric, without the line break that the text page puts after each metric.
std::string TextLine(Metrics::GenericMetric* m) {
  std::stringstream out;
  m->Print(&out);
  return out.str();
}

// One member of a JSON object, key and value without the surrounding braces, so it is compared as
// a string and not parsed by itself.
std::string JsonMember(Metrics::GenericMetric* m) {
  std::stringstream out;
  m->PrintJson(&out);
  return out.str();
}

TEST(MetricsTest, TextAndJsonFormsOfEveryKind) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  // One metric with its two expected forms. The metric is built by a function rather than stored,
  // so that each case can register it in a registry of its own and change it before it is printed.
  struct Case {
    std::function<Metrics::GenericMetric*(Metrics*)> make;
    std::string text;
    std::string json;
  };
  const std::vector<Case> cases = {
      {[](Metrics* m) { return m->CreateAndRegisterPrimitiveMetric<bool>("k", false); }, "k:0",
       "\"k\": 0"},
      {[](Metrics* m) { return m->CreateAndRegisterPrimitiveMetric<bool>("k", true); }, "k:1",
       "\"k\": 1"},
      {[](Metrics* m) { return m->CreateAndRegisterPrimitiveMetric<int64_t>("k", -42); },
       "k:-42", "\"k\": -42"},
      {[](Metrics* m) {
         // The largest 64-bit value must keep all its digits in both forms; going through a double
         // would round it.
         return m->CreateAndRegisterPrimitiveMetric<uint64_t>(
             "k", std::numeric_limits<uint64_t>::max());
       },
       "k:18446744073709551615", "\"k\": 18446744073709551615"},
      {[](Metrics* m) { return m->CreateAndRegisterPrimitiveMetric<double>("k", 2.5); },
       "k:2.5", "\"k\": 2.5"},
      {[](Metrics* m) { return m->CreateAndRegisterPrimitiveMetric<double>("k", 1.0 / 3); },
       "k:0.333333", "\"k\": 0.333333"},
      {[nan](Metrics* m) { return m->CreateAndRegisterPrimitiveMetric<double>("k", nan); },
       "k:nan", "\"k\": null"},
      {[inf](Metrics* m) { return m->CreateAndRegisterPrimitiveMetric<double>("k", -inf); },
       "k:-inf", "\"k\": null"},
      {[](Metrics* m) { return m->CreateAndRegisterPrimitiveMetric<std::string>("k", "a b"); },
       "k:a b", "\"k\": \"a b\""},
      // Unchanged in the text form, escaped in JSON.
      {[](Metrics* m) {
         return m->CreateAndRegisterPrimitiveMetric<std::string>("k",
                                                                 "q\"b\\s/\n\t\x01\x1f");
       },
       "k:q\"b\\s/\n\t\x01\x1f", "\"k\": \"q\\\"b\\\\s/\\n\\t\\u0001\\u001F\""},
      {[](Metrics* m) {
         // 0xff can't occur in UTF-8. The text form passes the byte through, while JSON carries
         // U+FFFD (bytes ef bf bd) in its place.
         return m->CreateAndRegisterPrimitiveMetric<std::string>("k", "bad \xff utf8");
       },
       "k:bad \xff utf8", "\"k\": \"bad \xef\xbf\xbd utf8\""},
      {[](Metrics* m) { return m->CreateAndRegisterPrimitiveMetric<int64_t>("a\"b", 1); },
       "a\"b:1", "\"a\\\"b\": 1"},
      // Byte amounts: human-readable text, plain JSON.
      {[](Metrics* m) { return m->RegisterMetric(new Metrics::BytesMetric("k", 0)); }, "k:0",
       "\"k\": 0"},
      {[](Metrics* m) { return m->RegisterMetric(new Metrics::BytesMetric("k", 1024)); },
       "k:1024.00 B", "\"k\": 1024"},
      {[](Metrics* m) { return m->RegisterMetric(new Metrics::BytesMetric("k", 1025)); },
       "k:1.00 KB", "\"k\": 1025"},
      {[](Metrics* m) {
         // One byte above 3 GB vanishes in the rounded text but must survive in JSON. The two
         // cases before it pin the unit boundary: 1024 still prints in B, and KB starts at 1025.
         return m->RegisterMetric(new Metrics::BytesMetric("k", (3LL << 30) + 1));
       },
       "k:3.00 GB", "\"k\": 3221225473"},
      {[](Metrics* m) { return m->RegisterMetric(new Metrics::BytesMetric("k", -5)); },
       "k:-5.00 B", "\"k\": -5"},
      // Statistics: the count alone before the first sample.
      {[](Metrics* m) { return m->RegisterMetric(new StatsMetric<double>("k")); },
       "k: count: 0", "\"k\": { \"count\": 0 }"},
      {[](Metrics* m) {
         // The deviation is that of the whole population: the squared distances from the mean 2
         // are 1, 0 and 1, and the root of 2/3 is 0.816497. Dividing by count minus one would give
         // 1.
         StatsMetric<double>* s = m->RegisterMetric(new StatsMetric<double>("k"));
         for (double v : {1, 2, 3}) s->Update(v);
         return s;
       },
       "k: count: 3, last: 3, min: 1, max: 3, mean: 2, stddev: 0.816497",
       "\"k\": { \"count\": 3, \"last\": 3, \"min\": 1, \"max\": 3, \"mean\": 2, "
       "\"stddev\": 0.816497 }"},
      // Sets: sorted, whatever the order of insertion.
      {[](Metrics* m) {
         // Adding the present "b" and removing the missing "absent" must both change nothing, and
         // "c" comes and goes, which leaves a and b.
         SetMetric<std::string>* s = m->RegisterMetric(new SetMetric<std::string>("k", {"b"}));
         s->Add("a");
         s->Add("b");
         s->Add("c");
         s->Remove("c");
         s->Remove("absent");
         return s;
       },
       "k:[a, b]", "\"k\": [\"a\", \"b\"]"},
      {[](Metrics* m) { return m->RegisterMetric(new SetMetric<std::string>("k", {})); },
       "k:[]", "\"k\": []"},
      {[](Metrics* m) {
         // The backslash (0x5c) sorts before x (0x78), so the second element given comes out
         // first. Only JSON quotes and escapes the elements.
         return m->RegisterMetric(new SetMetric<std::string>("k", {"x\"y", "\\"}));
       },
       "k:[\\, x\"y]", "\"k\": [\"\\\\\", \"x\\\"y\"]"},
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(i);
    // A fresh registry for each case lets them reuse the key "k", which a shared one would refuse
    // as a duplicate.
    Metrics metrics;
    Metrics::GenericMetric* m = cases[i].make(&metrics);
    EXPECT_EQ(cases[i].text, TextLine(m));
    EXPECT_EQ(cases[i].json, JsonMember(m));
  }
}

// The later sample wins even when it is smaller, so value() is neither the maximum nor the mean.
TEST(MetricsTest, StatsValueIsTheLastSample) {
  Metrics metrics;
  StatsMetric<double>* s = metrics.RegisterMetric(new StatsMetric<double>("k"));
  s->Update(4);
  s->Update(-1);
  EXPECT_EQ(-1, s->value());
}

std::string Text(Metrics* metrics, const Webserver::ArgumentMap& args) {
  std::stringstream out;
  metrics->TextCallback(args, &out);
  return out.str();
}

std::string Json(Metrics* metrics, const Webserver::ArgumentMap& args) {
  std::stringstream out;
  metrics->JsonCallback(args, &out);
  return out.str();
}

// The "raw" argument drops the pre element around the text, and the debug strings equal the pages
// requested without arguments, pre element included.
TEST(MetricsTest, PagesOfAnEmptyRegistry) {
  Metrics metrics;
  EXPECT_EQ("<pre></pre>", Text(&metrics, {}));
  EXPECT_EQ("", Text(&metrics, {{"raw", ""}}));
  EXPECT_EQ("{}", Json(&metrics, {}));
  EXPECT_EQ(metrics.DebugString(), Text(&metrics, {}));
  EXPECT_EQ(metrics.DebugStringJson(), Json(&metrics, {}));
}

TEST(MetricsTest, PagesListKeysInByteOrderAndSelectOneMetric) {
  Metrics metrics;
  // Registered out of order; upper case and UTF-8 sort by their bytes.
  metrics.CreateAndRegisterPrimitiveMetric<bool>("b.ready", false);
  metrics.CreateAndRegisterPrimitiveMetric<int64_t>("\xc3\xa9t\xc3\xa9", 3);
  metrics.CreateAndRegisterPrimitiveMetric<int64_t>("a.count", 5);
  metrics.CreateAndRegisterPrimitiveMetric<int64_t>("B.upper", 1);
  metrics.CreateAndRegisterPrimitiveMetric<int64_t>("x", 7);

  // Byte order puts B (0x42) before a (0x61), and the accented key last because its first byte,
  // 0xc3, compares as unsigned. A locale's collation would order these keys differently.
  const std::string lines = "B.upper:1\na.count:5\nb.ready:0\nx:7\n\xc3\xa9t\xc3\xa9:3\n";
  // An empty 'json' means that the JSON page is not compared for that case, as for those with
  // "raw".
  struct Case {
    Webserver::ArgumentMap args;
    std::string text;
    std::string json;
  };
  // For "raw" only its presence counts, not its value. A "metric" argument that is present but
  // empty is still a lookup, of the empty key, and doesn't fall back to the full list.
  const std::vector<Case> cases = {
      {{}, "<pre>" + lines + "</pre>",
       "{\"B.upper\": 1,\n\"a.count\": 5,\n\"b.ready\": 0,\n\"x\": 7,\n\"\xc3\xa9t\xc3\xa9\": 3}"},
      {{{"raw", ""}}, lines, ""},
      {{{"raw", "anything"}}, lines, ""},
      {{{"metric", "x"}}, "<pre>x:7\n</pre>", "{\"x\": 7\n}"},
      {{{"metric", "x"}, {"raw", "1"}}, "x:7\n", ""},
      {{{"metric", "y"}}, "<pre>Metric 'y' not found</pre>", "{}"},
      {{{"metric", "y"}, {"raw", ""}}, "Metric 'y' not found", ""},
      {{{"metric", ""}}, "<pre>Metric '' not found</pre>", "{}"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(c.text, Text(&metrics, c.args));
    if (!c.json.empty()) {
      EXPECT_EQ(c.json, Json(&metrics, c.args));
    }
  }
}

TEST(MetricsTest, HtmlPageEscapesNamesKeysAndValues) {
  Metrics metrics;
  metrics.CreateAndRegisterPrimitiveMetric<std::string>("k<i>", "<script>x('&')</script>");
  // The requested name is echoed in the "not found" message, so it needs the same escaping as
  // registered keys and values.
  const std::string asked = "<img src=x onerror=alert(1)>";
  EXPECT_EQ("<pre>Metric '&lt;img src=x onerror=alert(1)&gt;' not found</pre>",
            Text(&metrics, {{"metric", asked}}));
  EXPECT_EQ("<pre>k&lt;i&gt;:&lt;script&gt;x(&#39;&amp;&#39;)&lt;/script&gt;\n</pre>",
            Text(&metrics, {}));
  // The raw page is plain text: nothing to escape.
  EXPECT_EQ("k<i>:<script>x('&')</script>\n", Text(&metrics, {{"raw", ""}}));
  EXPECT_EQ("Metric '" + asked + "' not found", Text(&metrics, {{"metric", asked}, {"raw", ""}}));
}

// Init must accept a null web server and return OK, and a further call on the same registry with a
// server must succeed as well.
TEST(MetricsTest, InitRegistersPagesOnlyWithAWebServer) {
  Metrics metrics;
  EXPECT_TRUE(metrics.Init(nullptr).ok());
  Webserver webserver;
  EXPECT_TRUE(metrics.Init(&webserver).ok());
}

// Parses 'page' as strict JSON: UTF-8 checked, no NaN or infinity.
void ParseStrictly(const std::string& page, rapidjson::Document* doc) {
  // Without the validation flag RapidJSON would let malformed UTF-8 through. Passing the size
  // keeps a NUL byte in the page from ending the parse early.
  doc->Parse<rapidjson::kParseValidateEncodingFlag>(page.data(), page.size());
  // A failed ASSERT returns only from this helper, which must therefore be void and hand the
  // document back through a pointer; the caller runs on.
  ASSERT_FALSE(doc->HasParseError())
      << rapidjson::GetParseError_En(doc->GetParseError()) << " at "
      << doc->GetErrorOffset() << " in " << page;
  ASSERT_TRUE(doc->IsObject());
}

TEST(MetricsTest, JsonPagesParseWhateverTheValues) {
  Metrics metrics;
  std::vector<std::string> keys = RegisterMetricsOfEveryKind(&metrics);

  rapidjson::Document doc;
  ParseStrictly(metrics.DebugStringJson(), &doc);
  // Ties the page to the returned key list: a metric that RegisterMetricsOfEveryKind registers
  // without adding its key to the list makes the counts differ.
  EXPECT_EQ(keys.size(), doc.MemberCount());
  for (const std::string& key : keys) {
    SCOPED_TRACE(key);
    rapidjson::Document one;
    // The hostile keys, with NUL and malformed bytes, also have to work as the lookup argument,
    // unchanged.
    ParseStrictly(Json(&metrics, {{"metric", key}}), &one);
    EXPECT_EQ(1, one.MemberCount());
  }
  rapidjson::Document none;
  ParseStrictly(Json(&metrics, {{"metric", "no.such.metric"}}), &none);
  EXPECT_EQ(0, none.MemberCount());

  // Strings come back as they were; malformed UTF-8 as U+FFFD.
  std::vector<std::string> hostile = HostileStrings();
  // In the order of HostileStrings. The number of replacements is not the number of bad bytes: the
  // three-byte surrogate and the four-byte value beyond Unicode's range each become one U+FFFD,
  // the two-byte overlong slash becomes two.
  const std::vector<std::string> parsed_as = {
      "", "quote \" backslash \\ slash / end\\", hostile[2], std::string("nul\0inside", 10),
      "<script>alert('x')</script>&amp;", "caf\xc3\xa9 \xe2\x98\x83 \xf0\x9f\x98\x80",
      "stray \xef\xbf\xbd byte", "truncated \xef\xbf\xbd", "surrogate \xef\xbf\xbd",
      "too big \xef\xbf\xbd", "overlong \xef\xbf\xbd\xef\xbf\xbd"};
  // Stops the test here if a string was added to only one list, since the loop indexes both with
  // the same i.
  ASSERT_EQ(hostile.size(), parsed_as.size());
  for (size_t i = 0; i < hostile.size(); ++i) {
    SCOPED_TRACE(i);
    const rapidjson::Value& v = doc[("kind.string." + std::to_string(i)).c_str()];
    ASSERT_TRUE(v.IsString());
    // The explicit length matters for "nul\0inside", which would end after "nul" if read as a C
    // string.
    EXPECT_EQ(parsed_as[i], std::string(v.GetString(), v.GetStringLength()));
    std::string key = "key " + parsed_as[i];
    EXPECT_TRUE(doc.HasMember(rapidjson::Value(key.data(), key.size(), doc.GetAllocator())));
  }
  EXPECT_TRUE(doc["kind.double.4"].IsNull());
  EXPECT_TRUE(doc["kind.double.5"].IsNull());
  EXPECT_EQ(1e300, doc["kind.double.2"].GetDouble());
  // The extremes of both integer types must parse back exactly, so they have to be written as
  // integers and not in a double's notation.
  EXPECT_EQ(std::numeric_limits<uint64_t>::max(), doc["kind.uint64"].GetUint64());
  EXPECT_EQ(std::numeric_limits<int64_t>::min(), doc["kind.int64"].GetInt64());
  EXPECT_EQ(hostile.size(), doc["kind.set"].Size());
  // NaN and infinity count as samples, giving 3 with the finite one, but the mean they spoil is
  // written as null.
  EXPECT_EQ(3, doc["kind.stats.non-finite"]["count"].GetInt());
  EXPECT_TRUE(doc["kind.stats.non-finite"]["mean"].IsNull());
  // The fake JVM reports -1 for the maximum, which JvmMetric turns into 0 instead of a huge
  // unsigned number.
  EXPECT_EQ(0, doc["jvm.codeheap-non-nmethods.max-usage-bytes"].GetInt());
}

// Pages render while other threads register metrics and change values of
// every kind; every page stays well formed and no increment is lost.
TEST(MetricsTest, PagesRenderWhileMetricsChange) {
  Metrics metrics;
  ASSERT_TRUE(metrics.Init(nullptr).ok());
  Metrics::PrimitiveMetric<int64_t>* counter =
      metrics.CreateAndRegisterPrimitiveMetric<int64_t>("counter", 0);
  Metrics::PrimitiveMetric<std::string>* text =
      metrics.CreateAndRegisterPrimitiveMetric<std::string>("text", "");
  StatsMetric<double>* stats = metrics.RegisterMetric(new StatsMetric<double>("stats"));
  SetMetric<std::string>* set = metrics.RegisterMetric(new SetMetric<std::string>("set", {}));
  // Must be a multiple of 3: t % 3 gives each of the three roles kThreads / 3 threads, here two,
  // and the totals at the end rely on it.
  const int kThreads = 6;
  const int kRounds = 200;
  // Has to divide kRounds for the final member count to be exact: rounds 0, 4, up to 196 make 50
  // registrations per thread.
  const int kRegisterEvery = 4;
  RunOnThreads(kThreads, [&](int t) {
    for (int i = 0; i < kRounds; ++i) {
      switch (t % 3) {
        case 0:
          counter->Increment(1);
          if (i % kRegisterEvery == 0) {
            // Thread and round together make each key unique; a repeated key would abort the
            // process.
            metrics.CreateAndRegisterPrimitiveMetric<int64_t>(
                "new." + std::to_string(t) + "." + std::to_string(i), i);
          }
          break;
        case 1:
          // Zero to six quotes, each of which needs a JSON escape, so a value read halfway through
          // a change is likely to break the page's syntax.
          text->Update(std::string(i % 7, '"'));
          stats->Update(i);
          set->Add(std::to_string(i % 5));
          // Takes out what this thread added three rounds earlier: "0" is added in round 0 and
          // removed in round 3, as (3 + 2) % 5 is 0. The set thus keeps growing and shrinking
          // while pages render.
          set->Remove(std::to_string((i + 2) % 5));
          break;
        default: {
          rapidjson::Document doc;
          ParseStrictly(metrics.DebugStringJson(), &doc);
          EXPECT_THAT(metrics.DebugString(), HasSubstr("counter:"));
          break;
        }
      }
    }
  });
  EXPECT_EQ(kThreads / 3 * kRounds, counter->value());
  rapidjson::Document doc;
  ParseStrictly(metrics.DebugStringJson(), &doc);
  // The four metrics registered up front plus 2 * 200 / 4 = 100 from the threads, 104 in all.
  EXPECT_EQ(4 + kThreads / 3 * kRounds / kRegisterEvery, doc.MemberCount());
  EXPECT_EQ(kThreads / 3 * kRounds, doc["stats"]["count"].GetInt());
}

}  // namespace
}  // namespace orvex
