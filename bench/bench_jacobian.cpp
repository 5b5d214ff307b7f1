// Cost of the Jacobian against the forward solution it reuses: a box of
// 26 x 26 x 25 one-metre cells split into 101,400 tetrahedra, 48 electrodes
// on the top face, 1,000 four-electrode readings. One forward solution
// (assembly, factorisation, 48 pole solves, the readings) is timed, then
// the whole Jacobian (every column, by reciprocity from the pole potentials).
// Then the same with singularity removal, as an inverse job runs it: the
// forward solution without and with the plain pole potentials (the
// potential side of the Jacobian), and the Jacobian from the two sets.
//
// Usage: bench_jacobian [elements per parameter]   (default 1: one parameter
// per element; the Jacobian then holds 1,000 x 101,400 complex values).
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "common/types.hpp"
#include "forward/forward_solution.hpp"
#include "forward/jacobian.hpp"
#include "forward/matrix_pattern.hpp"
#include "forward/solver_layer.hpp"
#include "support/box_mesh.hpp"

#include "bench_clock.hpp"

namespace {

using vorn::bench::seconds_since;

using vorn::cplx;

std::uint32_t next_random(std::uint32_t& state) {
  state = state * 1664525u + 1013904223u;
  return state >> 8;
}

}  // namespace

