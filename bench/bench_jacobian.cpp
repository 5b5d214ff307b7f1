// Cost of the Jacobian against the forward solution it reuses, on one thread
// and on more. A box of 26 x 26 x 25 one-metre cells split into 101,400
// tetrahedra (or, with --large, 55 x 55 x 55 cells: 998,250 tetrahedra),
// 48 electrodes on the top face, 1,000 four-electrode readings. For each
// thread count: one forward solution (assembly, factorisation, 48 pole
// solves, the readings), then the whole Jacobian (every column, by
// reciprocity from the pole potentials) twice: the first call also
// allocates the Jacobian, the second is what every later iteration of an
// inversion costs. Then the same with singularity removal, as an inverse
// job runs it: the forward solution with the plain pole potentials (the
// potential side of the Jacobian), and the Jacobian from the two sets.
// Every thread count must give the same Jacobian bits (compared by a hash
// of them): the bench stops with status 1 otherwise.
//
// Usage: bench_jacobian [--large] [--per-param=N] [--threads=1,8,...]
//   --per-param  elements per parameter (default 1 on the small mesh, 10 on
//                the large one: 1,000 x 99,825 complex values, 1.6 GB)
//   --threads    thread counts (default 1 and every core)
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "common/record_writer.hpp"
#include "common/threads.hpp"
#include "common/types.hpp"
#include "forward/forward_solution.hpp"
#include "forward/jacobian.hpp"
#include "forward/matrix_pattern.hpp"
#include "support/box_mesh.hpp"

#include "bench_clock.hpp"

namespace {

using vorn::bench::parse_counts;
using vorn::bench::seconds_since;

using vorn::cplx;

std::uint32_t next_random(std::uint32_t& state) {
  state = state * 1664525u + 1013904223u;
  return state >> 8;
}


// FNV-1a hash of the bytes of the Jacobian: equal bits give equal hashes.
std::uint64_t bits_hash(const std::vector<cplx>& jac) {
  const unsigned char* b = reinterpret_cast<const unsigned char*>(jac.data());
  std::uint64_t h = 1469598103934665603ull;
  for (std::size_t k = 0; k < jac.size() * sizeof(cplx); ++k) h = (h ^ b[k]) * 1099511628211ull;
  return h;
}

struct Figures {
  double forward = 0.0, jacobian_first = 0.0, jacobian = 0.0, forward_sr = 0.0, forward_sr_plain = 0.0, jacobian_sr = 0.0;
};

}  // namespace

