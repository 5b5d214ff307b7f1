#include "support/run_folder.hpp"
#include "support/small_mesh.hpp"
#include "output/forward_data.hpp"

#include <gtest/gtest.h>

#include <string>

namespace vorn {
namespace {

// The Wenner array; every electrode carries the labels 1 and its number.
struct WennerSetup : vorn::testing::WennerArray {
  WennerSetup() : WennerArray(vorn::testing::wenner_array({1, 1, 1, 1}, {1, 2, 3, 4})) {}
};

// Readings that all use the Wenner electrodes; labels as a protocol might
// give them (P+ 12/2, P- 12/3, C+ 12/1, C- 12/4).
Readings wenner_readings(const std::vector<cplx>& z_calc) {
  Readings r;
  r.num_lines = r.num_meas = static_cast<std::int32_t>(z_calc.size());
  for (std::size_t i = 0; i < z_calc.size(); ++i) {
    r.p_plus.push_back(2);
    r.p_minus.push_back(3);
    r.c_plus.push_back(1);
    r.c_minus.push_back(4);
    r.meas_label1.insert(r.meas_label1.end(), {12, 12, 12, 12});
    r.meas_label2.insert(r.meas_label2.end(), {2, 3, 1, 4});
  }
  r.z_calc = z_calc;
  return r;
}

std::string write_file(const WennerSetup& s, const Readings& r) {
  return vorn::testing::bytes_written([&](OutputFile& out) { write_forward_data(s.mesh, s.electrodes, r, out); });
}

TEST(ForwardData, CountLineAndRecords) {
  const WennerSetup s;
  const std::string labels = "     12   2     12   3     12   1     12   4";
  const struct {
    const char* name;
    cplx z;
    const char* tail;  // fields 10-12
  } cases[] = {
      {"real positive", cplx(1, 0), "    0.1000000000E+01        0.00000       12.56637"},
      // Phase beyond -pi/2: negative apparent resistivity, positive magnitude.
      {"negative real part", cplx(-3, -4), "    0.5000000000E+01    -2214.29744      -62.83185"},
      {"negative real, positive imaginary", cplx(-3, 4), "    0.5000000000E+01     2214.29744      -62.83185"},
      {"small phase", cplx(0.001, -0.00001),
       "    0.1000049999E-02       -9.99967        0.01257"},
      {"zero", cplx(0, 0), "    0.0000000000E+00        0.00000        0.00000"},
      // 1.2566e9 ohm.m does not fit F15.5.
      {"too wide", cplx(1e8, 0), "    0.1000000000E+09        0.00000***************"},
      // Moduli whose squares overflow or underflow (models of 1e160 and
      // 1e-160 ohm.m).
      {"huge", cplx(3e160, -4e160), "    0.5000000000+161     -927.29522***************"},
      {"tiny", cplx(3e-160, -4e-160), "    0.5000000000-159     -927.29522        0.00000"},
  };
  std::vector<cplx> z;
  std::string expected = "           8\r\n";
  int i = 1;
  for (const auto& c : cases) {
    z.push_back(c.z);
    std::string position = std::to_string(i++);
    expected += std::string(5 - position.size(), ' ') + position + labels + c.tail + "\r\n";
  }
  const std::string got = write_file(s, wenner_readings(z));
  EXPECT_EQ(got, expected);
}

TEST(ForwardData, NoReadingsGivesTheCountLineAlone) {
  const WennerSetup s;
  EXPECT_EQ(write_file(s, wenner_readings({})), "           0\r\n");
}

TEST(ForwardData, LabelsComeFromTheReadingNotTheElectrodeList) {
  const WennerSetup s;
  Readings r = wenner_readings({cplx(1, 0)});
  // Swapped potential electrodes: K and the apparent resistivity change sign,
  // and the label fields show whatever the reading held.
  r.p_plus = {3};
  r.p_minus = {2};
  r.meas_label1 = {-7, 123456, 0, 9};
  r.meas_label2 = {999, 1, 2, -12};
  EXPECT_EQ(write_file(s, r),
            "           1\r\n"
            "    1     -7 999 123456   1      0   2      9 -12    0.1000000000E+01"
            "        0.00000      -12.56637\r\n");
}

}  // namespace
}  // namespace vorn
