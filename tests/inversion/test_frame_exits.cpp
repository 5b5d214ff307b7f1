// Every way an inverse frame ends, forced in whole runs of the program on a
// tiny survey: a box of 1,056 tetrahedra, one parameter per element, eight
// surface electrodes and fourteen dipole-dipole readings. The data are the
// program's own forward solution of a chosen model, with seeded noise; the
// runs happen inside the test process, so that the solver-failure hook can
// fail chosen forward solutions (each factorisation is one forward
// solution).
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <filesystem>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "forward/forward_solution.hpp"
#include "forward/matrix_pattern.hpp"
#include "forward/solver_layer.hpp"
#include "inversion/misfit.hpp"
#include "inversion/model_update.hpp"
#include "support/box_mesh.hpp"
#include "support/run_folder.hpp"
#include "support/vtk_legacy.hpp"

namespace vorn {
namespace {

namespace fs = std::filesystem;
using testing::RunFolder;

struct Scenario {
  // True model: a background and a block under the middle of the line.
  double bg_mag = 100.0, bg_phase = -10.0;
  double block_mag = 20.0, block_phase = -60.0;
  double mag_noise = 0.02, phase_noise = 0.5;  // relative; mrad
  unsigned seed = 7;
  // Start model: homogeneous, or the rough model of the data (checkerboard
  // of 50 and 200 ohm.m by element), read from a model file.
  bool rough_start = false;
  double start_mag = 100.0, start_phase = 0.0;
  // Inverse settings.
  bool remove_singularity = false;
  double min_misfit_decrease = 0.0, target = 1.0;
  int max_iterations = 10, update_weights = 0;
  double b_wgt = 0.02, c_wgt = 0.5, rho_min = 1.0, rho_max = 1.0e4;
  bool negative_magnitudes = false;  // observed values of the opposite sign
  bool twice = false;  // every reading twice, with noise of its own: a misfit floor
  bool fixed_bottom = false;  // the bottom layer of fixed resistivity (parameter 0)
  int blocks = 1;                    // frames of protocol.dat, each the same readings
  bool empty_region = false;  // an output region that holds no element
  // The deeper half of the box (centroid below z = -2) a regularisation
  // zone of alpha scalar 0: nothing holds its parameters back.
  bool unregularised_depth = false;
};

// The survey's box: cells of 1 m over x -2..9, y -2..2, z -4..0.
struct Survey {
  testing::BoxMeshSpec spec;
  Mesh mesh;
  std::vector<std::int32_t> electrode_nodes;
  std::vector<std::array<int, 4>> readings;  // C+, C-, P+, P- (electrode numbers)
};

Survey make_survey() {
  Survey s;
  s.spec.xs = testing::even_lines(11, -2.0, 1.0);
  s.spec.ys = testing::even_lines(4, -2.0, 1.0);
  s.spec.zs = testing::even_lines(4, -4.0, 1.0);
  s.mesh = testing::make_box_mesh(s.spec);
  for (int k = 0; k < 8; ++k) s.electrode_nodes.push_back(testing::grid_node(s.spec, s.mesh, 2 + k, 2, 4));
  for (int n = 1; n <= 4; ++n) {
    for (int a = 1; a + 2 + n <= 8; ++a) s.readings.push_back({a, a + 1, a + 2 + n, a + 1 + n});
  }
  return s;
}

cplx log_sigma_of(double mag, double phase_mrad) { return -std::log(std::polar(mag, phase_mrad * 0.001)); }

std::array<double, 3> centroid(const Mesh& m, std::int32_t e) {
  std::array<double, 3> c{0.0, 0.0, 0.0};
  for (int k = 0; k < m.nodes_per_element; ++k) {
    const std::size_t n = static_cast<std::size_t>(m.node_of(e, k) - 1);
    c[0] += m.node_x[n] / m.nodes_per_element;
    c[1] += m.node_y[n] / m.nodes_per_element;
    c[2] += m.node_z[n] / m.nodes_per_element;
  }
  return c;
}

bool in_block(const std::array<double, 3>& c) {
  return c[0] > 2.0 && c[0] < 5.0 && c[1] > -1.0 && c[1] < 1.0 && c[2] > -2.0;
}

// Magnitude (ohm.m) of the rough start model of element e.
double rough_mag(std::int32_t e) { return (e / 6) % 2 == 0 ? 50.0 : 200.0; }

// Writes mesh3d.dat, Vorn.in, protocol.dat (and start.dat) for a scenario.
void prepare(const RunFolder& f, const Scenario& sc) {
  Survey s = make_survey();
  if (sc.fixed_bottom) {
    std::int32_t p = 0;
    for (std::int32_t e = 0; e < s.mesh.num_elements; ++e) {
      s.mesh.elem_param[static_cast<std::size_t>(e)] = centroid(s.mesh, e)[2] < -3.0 ? 0 : ++p;
    }
    s.mesh.num_params = p;
  }
  if (sc.unregularised_depth) {
    for (std::int32_t e = 0; e < s.mesh.num_elements; ++e) {
      if (centroid(s.mesh, e)[2] < -2.0) s.mesh.elem_zone[static_cast<std::size_t>(e)] = 2;
    }
    s.mesh.num_zones = 2;
    s.mesh.alpha_zone[1] = 0.0;
  }
  const Mesh& m = s.mesh;
  testing::write_mesh_file(m, (f.path() / "mesh3d.dat").string(), true);

  // The data: the forward solution of the true model (or of the rough start
  // model) with noise.
  std::vector<cplx> model(static_cast<std::size_t>(m.num_elements));
  std::ostringstream start;
  for (std::int32_t e = 0; e < m.num_elements; ++e) {
    const auto c = centroid(m, e);
    if (sc.rough_start) {
      model[static_cast<std::size_t>(e)] = log_sigma_of(rough_mag(e), sc.bg_phase);
      start << c[0] << ' ' << c[1] << ' ' << c[2] << ' ' << rough_mag(e) << ' ' << sc.bg_phase << '\n';
    } else {
      model[static_cast<std::size_t>(e)] =
          in_block(c) ? log_sigma_of(sc.block_mag, sc.block_phase) : log_sigma_of(sc.bg_mag, sc.bg_phase);
    }
  }
  std::string quiet;  // the pattern's progress messages
  console().capture(&quiet);
  SparseMatrix matrix;
  build_pattern(m, matrix);
  Electrodes el;
  el.num_electrodes = 8;
  el.elec_node = s.electrode_nodes;
  el.elec_label.assign(16, 1);
  Readings r;
  r.num_lines = r.num_meas = static_cast<std::int32_t>(s.readings.size());
  for (const auto& rd : s.readings) {
    r.c_plus.push_back(rd[0]);
    r.c_minus.push_back(rd[1]);
    r.p_plus.push_back(rd[2]);
    r.p_minus.push_back(rd[3]);
  }
  Stopwatch timing;
  ForwardState state;
  const std::int32_t rc = forward_solution(m, el, matrix, model, r, sc.remove_singularity, timing, state);
  console().capture(nullptr);
  ASSERT_EQ(rc, 0);

  std::mt19937 rng(sc.seed);
  std::normal_distribution<double> gauss(0.0, 1.0);
  std::ostringstream block;
  block.precision(12);
  const int copies = sc.twice ? 2 : 1;
  block << copies * r.num_meas << '\n';
  for (std::int32_t k = 0; k < copies * r.num_meas; ++k) {
    const std::int32_t i = k % r.num_meas;
    const cplx z = r.z_calc[static_cast<std::size_t>(i)];
    double mag = std::abs(z) * (1.0 + sc.mag_noise * gauss(rng));
    const double phase = 1000.0 * std::atan2(z.imag(), z.real()) + sc.phase_noise * gauss(rng);
    if (sc.negative_magnitudes) mag = -mag;
    block << k + 1 << " 1 " << r.p_plus[i] << " 1 " << r.p_minus[i] << " 1 " << r.c_plus[i] << " 1 "
          << r.c_minus[i] << ' ' << mag << ' ' << phase << '\n';
  }
  std::string protocol;
  for (int b = 0; b < sc.blocks; ++b) protocol += block.str();
  f.write("protocol.dat", protocol);

  std::ostringstream in;
  in << "Frame exits\n1 " << (sc.remove_singularity ? 1 : 0) << '\n';
  if (sc.rough_start) {
    f.write("start.dat", start.str());
    in << "0\nstart.dat\n";
  } else {
    in << "1\n" << sc.start_mag << ' ' << sc.start_phase << '\n';
  }
  in << "0 " << sc.min_misfit_decrease << '\n'
     << sc.target << ' ' << sc.max_iterations << ' ' << sc.update_weights << " 1.0\n"
     << "0.001 " << sc.b_wgt << ' ' << sc.c_wgt << ' ' << sc.rho_min << ' ' << sc.rho_max << '\n'
     << (sc.empty_region ? "10 20" : "-100 100") << "\n0\n8\n";
  for (int k = 0; k < 8; ++k) in << "1 " << k + 1 << ' ' << s.electrode_nodes[static_cast<std::size_t>(k)] << '\n';
  f.write("Vorn.in", in.str());
}

struct Outcome {
  testing::InProcessRun run;
  std::string res, vtk, err, sen;
  bool has_sen = false;
};

// Runs a prepared scenario; `fail_skip` >= 0 fails `fail_times`
// factorisations after `fail_skip` successful ones.
Outcome run(const RunFolder& f, int fail_skip = -1, int fail_times = 1) {
  if (fail_skip >= 0) inject_solver_error(kPhaseFactorise, -4, fail_skip, fail_times);
  Outcome o;
  o.run = testing::run_in_process(f.path());
  inject_solver_error(kPhaseFactorise, 0);
  o.res = f.read("f001_res.dat");
  o.vtk = f.read("f001_res.vtk");
  o.err = f.read("f001_err.dat");
  o.has_sen = f.exists("f001_sen.dat");
  if (o.has_sen) o.sen = f.read("f001_sen.dat");
  return o;
}

std::size_t count_of(const std::string& text, const std::string& what) {
  std::size_t n = 0;
  for (std::size_t p = text.find(what); p != std::string::npos; p = text.find(what, p + 1)) ++n;
  return n;
}

std::size_t lines_of(const std::string& text) { return count_of(text, "\r\n"); }

// The part of the log from the frame announcement on (no banner, no date).
std::string frame_log(const Outcome& o) {
  const std::size_t p = o.run.log.find(" Processing frame");
  return p == std::string::npos ? o.run.log : o.run.log.substr(p);
}

constexpr std::size_t kElements = 1056;
const std::string kErrorHeader =
    "       P+         P-             C+          C-     Normalised_Error Observed_Rho  Calculated_Rho "
    "Observed_Phase Calculated_Phase Original_Weight Final_Weight  C\r\n";

void expect_normal_end(const Outcome& o) {
  EXPECT_EQ(o.run.status, 0) << o.run.err;
  EXPECT_EQ(o.run.err, "");
  EXPECT_NE(o.run.log.find(" End of data:  Terminating\r\n"), std::string::npos);
  EXPECT_NE(o.run.log.find(">> Program ended normally"), std::string::npos);
}

// The files of an exit that writes the model and the error file but no
// sensitivity: every element in the model file, the error file's header;
// no sensitivity file, or, where an earlier run left one, an empty one.
void expect_model_and_errors(const Outcome& o, bool earlier_sen = false) {
  EXPECT_EQ(lines_of(o.res), kElements);
  EXPECT_EQ(o.err.rfind(kErrorHeader, 0), 0u);
  EXPECT_EQ(o.has_sen, earlier_sen);
  EXPECT_EQ(o.sen, "");
  EXPECT_EQ(o.vtk.find("Sensitivity_map"), std::string::npos);
}

// Forward solutions of a run: the element equations are formed once for each.
int forward_solutions(const Outcome& o) {
  const std::string key = "Number of calls to form element equations:";
  const std::size_t p = o.run.log.find(key);
  return p == std::string::npos ? -1 : std::stoi(o.run.log.substr(p + key.size(), 12));
}

TEST(FrameExits, NormalRunWritesAllFourFilesAndFitsTheData) {
  RunFolder f;
  Scenario sc;
  prepare(f, sc);
  const std::int64_t orderings = orderings_computed();
  const Outcome o = run(f);
  expect_normal_end(o);
  // The matrix pattern is ordered once for all the run's forward solutions.
  EXPECT_GT(forward_solutions(o), 10);
  EXPECT_EQ(orderings_computed() - orderings, 1);
  const std::string log = frame_log(o);
  EXPECT_EQ(log.rfind(" Processing frame   1 - output to file f001.dat\r\n", 0), 0u) << log;
  EXPECT_NE(log.find(" Final phase improvement\r\n"), std::string::npos) << log;
  EXPECT_EQ(lines_of(o.res), kElements);
  EXPECT_EQ(lines_of(o.err), 15u);  // header and fourteen readings
  ASSERT_TRUE(o.has_sen);
  EXPECT_EQ(lines_of(o.sen), kElements);
  // Every scalar block of the model VTK file, the two of the frame results
  // included, holds one value per cell, on the line after its lookup table.
  const std::size_t cells = o.vtk.find("CELL_TYPES");
  ASSERT_NE(cells, std::string::npos);
  EXPECT_EQ(std::stoul(o.vtk.substr(cells + 10, 10)), kElements);
  int blocks = 0;
  const std::string table = "LOOKUP_TABLE default\r\n";
  for (std::size_t p = o.vtk.find(table); p != std::string::npos; p = o.vtk.find(table, p + 1)) {
    const std::size_t begin = p + table.size();
    const std::size_t end = o.vtk.find("\r\n", begin);
    std::istringstream values(o.vtk.substr(begin, end == std::string::npos ? std::string::npos : end - begin));
    std::size_t n = 0;
    for (std::string v; values >> v;) ++n;
    EXPECT_EQ(n, kElements) << "scalar block " << blocks + 1;
    ++blocks;
  }
  EXPECT_EQ(blocks, 7);
  EXPECT_NE(o.vtk.find("SCALARS Parameter_zones integer 1"), std::string::npos);
  EXPECT_NE(o.vtk.substr(o.vtk.size() - 2), "\r\n");  // the last value line is left open
  // The timing report counts a Jacobian at the head of every iteration of
  // both stages.
  const std::string key = "Number of calls to form Jacobian:";
  const std::size_t p = o.run.log.find(key);
  ASSERT_NE(p, std::string::npos);
  EXPECT_EQ(std::stoi(o.run.log.substr(p + key.size(), 20)), static_cast<int>(count_of(log, "Iteration ")));
}

// At every exit that writes a frame's files, each holds this run's records
// alone: an output region without element leaves the model and sensitivity
// files of an earlier run empty.
TEST(FrameExits, FilesOfAnEarlierRunDoNotSurvive) {
  for (const int fail_skip : {-1, 0}) {
    SCOPED_TRACE(fail_skip < 0 ? "normal end" : "forward model failure");
    RunFolder f;
    Scenario sc;
    sc.empty_region = true;
    prepare(f, sc);
    for (const char* name : {"f001_res.dat", "f001_res.vtk", "f001_err.dat", "f001_sen.dat"}) {
      f.write(name, "an earlier run's records\r\n");
    }
    const Outcome o = run(f, fail_skip);
    expect_normal_end(o);
    EXPECT_EQ(o.res, "");
    EXPECT_EQ(o.vtk.find("earlier"), std::string::npos);
    EXPECT_EQ(o.err.rfind(kErrorHeader, 0), 0u);
    if (fail_skip < 0) {
      EXPECT_EQ(o.sen, "");
      EXPECT_NE(o.vtk.find("SCALARS Parameter_zones"), std::string::npos);
    } else {
      EXPECT_EQ(o.sen, "");  // an early exit writes no sensitivity, and leaves none of an earlier run
    }
  }
}

// A magnitude-stage trial whose forward solution gave values that are not
// finite numbers: the forward solution's record, then the trial's rejection.
void expect_rejected_after_not_finite_data(const std::string& log) {
  const std::string rejected =
      " Forward solution gives values that are not finite numbers\r\n"
      "     Alpha: ";
  const std::size_t p = log.find(rejected);
  ASSERT_NE(p, std::string::npos) << log;
  const std::size_t line_end = log.find("\r\n", p + rejected.size());
  EXPECT_NE(log.substr(p, line_end - p).find("   Singular martix in forward - rejecting"), std::string::npos) << log;
}

// Parameters that nothing regularises run away until a trial's forward data
// are no longer numbers (with singularity removal, whose secondary sources
// grow with the contrast); such a trial is rejected at the forward
// solution's check, and no misfit that is not a number is printed, ranked or
// written. (Earlier trials of the run-away model fail in the solver.)
TEST(FrameExits, TrialsWhoseDataAreNotNumbersAreRejected) {
  RunFolder f;
  Scenario sc;
  sc.unregularised_depth = true;
  sc.remove_singularity = true;
  sc.block_mag = 2.0;
  prepare(f, sc);
  const Outcome o = run(f);
  expect_normal_end(o);
  const std::string log = frame_log(o);
  expect_rejected_after_not_finite_data(log);
  // (The error file shows the zero computed values of the last, failed,
  // forward solution as infinite misfits, as it shows every failed one; the
  // model files show the model of the last trial, as the exit does.)
  for (const std::string* text : {&log, &o.run.console}) {
    EXPECT_EQ(text->find("NaN"), std::string::npos) << *text;
    EXPECT_EQ(text->find("Inf"), std::string::npos) << *text;
  }
  EXPECT_EQ(o.err.find("NaN"), std::string::npos) << o.err;
}

// A trial whose forward solution leaves a value that is not a number (the
// first trial: the frame head's solution is the first) is rejected with the
// record of a failed trial; the frame goes on as without that trial.
TEST(FrameExits, TrialWithAPotentialThatIsNotANumberIsRejected) {
  RunFolder f;
  prepare(f, Scenario{});
  inject_not_a_number(1, 1);
  const Outcome o = run(f);
  inject_not_a_number(0, 0);
  expect_normal_end(o);
  const std::string log = frame_log(o);
  expect_rejected_after_not_finite_data(log);
  EXPECT_EQ(count_of(log, "Singular martix"), 1u) << log;
  EXPECT_NE(log.find(" Final phase improvement"), std::string::npos) << log;
  for (const std::string* text : {&log, &o.err, &o.res, &o.sen}) EXPECT_EQ(text->find("NaN"), std::string::npos);
}

// Forward solutions of the magnitude stage of a one-frame run whose phase
// stage ran: all of them but the phase stage's (one per iteration head and
// one per trial).
int magnitude_stage_solutions(const Outcome& o) {
  const std::string log = frame_log(o);
  const std::size_t phase = log.find(" Final phase improvement");
  if (phase == std::string::npos) return -1;
  const std::string tail = log.substr(phase);
  return forward_solutions(o) - static_cast<int>(count_of(tail, "Iteration ") + count_of(tail, "Alpha:"));
}

// A trial of either stage that meets a value that is not a finite number -
// in its model update, its forward solution or its misfit - is rejected at
// the check for that value, with the stage's record of a failed trial:
// nothing else is written for the trial (an update that is not finite runs
// no forward solution), and no value that is not a number is printed,
// ranked or written. Each case spoils the first trial of its stage. (The
// magnitude stage's forward solution: the test above.)
enum class Stage { Magnitude, Phase };
enum class Spoiled { ModelUpdate, ForwardSolution, Misfit };
struct NotFiniteCase {
  const char* name;
  Stage stage;
  Spoiled spoiled;
};

class NotFiniteTrial : public ::testing::TestWithParam<NotFiniteCase> {};

TEST_P(NotFiniteTrial, IsRejectedAtItsCheck) {
  const NotFiniteCase& c = GetParam();
  const bool phase_stage = c.stage == Stage::Phase;
  RunFolder f;
  prepare(f, Scenario{});
  // A first run finds what the magnitude stage does: its model updates
  // (one per trial) and its forward solutions.
  const Outcome dry = run(f);
  const std::string dry_log = frame_log(dry);
  const std::size_t dry_phase = dry_log.find(" Final phase improvement");
  ASSERT_NE(dry_phase, std::string::npos) << dry_log;
  const int magnitude_updates = static_cast<int>(count_of(dry_log.substr(0, dry_phase), "Alpha:"));
  const int magnitude_solutions = magnitude_stage_solutions(dry);

  // Each stage's first trial follows its head: the head's forward solution
  // (the frame head's, in the magnitude stage) and misfit come first.
  switch (c.spoiled) {
    case Spoiled::ModelUpdate:
      inject_update_not_a_number(phase_stage ? magnitude_updates : 0, 1);
      break;
    case Spoiled::ForwardSolution:
      inject_not_a_number(phase_stage ? magnitude_solutions + 1 : 1, 1);
      break;
    case Spoiled::Misfit:
      inject_misfit_not_a_number(phase_stage ? MisfitMeasure::Phase : MisfitMeasure::Magnitude, 1, 1);
      break;
  }
  const Outcome o = run(f);
  inject_update_not_a_number(0, 0);
  inject_not_a_number(0, 0);
  inject_misfit_not_a_number(MisfitMeasure::Magnitude, 0, 0);
  inject_misfit_not_a_number(MisfitMeasure::Phase, 0, 0);
  expect_normal_end(o);

  const std::string log = frame_log(o);
  const std::size_t phase = log.find(" Final phase improvement");
  ASSERT_NE(phase, std::string::npos) << log;
  const std::string stage = phase_stage ? log.substr(phase) : log.substr(0, phase);
  // The head's misfit line, then (but for a warning that the model update
  // stopped short) only what the check writes, then the rejection.
  const std::string head = phase_stage ? "     Initial Phase RMS Misfit:" : "     Initial RMS Misfit:";
  const std::size_t head_at = stage.find(head);
  ASSERT_NE(head_at, std::string::npos) << stage;
  const std::size_t after_head = stage.find("\r\n", head_at) + 2;
  const std::size_t trial_at = stage.find("     Alpha:", after_head);
  ASSERT_NE(trial_at, std::string::npos) << stage;
  std::string between;
  std::istringstream lines(stage.substr(after_head, trial_at - after_head));
  for (std::string line; std::getline(lines, line);) {
    if (line.find("WARNING: managed to achieve CG tolerance") == std::string::npos) between += line + '\n';
  }
  EXPECT_EQ(between, c.spoiled == Spoiled::ForwardSolution
                         ? " Forward solution gives values that are not finite numbers\r\n"
                         : "")
      << stage;
  const std::string rejected = phase_stage ? "  Singular martix in forward solution - rejecting\r\n"
                                           : "   Singular martix in forward - rejecting\r\n";
  EXPECT_EQ(stage.find("\r\n", trial_at), stage.find(rejected, trial_at) + rejected.size() - 2) << stage;
  if (phase_stage) {
    // A forward solution at each head and for each trial but the one
    // whose update was not finite.
    const int heads = static_cast<int>(count_of(stage, "Iteration "));
    const int trials = static_cast<int>(count_of(stage, "Alpha:"));
    EXPECT_EQ(forward_solutions(o),
              magnitude_solutions + heads + trials - (c.spoiled == Spoiled::ModelUpdate ? 1 : 0));
  }
  for (const std::string* text : {&log, &o.run.console, &o.res, &o.vtk, &o.err, &o.sen}) {
    EXPECT_EQ(text->find("NaN"), std::string::npos) << *text;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Trials, NotFiniteTrial,
    ::testing::Values(NotFiniteCase{"MagnitudeModelUpdate", Stage::Magnitude, Spoiled::ModelUpdate},
                      NotFiniteCase{"MagnitudeMisfit", Stage::Magnitude, Spoiled::Misfit},
                      NotFiniteCase{"PhaseModelUpdate", Stage::Phase, Spoiled::ModelUpdate},
                      NotFiniteCase{"PhaseForwardSolution", Stage::Phase, Spoiled::ForwardSolution},
                      NotFiniteCase{"PhaseMisfit", Stage::Phase, Spoiled::Misfit}),
    [](const ::testing::TestParamInfo<NotFiniteCase>& info) { return std::string(info.param.name); });

// Magnitude-stage exits: the record, and whether the model and error files
// were written (the exit for a first misfit below the target writes none).
struct ExitCase {
  const char* name;
  Scenario sc;
  int fail_skip, fail_times;
  const char* record;
  bool files_written;
  bool first_misfit_not_a_number = false;  // the head's misfit of iteration 1 spoiled
};

Scenario with(void (*change)(Scenario&)) {
  Scenario sc;
  change(sc);
  return sc;
}

class MagnitudeStageExit : public ::testing::TestWithParam<ExitCase> {};

TEST_P(MagnitudeStageExit, EndsTheFrameWithItsRecordAndFiles) {
  const ExitCase& c = GetParam();
  RunFolder f;
  prepare(f, c.sc);
  f.write("f001_res.dat", "kept\n");
  f.write("f001_sen.dat", "an earlier run's sensitivities\n");
  if (c.first_misfit_not_a_number) inject_misfit_not_a_number(MisfitMeasure::Magnitude, 0, 1);
  const Outcome o = run(f, c.fail_skip, c.fail_times);
  inject_misfit_not_a_number(MisfitMeasure::Magnitude, 0, 0);
  expect_normal_end(o);
  const std::string log = frame_log(o);
  EXPECT_NE(log.find(c.record), std::string::npos) << log;
  EXPECT_NE(o.run.console.find(c.record), std::string::npos);
  EXPECT_EQ(log.find("Final phase improvement"), std::string::npos) << log;
  if (c.files_written) {
    expect_model_and_errors(o, true);
  } else {
    EXPECT_EQ(o.res, "kept\n");
    EXPECT_EQ(o.vtk, "");
    EXPECT_EQ(o.err, "");
    EXPECT_EQ(o.sen, "an earlier run's sensitivities\n");
  }
}

INSTANTIATE_TEST_SUITE_P(
    Exits, MagnitudeStageExit,
    ::testing::Values(
        ExitCase{"ForwardModelFailure", Scenario{}, 0, 1, "\r\n Forward model failure - Outputing results to file\r\n",
                 true},
        ExitCase{"InitialMisfitBelowTarget", with([](Scenario& s) { s.target = 1.0e6; }), -1, 1,
                 "     FATAL:  Initial RMS shows solution !\r\n         Your error estimates (a_wgt and b_wgt are too "
                 "high)\r\n",
                 false},
        ExitCase{"NoTrialAccepted", Scenario{}, 1, 10, "\r\n Solution failure - Outputing results to file\r\n", true},
        // No trial could be ranked against a first misfit that is not a
        // number: the frame ends at the head, before any trial.
        ExitCase{"FirstMisfitNotANumber", Scenario{}, -1, 1,
                 "     Initial RMS Misfit:          NaN     Number of data ignored:     0\r\n"
                 "\r\n Solution failure - Outputing results to file\r\n",
                 true, true},
        ExitCase{"FirstSuccessGoalNeverReached", with([](Scenario& s) { s.min_misfit_decrease = 0.999; }), -1, 1,
                 "\r\n Solution failure - Outputing results to file\r\n", true},
        ExitCase{"StepTooSmall", with([](Scenario& s) {
                   s.rough_start = true;
                   s.mag_noise = s.phase_noise = 0.0;
                   s.target = 0.0;
                 }),
                 -1, 1, " Step length too small - Outputing results to file\r\n", true},
        ExitCase{"NotImproved", with([](Scenario& s) {
                   s.twice = true;
                   s.target = 0.3;
                   s.max_iterations = 30;
                 }),
                 -1, 1, "\r\n Solution not improved - Outputing results to file\r\n", true},
        ExitCase{"IterationLimit", with([](Scenario& s) {
                   s.target = 0.3;
                   s.max_iterations = 1;
                 }),
                 -1, 1, "\r\n     WARNING: Solution not converged in   1 iterations\r\n", true},
        ExitCase{"NoKeptReading", with([](Scenario& s) { s.rho_max = 2.0; }), -1, 1,
                 "\r\n No readings to invert - writing the start model to file\r\n", true},
        ExitCase{"EveryReadingIgnored", with([](Scenario& s) {
                   s.negative_magnitudes = true;
                   s.rho_min = -1.0e4;
                 }),
                 -1, 1, "\r\n Every reading ignored - writing results to file\r\n", true}),
    [](const ::testing::TestParamInfo<ExitCase>& info) { return std::string(info.param.name); });

// The halving and its failure: the data are those of the rough start model
// itself, so every smoothing trial of the ladder fits worse than the start
// and every halved step too, down to the smallest.
TEST(FrameExits, HalvingDownToTheSmallestStepRestoresTheModel) {
  RunFolder f;
  Scenario sc;
  sc.rough_start = true;
  sc.mag_noise = sc.phase_noise = 0.0;
  sc.target = 0.0;
  prepare(f, sc);
  const Outcome o = run(f);
  const std::string log = frame_log(o);
  const int trials = static_cast<int>(count_of(log, "Alpha:"));
  ASSERT_GE(trials, 1);
  EXPECT_EQ(log.find("Step length set to"), std::string::npos) << log;
  // The frame head, the trials and nine halved steps, 0.5 to 2^-9.
  EXPECT_EQ(forward_solutions(o), 1 + trials + 9);
  // m_prev restored: the model file shows the start model.
  std::istringstream res(o.res);
  for (std::int32_t e = 0; e < static_cast<std::int32_t>(kElements); ++e) {
    double x, y, z, mag;
    ASSERT_TRUE(res >> x >> y >> z >> mag);
    EXPECT_NEAR(mag, rough_mag(e), 1e-3 * rough_mag(e)) << "element " << e + 1;
    res.ignore(1000, '\n');
  }

  // A forward solution that fails while halving ends the frame at once.
  RunFolder g;
  prepare(g, sc);
  const Outcome failed = run(g, 1 + trials, 1);
  expect_normal_end(failed);
  EXPECT_NE(frame_log(failed).find("\r\n Solution failure - Outputing results to file\r\n"), std::string::npos);
  EXPECT_EQ(forward_solutions(failed), 1 + trials + 1);  // the failed one has formed its equations too
  expect_model_and_errors(failed);
}

// Phase-improvement ends: the stage's record; every end writes the frame
// results with the sensitivity file.
struct PhaseCase {
  const char* name;
  Scenario sc;
  int fail_offset;  // fail after the magnitude stage's forward solutions plus this many; -1 none
  int fail_times;
  const char* record;
  bool all_ignored = false;  // every reading is ignored at the stage's first head
  bool no_trial = false;     // the stage ends at its first head, before any trial
};

class PhaseStageEnd : public ::testing::TestWithParam<PhaseCase> {};

TEST_P(PhaseStageEnd, EndsWithItsRecordAndTheFrameResults) {
  const PhaseCase& c = GetParam();
  RunFolder f;
  prepare(f, c.sc);
  int skip = -1;
  if (c.fail_offset >= 0) {
    // A first run finds how many forward solutions the magnitude stage makes.
    const Outcome dry = run(f);
    const int magnitude = magnitude_stage_solutions(dry);
    ASSERT_GT(magnitude, 0) << frame_log(dry);
    skip = magnitude + c.fail_offset;
  }
  const Outcome o = run(f, skip, c.fail_times);
  expect_normal_end(o);
  const std::string log = frame_log(o);
  const std::size_t phase = log.find(" Final phase improvement\r\n");
  ASSERT_NE(phase, std::string::npos) << log;
  EXPECT_NE(log.find(c.record, phase), std::string::npos) << log.substr(phase);
  // A head whose forward solution fails forms no misfit.
  if (c.fail_offset == 0) {
    EXPECT_EQ(log.find("Initial Phase RMS Misfit", phase), std::string::npos);
  }
  if (c.no_trial) {
    EXPECT_EQ(log.find("Alpha:", phase), std::string::npos) << log.substr(phase);
  }
  EXPECT_EQ(lines_of(o.res), kElements);
  EXPECT_EQ(o.err.rfind(kErrorHeader, 0), 0u);
  ASSERT_TRUE(o.has_sen);
  EXPECT_EQ(lines_of(o.sen), kElements);
  EXPECT_NE(o.vtk.find("SCALARS Sensitivity_map(log10) double 1\r\nLOOKUP_TABLE default\r\n"), std::string::npos);
  // The model VTK file reads as VTK reads it: seven cell arrays of finite
  // values, one per cell (the reader throws on any other token).
  testing::VtkUnstructuredGrid grid;
  ASSERT_NO_THROW(grid = testing::read_vtk_legacy(o.vtk));
  EXPECT_EQ(grid.num_cells(), kElements);
  ASSERT_EQ(grid.cell_scalars.size(), 7u);
  for (const testing::VtkScalars& block : grid.cell_scalars) EXPECT_EQ(block.values.size(), kElements) << block.name;
  if (c.all_ignored) {
    // No reading takes part: every sensitivity is 0, its log10 shown as -999.
    for (const double v : grid.cell_scalar("Sensitivity_map(log10)").values) EXPECT_EQ(v, -999.0);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Ends, PhaseStageEnd,
    ::testing::Values(
        PhaseCase{"Converged", Scenario{}, -1, 1, "\r\n Solution converged - Outputing results to file\r\n"},
        PhaseCase{"ShownAtTheFirstHead", with([](Scenario& s) { s.bg_phase = s.block_phase = s.phase_noise = 0.0; }),
                  -1, 1,
                  "\r\n WARNING:  Initial RMS shows solution ! - Your error estimates (or c_wgt) are too high\r\n"},
        PhaseCase{"HeadForwardSolutionFails", Scenario{}, 0, 1, "\r\n Solution failure - Aborting phase improvement\r\n",
                  false, true},
        // Phase weights so large (an error of 1e-300 mrad) that the first
        // phase misfit overflows: no trial can be ranked against it.
        PhaseCase{"InfiniteFirstMisfit", with([](Scenario& s) { s.c_wgt = 1.0e-300; }), -1, 1,
                  "     Initial Phase RMS Misfit:     Infinity    Number of data ignored:     0\r\n"
                  "\r\n Solution failure - Aborting phase improvement\r\n",
                  false, true},
        PhaseCase{"EveryTrialFails", Scenario{}, 1, 10, "\r\n Solution failure - Aborting phase improvement\r\n"},
        PhaseCase{"Diverged", with([](Scenario& s) {
                    s.twice = true;
                    s.b_wgt = 1.0;
                    s.phase_noise = 500.0;
                    s.c_wgt = 500.0 / 3.0;
                    s.seed = 2;
                  }),
                  -1, 1,
                  "     Soloution diverged - restoring previous iteration\r\n     Exiting\r\n\r\n     WARNING: Solution "
                  "not converged in   2 iterations\r\n"},
        PhaseCase{"FiveIterations", with([](Scenario& s) {
                    s.twice = true;
                    s.b_wgt = 0.05;
                    s.c_wgt = 0.15;
                    s.seed = 1;
                  }),
                  -1, 1, "\r\n     WARNING: Solution not converged in   5 iterations\r\n"},
        PhaseCase{"WeightUpdateOvershoots", with([](Scenario& s) {
                    s.twice = true;
                    s.b_wgt = 0.05;
                    s.c_wgt = 0.3;
                    s.update_weights = 1;
                    s.seed = 1;
                  }),
                  -1, 1,
                  "     Attempted to update data weights but caused overshoot\r\n     treating as converged\r\n"},
        // Phases near -1.7 rad, fitted by the magnitude stage: once the
        // phase stage has set every phase to 0, each reading's computed and
        // observed phases lie more than pi/2 apart. (Such a model also has
        // a negative real conductivity, whose log10 is not a number.)
        PhaseCase{"EveryReadingIgnored", with([](Scenario& s) {
                    s.bg_phase = s.block_phase = s.start_phase = -1700.0;
                    s.rho_min = -1.0e4;  // the real parts are negative
                  }),
                  -1, 1, "\r\n Every reading ignored - Aborting phase improvement\r\n", true, true}),
    [](const ::testing::TestParamInfo<PhaseCase>& info) { return std::string(info.param.name); });


// Lengths of the model file's lines: 105 characters (seven values) for a
// resistivity of phase 0 or above, 120 (eight) for a negative phase.
std::vector<std::size_t> line_lengths(const std::string& text) {
  std::vector<std::size_t> lengths;
  std::size_t start = 0;
  for (std::size_t p = text.find("\r\n"); p != std::string::npos; p = text.find("\r\n", start)) {
    lengths.push_back(p - start);
    start = p + 2;
  }
  return lengths;
}

// Frames are inverted one after another, each from the start model. The
// bottom layer is of fixed resistivity: it keeps its start-model phase until
// the first phase-improvement stage of the run sets it to 0, and later
// frames do not restore it.
TEST(FrameExits, LaterFramesStartFromTheStartModelAndFixedElementsKeepPhaseZero) {
  Scenario sc;
  sc.fixed_bottom = true;
  sc.start_phase = -10.0;
  RunFolder one;
  prepare(one, sc);
  const int frame1 = forward_solutions(run(one));
  ASSERT_GT(frame1, 0);

  sc.blocks = 2;
  RunFolder f;
  prepare(f, sc);
  const Outcome o = run(f);
  expect_normal_end(o);
  EXPECT_EQ(count_of(o.run.log, "Final phase improvement"), 2u);
  EXPECT_NE(o.run.log.find(" Processing frame   2 - output to file f002.dat\r\n"), std::string::npos);
  for (const char* name : {"f002_res.dat", "f002_res.vtk", "f002_err.dat", "f002_sen.dat"}) {
    EXPECT_TRUE(f.exists(name)) << name;
  }

  // Frame 2's first forward solution fails: it writes the start model, with
  // phase 0 for the fixed elements, and an error file of zero computed values.
  RunFolder g;
  prepare(g, sc);
  const Outcome failed = run(g, frame1, 1);
  expect_normal_end(failed);
  const std::vector<std::size_t> frame2 = line_lengths(g.read("f002_res.dat"));
  const Mesh mesh = make_survey().mesh;
  ASSERT_EQ(frame2.size(), kElements);
  for (std::int32_t e = 0; e < static_cast<std::int32_t>(kElements); ++e) {
    const bool fixed = centroid(mesh, e)[2] < -3.0;
    EXPECT_EQ(frame2[static_cast<std::size_t>(e)], fixed ? 105u : 120u) << "element " << e + 1;
  }
  const std::string res2 = g.read("f002_res.dat");
  EXPECT_EQ(count_of(res2, "    0.10000E+03      -10.00000"), kElements - count_of(res2, "        0.00000"));
  const std::string err2 = g.read("f002_err.dat");
  EXPECT_EQ(lines_of(err2), 15u);
  EXPECT_EQ(count_of(err2, " 0.00000E+00 "), 14u) << err2;  // Calculated_Rho

  // The first frame failing the same way shows the start-model phase of the
  // fixed elements: no phase stage has run yet.
  Scenario first = sc;
  first.blocks = 1;
  RunFolder h;
  prepare(h, first);
  const Outcome head = run(h, 0, 1);
  for (const std::size_t length : line_lengths(head.res)) EXPECT_EQ(length, 120u);
}

// An inverse job whose elements all have fixed resistivity has nothing to
// invert: it stops before its first frame.
TEST(FrameExits, AMeshWithoutParametersStopsTheInverseJob) {
  RunFolder f;
  prepare(f, Scenario{});
  std::string mesh = f.read("mesh3d.dat");
  // Element lines: number, four nodes, parameter, zone; set every parameter to 0.
  std::istringstream in(mesh);
  std::ostringstream out;
  std::string line;
  std::getline(in, line);
  out << line << '\n';
  for (std::size_t e = 0; e < kElements && std::getline(in, line); ++e) {
    std::istringstream fields(line);
    long v[7];
    for (long& x : v) fields >> x;
    out << v[0] << ' ' << v[1] << ' ' << v[2] << ' ' << v[3] << ' ' << v[4] << " 0 " << v[6] << '\n';
  }
  out << in.rdbuf();
  f.write("mesh3d.dat", out.str());
  const Outcome o = run(f);
  EXPECT_EQ(o.run.status, kFatalStopStatus);
  EXPECT_EQ(o.run.err, "FATAL error\n");
  const std::string message =
      " FATAL: mesh3d.dat: every element has parameter 0 (fixed resistivity) - an inverse job has nothing to "
      "invert\r\n";
  EXPECT_NE(o.run.console.find(message), std::string::npos) << o.run.console;
  EXPECT_NE(o.run.log.find(message), std::string::npos);
  EXPECT_FALSE(f.exists("f001_res.dat"));
}

}  // namespace
}  // namespace vorn
