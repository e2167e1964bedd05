/*
 * Tests Logger by handing it a sink that appends each emitted line to a vector and a clock that
 * always returns one fixed Instant, so whole lines can be compared as exact strings. The cases
 * cover the tab-separated layout of stamp, level, optional dotted name, message and field object,
 * stamps at a local offset, the level threshold, how typed fields render, error fields with their
 * verbose trace, fields fixed by with(), and lines written from several threads at once.
 */
#include "base/logger.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <thread>

#include "base/testing/log_capture.h"
#include "reverse.pb.h"

namespace kelvo {
namespace {

using std::chrono::seconds;
using ::testing::ElementsAre;
using ::testing::MatchesRegex;

// One fixed instant serves as every test's clock, so the stamps in expected lines never vary.
const SysNanos kT0{seconds(1609840800)};

struct Captured {
  std::vector<std::string> lines;
  // The sink lambda captures this, so a Captured must outlive every Logger it makes.
  Logger logger(Instant now, Level min = Level::Info) {
    return Logger::create([this](std::string_view l) { lines.emplace_back(l); },
                          [now] { return now; }, min);
  }
};

TEST(LoggerTest, LineForms) {
  Captured c;
  // The added 7 ms shows that stamps keep milliseconds, printed as .007.
  Logger log = c.logger(Instant::utc(kT0 + std::chrono::milliseconds(7)));
  log.info("plain");
  log.named("t1.example.com")
      .warn("with fields", {Field::string("host", "h:80"), Field::integer("id", -3)});
  // Chained names join with a dot, so a then b gives the name column a.b.
  log.named("a").named("b").error("nested");
  // An empty name adds no column at all, as the fourth expected line shows.
  log.named("").info("unnamed");
  EXPECT_THAT(c.lines, ElementsAre("2021-01-05T10:00:00.007Z\tINFO\tplain\n",
                                   "2021-01-05T10:00:00.007Z\tWARN\tt1.example.com\twith fields\t"
                                   "{\"host\": \"h:80\", \"id\": -3}\n",
                                   "2021-01-05T10:00:00.007Z\tERROR\ta.b\tnested\n",
                                   "2021-01-05T10:00:00.007Z\tINFO\tunnamed\n"));
}

TEST(LoggerTest, LocalOffsetStamp) {
  Captured c;
  // An offset of 5*3600+45*60 = 20700 seconds moves the printed time forward by 5:45 and is
  // written as +0545; the zone label is not printed.
  c.logger(Instant::utc(kT0).in(5 * 3600 + 45 * 60, "NPT")).info("m");
  EXPECT_THAT(c.lines, ElementsAre("2021-01-05T15:45:00.000+0545\tINFO\tm\n"));
}

TEST(LoggerTest, MinimumLevelDropsDebug) {
  Captured c;
  Logger log = c.logger(Instant::utc(kT0));
  // Debug is below the Info threshold, so this call emits nothing even though it carries fields.
  log.debug("dropped", {Field::string("x", "y")});
  EXPECT_FALSE(log.enabled(Level::Debug));
  EXPECT_TRUE(log.enabled(Level::Info));
  EXPECT_TRUE(c.lines.empty());
}

TEST(LoggerTest, TypedFields) {
  Captured c;
  Logger log = c.logger(Instant::utc(kT0));
  ::reverse::ServerHello hello;
  hello.mutable_error()->set_code(::reverse::ServerHello::Error::FATAL);
  log.info("m", {Field::boolean("handshake", true), Field::uinteger("version", 772),
                 Field::bytes("data", std::string("\x0a\x06"
                                                  "0.1.10",
                                                  8)),
                 Field::time("expires", Instant::utc(kT0)),
                 Field::time("local", Instant::utc(kT0).in(-3600, "")),
                 Field::string("esc", "a\"b\\c\n\x01\xff"), Field::proto("hello", hello)});
  // ASSERT rather than EXPECT, so c.lines[0] is never read from an empty vector.
  ASSERT_EQ(c.lines.size(), 1u);
  EXPECT_EQ(
      c.lines[0],
      "2021-01-05T10:00:00.000Z\tINFO\tm\t{\"handshake\": true, \"version\": 772, "
      "\"data\": \"CgYwLjEuMTA=\", \"expires\": \"2021-01-05T10:00:00.000Z\", "
      "\"local\": \"2021-01-05T09:00:00.000-0100\", \"esc\": \"a\\\"b\\\\c\\n\\u0001\\ufffd\", "
      "\"hello\": \"error { code: FATAL }\"}\n");
}

TEST(LoggerTest, ErrorFieldAddsVerbose) {
  Captured c;
  Logger log = c.logger(Instant::utc(kT0));
  // One error field yields two keys: error, with the chained text, and errorVerbose, with each
  // layer's text and its source location in this file, which is why the line is matched by
  // pattern.
  log.error("dialing gateway", {Field::error(Error::make("refused").wrap("tcp.dial"))});
  ASSERT_EQ(c.lines.size(), 1u);
  EXPECT_THAT(c.lines[0],
              MatchesRegex("2021-01-05T10:00:00.000Z\tERROR\tdialing gateway\t"
                           "\\{\"error\": \"tcp.dial: refused\", \"errorVerbose\": "
                           "\"tcp.dial: refused\\\\n\\\\t.*logger_test.cc:[0-9]+\\\\nrefused"
                           "\\\\n\\\\t.*logger_test.cc:[0-9]+\"\\}\n"));
}

TEST(LoggerTest, FixedFieldsComeFirst) {
  Captured c;
  Logger log = c.logger(Instant::utc(kT0)).with({Field::integer("id", 2)});
  log.info("close");
  // A call field named error still comes after the fixed id, showing that fields from with() are
  // placed first.
  log.info("close", {Field::string("error", "x")});
  EXPECT_THAT(c.lines, ElementsAre("2021-01-05T10:00:00.000Z\tINFO\tclose\t{\"id\": 2}\n",
                                   "2021-01-05T10:00:00.000Z\tINFO\tclose\t{\"id\": 2, "
                                   "\"error\": \"x\"}\n"));
}

TEST(LoggerTest, LinesFromThreadsStayWhole) {
  testing::LogCapture logs(Level::Info);
  {
    std::vector<std::jthread> threads;
    for (int t = 0; t < 4; ++t) {
      threads.emplace_back([&logs, t] {
        for (int i = 0; i < 200; ++i) {
          logs.logger().info("line", {Field::integer("t", t), Field::integer("i", i)});
        }
      });
    }
  }
  auto lines = logs.lines();
  // 4 threads times 200 lines each gives 800.
  ASSERT_EQ(lines.size(), 800u);
  for (const auto& l : lines) {
    // Every line must match the whole pattern, so no line may be split or interleaved with
    // another.
    ASSERT_THAT(l, MatchesRegex(".*\tINFO\tline\t\\{\"t\": [0-3], \"i\": [0-9]+\\}\n"));
  }
}

}  // namespace
}  // namespace kelvo
