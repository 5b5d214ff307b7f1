// Writes the model file and model VTK file of a box mesh of about a million
// tetrahedra (and one of triangular prisms), twice each: with every element
// active, and with an output region that leaves out the lower half of the
// mesh. Reports the time of each write and the sizes of the files.
#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <string>

#include "output/model_files.hpp"
#include "support/box_mesh.hpp"

namespace {

namespace fs = std::filesystem;
using vorn::cplx;

double run(const vorn::Mesh& mesh, const std::vector<cplx>& log_sigma, const fs::path& dir) {
  const auto start = std::chrono::steady_clock::now();
  {
    vorn::OutputFile model((dir / "bench_res.dat").string());
    vorn::OutputFile vtk((dir / "bench_res.vtk").string());
    vorn::write_model(mesh, log_sigma, model, vtk);
    model.close();
    vtk.close();
  }
  const std::chrono::duration<double> t = std::chrono::steady_clock::now() - start;
  return t.count();
}

void bench(const char* name, vorn::testing::BoxMeshSpec grid, const fs::path& dir) {
  vorn::Mesh mesh = vorn::testing::make_box_mesh(grid);
  std::vector<cplx> log_sigma(static_cast<std::size_t>(mesh.num_elements));
  for (std::size_t e = 0; e < log_sigma.size(); ++e) {
    // Magnitudes 10-1000 ohm.m, phases of both signs.
    const double mag = 10.0 * std::pow(100.0, static_cast<double>(e % 997) / 997.0);
    const double phase = 0.02 * std::sin(0.001 * static_cast<double>(e));
    log_sigma[e] = -std::log(std::polar(mag, phase));
  }

  mesh.elem_active.assign(static_cast<std::size_t>(mesh.num_elements), 1);
  mesh.node_active.assign(static_cast<std::size_t>(mesh.num_nodes), 1);
  const double t_all = run(mesh, log_sigma, dir);
  const auto dat_size = fs::file_size(dir / "bench_res.dat");
  const auto vtk_size = fs::file_size(dir / "bench_res.vtk");

  // Output region: elements whose first node lies in the upper half.
  const double z_mid = 0.5 * (grid.zs.front() + grid.zs.back());
  std::fill(mesh.node_active.begin(), mesh.node_active.end(), 0);
  std::size_t n_active = 0;
  for (std::int32_t e = 0; e < mesh.num_elements; ++e) {
    const bool on = mesh.node_z[static_cast<std::size_t>(mesh.node_of(e, 0)) - 1] > z_mid;
    mesh.elem_active[static_cast<std::size_t>(e)] = on ? 1 : 0;
    if (!on) continue;
    ++n_active;
    for (int k = 0; k < mesh.nodes_per_element; ++k) {
      mesh.node_active[static_cast<std::size_t>(mesh.node_of(e, k)) - 1] = 1;
    }
  }
  const double t_region = run(mesh, log_sigma, dir);

  std::printf("%s: %d elements, %d nodes\n", name, mesh.num_elements, mesh.num_nodes);
  std::printf("  all active:    %.3f s  (model file %.1f MB, VTK file %.1f MB)\n", t_all, dat_size / 1e6,
              vtk_size / 1e6);
  std::printf("  upper half:    %.3f s  (%zu elements written)\n", t_region, n_active);
}

}  // namespace

int main() {
  const fs::path dir = fs::temp_directory_path() / "vorn_bench_model_files";
  fs::create_directories(dir);
  vorn::testing::BoxMeshSpec tets;
  tets.xs = vorn::testing::even_lines(60, 0.0, 1.0);
  tets.ys = vorn::testing::even_lines(60, 0.0, 1.0);
  tets.zs = vorn::testing::even_lines(47, -47.0, 1.0);
  tets.with_params = false;
  bench("tetrahedra", tets, dir);

  vorn::testing::BoxMeshSpec prisms = tets;
  prisms.prisms = true;
  prisms.zs = vorn::testing::even_lines(140, -140.0, 1.0);
  bench("prisms", prisms, dir);
  fs::remove_all(dir);
  return 0;
}
