// End-to-end runs of the binary whose input files declare counts: a count
// that the rest of its file cannot hold ends the run with error 24 at once,
// without the memory the count would size; files written in the shortest
// forms the readers take still read to the end; arrays beyond the machine's
// memory end the run with error 41 before they are touched.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <ostream>
#include <string>

#include "common/count_limits.hpp"
#include "support/run_folder.hpp"

namespace {

using vorn::testing::RunFolder;

// Peak resident memory allowed to a run that ends on a count check. Without
// the checks the counts below fill 0.6 to 2.6 GB before the run ends.
constexpr long kSmallRunKib = 200 * 1024;

const std::string kTetBody = "1 1 2 3 4\n1 0 0 0\n2 1 0 0\n3 0 1 0\n4 0 0 1\n1\n";
const std::string kInverseTetMesh = "1 4 1 0.0 4 0\n1 1 2 3 4 1 1\n1 0 0 0\n2 1 0 0\n3 0 1 0\n4 0 0 1\n1\n";
const std::string kInverseSettings = "t\n1 0\n1\n100 0\n0 0.1\n1.0 10 0 1.0\n0.0 0.05 2 1 1000\n-1e30 1e30\n";

// Bytes of `text` after its first `lines` lines.
std::size_t bytes_after_line(const std::string& text, int lines) {
  std::size_t pos = 0;
  for (int k = 0; k < lines; ++k) pos = text.find('\n', pos) + 1;
  return text.size() - pos;
}

struct BeyondCase {
  const char* name;
  std::string vorn_in, mesh, protocol;
  const char* file;         // the file that holds the count
  int count_line;           // line of that file on which the count's read ends
  const char* declaration;  // what the message says the count declares
};

void PrintTo(const BeyondCase& c, std::ostream* os) { *os << c.name; }

class CountBeyondFile : public ::testing::TestWithParam<BeyondCase> {};

TEST_P(CountBeyondFile, EndsWithError24BeforeAnyLargeAllocation) {
  const BeyondCase& c = GetParam();
  RunFolder f;
  f.write("Vorn.in", c.vorn_in);
  f.write("mesh3d.dat", c.mesh);
  f.write("protocol.dat", c.protocol);
  const auto r = f.run();
  const std::string& text = std::string(c.file) == "Vorn.in" ? c.vorn_in
                            : std::string(c.file) == "mesh3d.dat" ? c.mesh
                                                                  : c.protocol;
  EXPECT_EQ(r.status, 24) << r.err;
  EXPECT_EQ(r.err, "error 24 reading \"" + std::string(c.file) + "\": " + c.declaration + ", more than the " +
                       std::to_string(bytes_after_line(text, c.count_line)) +
                       " bytes left in the file can hold\n");
  EXPECT_EQ(r.out.find("FATAL"), std::string::npos);
  EXPECT_LT(r.peak_kib, kSmallRunKib);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, CountBeyondFile,
    ::testing::Values(
        BeyondCase{"MeshNodesAdvanced", "t\n0 0\n1\n100 0\n0\n", "1 10000000 1 0.0 4 1\n" + kTetBody, "0\n",
                   "mesh3d.dat", 1, "the header declares 10000000 nodes"},
        BeyondCase{"MeshElements", "t\n0 0\n1\n100 0\n0\n", "10000000 4 1 0.0 4 0\n" + kTetBody, "0\n",
                   "mesh3d.dat", 1, "the header declares 10000000 elements"},
        BeyondCase{"MeshFixedNodes", "t\n0 0\n1\n100 0\n0\n", "1 4 10000000 0.0 4 0\n" + kTetBody, "0\n",
                   "mesh3d.dat", 1, "the header declares 10000000 fixed nodes"},
        // Each count alone fits in the 44 bytes of the body, the 40 lines together do not.
        BeyondCase{"MeshCountsTogether", "t\n0 0\n1\n100 0\n0\n", "20 20 0 0.0 4 0\n" + kTetBody, "0\n",
                   "mesh3d.dat", 1, "the header declares 20 elements, 20 nodes and 0 fixed nodes"},
        BeyondCase{"Electrodes", "t\n0 0\n1\n100 0\n10000000\n1 1 2\n", "1 4 1 0.0 4 0\n" + kTetBody, "0\n",
                   "Vorn.in", 5, "the electrode count declares 10000000 electrodes"},
        BeyondCase{"PolylinePoints", kInverseSettings + "150\n0 0\n0 0\n1\n1 1 2\n", kInverseTetMesh, "0\n",
                   "Vorn.in", 9, "the polyline count declares 150 points"},
        BeyondCase{"ProtocolCountLine", "t\n0 0\n1\n100 0\n1\n1 1 2\n", "1 4 1 0.0 4 0\n" + kTetBody,
                   "10000000\n1 1 1 1 1 1 1 1 1\n", "protocol.dat", 1,
                   "the count line declares 10000000 readings"}),
    [](const auto& info) { return std::string(info.param.name); });

struct ShortestCase {
  const char* name;
  std::string vorn_in, mesh, protocol;
};

void PrintTo(const ShortestCase& c, std::ostream* os) { *os << c.name; }

class ShortestRecords : public ::testing::TestWithParam<ShortestCase> {};

TEST_P(ShortestRecords, ReadToTheEnd) {
  const ShortestCase& c = GetParam();
  RunFolder f;
  f.write("Vorn.in", c.vorn_in);
  f.write("mesh3d.dat", c.mesh);
  f.write("protocol.dat", c.protocol);
  const auto r = f.run();
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  EXPECT_NE(f.read("Vorn.out").find(">> Program ended normally"), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ShortestRecords,
    ::testing::Values(
        // Three node lines and two fixed-node lines in exactly the fewest
        // bytes, the last without a line end.
        ShortestCase{"MeshInTheFewestBytes", "t\n0 0\n1\n100 0\n0\n", "0 3 2 0.0 4 1\n/\n/\n/\n1\n3", "0\n"},
        // Repeats and slashes in the mesh, the polyline and the electrodes;
        // the command file's last line has no line end.
        ShortestCase{"RepeatsAndSlashes", kInverseSettings + "3\n/\n/\n/\n2\n3*1\n3*1",
                     "1 4 1 0.0 4 0\n1 1 2 3 4 2*1\n1,3*0\n2 1 2*0\n3 0 1 0\n4 2*0 1\n1", "0\n"},
        // Two readings in exactly the fewest bytes: a slash leaves every label
        // 0, the label pair of the one electrode.
        ShortestCase{"ReadingsInTheFewestBytes", "t\n0 0\n1\n100 0\n1\n2*0 2", "1 4 1 0.0 4 0\n" + kTetBody,
                     "2\n/\n/"}),
    [](const auto& info) { return std::string(info.param.name); });

// A command file that holds its electrode lines, on a mesh that holds its
// nodes, whose pole potentials (nodes x electrodes complex values) need
// about twice the machine's memory and swap.
TEST(ElectrodeCount, ArraysBeyondTheMachineEndWithError41) {
  const double memory = static_cast<double>(vorn::machine_memory_bytes());
  const int n = static_cast<int>(std::ceil(std::sqrt(2.0 * memory / 16.0)));
  std::printf("%d nodes and %d electrodes against %.2f GB of memory and swap\n", n, n, memory / 1e9);
  std::string mesh = "1 " + std::to_string(n) + " 1 0.0 4 0\n1 1 2 3 4\n1 0 0 0\n2 1 0 0\n3 0 1 0\n4 0 0 1\n";
  for (int k = 4; k < n; ++k) mesh += "/\n";
  mesh += "1\n";
  std::string vorn_in = "t\n0 0\n1\n100 0\n" + std::to_string(n) + "\n";
  for (int k = 0; k < n; ++k) vorn_in += "3*1\n";
  RunFolder f;
  f.write("Vorn.in", vorn_in);
  f.write("mesh3d.dat", mesh);
  f.write("protocol.dat", "0\n");
  const auto r = f.run();
  EXPECT_EQ(r.status, 41) << r.err;
  const std::string head = "error 41: insufficient memory for the arrays of \"Vorn.in\": the electrode count declares " +
                           std::to_string(n) + " electrodes, whose arrays need ";
  EXPECT_EQ(r.err.substr(0, head.size()), head) << r.err;
  EXPECT_NE(r.err.find(" of memory and swap of this machine\n"), std::string::npos) << r.err;
  EXPECT_LT(r.peak_kib, kSmallRunKib);
  EXPECT_FALSE(f.exists("electrodes.dat"));
}

}  // namespace
