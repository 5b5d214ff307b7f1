// Mesh file reader: both formats, both jobs, the parameterisation report and
// the zone table.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "common/errors.hpp"
#include "common/free_format.hpp"
#include "common/record_writer.hpp"
#include "input/mesh_file.hpp"
#include "support/run_folder.hpp"

namespace {

using vorn::Mesh;
using vorn::testing::crlf;

// What one reader run leaves for the tests: the mesh as far as it was filled, the whole of
// Vorn.out and the stop text, so that a stopped run can be examined like a finished one.
struct Loaded {
  Mesh mesh;
  std::string log;
  std::string stop_text;  // empty when the reader returned
};

Loaded load(const std::string& text, bool is_inverse) {
  // Declared before any file is opened, because mesh3d.dat and Vorn.out are relative names that
  // resolve against the current directory.
  vorn::testing::ScopedCurrentDir dir;
  {
    // The unnamed stream is destroyed at the end of this statement, which flushes and closes the
    // file before the reader opens it.
    std::ofstream("mesh3d.dat", std::ios::binary) << text;
  }
  vorn::log_file().open("Vorn.out");
  Loaded l;
  try {
    vorn::FreeFormatReader reader("mesh3d.dat");
    // The order matters: the header supplies the counts and the format flag that size the arrays,
    // and read_mesh then fills those arrays.
    vorn::read_mesh_header(reader, l.mesh);
    vorn::allocate_mesh_arrays(l.mesh, is_inverse);
    vorn::read_mesh(reader, l.mesh, is_inverse);
  } catch (const vorn::FatalStop& stop) {
    l.stop_text = stop.stop_text;
  }
  // Reached after a stop as well. The log is closed before it is read back, since buffered lines
  // could otherwise be missing.
  vorn::log_file().close();
  l.log = vorn::testing::read_file("Vorn.out");
  return l;
}

// Four tetrahedra around node 1 (inverse layout: parameter, zone, 4 face
// neighbours), advanced node lines with 60 links, two fixed nodes (one twice),
// and three zone lines given out of order.
std::string advanced_inverse_mesh() {
  std::string links60;
  for (int i = 0; i < 60; ++i) links60 += i < 2 ? " 2" : " 0";
  // The third item, 3, is the number of fixed-node lines after the node lines; the last item, 1,
  // selects the advanced format.
  std::string s = "4 6 3 -1.5 4 1\n";
  s += "1 1 2 3 4  1 3  2 0 0 0 extra\n";
  s += "2 1 3 4 5  2 1  1 3 0 0\n";
  s += "3 1 4 5 6  0 2  2 0 0 0\n";
  s += "4 1 2 5 6  2 1  0 0 0 0\n";
  for (int n = 1; n <= 6; ++n) {
    s += std::to_string(n) + " " + std::to_string(n) + ".5 -" + std::to_string(n) + " 0" + links60 + "\n";
  }
  s += "6\n5\n6\n";
  s += "3 30.0\n1 10.0\n2 20.0\n";
  return s;
}

TEST(MeshFile, InverseAdvancedReadsParametersZonesAndLinks) {
  const Loaded l = load(advanced_inverse_mesh(), true);
  const Mesh& m = l.mesh;
  EXPECT_TRUE(m.advanced_mesh);
  EXPECT_EQ(m.rough_width, 5);
  EXPECT_DOUBLE_EQ(m.z_ref, -1.5);
  // The element lines carry parameters 1, 2, 0 and 2. The single 0 marks the one element counted
  // in num_fixed, which is not a count of fixed nodes.
  EXPECT_EQ(m.num_params, 2);
  EXPECT_EQ(m.num_zones, 3);
  EXPECT_EQ(m.num_fixed, 1);
  // Rows are contiguous, 4 neighbours per element and 60 links per node, and indices start at 0.
  // This is the second neighbour of element 2; the next check takes the second link of node 6.
  EXPECT_EQ(m.elem_links[1 * 4 + 1], 3);
  EXPECT_EQ(m.node_links[5 * 60 + 1], 2);
  EXPECT_DOUBLE_EQ(m.node_x[2], 3.5);
  EXPECT_EQ(m.node_bc, (std::vector<std::int32_t>{0, 0, 0, 0, 1, 1}));
  // Zone values are kept in line order; the number that starts a zone line does not choose the
  // slot. The first line, "3 30.0", fills alpha_zone[0].
  EXPECT_DOUBLE_EQ(m.alpha_zone[0], 30.0);
  EXPECT_DOUBLE_EQ(m.alpha_zone[1], 10.0);
  EXPECT_DOUBLE_EQ(m.alpha_zone[2], 20.0);
  const std::string expected_log = crlf(
      " >> A d v a n c e d   M e s h   I n p u t <<\n"
      " >> T e t r a h e d r a l   E l e m e n t   M e s h <<\n\n"
      "\n >> Parameterisation\n"
      "    Total number of parameters:                      2\n"
      "    Number of elements with fixed resistivity:       1\n"
      "    Number of parameter regularisation zones:        3\n"
      "    Regularisation zone   1   alpha scalar:       30.0\n"
      "    Regularisation zone   2   alpha scalar:       10.0\n"
      "    Regularisation zone   3   alpha scalar:       20.0\n");
  EXPECT_EQ(l.log, expected_log);
}

TEST(MeshFile, ForwardJobIgnoresInverseColumnsAndZoneLines) {
  const Loaded l = load(advanced_inverse_mesh(), false);
  EXPECT_EQ(l.mesh.elem_nodes[4 * 3 + 3], 6);
  EXPECT_EQ(l.mesh.node_links[0 * 60 + 0], 2);  // 60 links still read
  EXPECT_TRUE(l.mesh.elem_links.empty());
  EXPECT_EQ(l.log.find("Parameterisation"), std::string::npos);
}

TEST(MeshFile, PlainPrismMeshWithOneZone) {
  // With a single zone no zone line follows the nodes, and the zone's alpha is 1.0. The last
  // header item, 2, does not select the advanced format.
  const std::string text =
      "1 6 0 0.0 6 2\n"
      "1 1 2 3 4 5 6 1 1\n"
      "1 0 0 0\n2 1 0 0\n3 0 1 0\n4 0 0 1\n5 1 0 1\n6 0 1 1\n";
  const Loaded l = load(text, true);
  EXPECT_FALSE(l.mesh.advanced_mesh);
  EXPECT_EQ(l.mesh.rough_width, 6);
  EXPECT_EQ(l.mesh.node_bc, std::vector<std::int32_t>(6, 0));
  EXPECT_DOUBLE_EQ(l.mesh.alpha_zone[0], 1.0);
  // Comparing from position 0 also shows that no advanced-format title comes before this line.
  EXPECT_EQ(l.log.substr(0, 62),
            crlf(" >> T r i a n g u l a r   P r i s m   E l e m e n t   M e s h <<\n").substr(0, 62));
  EXPECT_NE(l.log.find("    Regularisation zone   1   alpha scalar:        1.0\r\n"), std::string::npos);
}

// The memory check before the mesh arrays are allocated counts exactly the
// arrays that are then allocated, in every format, job and element kind.
TEST(MeshFile, ArrayBytesAreThoseAllocated) {
  for (const bool advanced : {false, true}) {
    for (const bool inverse : {false, true}) {
      for (const int npe : {4, 6}) {
        SCOPED_TRACE(std::string(advanced ? "advanced" : "plain") + (inverse ? " inverse " : " forward ") +
                     std::to_string(npe));
        Mesh m;
        // The two counts differ, so an array sized by the wrong one changes the total.
        m.num_elements = 7;
        m.num_nodes = 11;
        m.nodes_per_element = npe;
        m.rough_width = npe == 4 ? 5 : 6;
        m.advanced_mesh = advanced;
        vorn::allocate_mesh_arrays(m, inverse);
        // sizeof does not evaluate v[0], so an array left empty adds 0 without being indexed.
        auto bytes = [](const auto& v) { return v.size() * sizeof(v[0]); };
        const std::uint64_t allocated =
            bytes(m.node_x) + bytes(m.node_y) + bytes(m.node_z) + bytes(m.node_bc) + bytes(m.node_active) +
            bytes(m.elem_nodes) + bytes(m.elem_param) + bytes(m.elem_zone) + bytes(m.elem_active) +
            bytes(m.node_links) + bytes(m.elem_links);
        EXPECT_EQ(vorn::mesh_array_bytes(m, inverse), allocated);
      }
    }
  }
}

// One faulty file. The name becomes part of the test name, so it must be unique and hold only
// letters, digits or underscores; message is a fragment searched for in the log.
struct BadMesh {
  const char* name;
  const char* text;
  bool inverse;
  const char* message;
};

class MeshOutOfRange : public ::testing::TestWithParam<BadMesh> {};

TEST_P(MeshOutOfRange, StopsNamingTheValue) {
  const auto& c = GetParam();
  const Loaded l = load(c.text, c.inverse);
  EXPECT_EQ(l.stop_text, "FATAL error");
  EXPECT_NE(l.log.find(" FATAL: mesh3d.dat: "), std::string::npos) << l.log;
  EXPECT_NE(l.log.find(c.message), std::string::npos) << l.log;
}

// Each file breaks one limit. With 4 nodes, fixed node 5 is out of range; with 1 element, face
// neighbour 2 is. Parameter 0 is accepted in the inverse test above, so -1 is the first bad value
// below it, whereas zones start at 1.
INSTANTIATE_TEST_SUITE_P(
    Cases, MeshOutOfRange,
    ::testing::Values(
        BadMesh{"NodeZero", "1 4 0 0 4 0\n1 0 2 3 4\n1 0 0 0\n2 1 0 0\n3 0 1 0\n4 0 0 1\n", false, "node 0"},
        BadMesh{"FixedNodeTooHigh", "1 4 1 0 4 0\n1 1 2 3 4\n1 0 0 0\n2 1 0 0\n3 0 1 0\n4 0 0 1\n5\n", false, "node 5"},
        BadMesh{"NegativeParameter", "1 4 0 0 4 0\n1 1 2 3 4 -1 1\n1 0 0 0\n2 1 0 0\n3 0 1 0\n4 0 0 1\n", true, "parameter -1"},
        BadMesh{"ZoneZero", "1 4 0 0 4 0\n1 1 2 3 4 1 0\n1 0 0 0\n2 1 0 0\n3 0 1 0\n4 0 0 1\n", true, "zone 0"},
        BadMesh{"FaceNeighbourTooHigh", "1 4 0 0 4 1\n1 1 2 3 4 1 1 2 0 0 0\n", true, "face neighbour 2"},
        BadMesh{"FiveNodesPerElement", "1 5 0 0 5 0\n", false, "nodes per element is 5"},
        BadMesh{"NegativeCount", "-1 4 0 0 4 0\n", false, "negative count"},
        // A slash leaves the rest of the line's items unset: they hold 0, not
        // the previous line's values.
        BadMesh{"SlashLeavesNodesUnset", "2 4 0 0 4 0\n1 1 2 3 4\n2 1 2 3 /\n", false, "element line 2 has node 0"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
