// Whole inverse jobs run by the binary on synthetic surveys: readings of a
// buried conductive and chargeable block, predicted by the program's own
// forward job on a fine mesh, with 2 % and 0.5 mrad of noise, inverted on a
// coarser mesh from a homogeneous start. The magnitude stage must reach the
// target, the phase stage must lower the phase misfit, every frame must end
// through the frame results, and the block must show in the model.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <string>
#include <vector>

#include "support/run_folder.hpp"
#include "support/synthetic_survey.hpp"

namespace vorn::testing {
namespace {

// The values of every record of `log` that starts with `key`, in order.
std::vector<double> values_after(const std::string& log, const std::string& key) {
  std::vector<double> out;
  for (std::size_t p = log.find(key); p != std::string::npos; p = log.find(key, p + 1)) {
    out.push_back(std::stod(log.substr(p + key.size(), 20)));
  }
  return out;
}

// The block shows in a frame's model: its log10 magnitude lower than the rest
// of the survey region's by a third of the true contrast, its phase lower by
// a fifth (a smooth inversion spreads a block).
void expect_block_shows(const Survey& survey, const BlockMeans& means) {
  ASSERT_GT(means.inside.count, 0);
  ASSERT_GT(means.outside.count, 0);
  const double true_log_contrast = std::log10(survey.background.magnitude / survey.block_value.magnitude);
  const double true_phase_contrast = survey.background.phase_mrad - survey.block_value.phase_mrad;
  const double log_contrast = means.outside.log10_magnitude - means.inside.log10_magnitude;
  const double phase_contrast = means.outside.phase_mrad - means.inside.phase_mrad;
  std::printf("  log10 magnitude inside %.3f outside %.3f (true contrast %.3f); phase inside %.2f outside %.2f mrad "
              "(true contrast %.1f)\n",
              means.inside.log10_magnitude, means.outside.log10_magnitude, true_log_contrast, means.inside.phase_mrad,
              means.outside.phase_mrad, true_phase_contrast);
  EXPECT_GT(log_contrast, true_log_contrast / 3.0);
  EXPECT_GT(phase_contrast, true_phase_contrast / 5.0);
}


struct EndToEndCase {
  const char* name;
  bool remove_singularity;
  bool prisms;
  int frames;
};

class InverseJob : public ::testing::TestWithParam<EndToEndCase> {};

TEST_P(InverseJob, RecoversTheBuriedBlockInEveryFrame) {
  const EndToEndCase& c = GetParam();
  RunFolder f;
  const Survey survey = wide_block_survey();
  InverseOptions options;
  options.frames = c.frames;
  options.remove_singularity = c.remove_singularity;
  options.mesh.prisms = c.prisms;
  ForwardOptions forward;
  forward.mesh.prisms = c.prisms;
  if (!c.remove_singularity) {
    // Without singularity removal the potential near each electrode carries
    // the discretisation error of its mesh: the data come from a forward
    // job of the same kind on the inverse mesh's layout, so the inversion
    // meets the error it makes itself.
    forward.mesh = options.mesh;
    forward.remove_singularity = false;
  }
  const SyntheticJob job = make_inverse_job(f.path(), survey, Noise{}, options, forward);
  const RunResult r = f.run();
  ASSERT_EQ(r.status, 0) << r.err << r.out;
  const std::string log = f.read("Vorn.out");
  std::printf("%s: %d elements, %d parameters\n", c.name, job.folder.num_elements, job.folder.num_params);

  for (int frame = 1; frame <= c.frames; ++frame) {
    const std::string stem = "f00" + std::to_string(frame);
    for (const char* end : {"_res.dat", "_res.vtk", "_err.dat", "_sen.dat"}) {
      EXPECT_TRUE(f.exists(stem + end)) << stem << end;
    }
  }
  EXPECT_EQ(values_after(log, " Processing frame ").size(), static_cast<std::size_t>(c.frames));

  // Frame 1: the magnitude stage hands over at the target (the refinement
  // keeps a misfit up to 1.1 times it); the phase stage lowers its misfit.
  const std::size_t phase_start = log.find(" Final phase improvement");
  ASSERT_NE(phase_start, std::string::npos) << log;
  const std::vector<double> final_rms = values_after(log.substr(0, phase_start), "Final RMS Misfit:");
  ASSERT_FALSE(final_rms.empty());
  EXPECT_LE(final_rms.back(), 1.1 * options.target_rms + 0.005) << log;
  const std::vector<double> phase_initial = values_after(log, "Initial Phase RMS Misfit:");
  const std::vector<double> phase_best = values_after(log, "     Phase RMS Misfit:");
  ASSERT_FALSE(phase_initial.empty());
  ASSERT_FALSE(phase_best.empty());
  EXPECT_LT(phase_best.front(), 0.5 * phase_initial.front()) << log.substr(phase_start);

  // The block, in every frame: lower resistivity and a more negative phase
  // inside. (A later frame starts from the start model again, except the
  // fixed padding, whose phase the first phase stage has set to 0.)
  for (int frame = 1; frame <= c.frames; ++frame) {
    const std::string model = f.read("f00" + std::to_string(frame) + "_res.dat");
    expect_block_shows(survey, block_means(parse_model_file(model), survey.block, job.folder.region));
  }
}

INSTANTIATE_TEST_SUITE_P(Surveys, InverseJob,
                         ::testing::Values(EndToEndCase{"prisms, singularity removal", true, true, 2},
                                           EndToEndCase{"tetrahedra, singularity removal", true, false, 1},
                                           EndToEndCase{"prisms, no singularity removal", false, true, 1}),
                         [](const ::testing::TestParamInfo<EndToEndCase>& info) {
                           return std::string(info.param.prisms ? "Prisms" : "Tetrahedra") +
                                  (info.param.remove_singularity ? "SingularityRemoval" : "Plain");
                         });

}  // namespace
}  // namespace vorn::testing

namespace vorn::testing {
namespace {

// The thread count changes no result: the same job on one thread and on
// four writes the same frame files, byte for byte. (A tetrahedral survey,
// large enough for the Jacobian and the model update to share out work.)
TEST(InverseJobThreads, FrameFilesDoNotDependOnTheThreadCount) {
  InverseOptions options;
  options.mesh.prisms = false;
  ForwardOptions forward;
  forward.mesh.prisms = false;
  RunFolder one, four;
  const SyntheticJob job = make_inverse_job(one.path(), wide_block_survey(), Noise{}, options, forward);
  for (const char* name : {"Vorn.in", "mesh3d.dat", "protocol.dat"}) four.write(name, one.read(name));
  ASSERT_GT(static_cast<long>(job.folder.num_params) * static_cast<long>(job.observed.size()) * 16, 4L << 20)
      << "the Jacobian must be large enough to be shared out";
  const RunResult r1 = one.run(1);
  const RunResult r4 = four.run(4);
  ASSERT_EQ(r1.status, 0) << r1.err;
  ASSERT_EQ(r4.status, 0) << r4.err;
  for (const char* name : {"f001_res.dat", "f001_res.vtk", "f001_err.dat", "f001_sen.dat"}) {
    ASSERT_TRUE(one.exists(name)) << name;
    EXPECT_EQ(one.read(name), four.read(name)) << name;
  }
}

}  // namespace
}  // namespace vorn::testing
