// Throughput of the free-format reader on files shaped like a mesh file:
// element lines of 7 integers, node lines of an integer and three reals, and
// advanced-format node lines of an integer, three reals and 60 integers.
// Each shape is written to a temporary file of about 100 MB, read back
// through FreeFormatReader read by read, and reported in MB/s.
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

#include "common/errors.hpp"
#include "common/free_format.hpp"

namespace {

namespace fs = std::filesystem;
using vorn::FreeFormatReader;

constexpr std::uintmax_t kTargetBytes = 100u << 20;

// A cheap deterministic sequence for the numbers of the files.
std::uint32_t next_random(std::uint32_t& state) {
  state = state * 1664525u + 1013904223u;
  return state >> 8;
}

struct Shape {
  const char* name;
  // Writes one line for record k into `out`; returns its length.
  int (*line)(char* out, std::size_t size, long k, std::uint32_t& state);
  // Reads one record.
  void (*read)(FreeFormatReader& reader, double& checksum);
};

int element_line(char* out, std::size_t size, long k, std::uint32_t& state) {
  const auto n = [&] { return static_cast<int>(next_random(state) % 1000000u) + 1; };
  return std::snprintf(out, size, "%10ld%10d%10d%10d%10d%10d%10d\r\n", k, n(), n(), n(), n(),
                       static_cast<int>(k % 5000) + 1, 1);
}

void element_read(FreeFormatReader& reader, double& checksum) {
  std::int32_t v[7] = {};
  reader.read_values(v[0], v[1], v[2], v[3], v[4], v[5], v[6]);
  checksum += v[1] + v[6];
}

int node_line(char* out, std::size_t size, long k, std::uint32_t& state) {
  const double x = (next_random(state) % 100000000u) * 1e-6 - 50.0;
  const double y = (next_random(state) % 1000000u) * 1e-4 - 50.0;
  const double z = -static_cast<double>(next_random(state) % 10000u) * 0.25;
  return std::snprintf(out, size, "%8ld   %.6f  %.1f  %.2f\r\n", k, x, y, z);
}

void node_read(FreeFormatReader& reader, double& checksum) {
  std::int32_t n = 0;
  double x = 0, y = 0, z = 0;
  reader.read_values(n, x, y, z);
  checksum += x + y + z;
}

int advanced_node_line(char* out, std::size_t size, long k, std::uint32_t& state) {
  int len = node_line(out, size, k, state) - 2;  // continue the node line
  for (int j = 0; j < 60; ++j) {
    const int link = j < 14 ? static_cast<int>(next_random(state) % 1000000u) + 1 : 0;
    len += std::snprintf(out + len, size - static_cast<std::size_t>(len), " %d", link);
  }
  len += std::snprintf(out + len, size - static_cast<std::size_t>(len), "\r\n");
  return len;
}

void advanced_node_read(FreeFormatReader& reader, double& checksum) {
  // The items are built once, as a mesh reader would for its node arrays.
  static std::int32_t n = 0;
  static double xyz[3] = {};
  static std::int32_t links[60] = {};
  static const std::vector<vorn::ReadItem> items = [] {
    std::vector<vorn::ReadItem> list{n, xyz[0], xyz[1], xyz[2]};
    for (std::int32_t& link : links) list.emplace_back(link);
    return list;
  }();
  reader.read(const_cast<vorn::ReadItem*>(items.data()), items.size());
  checksum += xyz[0] + links[0];
}

}  // namespace

int main() {
  const Shape shapes[] = {
      {"element lines (7 integers)", element_line, element_read},
      {"node lines (integer, 3 reals)", node_line, node_read},
      {"advanced node lines (integer, 3 reals, 60 integers)", advanced_node_line,
       advanced_node_read},
  };
  const fs::path dir =
      fs::temp_directory_path() / ("vorn_bench_free_format_" + std::to_string(::getpid()));
  fs::create_directories(dir);
  int status = 0;
  try {
    for (const Shape& shape : shapes) {
      const fs::path path = dir / "mesh3d.dat";
      long records = 0;
      {
        std::FILE* out = std::fopen(path.c_str(), "wb");
        if (out == nullptr) throw std::runtime_error("cannot write " + path.string());
        static char line[4096];
        std::uint32_t state = 12345;
        std::uintmax_t bytes = 0;
        while (bytes < kTargetBytes) {
          const int len = shape.line(line, sizeof line, ++records, state);
          std::fwrite(line, 1, static_cast<std::size_t>(len), out);
          bytes += static_cast<std::uintmax_t>(len);
        }
        std::fclose(out);
      }
      const double megabytes = static_cast<double>(fs::file_size(path)) / (1024.0 * 1024.0);
      double checksum = 0;
      const auto start = std::chrono::steady_clock::now();
      FreeFormatReader reader(path.string());
      for (long k = 0; k < records; ++k) shape.read(reader, checksum);
      const double seconds =
          std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
      std::printf("%-55s %8.1f MB  %9ld lines  %7.3f s  %8.1f MB/s  (checksum %.6g)\n",
                  shape.name, megabytes, records, seconds, megabytes / seconds, checksum);
      fs::remove(path);
    }
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s\n", e.what());
    status = 1;
  }
  fs::remove_all(dir);
  return status;
}
