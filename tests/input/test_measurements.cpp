#include "input/measurements.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <limits>
#include <string>
#include <vector>

#include "common/errors.hpp"
#include "common/record_writer.hpp"
#include "input/geometric_factor.hpp"
#include "support/run_folder.hpp"

namespace vorn {
namespace {

namespace fs = std::filesystem;

using Outcome = vorn::testing::CapturedRun;

template <class F>
Outcome capture(F&& body) {
  return vorn::testing::capture_run(std::forward<F>(body));
}

// Six surface nodes on a line at the reference level. Electrode l (1-based)
// sits at node l with labels (1, 10 l); electrodes 1, 3, 4, 5 are 1 m apart
// and electrode 6 repeats the label pair of electrode 2 at another node.
struct Line {
  Mesh mesh;
  Electrodes electrodes;
  Line() {
    mesh.num_nodes = 6;
    mesh.node_x = {0, 9, 1, 2, 3, 7};
    mesh.node_y.assign(6, 0.0);
    mesh.node_z.assign(6, 0.0);
    mesh.z_ref = 0.0;
    electrodes.num_electrodes = 6;
    electrodes.elec_node = {1, 2, 3, 4, 5, 6};
    electrodes.elec_label = {1, 10, 1, 20, 1, 30, 1, 40, 1, 50, 1, 20};
  }
};

// Wenner reading C+ = 10, P+ = 30, P- = 40, C- = 50 (1 m spacing): K = 2 pi.
const double kWennerK = 6.283185308;
// Magnitude whose apparent resistivity over that array is 100 ohm.m.
const std::string kMag100 = "15.91549430918953";

Settings inverse_settings(double b_wgt, double c_wgt) {
  Settings s;
  s.is_inverse = true;
  s.b_wgt = b_wgt;
  s.c_wgt = c_wgt;
  s.a_wgt = 0.0;
  s.rho_min = -1.0e30;
  s.rho_max = 1.0e30;
  return s;
}

Readings allocated(int num_lines) {
  Readings r;
  r.num_lines = num_lines;
  const std::size_t n = static_cast<std::size_t>(num_lines > 0 ? num_lines : 0);
  r.p_plus.assign(n, -1);
  r.p_minus.assign(n, -1);
  r.c_plus.assign(n, -1);
  r.c_minus.assign(n, -1);
  r.meas_label1.assign(4 * n, -1);
  r.meas_label2.assign(4 * n, -1);
  r.z_obs.assign(n, cplx(-7, -7));
  r.wgt_mag.assign(n, -1);
  r.wgt_phase.assign(n, -1);
  return r;
}

class Protocol : public ::testing::Test {
 protected:
  // Reads a block of `num_lines` reading lines from a protocol file holding `text`.
  Outcome read(const std::string& text, int num_lines, const Settings& settings) {
    {
      std::ofstream out("protocol.dat", std::ios::binary);
      out << text;
    }
    protocol.close();
    protocol.open("protocol.dat");
    readings = allocated(num_lines);
    return capture([&] { read_protocol(protocol, line.mesh, line.electrodes, settings, readings); });
  }