int main(int argc, char** argv) {
  bool large = false;
  int per_param = 0;
  std::vector<int> threads = {1, vorn::thread_count()};
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--large") == 0) large = true;
    else if (std::strncmp(argv[i], "--per-param=", 12) == 0) per_param = std::max(1, std::atoi(argv[i] + 12));
    else if (std::strncmp(argv[i], "--threads=", 10) == 0) threads = parse_counts(argv[i] + 10);
  }
  if (threads.size() == 2 && threads[0] == threads[1]) threads.pop_back();
  if (per_param == 0) per_param = large ? 10 : 1;
  std::string sink;
  vorn::console().capture(&sink);

  vorn::testing::BoxMeshSpec spec;
  const int cells_xy = large ? 55 : 26, cells_z = large ? 55 : 25;
  spec.xs = vorn::testing::even_lines(cells_xy, 0.0, 1.0);
  spec.ys = vorn::testing::even_lines(cells_xy, 0.0, 1.0);
  spec.zs = vorn::testing::even_lines(cells_z, -static_cast<double>(cells_z), 1.0);
  vorn::Mesh mesh = vorn::testing::make_box_mesh(spec);
  mesh.num_params = (mesh.num_elements + per_param - 1) / per_param;
  for (std::int32_t e = 0; e < mesh.num_elements; ++e) mesh.elem_param[static_cast<std::size_t>(e)] = e / per_param + 1;

  vorn::SparseMatrix matrix;
  vorn::build_pattern(mesh, matrix);

  // 48 electrodes: an 8 x 6 grid on the top face, 3 m apart.
  vorn::Electrodes electrodes;
  electrodes.num_electrodes = 48;
  for (int b = 0; b < 6; ++b) {
    for (int a = 0; a < 8; ++a) {
      electrodes.elec_node.push_back(vorn::testing::grid_node(spec, mesh, 3 + 3 * a, 4 + 3 * b, cells_z));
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

  vorn::ParamElements lists;
  vorn::build_param_elements(mesh, lists);

  std::printf("mesh: %d tetrahedra, %d nodes; %d electrodes, %d readings, %d parameters (%d element%s each)\n",
              mesh.num_elements, mesh.num_nodes, electrodes.num_electrodes, nm, mesh.num_params, per_param,
              per_param == 1 ? "" : "s");
  std::vector<Figures> figures;
  std::uint64_t reference = 0, reference_sr = 0;
  for (const int n : threads) {
    vorn::set_thread_count(n);
    Figures f;
    vorn::Stopwatch timing;
    vorn::ForwardState fwd;
    fwd.pole_potential.assign(static_cast<std::size_t>(mesh.num_nodes) * 48, cplx(0.0, 0.0));
    auto t0 = std::chrono::steady_clock::now();
    if (vorn::forward_solution(mesh, electrodes, matrix, log_sigma, readings, false, timing, fwd) != 0) {
      std::printf("forward solution failed\n");
      return 1;
    }
    f.forward = seconds_since(t0);

    vorn::JacobianWork work;
    std::vector<cplx> jac;
    t0 = std::chrono::steady_clock::now();
    vorn::form_jacobian(jac, mesh, fwd.pole_potential, fwd.pole_potential, electrodes, readings, m_par, lists,
                        work, nullptr);
    f.jacobian_first = seconds_since(t0);
    t0 = std::chrono::steady_clock::now();
    vorn::form_jacobian(jac, mesh, fwd.pole_potential, fwd.pole_potential, electrodes, readings, m_par, lists,
                        work, nullptr);
    f.jacobian = seconds_since(t0);
    const std::uint64_t hash = bits_hash(jac);
    if (figures.empty()) {
      reference = hash;
    } else if (hash != reference) {
      std::printf("the Jacobian on %d threads differs from the first count's\n", n);
      return 1;
    }

    // Singularity removal: the forward solution without and with the plain
    // set, alternately three times each; the fastest of each counts.
    f.forward_sr = f.forward_sr_plain = 1e300;
    for (int rep = 0; rep < 3; ++rep) {
      for (const bool plain : {false, true}) {
        fwd.keep_plain_potential = plain;
        t0 = std::chrono::steady_clock::now();
        if (vorn::forward_solution(mesh, electrodes, matrix, log_sigma, readings, true, timing, fwd) != 0) return 1;
        double& best = plain ? f.forward_sr_plain : f.forward_sr;
        best = std::min(best, seconds_since(t0));
      }
    }
    t0 = std::chrono::steady_clock::now();
    vorn::form_jacobian(jac, mesh, fwd.pole_potential, fwd.potential_side(true), electrodes, readings, m_par, lists,
                        work, nullptr);
    f.jacobian_sr = seconds_since(t0);
    const std::uint64_t hash_sr = bits_hash(jac);
    if (figures.empty()) {
      reference_sr = hash_sr;
    } else if (hash_sr != reference_sr) {
      std::printf("the Jacobian from two sets on %d threads differs from the first count's\n", n);
      return 1;
    }
    double check = 0.0;
    for (const cplx& v : jac) check += std::abs(v);

    std::printf("%2d thread%s:\n", n, n == 1 ? " " : "s");
    std::printf("  forward solution:               %8.3f s\n", f.forward);
    std::printf("  Jacobian, first call:           %8.3f s (allocates %.0f MiB)\n", f.jacobian_first,
                static_cast<double>(jac.size() * sizeof(cplx)) / (1024.0 * 1024.0));
    std::printf("  Jacobian:                       %8.3f s (%.2f ns per element and reading, %.2f forward solutions)\n",
                f.jacobian, 1e9 * f.jacobian / (static_cast<double>(mesh.num_elements) * nm), f.jacobian / f.forward);
    std::printf("  singularity removal: forward %.3f s, with the plain set %.3f s (ratio %.3f, %.1f MiB more),\n"
                "    Jacobian from the two sets %.3f s\n",
                f.forward_sr, f.forward_sr_plain, f.forward_sr_plain / f.forward_sr,
                16.0 * 48 * mesh.num_nodes / (1024.0 * 1024.0), f.jacobian_sr);
    std::printf("  (sum of |entries| %.6e)\n", check);
    std::fflush(stdout);
    figures.push_back(f);
  }
  for (std::size_t k = 1; k < figures.size(); ++k) {
    std::printf("speed-up of %d threads over %d: forward %.2f, Jacobian %.2f, Jacobian from two sets %.2f\n",
                threads[k], threads[0], figures[0].forward / figures[k].forward,
                figures[0].jacobian / figures[k].jacobian, figures[0].jacobian_sr / figures[k].jacobian_sr);
  }
  if (threads.size() > 1) std::printf("the Jacobian is the same bits on every thread count\n");
  return 0;
}
