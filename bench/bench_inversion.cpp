// Timings of the roughness-matrix construction (mesh search for face
// neighbours) on box meshes of growing size, and of one model-update solve.
#include <chrono>
#include <cstdio>
#include <random>
#include <vector>

#include "inversion/model_update.hpp"
#include "inversion/roughness.hpp"
#include "support/box_mesh.hpp"

#include "bench_clock.hpp"

namespace {

using vorn::bench::seconds_since;

vorn::Mesh cube_of_tets(int cells) {
  vorn::testing::BoxMeshSpec spec;
  spec.xs = vorn::testing::even_lines(cells, 0.0, 1.0);
  spec.ys = vorn::testing::even_lines(cells, 0.0, 1.0);
  spec.zs = vorn::testing::even_lines(cells, -static_cast<double>(cells), 1.0);
  return vorn::testing::make_box_mesh(spec);
}

}  // namespace

int main() {
  using vorn::cplx;
  std::printf("Roughness matrix by mesh search (tetrahedra, one parameter per element)\n");
  for (int cells : {26, 37, 55}) {
    const vorn::Mesh mesh = cube_of_tets(cells);
    for (double aniso : {1.0, 2.0}) {
      vorn::Roughness r;
      const auto t0 = std::chrono::steady_clock::now();
      vorn::form_roughness(mesh, aniso, r);
      const double s = seconds_since(t0);
      std::printf("  %9d elements  alpha_aniso %.1f  %8.3f s  %6.3f us/element\n",
                  mesh.num_elements, aniso, s, 1e6 * s / mesh.num_elements);
    }
  }

  std::printf("Model-update solve\n");
  const vorn::Mesh mesh = cube_of_tets(12);
  vorn::Roughness r;
  vorn::form_roughness(mesh, 1.0, r);
  const std::int32_t np = r.num_params;
  const std::int32_t nm = 1000;
  std::mt19937 gen(42);
  std::normal_distribution<double> g(0.0, 1.0);
  std::vector<cplx> jac(static_cast<std::size_t>(np) * nm);
  for (auto& x : jac) x = cplx(g(gen), 0.1 * g(gen));
  std::vector<cplx> d(nm), v(np), dm(np);
  std::vector<double> w(nm);
  for (auto& x : d) x = cplx(g(gen), 0.1 * g(gen));
  for (auto& x : w) x = 1.0 + 0.5 * std::abs(g(gen));
  for (auto& x : v) x = cplx(g(gen), 0.01 * g(gen));
  vorn::CgWork work;
  work.resize(np, nm);
  const double alpha_first = vorn::max_column_norm(jac, w.data(), nm, np);
  for (double alpha : {alpha_first, alpha_first / 100.0}) {
    vorn::Stopwatch timing;
    double tol = 0.0;
    std::int32_t flag = 0;
    const auto t0 = std::chrono::steady_clock::now();
    vorn::solve_inverse(jac, v.data(), dm.data(), work, d.data(), w.data(), r, alpha, np, nm, tol,
                        flag, timing);
    const double s = seconds_since(t0);
    std::printf("  %d parameters x %d readings  alpha %.4g  flag %d  cg_tolerance %.6g  %8.3f s\n",
                np, nm, alpha, flag, tol, s);
  }
  return 0;
}
