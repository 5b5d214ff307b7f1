// Forward jobs run end to end by the binary on a homogeneous half-space,
// checked against the exact answer: every reading of electrodes on the
// surface of a half-space of resistivity rho has the apparent resistivity
// |rho| and the phase of rho.
#include <gtest/gtest.h>

#include <cctype>
#include <cmath>
#include <cstdio>
#include <sstream>
#include <string>
#include <vector>

#include "support/box_mesh.hpp"
#include "support/run_folder.hpp"

namespace {

using vorn::testing::RunFolder;

constexpr int kElectrodes = 8;
constexpr double kSpacing = 2.0;

struct Reading {
  double magnitude, phase_mrad, app_resistivity;
};

struct Outcome {
  int status;
  std::string err;
  std::vector<Reading> readings;
  std::string forward_data;
  std::string log;
  std::string forward_model;
};

// A real field of a reading record: E20.10 drops the letter of a
// three-digit exponent (0.5000000000+161), and a field of asterisks (a value
// too wide for it) reads as NaN.
double real_field(const std::string& record, std::size_t from, std::size_t width) {
  std::string text = record.substr(from, width);
  if (text.find('*') != std::string::npos) return std::nan("");
  const std::size_t sign = text.find_last_of("+-");
  if (sign != std::string::npos && sign > 0 && std::isdigit(static_cast<unsigned char>(text[sign - 1]))) {
    text = text.substr(0, sign) + 'E' + text.substr(sign);
  }
  return std::stod(text);
}

// A line of surface electrodes along x over a box mesh whose cells are h
// wide around the line and grow by 1.5 out to 80 m beyond it; a homogeneous
// start model of rho ohm.m and -20 mrad unless a start model file is given.
Outcome run_half_space(double h, bool prisms, bool remove_singularity, const char* protocol = nullptr,
                       const std::string* start_model = nullptr, int threads = 0, double rho = 100.0) {
  vorn::testing::BoxMeshSpec spec;
  spec.prisms = prisms;
  spec.with_params = false;
  const double length = (kElectrodes - 1) * kSpacing;
  spec.xs = vorn::testing::survey_lines(0.0, length, h, 80.0, 1.5);
  spec.ys = vorn::testing::survey_lines(-kSpacing, kSpacing, h, 80.0, 1.5);
  std::vector<double> zs = vorn::testing::survey_lines(-2.0 * kSpacing, 0.0, h, 80.0, 1.5);
  for (double z : zs) {
    if (z <= 0.0) spec.zs.push_back(z);
  }
  const vorn::Mesh mesh = vorn::testing::make_box_mesh(spec);

  RunFolder f;
  vorn::testing::write_mesh_file(mesh, (f.path() / "mesh3d.dat").string(), false);
  auto index_of = [](const std::vector<double>& lines, double v) {
    for (std::size_t i = 0; i < lines.size(); ++i) {
      if (std::fabs(lines[i] - v) < 1e-9) return static_cast<int>(i);
    }
    return -1;
  };
  std::ostringstream in;
  in << "Half-space check\n0 " << (remove_singularity ? 1 : 0) << "\n";
  if (start_model != nullptr) {
    f.write("start.dat", *start_model);
    in << "0\nstart.dat\n";
  } else {
    in << "1\n" << rho << " -20.0\n";
  }
  in << kElectrodes << "\n";
  for (int e = 0; e < kElectrodes; ++e) {
    const int node = vorn::testing::grid_node(spec, mesh, index_of(spec.xs, e * kSpacing), index_of(spec.ys, 0.0),
                                              static_cast<int>(spec.zs.size()) - 1);
    in << "10 " << e + 1 << " " << node << "\n";
  }
  f.write("Vorn.in", in.str());

  // Wenner (C+ P+ P- C-) of spacing s and dipole-dipole readings with n = 1..3.
  std::ostringstream lines;
  int count = 0;
  auto reading = [&](int cp, int cm, int pp, int pm) {
    lines << ++count << " 10 " << pp << " 10 " << pm << " 10 " << cp << " 10 " << cm << "\n";
  };
  for (int s = 1; 3 * s < kElectrodes; ++s) {
    for (int c = 1; c + 3 * s <= kElectrodes; ++c) reading(c, c + 3 * s, c + s, c + 2 * s);
  }
  for (int n = 1; n <= 3; ++n) {
    for (int c = 1; c + 2 + n <= kElectrodes; ++c) reading(c + 1, c, c + 1 + n, c + 2 + n);
  }
  f.write("protocol.dat", protocol ? std::string(protocol) : std::to_string(count) + "\n" + lines.str());

  const auto r = f.run(threads);
  Outcome o{r.status, r.err, {}, f.exists("Vorn_forward.dat") ? f.read("Vorn_forward.dat") : "", f.read("Vorn.out"),
            f.read("forward_model.dat")};
  // Records (I5, 4 x (I7,I4), E20.10, F15.5, F15.5) after the count line.
  std::istringstream data(o.forward_data);
  std::string record;
  std::getline(data, record);
  while (std::getline(data, record)) {
    o.readings.push_back({real_field(record, 49, 20), real_field(record, 69, 15), real_field(record, 84, 15)});
  }
  return o;
}

// Largest relative error of the apparent resistivity and largest phase
// error (mrad) over the readings.
std::pair<double, double> worst_errors(const Outcome& o) {
  double rho = 0.0, phase = 0.0;
  for (const Reading& r : o.readings) {
    rho = std::max(rho, std::fabs(r.app_resistivity - 100.0) / 100.0);
    phase = std::max(phase, std::fabs(r.phase_mrad - (-20.0)));
  }
  return {rho, phase};
}

class HalfSpace : public ::testing::TestWithParam<bool> {};

TEST_P(HalfSpace, SingularityRemovalGivesTheExactAnswer) {
  const Outcome o = run_half_space(1.0, GetParam(), true);
  ASSERT_EQ(o.status, 0) << o.err;
  ASSERT_EQ(o.readings.size(), 19u) << o.forward_data;
  const auto [rho, phase] = worst_errors(o);
  std::printf("worst errors with singularity removal: apparent resistivity %.2e, phase %.2e mrad\n", rho, phase);
  EXPECT_LT(rho, 0.005);
  EXPECT_LT(phase, 0.1);
  EXPECT_EQ(o.forward_data.substr(0, 14), "          19\r\n");
  // One call to form the element equations, one forward solve per electrode.
  EXPECT_NE(o.log.find("    Number of calls to form element equations:         1\r\n"), std::string::npos);
  EXPECT_NE(o.log.find("    Number of calls to solve forward equations:        8\r\n"), std::string::npos);
}

// Models of 1e160 and 1e-160 ohm.m give the readings of 100 ohm.m scaled by
// rho / 100: finite, non-zero moduli and the same phases. Their apparent
// resistivities do not fit F15.5: asterisks for 1e160, 0.00000 for 1e-160.
TEST(ForwardJob, ExtremeResistivitiesScaleTheReadings) {
  const Outcome reference = run_half_space(2.0, false, false);
  ASSERT_EQ(reference.status, 0) << reference.err;
  ASSERT_EQ(reference.readings.size(), 19u) << reference.forward_data;
  for (const double rho : {1e160, 1e-160}) {
    SCOPED_TRACE(rho);
    const Outcome o = run_half_space(2.0, false, false, nullptr, nullptr, 0, rho);
    ASSERT_EQ(o.status, 0) << o.err;
    ASSERT_EQ(o.readings.size(), reference.readings.size()) << o.forward_data;
    for (std::size_t i = 0; i < o.readings.size(); ++i) {
      SCOPED_TRACE(i + 1);
      const Reading& r = o.readings[i];
      const Reading& ref = reference.readings[i];
      ASSERT_TRUE(std::isfinite(r.magnitude) && r.magnitude > 0.0) << r.magnitude;
      EXPECT_NEAR(r.magnitude / ref.magnitude / (rho / 100.0), 1.0, 1e-9);
      EXPECT_NEAR(r.phase_mrad, ref.phase_mrad, 1e-5);
      if (rho > 1.0) {
        EXPECT_TRUE(std::isnan(r.app_resistivity)) << r.app_resistivity;
      } else {
        EXPECT_EQ(r.app_resistivity, 0.0);
      }
    }
  }
}

TEST(ForwardJob, ModelFileServesAsTheStartModelOfTheNextRun) {
  const Outcome first = run_half_space(2.0, false, false);
  ASSERT_EQ(first.status, 0) << first.err;
  const Outcome second = run_half_space(2.0, false, false, nullptr, &first.forward_model);
  ASSERT_EQ(second.status, 0) << second.err;
  EXPECT_NE(second.log.find(" >> Reading resistivity model from start.dat           \r\n"), std::string::npos)
      << second.log;
  EXPECT_EQ(second.forward_model, first.forward_model);
  EXPECT_EQ(second.forward_data, first.forward_data);
}

TEST(ForwardJob, NegativeCountWritesNoReading) {
  const Outcome o = run_half_space(2.0, true, false, "-3\n1 10 1 10 2 10 3 10 4\n");
  ASSERT_EQ(o.status, 0) << o.err;
  EXPECT_EQ(o.forward_data, "           0\r\n");
  EXPECT_NE(o.log.find("\r\n Measurements read:     0  Measurements rejected:    0\r\n"), std::string::npos) << o.log;
  EXPECT_NE(o.log.find("    Number of calls to solve forward equations:        8\r\n"), std::string::npos);
}

// The thread count (OMP_NUM_THREADS) changes no byte of the results.
TEST(ForwardJob, ThreadCountLeavesTheFilesAsTheyAre) {
  const Outcome one = run_half_space(1.0, false, true, nullptr, nullptr, 1);
  const Outcome four = run_half_space(1.0, false, true, nullptr, nullptr, 4);
  ASSERT_EQ(one.status, 0) << one.err;
  ASSERT_EQ(four.status, 0) << four.err;
  ASSERT_EQ(one.readings.size(), 19u);
  EXPECT_EQ(four.forward_data, one.forward_data);
  EXPECT_EQ(four.forward_model, one.forward_model);
}

TEST_P(HalfSpace, PlainSolutionConvergesAsTheMeshIsRefined) {
  const Outcome coarse = run_half_space(1.0, GetParam(), false);
  const Outcome fine = run_half_space(0.5, GetParam(), false);
  ASSERT_EQ(coarse.status, 0) << coarse.err;
  ASSERT_EQ(fine.status, 0) << fine.err;
  const double e_coarse = worst_errors(coarse).first;
  const double e_fine = worst_errors(fine).first;
  std::printf("worst apparent-resistivity error without singularity removal: h=1 %.4f, h=0.5 %.4f, ratio %.2f\n",
              e_coarse, e_fine, e_coarse / e_fine);
  EXPECT_LT(e_fine, e_coarse / 2.5);  // measured 3.7 (tetrahedra) and 5.0 (prisms)
  // The phase of a homogeneous model is exact whatever the mesh: every
  // element has the same complex conductivity.
  EXPECT_LT(worst_errors(fine).second, 1e-3);
}

INSTANTIATE_TEST_SUITE_P(Kinds, HalfSpace, ::testing::Values(false, true),
                         [](const auto& info) { return std::string(info.param ? "Prisms" : "Tetrahedra"); });

}  // namespace