  testing::ScopedCurrentDir dir;
  Line line;
  FreeFormatReader protocol;
  Readings readings;
};

TEST_F(Protocol, PhaseIsWrappedAndHalfTurnsSwapThePotentialPair) {
  struct Case {
    const char* phase;
    double q;
    bool swapped;
  } cases[] = {
      {"1600", -1.541592654, true},
      {"-1570.796327", -1.570796327, false},
      {"-1570.8", 1.570792654, true},
      {"5000", -1.283185308, false},
      {"-5000", 1.283185308, false},
      {"8000", 1.716814692, false},
      {"1570.796327", 1.570796327, false},
      {"0", 0.0, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.phase);
    // P+ = 40, P- = 30 as read: after a swap the array is a plain Wenner one.
    const std::string text = std::string("1 1 40 1 30 1 10 1 50 2.5 ") + c.phase + "\n";
    const Outcome o = read(text, 1, inverse_settings(0.05, 2));
    ASSERT_EQ(o.stop, "");
    ASSERT_EQ(readings.num_meas, 1);
    EXPECT_NEAR(std::arg(readings.z_obs[0]), c.q, 1e-12);
    EXPECT_NEAR(std::abs(readings.z_obs[0]), 2.5, 1e-14);
    EXPECT_EQ(readings.p_plus[0], c.swapped ? 3 : 4);
    EXPECT_EQ(readings.p_minus[0], c.swapped ? 4 : 3);
    EXPECT_EQ(readings.c_plus[0], 1);
    EXPECT_EQ(readings.c_minus[0], 5);
    const std::vector<int> labels2 = c.swapped ? std::vector<int>{30, 40, 10, 50}
                                               : std::vector<int>{40, 30, 10, 50};
    EXPECT_EQ(readings.meas_label2, labels2);
    EXPECT_EQ(readings.meas_label1, (std::vector<int>{1, 1, 1, 1}));
  }
}

TEST_F(Protocol, DataWeightsFromCommandFileOrFromData) {
  {
    const Outcome o = read("1 1 10 1 30 1 10 1 50 0.2 5\n2 1 30 1 40 1 10 1 50 0.7 -5\n", 2,
                           inverse_settings(0.05, 2));
    ASSERT_EQ(readings.num_meas, 2);
    for (int k = 0; k < 2; ++k) {
      EXPECT_DOUBLE_EQ(readings.wgt_mag[k], 20.0);
      EXPECT_DOUBLE_EQ(readings.wgt_phase[k], 500.0);
    }
  }
  Settings s = inverse_settings(0, 0);
  s.a_wgt = 0.004;
  const Outcome o = read(
      "1 1 30 1 40 1 10 1 50 0.2 5 0.001 -4\n"
      "2 1 30 1 40 1 10 1 50 0.2 5 0.01 0.5\n",
      2, s);
  ASSERT_EQ(o.stop, "");
  ASSERT_EQ(readings.num_meas, 2);
  EXPECT_DOUBLE_EQ(readings.wgt_mag[0], 50.0);    // the minimum error a_wgt rules
  EXPECT_DOUBLE_EQ(readings.wgt_phase[0], 250.0);  // |phase error|
  EXPECT_DOUBLE_EQ(readings.wgt_mag[1], 20.0);    // the larger magnitude error rules
  EXPECT_DOUBLE_EQ(readings.wgt_phase[1], 2000.0);
}

TEST_F(Protocol, InfiniteWeightsAreRefused) {
  // From the data: a zero phase error, or a zero magnitude error with a_wgt
  // 0, drops the reading with a warning.
  Settings s = inverse_settings(0, 0);
  const Outcome o = read(
      "1 1 30 1 40 1 10 1 50 " + kMag100 + " 0 0.001 0\n"
      "2 1 30 1 40 1 10 1 50 " + kMag100 + " 0 0 1\n"
      "3 1 30 1 40 1 10 1 50 " + kMag100 + " 0 0.001 1\n",
      3, s);
  ASSERT_EQ(o.stop, "");
  EXPECT_EQ(readings.num_meas, 1);
  EXPECT_EQ(o.log,
            " WARNING:  Rejecting reading    1\r\n WARNING:  Rejecting reading    2\r\n"
            "\r\n Measurements read:     1  Measurements rejected:    2\r\n"
            " NOTE: readings are rejected if the measured apparent resistivity falls outside "
            "the specified range\r\n"
            " Geometric mean of apparent resistivities:  0.10000E+03\r\n");
  // From the command file: one of the two errors 0 stops the run.
  for (const Settings& bad : {inverse_settings(0, 5), inverse_settings(0.05, 0)}) {
    const Outcome stop = read("1 1 30 1 40 1 10 1 50 1 0\n", 1, bad);
    EXPECT_EQ(stop.stop, "FATAL error");
    EXPECT_NE(stop.console.find("non-zero relative error"), std::string::npos);
    EXPECT_EQ(stop.console, stop.log);
  }
}

TEST_F(Protocol, ValuesThatAreNotFiniteRejectTheLine) {
  // An inverse job drops a line whose magnitude, phase or error reads as NaN
  // or Infinity, as it drops a line it cannot read; the other lines stay.
  struct Case {
    const char* values;  // magnitude, phase and the two errors of reading 2
    bool from_data;
  };
  const std::string good = " 1 30 1 40 1 10 1 50 " + kMag100 + " 0 0.01 2\n";
  for (const Case c : {Case{"NaN 0 0.01 2", false}, Case{"Inf 0 0.01 2", false}, Case{"1 NaN 0.01 2", false},
                       Case{"1 -Infinity 0.01 2", false}, Case{"1 0 NaN 2", true}, Case{"1 0 0.01 Inf", true}}) {
    SCOPED_TRACE(c.values);
    const Settings s = c.from_data ? inverse_settings(0, 0) : inverse_settings(0.05, 2);
    const Outcome o = read("1" + good + "2 1 30 1 40 1 10 1 50 " + c.values + "\n3" + good, 3, s);
    ASSERT_EQ(o.stop, "");
    EXPECT_EQ(readings.num_meas, 2);
    EXPECT_EQ(o.console.rfind(" WARNING:  Rejecting reading    2\r\n", 0), 0u) << o.console;
    for (int k = 0; k < 2; ++k) EXPECT_TRUE(std::isfinite(readings.z_obs[k].real()));
  }
}

TEST_F(Protocol, DuplicateLabelPairNamesTheLaterElectrode) {
  const Outcome o = read("1 1 20 1 30 1 10 1 40 1 0\n", 1, inverse_settings(0.05, 2));
  ASSERT_EQ(readings.num_meas, 1);
  EXPECT_EQ(readings.p_plus[0], 6);

  std::int32_t e = 99;
  find_electrode(line.electrodes, 1, 20, e);
  EXPECT_EQ(e, 6);
  e = 99;
  find_electrode(line.electrodes, 1, 30, e);
  EXPECT_EQ(e, 3);
  e = 99;
  find_electrode(line.electrodes, 2, 30, e);
  EXPECT_EQ(e, 99);  // no match leaves it unchanged
}

TEST_F(Protocol, UnreadableLineIsDroppedWithAWarning) {
  const std::string good = " 1 30 1 40 1 10 1 50 " + kMag100 + " 0\n";
  const Outcome o = read("1" + good + "2 1 a 1 40 1 10 1 50 1 0\n3" + good + "4" + good + "5" + good, 5,
                         inverse_settings(0.05, 2));
  ASSERT_EQ(o.stop, "");
  ASSERT_EQ(o.io_status, 0);
  EXPECT_EQ(readings.num_meas, 4);
  for (int k = 0; k < 4; ++k) {
    EXPECT_EQ(readings.p_plus[k], 3);
    EXPECT_NEAR(readings.z_obs[k].real(), 15.91549430918953, 1e-12);
  }
  const std::string warning = " WARNING:  Rejecting reading    2\r\n";
  const std::string counts = "\r\n Measurements read:     4  Measurements rejected:    1\r\n";
  const std::string note =
      " NOTE: readings are rejected if the measured apparent resistivity falls outside the "
      "specified range\r\n";
  const std::string mean = " Geometric mean of apparent resistivities:  0.10000E+03\r\n";
  EXPECT_EQ(o.log, warning + counts + note + mean);
  EXPECT_EQ(o.console, warning + counts + mean);
}

TEST_F(Protocol, WarningShowsTheLastNumberReadWhenTheLineHasNone) {
  // The first line yields no number: 0 is shown. The third line's number is
  // unreadable: the second line's number is shown.
  const std::string good = " 1 30 1 40 1 10 1 50 " + kMag100 + " 0\n";
  const Outcome o = read("x" + good + "17" + good + "1.5" + good, 3, inverse_settings(0.05, 2));
  EXPECT_EQ(readings.num_meas, 1);
  EXPECT_EQ(o.log.substr(0, 70),
            " WARNING:  Rejecting reading    0\r\n WARNING:  Rejecting reading   17\r\n");
}

TEST_F(Protocol, ReadingOutsideTheWindowIsWarnedInTheLogOnly) {
  Settings s = inverse_settings(0.05, 2);
  s.rho_min = 1.0;
  s.rho_max = 50.0;
  const std::string wenner = " 1 30 1 40 1 10 1 50 ";
  const Outcome o = read("3" + wenner + kMag100 + " 0\n"
                         "4" + wenner + "1 0\n"
                         "5" + wenner + "0.01 0\n",
                         3, s);
  ASSERT_EQ(o.stop, "");
  EXPECT_EQ(readings.num_meas, 1);
  EXPECT_NEAR(readings.z_obs[0].real(), 1.0, 1e-15);
  const std::string counts = "\r\n Measurements read:     1  Measurements rejected:    2\r\n";
  EXPECT_EQ(o.log,
            " WARNING:  Rejecting reading    3(number)        3(P+)   4(P-)        1(C+)   5(C-)"
            "        100.00(App. Resistivity)\r\n"
            " WARNING:  Rejecting reading    5(number)        3(P+)   4(P-)        1(C+)   5(C-)"
            "          0.06(App. Resistivity)\r\n" +
                counts +
                " NOTE: readings are rejected if the measured apparent resistivity falls outside "
                "the specified range\r\n"
                " Geometric mean of apparent resistivities:  0.62832E+01\r\n");
  EXPECT_EQ(o.console, counts + " Geometric mean of apparent resistivities:  0.62832E+01\r\n");
  EXPECT_NEAR(kWennerK, geometric_factor(line.mesh, line.electrodes, 3, 4, 1, 5), 1e-9);
}

// A reading without a finite apparent resistivity is rejected like one
// outside the window: one electrode named four times (K = 0/0, so the
// apparent resistivity is not a number and would pass any window), a
// potential pair on one electrode (K infinite), and a finite magnitude whose
// product with the finite K of the Wenner array overflows; a window without
// a top would keep the last two. The Wenner reading beside them stays.
TEST_F(Protocol, ReadingWithoutAFiniteApparentResistivityIsRejected) {
  const std::string text =
      "1 1 30 1 40 1 10 1 50 " + kMag100 + " 0\n"
      "2 1 30 1 30 1 30 1 30 1 0\n"
      "3 1 30 1 30 1 10 1 50 1 0\n"
      "4 1 30 1 40 1 10 1 50 1e308 0\n";
  const std::string rejections =
      " WARNING:  Rejecting reading    2(number)        3(P+)   3(P-)        3(C+)   3(C-)"
      "           NaN(App. Resistivity)\r\n"
      " WARNING:  Rejecting reading    3(number)        3(P+)   3(P-)        1(C+)   5(C-)"
      "      Infinity(App. Resistivity)\r\n"
      " WARNING:  Rejecting reading    4(number)        3(P+)   4(P-)        1(C+)   5(C-)"
      "      Infinity(App. Resistivity)\r\n";
  const std::string counts = "\r\n Measurements read:     1  Measurements rejected:    3\r\n";
  const std::string note =
      " NOTE: readings are rejected if the measured apparent resistivity falls outside the "
      "specified range\r\n";
  const std::string mean = " Geometric mean of apparent resistivities:  0.10000E+03\r\n";
  for (const double rho_max : {1.0e30, std::numeric_limits<double>::infinity()}) {
    SCOPED_TRACE(rho_max);
    Settings s = inverse_settings(0.05, 2);
    s.rho_max = rho_max;
    const Outcome o = read(text, 4, s);
    ASSERT_EQ(o.stop, "");
    ASSERT_EQ(readings.num_meas, 1);
    EXPECT_EQ(readings.p_plus[0], 3);
    EXPECT_EQ(readings.p_minus[0], 4);
    EXPECT_EQ(o.log, rejections + counts + note + mean);
    EXPECT_EQ(o.console, counts + mean);
  }
}

TEST_F(Protocol, ShortLineContinuesOnTheNextLine) {
  const Outcome o = read(
      "1 1 30 1 40 1 10\n"
      "1 50 2 100 surplus ignored\n"
      "2 1 20 1 30 1 10 1 40 3 0\n",
      2, inverse_settings(0.05, 2));
  ASSERT_EQ(o.stop, "");
  ASSERT_EQ(readings.num_meas, 2);
  EXPECT_EQ(readings.c_minus[0], 5);
  EXPECT_NEAR(std::abs(readings.z_obs[0]), 2.0, 1e-15);
  EXPECT_NEAR(std::arg(readings.z_obs[0]), 0.1, 1e-15);
  EXPECT_EQ(readings.p_plus[1], 6);
  EXPECT_NEAR(readings.z_obs[1].real(), 3.0, 1e-15);
}

TEST_F(Protocol, LabelPairWithoutElectrode) {
  // Inverse job: the reading is dropped with the short warning.
  const std::string good = " 1 30 1 40 1 10 1 50 " + kMag100 + " 0\n";
  const Outcome o = read("1" + good + "2 1 30 1 40 1 10 9 50 1 0\n3" + good, 3,
                         inverse_settings(0.05, 2));
  EXPECT_EQ(readings.num_meas, 2);
  EXPECT_EQ(o.log.substr(0, 35), " WARNING:  Rejecting reading    2\r\n");

  // Forward job: the run stops, naming the reading and the labels.
  Settings forward;
  const Outcome f = read("7 1 30 1 40 1 10 9 50\n", 1, forward);
  EXPECT_EQ(f.stop, "FATAL error");
  const std::string message =
      " FATAL: reading          7 names electrode labels          9         50 that are not in the "
      "electrode list\r\n";
  EXPECT_EQ(f.console, message);
  EXPECT_EQ(f.log, message);
}

TEST_F(Protocol, ForwardJobReadsLabelsOnlyAndReportsCounts) {
  Settings forward;
  const Outcome o = read(
      "1 1 30 1 40 1 10 1 50\n"
      "2 1 40 1 30 1 10 1 50 2.5 1600 0.1 2\n"
      "3 1 20 1 30 1 10 1 40 abc\n",
      3, forward);
  ASSERT_EQ(o.stop, "");
  ASSERT_EQ(readings.num_meas, 3);
  EXPECT_EQ(readings.p_plus, (std::vector<int>{3, 4, 6}));
  EXPECT_EQ(readings.p_minus, (std::vector<int>{4, 3, 3}));  // no phase, no swap
  EXPECT_EQ(readings.z_obs[1], cplx(-7, -7));                // untouched
  EXPECT_EQ(readings.wgt_mag[0], -1.0);
  const std::string counts = "\r\n Measurements read:     3  Measurements rejected:    0\r\n";
  EXPECT_EQ(o.log, counts);
  EXPECT_EQ(o.console, counts);
}

TEST_F(Protocol, EndOfFileAndForwardJobFailuresPropagate) {
  struct Case {
    const char* name;
    std::string text;
    int num_lines;
    bool inverse;
    int status;
  } cases[] = {
      {"inverse, block ends early", "1 1 30 1 40 1 10 1 50 1 0\n", 2, true, kEndOfFile},
      {"inverse, file ends inside a line", "1 1 30 1 40 1 10 1 50 1\n", 1, true, kEndOfFile},
      {"inverse, end after a bad line", "1 1 30 x\n", 2, true, kEndOfFile},
      {"forward, block ends early", "1 1 30 1 40 1 10 1 50\n", 2, false, kEndOfFile},
      {"forward, bad label", "1 1 30 1 x 1 10 1 50\n", 1, false, kInvalidValue},
      {"forward, real label", "1 1 30 1 4.5 1 10 1 50\n", 1, false, kNotConvertible},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Settings s = c.inverse ? inverse_settings(0.05, 2) : Settings{};
    const Outcome o = read(c.text, c.num_lines, s);
    EXPECT_EQ(o.io_status, c.status);
    EXPECT_EQ(o.stop, "");
  }
}

TEST_F(Protocol, NegativeCountReadsNothing) {
  const Outcome o = read("1 1 30 1 40 1 10 1 50 1 0\n", -2, inverse_settings(0.05, 2));
  ASSERT_EQ(o.stop, "");
  EXPECT_EQ(readings.num_meas, 0);
  EXPECT_EQ(o.log, "\r\n Measurements read:     0  Measurements rejected:    0\r\n");
  // The reading line is still there for the next read.
  std::int32_t first = 0;
  protocol.read_values(first);
  EXPECT_EQ(first, 1);
}

}  // namespace
}  // namespace vorn
