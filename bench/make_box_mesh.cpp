// Writes job folders on structured box meshes: the mesh file of a given size
// and kind, and, for a surface survey, "Vorn.in" and "protocol.dat" with a
// line of electrodes on the ground surface (z = 0) along x.
//
//   make_box_mesh mesh FOLDER tet|prism plain|advanced forward|inverse ELEMENTS
//   make_box_mesh survey FOLDER tet|prism ELECTRODES SPACING [REFINE]
#include <cmath>
#include <cstdio>
#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "support/box_mesh.hpp"

namespace {

using vorn::testing::BoxMeshSpec;

// Grid lines with `fine` cells of width h over [0, fine*h] and `coarse`
// cells on each side growing by 1.5.
std::vector<double> survey_lines(double lo, double hi, double h, int coarse) {
  std::vector<double> xs;
  double w = h;
  double x = lo;
  std::vector<double> left;
  for (int i = 0; i < coarse; ++i) {
    w *= 1.5;
    x -= w;
    left.push_back(x);
  }
  for (auto it = left.rbegin(); it != left.rend(); ++it) xs.push_back(*it);
  const int n = static_cast<int>(std::lround((hi - lo) / h));
  for (int i = 0; i <= n; ++i) xs.push_back(lo + i * h);
  w = h;
  x = hi;
  for (int i = 0; i < coarse; ++i) {
    w *= 1.5;
    x += w;
    xs.push_back(x);
  }
  return xs;
}

int usage() {
  std::fprintf(stderr,
               "usage: make_box_mesh mesh FOLDER tet|prism plain|advanced forward|inverse ELEMENTS\n"
               "       make_box_mesh survey FOLDER tet|prism ELECTRODES SPACING [REFINE]\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) return usage();
  const std::string mode = argv[1];
  const std::filesystem::path folder = argv[2];
  std::filesystem::create_directories(folder);

  if (mode == "mesh" && argc == 7) {
    BoxMeshSpec spec;
    spec.prisms = std::string(argv[3]) == "prism";
    spec.advanced = std::string(argv[4]) == "advanced";
    const bool inverse = std::string(argv[5]) == "inverse";
    const double elements = std::atof(argv[6]);
    const double per_cell = spec.prisms ? 2.0 : 6.0;
    const int n = std::max(1, static_cast<int>(std::lround(std::cbrt(elements / per_cell))));
    spec.xs = vorn::testing::even_lines(n, 0.0, 1.0);
    spec.ys = vorn::testing::even_lines(n, 0.0, 1.0);
    spec.zs = vorn::testing::even_lines(n, -static_cast<double>(n), 1.0);
    const vorn::Mesh mesh = vorn::testing::make_box_mesh(spec);
    vorn::testing::write_mesh_file(mesh, (folder / "mesh3d.dat").string(), inverse);
    std::printf("%d elements, %d nodes\n", mesh.num_elements, mesh.num_nodes);
    return 0;
  }

  if (mode == "survey" && (argc == 6 || argc == 7)) {
    BoxMeshSpec spec;
    spec.prisms = std::string(argv[3]) == "prism";
    const int electrodes = std::atoi(argv[4]);
    const double a = std::atof(argv[5]);
    const int refine = argc == 7 ? std::atoi(argv[6]) : 1;
    const double h = a / refine;
    const double length = (electrodes - 1) * a;
    spec.xs = survey_lines(0.0, length, h, 6);
    spec.ys = survey_lines(-a, a, h, 6);
    std::vector<double> zs = survey_lines(-2.0 * a, 0.0, h, 6);
    std::vector<double> below;  // keep only the part at or below the surface
    for (double z : zs) {
      if (z <= 0.0) below.push_back(z);
    }
    spec.zs = below;
    spec.with_params = false;
    const vorn::Mesh mesh = vorn::testing::make_box_mesh(spec);
    vorn::testing::write_mesh_file(mesh, (folder / "mesh3d.dat").string(), false);

    std::ofstream in(folder / "Vorn.in", std::ios::binary);
    in << "Forward job: " << electrodes << " surface electrodes over a 100 ohm.m, -20 mrad half-space\n"
       << "0 1\n1\n100.0 -20.0\n"
       << electrodes << "\n";
    int j_surface = 0, k_surface = static_cast<int>(spec.zs.size()) - 1, i_first = 0;
    for (std::size_t j = 0; j < spec.ys.size(); ++j) {
      if (std::fabs(spec.ys[j]) < 1e-9) j_surface = static_cast<int>(j);
    }
    for (std::size_t i = 0; i < spec.xs.size(); ++i) {
      if (std::fabs(spec.xs[i]) < 1e-9) i_first = static_cast<int>(i);
    }
    for (int e = 0; e < electrodes; ++e) {
      const int node = vorn::testing::grid_node(spec, mesh, i_first + e * refine, j_surface, k_surface);
      in << "1 " << e + 1 << " " << node << "\n";
    }

    // Wenner readings (C+ P+ P- C-) of every spacing that fits, then
    // dipole-dipole readings with n = 1 to 4.
    std::string lines;
    int count = 0;
    auto reading = [&](int cp, int cm, int pp, int pm) {
      ++count;
      lines += std::to_string(count) + "  1 " + std::to_string(pp) + "  1 " + std::to_string(pm) +
               "  1 " + std::to_string(cp) + "  1 " + std::to_string(cm) + "\n";
    };
    for (int s = 1; 3 * s < electrodes; ++s) {
      for (int c = 1; c + 3 * s <= electrodes; ++c) reading(c, c + 3 * s, c + s, c + 2 * s);
    }
    for (int nn = 1; nn <= 4; ++nn) {
      for (int c = 1; c + 2 + nn <= electrodes; ++c) reading(c + 1, c, c + 1 + nn, c + 2 + nn);
    }
    std::ofstream protocol(folder / "protocol.dat", std::ios::binary);
    protocol << count << "\n" << lines;
    std::printf("%d elements, %d nodes, %d readings\n", mesh.num_elements, mesh.num_nodes, count);
    return 0;
  }
  return usage();
}
