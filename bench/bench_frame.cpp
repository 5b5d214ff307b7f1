// Cost of an inverse frame at field scale: a box of 26 x 26 x 25 one-metre
// cells split into 101,400 tetrahedra, 48 electrodes on the top face (a
// grid of 8 by 6, 3 m apart), 1,000 dipole-dipole readings (the closest
// pairs of parallel dipoles) of a buried conductive, chargeable block (the
// program's own forward solution with 2 % and 0.5 mrad of noise), inverted
// with singularity removal from a homogeneous start. The job runs inside
// this process through the program's own set-up and frame code.
//
//   bench_frame iteration [elements per parameter]
//       one magnitude-stage iteration: the first forward solution, the
//       Jacobian, and the trials of the ladder (each model-update solve with
//       its conjugate-gradient iterations, and its forward solution); the
//       Jacobian and the solves are timed again one by one on the same
//       inputs after the stage.
//   bench_frame frame [elements per parameter]
//       one whole frame: the magnitude stage, the phase-improvement stage and
//       the frame results, with wall time, forward solutions, model-update
//       solves and their iterations, and the peak memory after each.
//   bench_frame folder PATH
//       the first frame of the inverse job in PATH (for instance
//       examples/inverse_block), stage by stage as `frame` does, run in a
//       scratch copy of the folder.
// Default: one parameter per element. Threads: OMP_NUM_THREADS (every core
// when unset).
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "common/record_writer.hpp"
#include "forward/forward_solution.hpp"
#include "forward/jacobian.hpp"
#include "forward/matrix_pattern.hpp"
#include "forward/solver_layer.hpp"
#include "inversion/frame.hpp"
#include "inversion/frame_loop.hpp"
#include "inversion/inversion_rules.hpp"
#include "inversion/magnitude_stage.hpp"
#include "inversion/main_program.hpp"
#include "inversion/model_update.hpp"
#include "inversion/phase_stage.hpp"
#include "inversion/run.hpp"
#include "support/box_mesh.hpp"

#include "bench_clock.hpp"

