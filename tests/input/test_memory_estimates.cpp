/*
 * Checks the memory estimate on meshes that carry only counts, so jobs of millions of elements are
 * tested without allocating them. The byte count from memory_bytes is compared directly, and the
 * printed total and table are compared byte for byte on both the console and the log. Each
 * printing test goes through one capture helper, which redirects the shared console and log
 * objects while the call runs.
 */
#include "input/memory_estimates.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "common/record_writer.hpp"

namespace vorn {
namespace {

namespace fs = std::filesystem;

// Sets the four counts and leaves the rest of the mesh at its defaults, so no node coordinates or
// element lists exist behind the sizes.
Mesh sized_mesh(std::int32_t nodes, std::int32_t elements, std::int32_t npe, std::int32_t params) {
  Mesh m;
  m.num_nodes = nodes;
  m.num_elements = elements;
  m.nodes_per_element = npe;
  m.num_params = params;
  return m;
}

// Captures what the console and the log receive during `run`.
template <typename F>
std::pair<std::string, std::string> capture(F run) {
  // The process id keeps test processes running at the same time from sharing a log file.
  const fs::path log_path = fs::temp_directory_path() / ("vorn_memory_" + std::to_string(::getpid()) + ".out");
  std::string console_bytes;
  console().capture(&console_bytes);
  log_file().open(log_path.string());
  run();
  // Closing comes before the read below, so that buffered output has reached the file.
  log_file().close();
  // Ends the capture before console_bytes goes out of scope; the console would otherwise keep a
  // dangling pointer.
  console().capture(nullptr);
  std::ifstream in(log_path, std::ios::binary);
  std::string log_bytes{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  fs::remove(log_path);
  return {console_bytes, log_bytes};
}

TEST(MemoryEstimates, SmallForwardJobTotal) {
  const Mesh mesh = sized_mesh(1000, 4000, 4, 0);
  // F = 23200, H = 4000, G = 35030, O = 9000.
  EXPECT_EQ(memory_bytes(mesh, 8000, 10, false, 100),
            16 * 23200 + 8 * 4000 + 4 * 35030 + 48 * 100 + 9000);
  // The sum above is 557120 bytes, or 0.000557 Gb, which prints as 0.001 with three decimals.
  const auto [con, log] = capture([&] { memory_estimate(mesh, 8000, 10, false, 100); });
  const std::string expected = "\r\n >> Total Memory required:          0.001 Gb\r\n\r\n";
  EXPECT_EQ(con, expected);
  EXPECT_EQ(log, expected);
}

TEST(MemoryEstimates, TableOfALargeInverseJob) {
  const Mesh mesh = sized_mesh(200000, 1000000, 6, 50000);
  // From 1000 to 2000 measurements the count grows by 1000 * (16 * 50005 + 48) = 800128000 bytes,
  // hence 1.23 and then 2.03 Gb in the table.
  EXPECT_EQ(memory_bytes(mesh, 1500000, 96, true, 1000), 1225594152);
  const auto [con, log] = capture([&] { memory_table(mesh, 1500000, 96, true); });
  const std::string expected =
      " >> Memory estimates:\r\n"
      "    For   1000 measurements the memory needed is:           1.23 Gb\r\n"
      "    For   2000 measurements the memory needed is:           2.03 Gb\r\n"
      "    For   5000 measurements the memory needed is:           4.43 Gb\r\n"
      "    For  10000 measurements the memory needed is:           8.43 Gb\r\n";
  EXPECT_EQ(con, expected);
  EXPECT_EQ(log, expected);
}

TEST(MemoryEstimates, ForwardJobIgnoresParameters) {
  const std::string expected =
      " >> Memory estimates:\r\n"
      "    For   1000 measurements the memory needed is:           0.40 Gb\r\n"
      "    For   2000 measurements the memory needed is:           0.40 Gb\r\n"
      "    For   5000 measurements the memory needed is:           0.40 Gb\r\n"
      "    For  10000 measurements the memory needed is:           0.40 Gb\r\n";
  // Two billion parameters still fit in 32 bits, and would swamp the 0.40 Gb if a forward job
  // counted them.
  for (const std::int32_t params : {0, 50000, 2000000000}) {
    SCOPED_TRACE(params);
    const Mesh mesh = sized_mesh(200000, 1000000, 6, params);
    EXPECT_EQ(memory_bytes(mesh, 1500000, 96, false, 1000), memory_bytes(sized_mesh(200000, 1000000, 6, 0),
                                                                          1500000, 96, false, 1000));
    EXPECT_EQ(capture([&] { memory_table(mesh, 1500000, 96, false); }).first, expected);
  }
}

// Sizes whose products overflow 32 bits: the count stays exact in 64 bits.
TEST(MemoryEstimates, LargeProductsDoNotOverflow) {
  const Mesh mesh = sized_mesh(2000000, 12000000, 4, 1000000);
  const std::int64_t bytes = memory_bytes(mesh, 30000000, 500, true, 10000);
  // (params + 5) * M alone is about 1.0e10 complex values.
  EXPECT_GT(bytes, 16LL * 1000005LL * 10000LL);
  EXPECT_NEAR(memory_gigabytes(bytes), static_cast<double>(bytes) / 1e9, 1e-6 * static_cast<double>(bytes) / 1e9);
}

}  // namespace
}  // namespace vorn
