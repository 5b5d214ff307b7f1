// Throughput of the fixed-format record writer on the records of a model VTK
// file of a million cells: 1,000,000 magnitudes "(F20.5,$)", 4,000,000
// values "(F15.5,$)" and 1,000,000 cell lines "(7I10)", written to a
// temporary file.
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>

#include "common/record_writer.hpp"

#include "bench_clock.hpp"

namespace {

using vorn::bench::seconds_since;

void report(const char* what, double s, std::uintmax_t bytes) {
  std::printf("%-34s %8.3f s  %8.1f MB/s  (%.1f MB)\n", what, s, bytes / 1e6 / s, bytes / 1e6);
}

}  // namespace

int main() {
  using vorn::Layout;
  namespace fs = std::filesystem;
  // The layouts are built before any clock starts, so the stages measure writing alone.
  static const Layout kMagnitude("(F20.5,$)");
  static const Layout kValue("(F15.5,$)");
  static const Layout kHeader("(/,'SCALARS Phase(mrad) double 1',/,'LOOKUP_TABLE default')");
  static const Layout kCells("(7I10)");

  const fs::path path = fs::temp_directory_path() / ("vorn_bench_writer_" + std::to_string(::getpid()) + ".vtk");
  // The total also covers opening the file and the size queries, so it exceeds the sum of the
  // three stages.
  auto t_all = std::chrono::steady_clock::now();
  std::uintmax_t size_after_magnitudes = 0, size_after_values = 0;
  double t_mag = 0, t_val = 0, t_cells = 0;
  {
    vorn::OutputFile file(path.string());

    auto t0 = std::chrono::steady_clock::now();
    for (int i = 0; i < 1000000; ++i) file.write(kMagnitude, {100.0 + i * 0.001234567});
    // Flushing before the clock and the size are read charges buffered records to the stage that
    // wrote them.
    file.flush();
    t_mag = seconds_since(t0);
    size_after_magnitudes = fs::file_size(path);

    t0 = std::chrono::steady_clock::now();
    for (int block = 0; block < 4; ++block) {
      file.write(kHeader);
      // The blocks widen the range and mix signs: the first starts near -48.9, the last runs from
      // about -158.5 to 133.9.
      for (int i = 0; i < 1000000; ++i) file.write(kValue, {-12.345678 + (i - 500000) * 0.0000731 * (block + 1)});
    }
    file.flush();
    t_val = seconds_since(t0);
    size_after_values = fs::file_size(path);

    t0 = std::chrono::steady_clock::now();
    for (int e = 0; e < 1000000; ++e) {
      // Six consecutive numbers per cell, so e = 2 writes 6 and then 12 to 17. The largest is
      // 5,999,999, which fits ten columns.
      int n = 6 * e;
      file.write(kCells, {6, n, n + 1, n + 2, n + 3, n + 4, n + 5});
    }
    // Closing takes the place of a flush here, so its cost falls in the last stage.
    file.close();
    t_cells = seconds_since(t0);
  }
  double t_total = seconds_since(t_all);
  std::uintmax_t size = fs::file_size(path);
  report("1,000,000 x (F20.5,$)", t_mag, size_after_magnitudes);
  // The recorded sizes are cumulative, hence the subtraction; this stage's bytes include its four
  // headers.
  report("4,000,000 x (F15.5,$)", t_val, size_after_values - size_after_magnitudes);
  report("1,000,000 x (7I10)", t_cells, size - size_after_values);
  report("total", t_total, size);
  fs::remove(path);
  return 0;
}
