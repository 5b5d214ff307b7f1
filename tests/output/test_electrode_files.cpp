/*
 * Compares, byte for byte, the two files that write_electrode_files leaves in the current folder:
 * a plain table of electrode coordinates and a VTK file with the same lines behind a header. A
 * test builds a small artificial mesh and a list of electrode nodes, calls the writer and reads
 * the files back. The fixture changes the current folder of the whole process, so these tests must
 * not run in parallel threads.
 */
#include "support/run_folder.hpp"
#include "output/electrode_files.hpp"

#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <string>

namespace vorn {
namespace {

namespace fs = std::filesystem;

// Runs each test in a fresh folder, since the files go to the current folder.
class ElectrodeFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    home_ = fs::current_path();
    dir_ = fs::temp_directory_path() /
           ("vorn_electrodes_" + std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()) +
            "_" + std::to_string(::getpid()));
    // The test name and process id keep concurrent runs apart, but an id can be reused, so
    // leftovers of an earlier run are cleared first.
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    fs::current_path(dir_);
  }
  void TearDown() override {
    // Leave the folder before deleting it; otherwise the process would stand in a folder that is
    // gone, and the next SetUp could not read its current path.
    fs::current_path(home_);
    fs::remove_all(dir_);
  }
  fs::path home_, dir_;
};

// Nodes are numbered from 1 but stored from index 0: node 2 is at index 1 and lies at (20, -2, 0).
Mesh mesh_with_nodes(int n) {
  Mesh m;
  m.num_nodes = n;
  for (int i = 1; i <= n; ++i) {
    m.node_x.push_back(10.0 * i);
    m.node_y.push_back(-1.0 * i);
    m.node_z.push_back(0.0);
  }
  return m;
}

constexpr const char* kHeader =
    "# vtk DataFile Version 3.0\r\n"
    "Output from Vorn\r\n"
    "ASCII\r\n"
    "DATASET POLYDATA\r\n";

TEST_F(ElectrodeFiles, PointsInElectrodeOrderIncludingRepeatedNodes) {
  Mesh mesh = mesh_with_nodes(8);
  // Index 6 is node 7, which is listed twice below, so its line must appear twice and the point
  // count must be 3, not 2.
  mesh.node_x[6] = 100.0;
  mesh.node_y[6] = -2.5;
  mesh.node_z[6] = 0.0;
  mesh.node_z[1] = -1.25e-3;
  Electrodes el;
  el.num_electrodes = 3;
  el.elec_node = {7, 2, 7};
  el.elec_label = {1, 1, 1, 2, 1, 3};
  write_electrode_files(mesh, el);

  const std::string lines =
      "    0.10000E+03   -0.25000E+01    0.00000E+00\r\n"
      "    0.20000E+02   -0.20000E+01   -0.12500E-02\r\n"
      "    0.10000E+03   -0.25000E+01    0.00000E+00\r\n";
  EXPECT_EQ(vorn::testing::read_file("electrodes.dat"), lines);
  EXPECT_EQ(vorn::testing::read_file("electrodes.vtk"), std::string(kHeader) + "POINTS       3 double\r\n" + lines);
}

TEST_F(ElectrodeFiles, TwentyFourElectrodesCountField) {
  const Mesh mesh = mesh_with_nodes(24);
  Electrodes el;
  el.num_electrodes = 24;
  for (int i = 1; i <= 24; ++i) el.elec_node.push_back(i);
  // Two labels for each of the 24 electrodes.
  el.elec_label.assign(48, 1);
  write_electrode_files(mesh, el);
  const std::string dat = vorn::testing::read_file("electrodes.dat");
  const std::string vtk = vorn::testing::read_file("electrodes.vtk");
  const std::string head = std::string(kHeader) + "POINTS      24 double\r\n";
  ASSERT_EQ(vtk.substr(0, head.size()), head);
  EXPECT_EQ(vtk.substr(head.size()), dat);
  // A line takes 47 bytes: three fields of 15 characters plus CR and LF.
  EXPECT_EQ(dat.size(), 24u * 47u);
}

TEST_F(ElectrodeFiles, NoElectrodesLeavesAnOldTableAndWritesTheHeader) {
  {
    // The braces close both streams, so the old contents are on disk before the writer runs.
    std::ofstream old("electrodes.dat", std::ios::binary);
    old << "old line\r\n";
    std::ofstream old_vtk("electrodes.vtk", std::ios::binary);
    old_vtk << "old vtk line\r\nsecond\r\n";
  }
  const Mesh mesh = mesh_with_nodes(3);
  Electrodes el;
  write_electrode_files(mesh, el);
  // Without electrodes the old table stays untouched, while the VTK file is replaced by a header
  // with 0 points.
  EXPECT_EQ(vorn::testing::read_file("electrodes.dat"), "old line\r\n");
  EXPECT_EQ(vorn::testing::read_file("electrodes.vtk"), std::string(kHeader) + "POINTS       0 double\r\n");
}

TEST_F(ElectrodeFiles, NoElectrodesCreatesAnEmptyTable) {
  const Mesh mesh = mesh_with_nodes(3);
  write_electrode_files(mesh, Electrodes{});
  ASSERT_TRUE(fs::exists("electrodes.dat"));
  EXPECT_EQ(vorn::testing::read_file("electrodes.dat"), "");
}

TEST_F(ElectrodeFiles, NewRunReplacesLongerOldFiles) {
  {
    std::ofstream old("electrodes.dat", std::ios::binary);
    for (int i = 0; i < 50; ++i) old << "an old line that is longer than the new contents\r\n";
  }
  const Mesh mesh = mesh_with_nodes(2);
  Electrodes el;
  el.num_electrodes = 1;
  el.elec_node = {1};
  el.elec_label = {1, 1};
  write_electrode_files(mesh, el);
  EXPECT_EQ(vorn::testing::read_file("electrodes.dat"), "    0.10000E+02   -0.10000E+01    0.00000E+00\r\n");
}

TEST_F(ElectrodeFiles, ElectrodeNodeOutsideTheMeshIsRefused) {
  const Mesh mesh = mesh_with_nodes(3);
  Electrodes el;
  el.num_electrodes = 1;
  // Node 4 is one past the last node of a three-node mesh.
  el.elec_node = {4};
  el.elec_label = {1, 1};
  EXPECT_THROW(write_electrode_files(mesh, el), std::invalid_argument);
}

}  // namespace
}  // namespace vorn
