// Checks on counts read from a file: the fewest bytes their records need,
// measured against the bytes the reader has left, and the memory the arrays
// they size need, measured against the machine's.
#include "common/count_limits.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <fstream>
#include <limits>
#include <sstream>
#include <string>

#include "common/errors.hpp"
#include "common/free_format.hpp"
#include "support/run_folder.hpp"

namespace vorn {
namespace {

TEST(CountLimits, FewestBytesAreOneCharacterPerReadAndALineEndBetweenReads) {
  EXPECT_EQ(fewest_bytes_for(-5), 0u);
  EXPECT_EQ(fewest_bytes_for(0), 0u);
  EXPECT_EQ(fewest_bytes_for(1), 1u);  // "/"
  EXPECT_EQ(fewest_bytes_for(2), 3u);  // "/\n/"
  EXPECT_EQ(fewest_bytes_for(3 * std::int64_t{2147483647}), 12884901881u);
}

// Files whose reads are the shortest the reader takes (a slash, one digit, a
// comma for an empty value) and stand in exactly the fewest bytes: the count they hold
// passes and its reads go through, one more is refused with error 24.
TEST(CountLimits, TightestFileHoldsItsCountAndNoMore) {
  struct Tight {
    std::string body;  // records after the count line
    int records;
  };
  const Tight cases[] = {{"/", 1}, {"7", 1}, {"/\n,", 2}, {"/\n5\n/\n,\n9", 5}};
  testing::ScopedCurrentDir dir;
  for (const Tight& c : cases) {
    SCOPED_TRACE(c.body);
    ASSERT_EQ(fewest_bytes_for(c.records), c.body.size());
    std::ofstream("counted.dat", std::ios::binary) << "  " << c.records << "  \r\n" << c.body;
    FreeFormatReader reader("counted.dat");
    std::int32_t count = 0;
    reader.read_values(count);
    ASSERT_EQ(count, c.records);
    EXPECT_EQ(reader.bytes_left(), c.body.size());
    EXPECT_NO_THROW(require_records_fit(reader, count, "held"));
    try {
      require_records_fit(reader, count + 1, "the count line declares " + std::to_string(count + 1) + " readings");
      ADD_FAILURE() << "one record more than the file holds was accepted";
    } catch (const IoFailure& e) {
      EXPECT_EQ(e.status, kEndOfFile);
      EXPECT_EQ(std::string(e.what()),
                "error 24 reading \"counted.dat\": the count line declares " + std::to_string(count + 1) +
                    " readings, more than the " + std::to_string(c.body.size()) +
                    " bytes left in the file can hold");
    }
    for (int k = 0; k < count; ++k) {
      std::int32_t value = 0;
      EXPECT_NO_THROW(reader.read_values(value)) << "read " << k + 1;
    }
    EXPECT_EQ(reader.bytes_left(), 0u);
  }
}

TEST(CountLimits, ArraysBeyondTheMemoryEndWithError41) {
  EXPECT_NO_THROW(require_memory_for("Vorn.in", 1000, "the electrode count declares 3 electrodes", 1000));
  try {
    require_memory_for("Vorn.in", 57'600'000'000, "the electrode count declares 60000 electrodes",
                       25'270'000'000);
    FAIL() << "arrays beyond the memory were accepted";
  } catch (const IoFailure& e) {
    EXPECT_EQ(e.status, kOutOfMemory);
    EXPECT_EQ(std::string(e.what()),
              "error 41: insufficient memory for the arrays of \"Vorn.in\": the electrode count declares "
              "60000 electrodes, whose arrays need 57.60 GB, more than the 25.27 GB of memory and swap of "
              "this machine");
  }
  EXPECT_EQ(saturated_product(std::uint64_t{1} << 40, std::uint64_t{1} << 30),
            std::numeric_limits<std::uint64_t>::max());
  EXPECT_EQ(saturated_product(2147483647u, 16u), 34359738352u);
}

// The machine's memory is the physical memory plus the swap that the system
// reports in /proc/meminfo (in KiB).
TEST(CountLimits, MachineMemoryIsPhysicalMemoryPlusSwap) {
  std::ifstream meminfo("/proc/meminfo");
  std::string line;
  std::uint64_t total_kib = 0;
  while (std::getline(meminfo, line)) {
    std::istringstream in(line);
    std::string key;
    std::uint64_t kib = 0;
    in >> key >> kib;
    if (key == "MemTotal:" || key == "SwapTotal:") total_kib += kib;
  }
  ASSERT_GT(total_kib, 0u);
  EXPECT_EQ(machine_memory_bytes(), total_kib * 1024);
}

}  // namespace
}  // namespace vorn
