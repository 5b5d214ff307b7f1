/*
 * Checks the table of observed and calculated readings that write_errors produces, down to each
 * blank and line end. A test lists its readings as Reading values, frame_of spreads them over the
 * parallel arrays the writer takes, and write_file returns the written bytes for comparison with
 * text worked out by hand. The cases cover ignored readings, changed weights, swapped electrodes,
 * values that are infinite or not a number, and an electrode number outside the list.
 */
#include "support/run_folder.hpp"
#include "support/small_mesh.hpp"
#include "output/error_file.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

namespace vorn {
namespace {

// The Wenner array; electrode l carries the labels l and 10 + l.
struct WennerSetup : vorn::testing::WennerArray {
  WennerSetup() : WennerArray(vorn::testing::wenner_array({1, 2, 3, 4}, {11, 12, 13, 14})) {}
};

// One reading of the Wenner array and its weights.
struct Reading {
  cplx z_obs, z_calc;
  double wgt_orig, wgt_mag;
  bool potentials_swapped = false;  // P+ is electrode 3, P- electrode 2
  // Only has an effect when the test hands the frame's flags to write_file.
  bool ignored = false;
};

// The arrays run in parallel: index i means the same reading in all of them.
struct Frame {
  Readings readings;
  std::vector<double> wgt_orig;
  std::vector<std::uint8_t> ignore;
};

Frame frame_of(const std::vector<Reading>& list) {
  Frame f;
  Readings& r = f.readings;
  r.num_lines = r.num_meas = static_cast<std::int32_t>(list.size());
  for (const Reading& x : list) {
    // Electrode numbers count from 1. Swapping P+ and P- turns the sign of the geometric factor
    // and so of both resistivities.
    r.p_plus.push_back(x.potentials_swapped ? 3 : 2);
    r.p_minus.push_back(x.potentials_swapped ? 2 : 3);
    r.c_plus.push_back(1);
    r.c_minus.push_back(4);
    r.z_obs.push_back(x.z_obs);
    r.z_calc.push_back(x.z_calc);
    r.wgt_mag.push_back(x.wgt_mag);
    r.wgt_phase.push_back(1.0);
    f.wgt_orig.push_back(x.wgt_orig);
    f.ignore.push_back(x.ignored ? 1 : 0);
  }
  return f;
}

// The flags are passed apart from the frame so that a test can give null although the frame holds
// flags.
std::string write_file(const WennerSetup& s, const Frame& f, const std::uint8_t* ignore) {
  return vorn::testing::bytes_written(
      [&](OutputFile& out) { write_errors(s.mesh, s.electrodes, f.readings, f.wgt_orig, ignore, out); });
}

const std::string kHeader =
    "       P+         P-             C+          C-     Normalised_Error Observed_Rho  "
    "Calculated_Rho Observed_Phase Calculated_Phase Original_Weight Final_Weight  C\r\n";

TEST(ErrorFile, HeaderAloneWhenNoReadingIsWritten) {
  const WennerSetup s;
  const Frame none = frame_of({});
  EXPECT_EQ(write_file(s, none, nullptr), kHeader);
  // An empty frame must give the same result with a null pointer as with the data pointer of an
  // empty vector.
  EXPECT_EQ(write_file(s, none, none.ignore.data()), kHeader);

  const Frame all_ignored = frame_of({{cplx(1, 0), cplx(2, 0), 1, 1, false, true},
                                      {cplx(3, -4), cplx(3, -4), 1, 0.5, true, true}});
  EXPECT_EQ(write_file(s, all_ignored, all_ignored.ignore.data()), kHeader);
}

// Every record written out by hand, field by field, so that a fault in the
// layout or in a value shows. Labels: P+ 2/12, P- 3/13, C+ 1/11, C- 4/14.
TEST(ErrorFile, RecordsOfTheWorkedCases) {
  const WennerSetup s;
  const double nan = std::numeric_limits<double>::quiet_NaN();
  // The resistivities are 4 pi times the real part, so 3 - 4i gives 37.699, and its phase
  // atan2(-4, 3) is -927.295 mrad. The misfit is the final weight times the modulus of the complex
  // logarithm of the ratio: for 1 + 0.1i against 1 the logarithm is 0.004975 + 0.099669i, its
  // modulus 0.099793, and times 2.5 this gives 0.24948. The last column is 1 when the original and
  // final weights differ, which also holds for a NaN weight, since NaN equals nothing.
  const struct {
    const char* name;
    Reading reading;
    const char* record;  // empty: the reading is ignored
  } cases[] = {
      {"calculated equals observed: no misfit, equal values",
       {cplx(3, -4), cplx(3, -4), 1.0, 1.0},
       "    2   12      3   13         1   11      4   14        0.00000      0.37699E+02    "
       "0.37699E+02       -927.295       -927.295     0.10000E+01     0.10000E+01  0\r\n"},
      {"twice the observed value with weight 10: 10 ln 2",
       {cplx(3, -4), cplx(6, -8), 10.0, 10.0},
       "    2   12      3   13         1   11      4   14        6.93147      0.37699E+02    "
       "0.75398E+02       -927.295       -927.295     0.10000E+02     0.10000E+02  0\r\n"},
      {"ignored reading between written ones", {cplx(1, 0), cplx(5, 5), 1.0, 1.0, false, true}, ""},
      {"weight lowered during the frame",
       {cplx(1, 0), cplx(1, 0.1), 10.0, 2.5},
       "    2   12      3   13         1   11      4   14        0.24948      0.12566E+02    "
       "0.12566E+02          0.000         99.669     0.10000E+02     0.25000E+01  1\r\n"},
      {"original weight not a number counts as changed",
       {cplx(1, 0), cplx(1, 0), nan, 1.0},
       "    2   12      3   13         1   11      4   14        0.00000      0.12566E+02    "
       "0.12566E+02          0.000          0.000             NaN     0.10000E+01  1\r\n"},
      {"swapped potential electrodes: P- labels under P+, K negative",
       {cplx(2, 0.5), cplx(2, 0.5), 1.0, 1.0, true},
       "    3   13      2   12         1   11      4   14        0.00000     -0.25133E+02   "
       "-0.25133E+02        244.979        244.979     0.10000E+01     0.10000E+01  0\r\n"},
      {"calculated value 0: infinite misfit, zero resistivity and phase",
       {cplx(1, 0), cplx(0, 0), 1.0, 1.0},
       "    2   12      3   13         1   11      4   14       Infinity      0.12566E+02    "
       "0.00000E+00          0.000          0.000     0.10000E+01     0.10000E+01  0\r\n"},
  };
  // All cases go into one frame, so the ignored reading also shows that skipping it leaves no gap
  // and does not shift the values of the records after it.
  std::vector<Reading> list;
  std::string expected = kHeader;
  for (const auto& c : cases) {
    list.push_back(c.reading);
    expected += c.record;
  }
  const Frame f = frame_of(list);
  const std::string got = write_file(s, f, f.ignore.data());
  EXPECT_EQ(got, expected);
  // Compare case by case for a readable report when the whole file differs.
  std::size_t at = kHeader.size();
  for (const auto& c : cases) {
    // An ignored reading has no bytes in the file, so the offset must not move for it.
    if (c.record[0] == '\0') continue;
    const std::string want = c.record;
    EXPECT_EQ(got.substr(at, want.size()), want) << c.name;
    at += want.size();
  }
}

// Both readings are flagged as ignored, yet with a null pointer the flags do not count and two
// records are written.
TEST(ErrorFile, NoFlagsWritesEveryReading) {
  const WennerSetup s;
  const Frame f = frame_of({{cplx(1, 0), cplx(1, 0), 1, 1, false, true},
                            {cplx(1, 0), cplx(2, 0), 1, 1, false, true}});
  const std::string got = write_file(s, f, nullptr);
  ASSERT_EQ(got.size(), kHeader.size() + 2 * 163);
  // A record is 163 bytes long. Its four label pairs take 10 + 12 + 15 + 12 = 49 characters, and
  // the misfit fills the next 15; in the second record it is ln 2 = 0.69315 at weight 1.
  EXPECT_EQ(got.substr(kHeader.size() + 163 + 49, 15), "        0.69315");
}

TEST(ErrorFile, ElectrodeOutsideTheListIsRejected) {
  const WennerSetup s;
  Frame f = frame_of({{cplx(1, 0), cplx(1, 0), 1, 1}});
  // The array has four electrodes, so 5 is the first number outside the list.
  f.readings.c_minus = {5};
  OutputFile unopened;
  EXPECT_THROW(write_errors(s.mesh, s.electrodes, f.readings, f.wgt_orig, nullptr, unopened),
               std::invalid_argument);
}

}  // namespace
}  // namespace vorn
