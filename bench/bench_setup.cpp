// Set-up benchmark: reading "mesh3d.dat" and building the matrix pattern for
// box meshes of about 1e4, 1e5 and 1e6 elements, tetrahedra and prisms, plain
// and advanced format. Prints seconds per step, the peak memory, and the
// resident memory once the pattern stands, before and after the run gives
// the connected-node lists back (they are 240 bytes a node in the advanced
// format and nothing reads them after the pattern).
#include <sys/resource.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>

#include "common/free_format.hpp"
#include "common/record_writer.hpp"
#include "forward/matrix_pattern.hpp"
#include "input/mesh_file.hpp"
#include "support/box_mesh.hpp"

#include "bench_clock.hpp"

namespace {

using vorn::bench::seconds_since;
using vorn::bench::peak_mib;

void run(double elements, bool prisms, bool advanced, const std::filesystem::path& dir) {
  vorn::testing::BoxMeshSpec spec;
  spec.prisms = prisms;
  spec.advanced = advanced;
  const int n = static_cast<int>(std::lround(std::cbrt(elements / (prisms ? 2.0 : 6.0))));
  spec.xs = vorn::testing::even_lines(n, 0.0, 1.0);
  spec.ys = vorn::testing::even_lines(n, 0.0, 1.0);
  spec.zs = vorn::testing::even_lines(n, -n, 1.0);
  const std::string path = (dir / "mesh3d.dat").string();
  {
    const vorn::Mesh generated = vorn::testing::make_box_mesh(spec);
    vorn::testing::write_mesh_file(generated, path, false);
  }
  const double mb = static_cast<double>(std::filesystem::file_size(path)) / 1e6;

  auto t0 = std::chrono::steady_clock::now();
  vorn::Mesh mesh;
  vorn::FreeFormatReader reader(path);
  vorn::read_mesh_header(reader, mesh);
  vorn::allocate_mesh_arrays(mesh, false);
  vorn::read_mesh(reader, mesh, false);
  reader.close();
  const double t_read = seconds_since(t0);

  t0 = std::chrono::steady_clock::now();
  vorn::SparseMatrix a;
  a.nnz = vorn::count_storage(mesh);
  a.row_start.assign(static_cast<std::size_t>(mesh.num_nodes) + 1, 0);
  a.col_index.assign(static_cast<std::size_t>(a.nnz), 0);
  a.kmat.assign(static_cast<std::size_t>(a.nnz), vorn::cplx(0.0, 0.0));
  vorn::build_index(mesh, a);
  const double t_pattern = seconds_since(t0);
  const double resident_with_lists = vorn::bench::resident_mib();
  vorn::release(mesh.node_links);
  const double resident_released = vorn::bench::resident_mib();

  std::printf("%-6s %-8s %9d elements %8d nodes %7.1f MB file: read %6.2f s (%5.0f MB/s), pattern %6.2f s, "
              "peak %6.0f MiB, resident %6.0f MiB -> %6.0f MiB after the lists are released\n",
              prisms ? "prism" : "tet", advanced ? "advanced" : "plain", mesh.num_elements, mesh.num_nodes,
              mb, t_read, mb / t_read, t_pattern, peak_mib(), resident_with_lists, resident_released);
  std::fflush(stdout);
}

}  // namespace

int main() {
  const auto dir = std::filesystem::temp_directory_path() / "vorn-bench-setup";
  std::filesystem::create_directories(dir);
  std::string console_text;
  vorn::console().capture(&console_text);  // keep the progress messages off the report
  for (double elements : {1e4, 1e5, 1e6}) {
    for (bool prisms : {false, true}) {
      for (bool advanced : {false, true}) run(elements, prisms, advanced, dir);
    }
  }
  vorn::console().capture(nullptr);
  std::filesystem::remove_all(dir);
}
