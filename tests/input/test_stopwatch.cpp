// Stopwatch labels and the timing report written at a normal end.
#include <gtest/gtest.h>

#include <cstring>

#include "common/record_writer.hpp"
#include "input/stopwatch.hpp"
#include "support/run_folder.hpp"

namespace {

using vorn::Stopwatch;
using vorn::testing::crlf;

// Takes a copy, so the caller's stopwatch is untouched. The log is closed before it is read back
// so that the whole report is on disk.
std::string report_for(Stopwatch sw) {
  vorn::testing::ScopedCurrentDir dir;
  vorn::log_file().open("Vorn.out");
  vorn::timing_summary(sw);
  vorn::log_file().close();
  return vorn::testing::read_file("Vorn.out");
}

TEST(Stopwatch, ReportTruncatesSecondsAndShowsCategories) {
  Stopwatch sw;
  // 3725.9 s is cut to 3725 s, that is 1 h, 2 min and 5 s. The shares are 2 / 3725.9 = 0.05 %,
  // shown as 0.1, and 12 / 3725.9 = 0.32 %, shown as 0.3. Categories without calls must show an
  // average of 0.0 instead of dividing by zero.
  sw.t_total = 3725.9f;
  sw.n_calls[0] = 1;
  sw.t_sum[0] = 2.0f;
  sw.n_calls[1] = 24;
  sw.t_sum[1] = 12.0f;
  const std::string expected = crlf(
      "\n\n    Timing Summary\n    ==============\n"
      "    Total time taken (hh:mm:ss):                   1: 2: 5\n"
      "    Percent time taken forming element equations:    0.1 %\n"
      "    Percent time taken solving forward  equations:   0.3 %\n"
      "    Percent time taken forming Jacobian:             0.0 %\n"
      "    Percent time taken solving inverse equations:    0.0 %\n"
      "\n    Timing Details\n    ==============\n"
      "    Number of calls to form element equations:         1\n"
      "    Average time taken in call:                      2.0 s\n"
      "    Number of calls to solve forward equations:       24\n"
      "    Average time taken in call:                      0.5 s\n"
      "    Number of calls to form Jacobian:                  0\n"
      "    Average time taken in call:                      0.0 s\n"
      "    Number of calls to solve inverse equations:        0\n"
      "    Average time taken in call:                      0.0 s\n");
  EXPECT_EQ(report_for(sw), expected);
}

TEST(Stopwatch, HundredHoursFitTheHoursField) {
  Stopwatch sw;
  // 100 * 3600 + 59 * 60 + 59 = 363599, which a float holds exactly.
  sw.t_total = 363599.0f;  // 100:59:59
  const std::string report = report_for(sw);
  EXPECT_NE(report.find("    Total time taken (hh:mm:ss):                 100:59:59\r\n"),
            std::string::npos)
      << report;
}

TEST(Stopwatch, LabelsCountCallsAndIgnoreUnknownText) {
  Stopwatch sw;
  vorn::timer(sw, "init");
  vorn::timer(sw, "ele0");
  // Only the closing label counts a call, so two starts and one end leave n_calls[0] at 1.
  vorn::timer(sw, "ele0");  // restarts the interval
  vorn::timer(sw, "ele1");
  for (int i = 0; i < 3; ++i) {
    vorn::timer(sw, "for0");
    vorn::timer(sw, "for1");
  }
  Stopwatch before = sw;
  vorn::timer(sw, "xyz1");
  vorn::timer(sw, "ele");
  // Comparing all bytes shows that unknown labels alter no field at all, not only the counts and
  // sums checked below.
  EXPECT_EQ(std::memcmp(&before, &sw, sizeof sw), 0);
  EXPECT_EQ(sw.n_calls[0], 1);
  EXPECT_EQ(sw.n_calls[1], 3);
  EXPECT_EQ(sw.n_calls[2], 0);
  EXPECT_EQ(sw.n_calls[3], 0);
  EXPECT_GE(sw.t_sum[1], 0.0f);
  // A second "init" clears what has been gathered so far.
  vorn::timer(sw, "init");
  EXPECT_EQ(sw.n_calls[1], 0);
  EXPECT_EQ(sw.t_sum[1], 0.0f);
}

}  // namespace
