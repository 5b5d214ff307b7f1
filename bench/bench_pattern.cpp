// Time of the conductance-matrix pattern (count_storage + build_index) on
// box meshes of about 1e4, 1e5 and 1e6 elements, plain and advanced format.
// The time should grow linearly with the mesh. The largest tetrahedral mesh
// is also written as a mesh file, to time the test meshes' writer.
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>

#include "forward/matrix_pattern.hpp"
#include "support/box_mesh.hpp"

#include "bench_clock.hpp"

namespace {

using vorn::bench::seconds_since;
using vorn::bench::peak_mib;

// The entry count travels with the two times because the matrix itself is gone once time_pattern
// returns, and run still has to compare the counts of both formats.
struct Result {
  double count_s, index_s;
  std::int32_t nnz;
};

// Each call starts from an empty local matrix, so the second format gains nothing from arrays the
// first one allocated.
Result time_pattern(const vorn::Mesh& mesh) {
  Result r{};
  auto t0 = std::chrono::steady_clock::now();
  vorn::SparseMatrix a;
  a.nnz = vorn::count_storage(mesh);
  r.count_s = seconds_since(t0);
  // Row offsets need one entry more than there are nodes, so that the last row has an end too. The
  // other two arrays are sized by nnz, which is why count_storage must come first.
  a.row_start.resize(static_cast<std::size_t>(mesh.num_nodes) + 1);
  a.col_index.resize(static_cast<std::size_t>(a.nnz));
  a.kmat.resize(static_cast<std::size_t>(a.nnz));
  // Restarting the clock here keeps the allocation and zero filling of the three arrays out of
  // both times.
  t0 = std::chrono::steady_clock::now();
  vorn::build_index(mesh, a);
  r.index_s = seconds_since(t0);
  r.nnz = a.nnz;
  return r;
}

void run(const char* kind, int nx, int ny, int nz, bool prisms, bool write_file = false) {
  vorn::testing::BoxMeshSpec spec;
  spec.xs = vorn::testing::even_lines(nx, 0.0, 1.0);
  spec.ys = vorn::testing::even_lines(ny, 0.0, 1.0);
  // The box reaches from z = -nz up to the surface at z = 0.
  spec.zs = vorn::testing::even_lines(nz, -nz, 1.0);
  spec.prisms = prisms;
  spec.shuffle_nodes = true;
  spec.advanced = true;
  auto t0 = std::chrono::steady_clock::now();
  vorn::Mesh mesh = vorn::testing::make_box_mesh(spec);
  const double make_s = seconds_since(t0);

  // One mesh, generated with the advanced data, serves both formats by switching this flag, so the
  // counts are comparable. It must be true again before the file is written below.
  mesh.advanced_mesh = false;
  const Result plain = time_pattern(mesh);
  mesh.advanced_mesh = true;
  const Result advanced = time_pattern(mesh);
  std::fprintf(stderr,
               "%-10s elements %9d nodes %8d nnz %9d | mesh %6.2f s | plain count %6.3f s index %6.3f s | "
               "advanced count %6.3f s index %6.3f s | peak %7.1f MiB\n",
               kind, mesh.num_elements, mesh.num_nodes, plain.nnz, make_s, plain.count_s, plain.index_s,
               advanced.count_s, advanced.index_s, peak_mib());
  // A mismatch is only reported; the run goes on and the exit code stays 0.
  if (plain.nnz != advanced.nnz) std::fprintf(stderr, "  plain and advanced nnz differ!\n");
  if (write_file) {
    const std::string path =
        (std::filesystem::temp_directory_path() / ("bench_pattern_" + std::to_string(::getpid()) + ".dat")).string();
    t0 = std::chrono::steady_clock::now();
    vorn::testing::write_mesh_file(mesh, path, true);
    const double write_s = seconds_since(t0);
    std::fprintf(stderr, "  advanced inverse mesh file: %.1f MB written in %.2f s\n",
                 static_cast<double>(std::filesystem::file_size(path)) / 1e6, write_s);
    std::filesystem::remove(path);
  }
}

}  // namespace

int main() {
  // A cell holds 6 tetrahedra or 2 prisms: 12 x 12 x 12 cells give 10,368 elements, 80 x 80 x 78
  // give 998,400.
  run("tetrahedra", 12, 12, 12, false);
  run("tetrahedra", 26, 26, 26, false);
  run("tetrahedra", 55, 55, 55, false, true);
  run("prisms", 80, 80, 78, true);
  return 0;
}
