/*
 * Evaluates one closed formula over the problem sizes and prints the result in Gb, for four fixed
 * reading counts or for a given one. Both reports share the same two functions, so equal m gives
 * equal figures apart from the printed decimals.
 */
#include "input/memory_estimates.hpp"

#include "common/record_writer.hpp"

namespace vorn {

std::int64_t memory_bytes(const Mesh& mesh, std::int32_t nnz, std::int32_t num_electrodes,
                          bool is_inverse, std::int32_t m) {
  // Widened before multiplying, as products can leave 32 bits: 300 electrodes and 10,000,000 nodes
  // give 301 * 10,000,000 = 3,010,000,000.
  const std::int64_t nodes = mesh.num_nodes;
  const std::int64_t elements = mesh.num_elements;
  const std::int64_t npe = mesh.nodes_per_element;
  const std::int64_t entries = nnz;
  const std::int64_t electrodes = num_electrodes;
  const std::int64_t readings = m;

  // Counts of complex double (f), double (h) and 4-byte (g) values, and
  // single bytes (o).
  std::int64_t f = (electrodes + 1) * nodes + entries + elements + 2 * readings;
  std::int64_t h = 4 * nodes;
  std::int64_t g = 3 * (nodes + electrodes) + (npe + 2) * elements + entries;
  std::int64_t o = nodes + 2 * elements;
  if (is_inverse) {
    // Set by read_mesh, so an inverse estimate must come after it. With 100,000 parameters and
    // 10,000 readings, params * readings alone adds 16 Gb.
    const std::int64_t params = mesh.num_params;
    f += elements + 9 * params + (params + 5) * readings;
    h += params + 4 * readings;
    g += 12 * params;
    o += readings;
  }
  // Forward jobs add only 2 * 16 + 48 = 80 bytes per reading.
  return 16 * f + 8 * h + 4 * g + 48 * readings + o;
}

float memory_gigabytes(std::int64_t bytes) { return static_cast<float>(bytes) / 1.0e9f; }

void memory_table(const Mesh& mesh, std::int32_t nnz, std::int32_t num_electrodes, bool is_inverse) {
  static const Layout kHeading("(' ','>> Memory estimates:')");
  static const Layout kLine("(' ',TR3,'For ',I6,' measurements the memory needed is:',F15.2,' Gb')");
  static constexpr std::int32_t kMemCounts[4] = {1000, 2000, 5000, 10000};

  say(Dest::ConsoleThenLog, kHeading);
  // In a forward job these lines differ by under 0.001 Gb, so they can print alike.
  for (const std::int32_t m : kMemCounts) {
    const float gb = memory_gigabytes(memory_bytes(mesh, nnz, num_electrodes, is_inverse, m));
    say(Dest::ConsoleThenLog, kLine, {m, gb});
  }
}

void memory_estimate(const Mesh& mesh, std::int32_t nnz, std::int32_t num_electrodes,
                     bool is_inverse, std::int32_t m) {
  static const Layout kTotal("(/,' ','>> Total Memory required:',F15.3,' Gb',/)");
  const float gb = memory_gigabytes(memory_bytes(mesh, nnz, num_electrodes, is_inverse, m));
  say(Dest::ConsoleThenLog, kTotal, {gb});
}

}  // namespace vorn
