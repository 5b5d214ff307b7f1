/*
 * Checks a count from an input file against two limits: the bytes still unread in that file, and
 * this machine's RAM plus swap. Neither check allocates the arrays; each returns silently or
 * throws an IoFailure with its own status. Where a size is unknown or overflows, the largest
 * 64-bit value stands in: as a limit it lets every need pass, as a need it fails against any
 * smaller limit.
 */
#include "common/count_limits.hpp"

#include <sys/sysinfo.h>

#include <cstdio>
#include <limits>

#include "common/errors.hpp"

namespace vorn {

namespace {

std::string gigabytes(std::uint64_t bytes) {
  char text[64];
  std::snprintf(text, sizeof text, "%.2f GB", static_cast<double>(bytes) / 1.0e9);
  return text;
}

}  // namespace

std::uint64_t fewest_bytes_for(std::int64_t records) {
  if (records <= 0) return 0;
  // Three records give 2 * 2 + 1 = 5, the length of "/\n/\n/". Doubling in unsigned 64-bit keeps
  // even the largest signed count from overflowing.
  return 2 * static_cast<std::uint64_t>(records - 1) + 1;
}

void require_records_fit(const FreeFormatReader& file, std::int64_t records,
                         const std::string& declaration) {
  const std::uint64_t left = file.bytes_left();
  if (fewest_bytes_for(records) <= left) return;
  throw IoFailure(kEndOfFile, "error " + std::to_string(kEndOfFile) + " reading \"" + file.path() +
                                  "\": " + declaration + ", more than the " + std::to_string(left) +
                                  " bytes left in the file can hold");
}

std::uint64_t saturated_product(std::uint64_t a, std::uint64_t b) {
  std::uint64_t product = 0;
  if (__builtin_mul_overflow(a, b, &product)) return std::numeric_limits<std::uint64_t>::max();
  return product;
}

std::uint64_t machine_memory_bytes() {
  struct sysinfo info {};
  if (::sysinfo(&info) != 0) return std::numeric_limits<std::uint64_t>::max();
  // A unit of 0 counts as one byte; multiplying by it would give no memory and refuse every
  // non-empty array.
  const std::uint64_t unit = info.mem_unit == 0 ? 1 : info.mem_unit;
  return (static_cast<std::uint64_t>(info.totalram) + static_cast<std::uint64_t>(info.totalswap)) *
         unit;
}

void require_memory_for(const std::string& file_name, std::uint64_t bytes,
                        const std::string& declaration, std::uint64_t available) {
  // A need equal to the limit still passes.
  if (bytes <= available) return;
  throw IoFailure(kOutOfMemory, "error " + std::to_string(kOutOfMemory) +
                                    ": insufficient memory for the arrays of \"" + file_name +
                                    "\": " + declaration + ", whose arrays need " +
                                    gigabytes(bytes) + ", more than the " + gigabytes(available) +
                                    " of memory and swap of this machine");
}

void require_memory_for(const std::string& file_name, std::uint64_t bytes,
                        const std::string& declaration) {
  require_memory_for(file_name, bytes, declaration, machine_memory_bytes());
}

}  // namespace vorn