int main(int argc, char** argv) {
  const int per_param = argc > 1 ? std::max(1, std::atoi(argv[1])) : 1;
  vorn::pin_single_thread();

  vorn::testing::BoxMeshSpec spec;
  spec.xs = vorn::testing::even_lines(26, 0.0, 1.0);
  spec.ys = vorn::testing::even_lines(26, 0.0, 1.0);
  spec.zs = vorn::testing::even_lines(25, -25.0, 1.0);
  vorn::Mesh mesh = vorn::testing::make_box_mesh(spec);
  mesh.num_params = (mesh.num_elements + per_param - 1) / per_param;
  for (std::int32_t e = 0; e < mesh.num_elements; ++e) mesh.elem_param[static_cast<std::size_t>(e)] = e / per_param + 1;

  vorn::SparseMatrix matrix;
  matrix.nnz = vorn::count_storage(mesh);
  matrix.row_start.assign(static_cast<std::size_t>(mesh.num_nodes) + 1, 0);
  matrix.col_index.assign(static_cast<std::size_t>(matrix.nnz), 0);
  matrix.kmat.assign(static_cast<std::size_t>(matrix.nnz), cplx(0.0, 0.0));
  vorn::build_index(mesh, matrix);

  // 48 electrodes: an 8 x 6 grid on the top face, 3 m apart.
  vorn::Electrodes electrodes;
  electrodes.num_electrodes = 48;
  for (int b = 0; b < 6; ++b) {
    for (int a = 0; a < 8; ++a) {
      electrodes.elec_node.push_back(vorn::testing::grid_node(spec, mesh, 3 + 3 * a, 4 + 3 * b, 25));
      electrodes.elec_label.push_back(1);
      electrodes.elec_label.push_back(static_cast<std::int32_t>(electrodes.elec_node.size()));
    }
  }

  // 1,000 readings of four distinct electrodes.
  vorn::Readings readings;
  const int nm = 1000;
  readings.num_lines = readings.num_meas = nm;
  std::uint32_t state = 12345;
  for (int i = 0; i < nm; ++i) {
    std::int32_t e[4];
    for (int k = 0; k < 4; ++k) {
      bool again = true;
      while (again) {
        e[k] = static_cast<std::int32_t>(next_random(state) % 48) + 1;
        again = false;
        for (int l = 0; l < k; ++l) again = again || e[l] == e[k];
      }
    }
    readings.c_plus.push_back(e[0]);
    readings.c_minus.push_back(e[1]);
    readings.p_plus.push_back(e[2]);
    readings.p_minus.push_back(e[3]);
  }
  readings.z_calc.assign(nm, cplx(0.0, 0.0));

  // A layered model with a phase, each parameter slightly different.
  std::vector<cplx> m_par(static_cast<std::size_t>(mesh.num_params));
  for (std::size_t p = 0; p < m_par.size(); ++p) {
    m_par[p] = cplx(std::log(0.01) + 0.2 * std::sin(0.001 * static_cast<double>(p)), -0.01);
  }
  std::vector<cplx> log_sigma(static_cast<std::size_t>(mesh.num_elements));
  for (std::size_t e = 0; e < log_sigma.size(); ++e) log_sigma[e] = m_par[static_cast<std::size_t>(mesh.elem_param[e] - 1)];

  vorn::Stopwatch timing;
  vorn::ForwardState fwd;
  fwd.pole_potential.assign(static_cast<std::size_t>(mesh.num_nodes) * 48, cplx(0.0, 0.0));

  auto t0 = std::chrono::steady_clock::now();
  const std::int32_t rc = vorn::forward_solution(mesh, electrodes, matrix, log_sigma, readings, false, timing, fwd);
  const double t_forward = seconds_since(t0);
  if (rc != 0) {
    std::printf("forward solution failed: %d\n", rc);
    return 1;
  }

  t0 = std::chrono::steady_clock::now();
  vorn::ParamElements lists;
  vorn::build_param_elements(mesh, lists);
  const double t_lists = seconds_since(t0);

  vorn::JacobianWork work;
  std::vector<cplx> jac;
  jac.reserve(static_cast<std::size_t>(nm) * static_cast<std::size_t>(mesh.num_params));
  t0 = std::chrono::steady_clock::now();
  vorn::form_jacobian(jac, mesh, fwd.pole_potential, fwd.pole_potential, electrodes, readings, m_par, lists, work, nullptr);
  const double t_jacobian = seconds_since(t0);

  double check = 0.0;
  for (const cplx& v : jac) check += std::abs(v);

  // Singularity removal: the forward solution alone, then with the plain set,
  // alternately three times each; the fastest of each counts.
  double t_forward_sr = 1e300, t_forward_plain = 1e300;
  for (int rep = 0; rep < 3; ++rep) {
    for (const bool plain : {false, true}) {
      fwd.keep_plain_potential = plain;
      t0 = std::chrono::steady_clock::now();
      if (vorn::forward_solution(mesh, electrodes, matrix, log_sigma, readings, true, timing, fwd) != 0) return 1;
      double& best = plain ? t_forward_plain : t_forward_sr;
      best = std::min(best, seconds_since(t0));
    }
  }
  t0 = std::chrono::steady_clock::now();
  vorn::form_jacobian(jac, mesh, fwd.pole_potential, fwd.potential_side(true), electrodes, readings, m_par, lists,
                      work, nullptr);
  const double t_jacobian_sr = seconds_since(t0);

  std::printf("mesh: %d tetrahedra, %d nodes; %d electrodes, %d readings, %d parameters (%d element%s each)\n",
              mesh.num_elements, mesh.num_nodes, electrodes.num_electrodes, nm, mesh.num_params, per_param,
              per_param == 1 ? "" : "s");
  std::printf("forward solution:          %8.3f s\n", t_forward);
  std::printf("parameter element lists:   %8.3f s (once per run)\n", t_lists);
  std::printf("Jacobian (all columns):    %8.3f s  (%.1f ns per element and reading)\n", t_jacobian,
              1e9 * t_jacobian / (static_cast<double>(mesh.num_elements) * nm));
  std::printf("Jacobian / forward:        %8.2f\n", t_jacobian / t_forward);
  std::printf("singularity removal: forward %.3f s, with the plain set %.3f s (ratio %.3f, %.1f MiB more),\n"
              "  Jacobian from the two sets %.3f s\n",
              t_forward_sr, t_forward_plain, t_forward_plain / t_forward_sr,
              16.0 * 48 * mesh.num_nodes / (1024.0 * 1024.0), t_jacobian_sr);
  std::printf("(sum of |entries| %.6e)\n", check);
  return 0;
}