namespace {

namespace fs = std::filesystem;
using vorn::cplx;
using vorn::bench::peak_mib;
using vorn::bench::seconds_since;

// Writes mesh3d.dat, Vorn.in and protocol.dat of the job into `dir`.
void write_job(const fs::path& dir, int per_param, int max_iterations) {
  vorn::testing::BoxMeshSpec spec;
  spec.xs = vorn::testing::even_lines(26, 0.0, 1.0);
  spec.ys = vorn::testing::even_lines(26, 0.0, 1.0);
  spec.zs = vorn::testing::even_lines(25, -25.0, 1.0);
  vorn::Mesh mesh = vorn::testing::make_box_mesh(spec);
  mesh.num_params = (mesh.num_elements + per_param - 1) / per_param;
  for (std::int32_t e = 0; e < mesh.num_elements; ++e) mesh.elem_param[static_cast<std::size_t>(e)] = e / per_param + 1;
  vorn::testing::write_mesh_file(mesh, (dir / "mesh3d.dat").string(), true);

  vorn::Electrodes electrodes;
  electrodes.num_electrodes = 48;
  for (int b = 0; b < 6; ++b) {
    for (int a = 0; a < 8; ++a) electrodes.elec_node.push_back(vorn::testing::grid_node(spec, mesh, 3 + 3 * a, 4 + 3 * b, 25));
  }
  electrodes.elec_label.assign(96, 1);
  // 1,000 readings of parallel dipoles: every dipole of two neighbouring
  // electrodes of a row or a column of the grid, paired with every parallel
  // dipole that shares no electrode with it, the closest pairs first.
  struct Dipole {
    int a, b;       // electrode numbers
    double x, y;    // midpoint
    bool along_x;
  };
  std::vector<Dipole> dipoles;
  auto electrode = [](int a, int b) { return b * 8 + a + 1; };
  for (int b = 0; b < 6; ++b) {
    for (int a = 0; a + 1 < 8; ++a) dipoles.push_back({electrode(a, b), electrode(a + 1, b), 3.0 * a + 1.5, 3.0 * b, true});
  }
  for (int a = 0; a < 8; ++a) {
    for (int b = 0; b + 1 < 6; ++b) dipoles.push_back({electrode(a, b), electrode(a, b + 1), 3.0 * a, 3.0 * b + 1.5, false});
  }
  struct Pair {
    double distance;
    std::size_t c, p;
  };
  std::vector<Pair> pairs;
  for (std::size_t c = 0; c < dipoles.size(); ++c) {
    for (std::size_t p = 0; p < dipoles.size(); ++p) {
      const Dipole& dc = dipoles[c];
      const Dipole& dp = dipoles[p];
      if (dc.along_x != dp.along_x || dc.a == dp.a || dc.a == dp.b || dc.b == dp.a || dc.b == dp.b) continue;
      pairs.push_back({std::hypot(dc.x - dp.x, dc.y - dp.y), c, p});
    }
  }
  std::stable_sort(pairs.begin(), pairs.end(), [](const Pair& l, const Pair& r) { return l.distance < r.distance; });
  vorn::Readings r;
  const int nm = 1000;
  r.num_lines = r.num_meas = nm;
  for (int i = 0; i < nm; ++i) {
    const Dipole& dc = dipoles[pairs[static_cast<std::size_t>(i)].c];
    const Dipole& dp = dipoles[pairs[static_cast<std::size_t>(i)].p];
    r.c_plus.push_back(dc.a);
    r.c_minus.push_back(dc.b);
    r.p_plus.push_back(dp.a);
    r.p_minus.push_back(dp.b);
  }
  r.z_calc.assign(nm, cplx(0.0, 0.0));

  // 100 ohm.m and -5 mrad around a block of 10 ohm.m and -60 mrad under the
  // middle of the electrode grid, 2 m to 7 m deep.
  std::vector<cplx> model(static_cast<std::size_t>(mesh.num_elements));
  for (std::int32_t e = 0; e < mesh.num_elements; ++e) {
    double x = 0.0, y = 0.0, z = 0.0;
    for (int k = 0; k < 4; ++k) {
      const std::size_t n = static_cast<std::size_t>(mesh.node_of(e, k) - 1);
      x += mesh.node_x[n] / 4;
      y += mesh.node_y[n] / 4;
      z += mesh.node_z[n] / 4;
    }
    const bool block = x > 9 && x < 17 && y > 9 && y < 16 && z > -7 && z < -2;
    model[static_cast<std::size_t>(e)] = -std::log(std::polar(block ? 10.0 : 100.0, block ? -0.060 : -0.005));
  }
  vorn::SparseMatrix matrix;
  vorn::build_pattern(mesh, matrix);
  vorn::Stopwatch timing;
  vorn::ForwardState state_fwd;
  vorn::forward_solution(mesh, electrodes, matrix, model, r, true, timing, state_fwd);

  std::mt19937_64 rng(1);
  std::normal_distribution<double> gauss(0.0, 1.0);
  std::ostringstream protocol;
  protocol.precision(12);
  protocol << nm << '\n';
  for (int i = 0; i < nm; ++i) {
    const cplx z = r.z_calc[static_cast<std::size_t>(i)];
    protocol << i + 1 << " 1 " << r.p_plus[i] << " 1 " << r.p_minus[i] << " 1 " << r.c_plus[i] << " 1 "
             << r.c_minus[i] << ' ' << std::abs(z) * (1.0 + 0.02 * gauss(rng)) << ' '
             << 1000.0 * std::arg(z) + 0.5 * gauss(rng) << '\n';
  }
  std::ofstream(dir / "protocol.dat") << protocol.str();

  std::ostringstream in;
  in << "Frame benchmark\n1 1\n1\n100 -5\n0 0\n1.0 " << max_iterations << " 0 1.0\n"
     << "0.001 0.02 0.5 -1e9 1e9\n-1e30 1e30\n0\n48\n";
  for (int k = 0; k < 48; ++k) in << "1 " << k + 1 << ' ' << electrodes.elec_node[static_cast<std::size_t>(k)] << '\n';
  std::ofstream(dir / "Vorn.in") << in.str();
}

// Stopwatch and solver counters at a moment of the run.
struct Counters {
  int forward_solutions;
  int solves;
  std::int64_t cg_iterations;
  static Counters of(const vorn::Run& run) {
    return {run.timing.n_calls[0], run.timing.n_calls[3], run.cg.total_iterations};
  }
};

void print_stage(const char* name, double seconds, const Counters& before, const Counters& after) {
  std::printf("  %-22s %8.2f s  %3d forward solutions  %3d model-update solves  %7lld CG iterations  peak %7.0f MiB\n",
              name, seconds, after.forward_solutions - before.forward_solutions, after.solves - before.solves,
              static_cast<long long>(after.cg_iterations - before.cg_iterations), peak_mib());
}

void run_job(bool whole_frame, int per_param, const char* folder) {
  const fs::path dir = fs::temp_directory_path() / "vorn-bench-frame";
  fs::remove_all(dir);
  fs::create_directories(dir);
  std::string console_text;
  vorn::console().capture(&console_text);  // the set-up's messages stay off the report
  if (folder != nullptr) {
    fs::copy(folder, dir, fs::copy_options::recursive);
  } else {
    write_job(dir, per_param, whole_frame ? 10 : 1);
  }
  const fs::path previous = fs::current_path();
  fs::current_path(dir);

  auto run = std::make_unique<vorn::Run>();
  auto frame = std::make_unique<vorn::Frame>();
  auto t0 = std::chrono::steady_clock::now();
  vorn::start_up(*run);
  vorn::set_up(*run);
  vorn::inverse_set_up(*run);
  vorn::start_frame(*run, *frame);
  std::printf("%d elements, %d nodes, %d parameters, %d electrodes, %d readings\n", run->mesh.num_elements,
              run->mesh.num_nodes, run->mesh.num_params, run->electrodes.num_electrodes, run->readings.num_meas);
  print_stage("set-up and block", seconds_since(t0), Counters{0, 0, 0}, Counters::of(*run));
  vorn::console().flush();
  vorn::console().capture(nullptr);  // the stages' progress records show as they come

  Counters c0 = Counters::of(*run);
  t0 = std::chrono::steady_clock::now();
  vorn::solve_forward(*run);
  print_stage("first forward solution", seconds_since(t0), c0, Counters::of(*run));

  c0 = Counters::of(*run);
  t0 = std::chrono::steady_clock::now();
  const vorn::StageEnd end = vorn::magnitude_stage(*run, *frame);
  print_stage("magnitude stage", seconds_since(t0), c0, Counters::of(*run));
  std::printf("    (%d iteration%s, %s)\n", frame->iteration, frame->iteration == 1 ? "" : "s",
              end == vorn::StageEnd::Converged ? "converged" : "the frame ended");

  if (!whole_frame) {
    // The parts of the iteration again, one by one, on the inputs of its
    // head (the Jacobian and residuals stay in the frame).
    vorn::JacobianWork work;
    std::vector<cplx> jac;
    t0 = std::chrono::steady_clock::now();
    vorn::form_jacobian(jac, run->mesh, run->forward.pole_potential,
                        run->forward.potential_side(run->settings.remove_singularity), run->electrodes,
                        run->readings, run->model.m_prev, run->param_elements, work, frame->ignore.data());
    std::printf("  Jacobian alone         %8.2f s\n", seconds_since(t0));
    const double norm = vorn::max_column_norm(frame->jac, run->readings.wgt_mag.data(), run->readings.num_meas,
                                              run->mesh.num_params);
    const double alpha_start = vorn::first_alpha_start(norm, run->settings.alpha_max);
    for (int j = 0; j < run->settings.num_alpha; ++j) {
      const double alpha = vorn::ladder_alpha(alpha_start, j, run->settings.dlog_alpha);
      double tolerance = 0.0;
      std::int32_t flag = 0;
      const std::int64_t before = run->cg.total_iterations;
      t0 = std::chrono::steady_clock::now();
      vorn::solve_inverse(frame->jac, run->model.m_prev.data(), run->model.dm.data(), run->cg, frame->d_resid.data(),
                          run->readings.wgt_mag.data(), run->roughness, alpha, run->mesh.num_params,
                          run->readings.num_meas, tolerance, flag, run->timing);
      std::printf("  solve, alpha %12.4f %8.2f s  %6lld CG iterations%s\n", alpha, seconds_since(t0),
                  static_cast<long long>(run->cg.total_iterations - before), flag == 0 ? "" : " (capped)");
    }
  } else if (end == vorn::StageEnd::Converged) {
    c0 = Counters::of(*run);
    t0 = std::chrono::steady_clock::now();
    vorn::phase_stage(*run, *frame);
    print_stage("phase stage", seconds_since(t0), c0, Counters::of(*run));
    t0 = std::chrono::steady_clock::now();
    vorn::frame_results(*run, *frame);
    print_stage("frame results", seconds_since(t0), Counters::of(*run), Counters::of(*run));
  }
  vorn::close_all_output();
  fs::current_path(previous);
  fs::remove_all(dir);
}

}  // namespace

int main(int argc, char** argv) {
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  const bool from_folder = argc > 2 && std::strcmp(argv[1], "folder") == 0;
  const bool whole_frame = from_folder || (argc > 1 && std::strcmp(argv[1], "frame") == 0);
  const int per_param = !from_folder && argc > 2 ? std::max(1, std::atoi(argv[2])) : 1;
  run_job(whole_frame, per_param, from_folder ? argv[2] : nullptr);
  return 0;
}
