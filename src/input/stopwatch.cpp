/*
 * Measures wall time for a whole run and for four kinds of work, then reports it. Labels drive it:
 * "init" clears the counters, labels ending in 0 and 1 bracket a timed call, and "stop" turns the
 * stored start into a duration. The state lives in the caller's Stopwatch, whose fields change
 * meaning from start reading to duration to reported figure, so the order of calls matters.
 */
#include "input/stopwatch.hpp"

#include <chrono>
#include <string_view>

#include "common/record_writer.hpp"

namespace vorn {

double clock_seconds() {
  using clock = std::chrono::steady_clock;
  // Set once, on the first call. Counting from here keeps the readings small, which preserves
  // their fractions when timer() stores them as float.
  static const clock::time_point origin = clock::now();
  return std::chrono::duration<double>(clock::now() - origin).count();
}

namespace {

// Category of a start ("xxx0") or end ("xxx1") label, or -1.
int category_of(std::string_view label) {
  static constexpr std::string_view kNames[4] = {"ele", "for", "jac", "sol"};
  // This length test also guarantees that timer() can read label[3].
  if (label.size() != 4) return -1;
  for (int c = 0; c < 4; ++c) {
    if (label.substr(0, 3) == kNames[c]) return c;
  }
  return -1;
}

}  // namespace

void timer(Stopwatch& timing, std::string_view label) {
  if (label == "init") {
    timing.t_total = static_cast<float>(clock_seconds());
    for (int c = 0; c < 4; ++c) {
      timing.n_calls[c] = 0;
      timing.t_sum[c] = 0.0f;
    }
    return;
  }
  if (label == "stop") {
    // t_total held the start reading until now, so a second "stop" without a new "init" would
    // subtract a duration instead.
    timing.t_total = static_cast<float>(clock_seconds() - static_cast<double>(timing.t_total));
    return;
  }
  const int c = category_of(label);
  if (c < 0) return;
  if (label[3] == '0') {
    timing.t_last[c] = static_cast<float>(clock_seconds());
  } else if (label[3] == '1') {
    // The start reading in t_last is replaced by the duration, so every end label needs its own
    // start label. A start at 12.0 and an end at 15.5 add 3.5 to t_sum.
    const float d = static_cast<float>(clock_seconds() - static_cast<double>(timing.t_last[c]));
    timing.n_calls[c] += 1;
    timing.t_last[c] = d;
    timing.t_sum[c] = timing.t_sum[c] + d;
  }
}

void timing_summary(Stopwatch& timing) {
  for (int c = 0; c < 4; ++c) {
    if (timing.n_calls[c] != 0) {
      // Both figures are taken before t_sum is overwritten: 4 calls totalling 30 s in a run of 120
      // s give 7.5 s and 25 %.
      const float average = timing.t_sum[c] / static_cast<float>(timing.n_calls[c]);
      const float percentage = (100.0f * timing.t_sum[c]) / timing.t_total;
      timing.t_last[c] = average;
      timing.t_sum[c] = percentage;
    } else {
      timing.t_last[c] = 0.0f;
    }
  }
  const float total = timing.t_total;
  // The casts drop fractions, so 3725.8 s becomes 1 h, 2 min and 5 s.
  const int hours = static_cast<int>(total / 3600.0f);
  const float rest = total - static_cast<float>(hours) * 3600.0f;
  const int minutes = static_cast<int>(rest / 60.0f);
  const int seconds = static_cast<int>(rest - static_cast<float>(minutes) * 60.0f);

  static const Layout kSummary(
      "(/,/,' ',TR3,'Timing Summary',/,' ',TR3,'==============',/,"
      "TR4,'Total time taken (hh:mm:ss):         ',I11,':',I2,':',I2,/,"
      "TR4,'Percent time taken forming element equations: ',F6.1,' %',/,"
      "TR4,'Percent time taken solving forward  equations:',F6.1,' %',/,"
      "TR4,'Percent time taken forming Jacobian:          ',F6.1,' %',/,"
      "TR4,'Percent time taken solving inverse equations: ',F6.1,' %')");
  log_file().write(kSummary, {hours, minutes, seconds, timing.t_sum[0], timing.t_sum[1],
                              timing.t_sum[2], timing.t_sum[3]});

  static const Layout kDetails(
      "(/,' ',TR3,'Timing Details',/,' ',TR3,'==============',/,"
      "TR4,'Number of calls to form element equations:     ',I5,/,"
      "TR4,'Average time taken in call:          ',F15.1,' s',/,"
      "TR4,'Number of calls to solve forward equations:    ',I5,/,"
      "TR4,'Average time taken in call:          ',F15.1,' s',/,"
      "TR4,'Number of calls to form Jacobian:              ',I5,/,"
      "TR4,'Average time taken in call:          ',F15.1,' s',/,"
      "TR4,'Number of calls to solve inverse equations:    ',I5,/,"
      "TR4,'Average time taken in call:          ',F15.1,' s')");
  log_file().write(kDetails, {timing.n_calls[0], timing.t_last[0], timing.n_calls[1],
                              timing.t_last[1], timing.n_calls[2], timing.t_last[2],
                              timing.n_calls[3], timing.t_last[3]});
}

}  // namespace vorn
