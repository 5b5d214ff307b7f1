// The synthetic-survey generator that the end-to-end inversion tests and the
// shipped inverse example are made with: its forward readings are physically
// right, its noise is what it says, and the inverse job it writes is read by
// the program as intended.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <numbers>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "support/run_folder.hpp"
#include "support/synthetic_survey.hpp"

namespace {

using namespace vorn::testing;

class HomogeneousGround : public ::testing::TestWithParam<bool> {};  // prisms?

// Over a homogeneous ground every reading's apparent resistivity is the
// ground's magnitude and its phase the ground's phase, whatever the array.
TEST_P(HomogeneousGround, ReadingsShowTheBackground) {
  Survey survey;
  survey.with_block = false;
  ForwardOptions options;
  options.mesh.prisms = GetParam();
  const ForwardRun run = simulate_survey(survey, options);
  ASSERT_EQ(run.data.size(), survey_quadripoles(survey).size());
  double worst_rho = 0.0, worst_phase = 0.0;
  for (const Datum& d : run.data) {
    worst_rho = std::max(worst_rho, std::fabs(apparent_resistivity(survey, d) / survey.background.magnitude - 1.0));
    worst_phase = std::max(worst_phase, std::fabs(d.phase_mrad - survey.background.phase_mrad));
  }
  std::printf("%s: %d elements, forward job %.2f s; worst apparent-resistivity error %.2e, phase error %.2e mrad\n",
              GetParam() ? "prisms" : "tetrahedra", run.num_elements, run.seconds, worst_rho, worst_phase);
  EXPECT_LT(worst_rho, 0.02);
  EXPECT_LT(worst_phase, 0.1);
}

INSTANTIATE_TEST_SUITE_P(Kinds, HomogeneousGround, ::testing::Values(true, false),
                         [](const auto& info) { return std::string(info.param ? "Prisms" : "Tetrahedra"); });

TEST(SyntheticSurvey, DefaultSurveyHasTheReadingsItDocuments) {
  const Survey survey;
  const std::vector<Quadripole> qs = survey_quadripoles(survey);
  EXPECT_EQ(survey_electrodes(survey).size(), 20u);
  EXPECT_EQ(qs.size(), 92u);
  for (const Quadripole& q : qs) {
    EXPECT_GT(surface_geometric_factor(survey, q), 0.0);
    EXPECT_EQ(std::set<int>({q.c_plus, q.c_minus, q.p_plus, q.p_minus}).size(), 4u);
  }
  // Wenner of spacing a on the surface: K = 2 pi a.
  const Quadripole wenner{0, 3, 1, 2};
  EXPECT_NEAR(surface_geometric_factor(survey, wenner), 2.0 * std::numbers::pi * survey.spacing, 1e-12);
}

// A block under one end of a line: readings centred over it change much more
// than readings at the far end, the magnitude down for a conductive block and
// the phase more negative for a chargeable one.
TEST(SyntheticSurvey, BlockChangesTheReadingsAboveItMost) {
  Survey survey;
  survey.electrodes_per_line = 16;
  survey.line_y = {0.0};
  survey.depth = 3.0;
  survey.block = {1.0, 5.0, -1.0, 1.0, -2.0, -0.5};
  survey.block_value = {20.0, -40.0};
  Survey plain = survey;
  plain.with_block = false;
  const ForwardRun with = simulate_survey(survey);
  const ForwardRun without = simulate_survey(plain);
  ASSERT_EQ(with.data.size(), without.data.size());

  const std::vector<Electrode> el = survey_electrodes(survey);
  double above_rho = 0.0, above_phase = 0.0, far_rho = 0.0, far_phase = 0.0;
  int above = 0, far = 0;
  for (std::size_t i = 0; i < with.data.size(); ++i) {
    const Quadripole& q = with.data[i].q;
    double lo = 1e30, hi = -1e30, mid = 0.0;
    for (int e : {q.c_plus, q.c_minus, q.p_plus, q.p_minus}) {
      lo = std::min(lo, el[static_cast<std::size_t>(e)].x);
      hi = std::max(hi, el[static_cast<std::size_t>(e)].x);
      mid += 0.25 * el[static_cast<std::size_t>(e)].x;
    }
    const double change = std::log(with.data[i].magnitude / without.data[i].magnitude);
    const double shift = with.data[i].phase_mrad - without.data[i].phase_mrad;
    if (mid > survey.block.x0 && mid < survey.block.x1) {
      above_rho += change;
      above_phase += shift;
      ++above;
    } else if (lo > survey.block.x1 + 4.0 * survey.spacing) {
      far_rho += change;
      far_phase += shift;
      ++far;
    }
  }
  ASSERT_GE(above, 5);
  ASSERT_GE(far, 5);
  above_rho /= above;
  above_phase /= above;
  far_rho /= far;
  far_phase /= far;
  std::printf("mean log change of the magnitude above the block %.4f, far from it %.4f; phase shift %.3f and %.3f mrad\n",
              above_rho, far_rho, above_phase, far_phase);
  EXPECT_LT(above_rho, -0.05);
  EXPECT_LT(above_phase, -2.0);
  EXPECT_GT(std::fabs(above_rho), 5.0 * std::fabs(far_rho));
  EXPECT_GT(std::fabs(above_phase), 5.0 * std::fabs(far_phase));
}

// The true model, run on the grid of the inverse mesh (whose lines happen to
// pass through the default block's faces), must reproduce the fine mesh's
// readings well within the errors the inverse job states; otherwise no model
// on that mesh could fit the data to the target misfit of 1.
TEST(SyntheticSurvey, InverseMeshResolvesTheDefaultBlockWithinTheStatedErrors) {
  const Survey survey;
  const Noise errors;
  const ForwardRun fine = simulate_survey(survey);
  ForwardOptions coarse_options;
  coarse_options.mesh = InverseOptions{}.mesh;
  const ForwardRun coarse = simulate_survey(survey, coarse_options);
  ASSERT_EQ(coarse.num_elements, 5292);  // the inverse mesh's size
  double sum_mag = 0.0, sum_phase = 0.0, anomaly = 0.0;
  for (std::size_t i = 0; i < fine.data.size(); ++i) {
    sum_mag += std::pow(std::log(coarse.data[i].magnitude / fine.data[i].magnitude), 2);
    sum_phase += std::pow(coarse.data[i].phase_mrad - fine.data[i].phase_mrad, 2);
    anomaly += std::pow(std::log(apparent_resistivity(survey, fine.data[i]) / survey.background.magnitude), 2);
  }
  const double n = static_cast<double>(fine.data.size());
  const double mag = std::sqrt(sum_mag / n) / errors.magnitude_rel;
  const double phase = std::sqrt(sum_phase / n) / errors.phase_mrad;
  std::printf("inverse-mesh modelling error in units of the stated errors: magnitude %.3f, phase %.3f; "
              "block anomaly %.3f\n", mag, phase, std::sqrt(anomaly / n) / errors.magnitude_rel);
  EXPECT_LT(mag, 0.5);
  EXPECT_LT(phase, 0.65);
  // ... while the block stands well above the noise.
  EXPECT_GT(std::sqrt(anomaly / n) / errors.magnitude_rel, 4.0);
}

TEST(SyntheticSurvey, NoiseIsReproducibleAndHasTheStatedSize) {
  std::vector<Datum> clean(4000);
  for (Datum& d : clean) {
    d.magnitude = 2.0;
    d.phase_mrad = -5.0;
  }
  const Noise noise;  // 2 %, 0.5 mrad, seed 1
  const std::vector<Datum> a = add_noise(clean, noise);
  const std::vector<Datum> b = add_noise(clean, noise);
  Noise other = noise;
  other.seed = 2;
  const std::vector<Datum> c = add_noise(clean, other);

  double sum_m = 0.0, sum_mm = 0.0, sum_p = 0.0, sum_pp = 0.0, sum_mp = 0.0;
  int differ = 0;
  for (std::size_t i = 0; i < a.size(); ++i) {
    ASSERT_EQ(a[i].magnitude, b[i].magnitude);
    ASSERT_EQ(a[i].phase_mrad, b[i].phase_mrad);
    differ += a[i].magnitude != c[i].magnitude;
    const double m = a[i].magnitude / 2.0 - 1.0, p = a[i].phase_mrad + 5.0;
    sum_m += m;
    sum_mm += m * m;
    sum_p += p;
    sum_pp += p * p;
    sum_mp += m * p;
  }
  const double n = static_cast<double>(a.size());
  EXPECT_EQ(differ, static_cast<int>(a.size()));
  EXPECT_NEAR(sum_m / n, 0.0, 0.001);
  EXPECT_NEAR(std::sqrt(sum_mm / n), 0.02, 0.001);
  EXPECT_NEAR(sum_p / n, 0.0, 0.025);
  EXPECT_NEAR(std::sqrt(sum_pp / n), 0.5, 0.025);
  // Magnitude and phase noise are independent.
  EXPECT_LT(std::fabs(sum_mp / n) / (0.02 * 0.5), 0.05);
}

// The text that follows `label` on its line in the log, without blanks
// around it ("" when the label is not there).
std::string value_after(const std::string& log, const std::string& label) {
  const std::size_t at = log.find(label);
  if (at == std::string::npos) return "";
  const std::size_t start = log.find_first_not_of(' ', at + label.size());
  if (start == std::string::npos) return "";
  const std::size_t end = log.find_first_of(" \r\n", start);
  return log.substr(start, end - start);
}

// The inverse folder: its mesh, protocol and command file read back as
// written, a forward job on the same mesh and protocol ends normally with
// the start model's apparent resistivity, and the inverse job gets through
// its set-up to the frames.
TEST(SyntheticSurvey, InverseFolderReadsAsTheProgramExpects) {
  const Survey survey;
  RunFolder inverse;
  InverseOptions options;
  options.frames = 2;
  const SyntheticJob job = make_inverse_job(inverse.path(), survey, {}, options);
  const InverseFolder& info = job.folder;
  std::printf("forward mesh %d elements, %.2f s; inverse mesh %d elements, %d nodes, %d parameters; start %g ohm.m %g mrad\n",
              job.forward.num_elements, job.forward.seconds, info.num_elements, info.num_nodes, info.num_params,
              info.start.magnitude, info.start.phase_mrad);
  EXPECT_GT(job.forward.num_elements, 3 * info.num_elements);
  EXPECT_GE(info.num_elements, 2000);
  EXPECT_LE(info.num_elements, 6000);
  ASSERT_EQ(info.centroids.size(), static_cast<std::size_t>(info.num_elements));

  // protocol.dat: two blocks of the same readings.
  {
    std::istringstream p(inverse.read("protocol.dat"));
    std::vector<std::string> lines;
    for (std::string l; std::getline(p, l);) lines.push_back(l);
    const std::size_t n = job.observed.size();
    ASSERT_EQ(lines.size(), 2 * (n + 1));
    EXPECT_EQ(lines[0], std::to_string(n));
    EXPECT_EQ(lines[n + 1], std::to_string(n));
    for (std::size_t i = 1; i <= n; ++i) EXPECT_EQ(lines[i], lines[n + 1 + i]);
    std::istringstream first(lines[1]);
    std::vector<double> values;
    for (double v; first >> v;) values.push_back(v);
    ASSERT_EQ(values.size(), 11u);
    EXPECT_NEAR(values[9], job.observed[0].magnitude, 1e-7 * job.observed[0].magnitude);
    EXPECT_NEAR(values[10], job.observed[0].phase_mrad, 1e-5);
  }

  // A forward job on the inverse mesh and protocol, with the start model.
  RunFolder forward;
  forward.write("mesh3d.dat", inverse.read("mesh3d.dat"));
  forward.write("protocol.dat", inverse.read("protocol.dat"));
  std::string command = "Forward check of the inverse folder\n0 1\n1\n" + std::to_string(info.start.magnitude) + " " +
                        std::to_string(info.start.phase_mrad) + "\n";
  const std::vector<Electrode> el = survey_electrodes(survey);
  command += std::to_string(el.size()) + "\n";
  for (std::size_t i = 0; i < el.size(); ++i) {
    command += std::to_string(el[i].label1) + " " + std::to_string(el[i].label2) + " " +
               std::to_string(info.electrode_nodes[i]) + "\n";
  }
  forward.write("Vorn.in", command);
  const RunResult fr = forward.run();
  ASSERT_EQ(fr.status, 0) << fr.out << fr.err;
  ASSERT_NE(fr.out.find(">> Program ended normally"), std::string::npos) << fr.out;
  std::istringstream data(forward.read("Vorn_forward.dat"));
  std::size_t count = 0;
  data >> count;
  ASSERT_EQ(count, job.observed.size());
  double worst = 0.0;
  for (std::size_t i = 0; i < count; ++i) {
    double v[12];
    for (double& x : v) data >> x;
    worst = std::max(worst, std::fabs(v[11] / info.start.magnitude - 1.0));
    const Electrode& pp = el[static_cast<std::size_t>(job.observed[i].q.p_plus)];
    const Electrode& cm = el[static_cast<std::size_t>(job.observed[i].q.c_minus)];
    EXPECT_EQ(v[1], pp.label1);
    EXPECT_EQ(v[2], pp.label2);
    EXPECT_EQ(v[7], cm.label1);
    EXPECT_EQ(v[8], cm.label2);
  }
  EXPECT_LT(worst, 0.01) << "the electrodes of the command file are not where the survey puts them";

  // The model file of that run through the parser: every element of the
  // inverse mesh, at the centroids the folder reports.
  const std::vector<ModelElement> model = parse_model_file(forward.read("forward_model.dat"));
  ASSERT_EQ(model.size(), static_cast<std::size_t>(info.num_elements));
  for (std::size_t e = 0; e < model.size(); ++e) {
    ASSERT_NEAR(model[e].x, info.centroids[e][0], 1e-5);
    ASSERT_NEAR(model[e].y, info.centroids[e][1], 1e-5);
    ASSERT_NEAR(model[e].z, info.centroids[e][2], 1e-5);
  }
  const BlockMeans means = block_means(model, survey.block, info.region);
  EXPECT_GT(means.inside.count, 0);
  int in_region = 0;
  for (int p : info.elem_param) in_region += p != 0;
  EXPECT_EQ(means.inside.count + means.outside.count, in_region);
  EXPECT_NEAR(means.inside.log10_magnitude, std::log10(info.start.magnitude), 1e-5);
  EXPECT_NEAR(means.outside.phase_mrad, info.start.phase_mrad, 1e-4);

  // The inverse job itself: the parameterisation and the data weights as
  // written, then on to the frames.
  const RunResult ir = inverse.run();
  const std::string log = inverse.read("Vorn.out");
  EXPECT_EQ(ir.status, 0) << ir.out << ir.err;
  EXPECT_TRUE(ir.out.find("Processing") != std::string::npos || ir.out.find("not available") != std::string::npos)
      << ir.out;
  EXPECT_EQ(value_after(log, "Total number of parameters:"), std::to_string(info.num_params)) << log;
  EXPECT_EQ(value_after(log, "Number of elements with fixed resistivity:"),
            std::to_string(info.num_elements - info.num_params));
  EXPECT_EQ(value_after(log, "Number of parameter regularisation zones:"), "1");
  EXPECT_EQ(value_after(log, "Relative error of magnitudes:"), "0.020") << log;
  EXPECT_EQ(value_after(log, "Absolute error of phases (mrad):"), "0.500");
}

TEST(SyntheticSurvey, InverseFolderRefusesDataItCannotState) {
  const Survey survey;
  std::vector<Datum> data;
  for (const Quadripole& q : survey_quadripoles(survey)) {
    Datum d;
    d.q = q;
    d.magnitude = 100.0 / surface_geometric_factor(survey, q);  // 100 ohm.m
    data.push_back(d);
  }
  struct Case {
    const char* what;
    Noise errors;
    double rho_max;
  };
  for (const Case& c : {Case{"no magnitude error", {0.0, 0.5, 1}, 1e4}, Case{"no phase error", {0.02, 0.0, 1}, 1e4},
                        Case{"apparent resistivity above rho_max", {0.02, 0.5, 1}, 50.0}}) {
    RunFolder f;
    InverseOptions options;
    options.rho_max = c.rho_max;
    EXPECT_THROW(write_inverse_folder(f.path(), survey, data, c.errors, options), std::invalid_argument) << c.what;
  }
}

TEST(SyntheticSurvey, ModelFileParserAndBlockMeans) {
  // Lines as the model writer makes them: seven values when the imaginary
  // conductivity is not positive, eight otherwise; CR LF line ends.
  const std::string text =
      "        0.50000        0.50000       -0.50000    0.10000E+03       -5.00000    0.20000E+01   -0.20000E+01   "
      "-0.53010E+01\r\n"
      "        5.00000        0.00000       -2.00000    0.10000E+02        0.00000    0.10000E+01   -0.10000E+01\r\n"
      "        5.00000        0.00000       -2.50000    0.10000E+01      -40.00000    0.00000E+00   -0.00000E+00   "
      "-0.13979E+01\r\n"
      "       50.00000        0.00000      -20.00000    0.10000E+04        0.00000    0.30000E+01   -0.30000E+01\r\n";
  const std::vector<ModelElement> model = parse_model_file(text);
  ASSERT_EQ(model.size(), 4u);
  EXPECT_EQ(model[0].x, 0.5);
  EXPECT_EQ(model[0].magnitude, 100.0);
  EXPECT_EQ(model[0].phase_mrad, -5.0);
  EXPECT_EQ(model[2].z, -2.5);

  const Box block{4.0, 6.0, -1.0, 1.0, -3.0, -1.0};
  const Box region{-1.0, 10.0, -1.0, 1.0, -4.0, 0.0};
  const BlockMeans m = block_means(model, block, region);
  EXPECT_EQ(m.inside.count, 2);
  EXPECT_DOUBLE_EQ(m.inside.log10_magnitude, 0.5);  // log10 of 10 and 1
  EXPECT_DOUBLE_EQ(m.inside.phase_mrad, -20.0);
  EXPECT_EQ(m.outside.count, 1);  // the element at x = 50 is outside the region
  EXPECT_DOUBLE_EQ(m.outside.log10_magnitude, 2.0);

  for (const char* bad : {"1.0 2.0 3.0 4.0 5.0 6.0\n", "1.0 2.0 3.0 4.0 5.0 6.0 7.0 8.0 9.0\n",
                          "1.0 2.0 3.0 *************** 5.0 6.0 7.0\n", "1.0 2.0 3.0 4.0x 5.0 6.0 7.0\n"}) {
    EXPECT_THROW(parse_model_file(std::string("1 2 3 4 5 6 7\n") + bad), std::invalid_argument) << bad;
  }
}

}  // namespace
