#include "support/run_folder.hpp"
#include "support/small_mesh.hpp"
#include "support/vtk_legacy.hpp"
#include "output/model_files.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <string>

namespace vorn {
namespace {

using vorn::testing::log_sigma_of;
using vorn::testing::two_tetrahedra;

// Writes the model into a fresh folder and returns the two files' bytes.
struct Written {
  std::string model;
  std::string vtk;
};

Written write_to_files(const Mesh& mesh, const std::vector<cplx>& log_sigma) {
  const vorn::testing::RunFolder dir;
  {
    OutputFile model((dir.path() / "m.dat").string());
    OutputFile vtk((dir.path() / "m.vtk").string());
    write_model(mesh, log_sigma, model, vtk);
    model.close();
    vtk.close();
  }
  return Written{dir.read("m.dat"), dir.read("m.vtk")};
}

TEST(ElementValues, WorkedExampleOfNegativePhase) {
  // rho = 100 exp(-0.01 i)
  const ElementValues v = element_values(cplx(-std::log(100.0), 0.01));
  EXPECT_NEAR(v.magnitude, 100.0, 1e-12);
  EXPECT_EQ(v.phase_mrad, -0.0099999998f * 1000.0f);
  EXPECT_EQ(v.phase_mrad, -10.0f);
  EXPECT_NEAR(v.log10_magnitude, 2.0, 1e-15);
  // The single-precision angle and trigonometry show in the digits: with
  // double-precision cosine and sine they would read -2.0000217150850 and
  // -4.0000072479724.
  EXPECT_NEAR(v.log10_sigma_real, -2.0000217188704883, 1e-15);
  EXPECT_NEAR(v.log10_sigma_imag, -4.000007249749514, 1e-15);
  EXPECT_TRUE(v.has_sigma_imag);
}

TEST(ElementValues, RealAndPositivePhaseHaveNoImaginaryConductivity) {
  for (const double phase : {0.0, 0.02}) {
    SCOPED_TRACE(phase);
    const ElementValues v = element_values(log_sigma_of(50.0, phase));
    EXPECT_FALSE(v.has_sigma_imag);
  }
}

TEST(WriteModel, ModelLineOfTheWorkedExampleHasEightValues) {
  Mesh mesh = two_tetrahedra();
  mesh.elem_active = {1, 0};
  mesh.node_active = {1, 1, 1, 1, 0};
  const Written w = write_to_files(mesh, {cplx(-std::log(100.0), 0.01), cplx(0, 0)});
  // Centroid of nodes 1-4: (1, 1, -1).
  EXPECT_EQ(w.model,
            "        1.00000        1.00000       -1.00000    0.10000E+03      -10.00000"
            "    0.20000E+01   -0.20000E+01   -0.40000E+01\r\n");
}

TEST(WriteModel, SevenValuesForRealOrPositivePhase) {
  Mesh mesh = two_tetrahedra();
  const Written w = write_to_files(mesh, {log_sigma_of(100.0, 0.0), log_sigma_of(1000.0, 0.05)});
  EXPECT_EQ(w.model,
            "        1.00000        1.00000       -1.00000    0.10000E+03        0.00000"
            "    0.20000E+01   -0.20000E+01\r\n"
            "        2.00000        2.00000       -2.00000    0.10000E+04       50.00000"
            "    0.30000E+01   -0.30005E+01\r\n");
}

// The whole VTK file of two tetrahedra: one with a negative phase (eight
// model values), one with a positive phase (Sigma_imag shown as 0). The last
// value line stays open.
TEST(WriteModel, VtkFileOfTwoTetrahedra) {
  const Mesh mesh = two_tetrahedra();
  const Written w = write_to_files(mesh, {cplx(-std::log(100.0), 0.01), log_sigma_of(1000.0, 0.05)});
  const std::string expected =
      "# vtk DataFile Version 3.0\r\n"
      "Output from Kol\r\n"
      "ASCII\r\n"
      "DATASET UNSTRUCTURED_GRID\r\n"
      "POINTS          5 double\r\n"
      "    0.00000E+00    0.00000E+00    0.00000E+00\r\n"
      "    0.40000E+01    0.00000E+00    0.00000E+00\r\n"
      "    0.00000E+00    0.40000E+01    0.00000E+00\r\n"
      "    0.00000E+00    0.00000E+00   -0.40000E+01\r\n"
      "    0.40000E+01    0.40000E+01   -0.40000E+01\r\n"
      " CELLS          2        10\r\n"
      "         4         0         1         2         3\r\n"
      "         4         1         2         3         4\r\n"
      "CELL_TYPES         2\r\n"
      " 10 10\r\n"
      "POINT_DATA         5\r\n"
      "CELL_DATA         2\r\n"
      "SCALARS Magnitude(ohm.m) double 1\r\n"
      "LOOKUP_TABLE default\r\n"
      "           100.00000          1000.00000\r\n"
      "SCALARS Phase(mrad) double 1\r\n"
      "LOOKUP_TABLE default\r\n"
      "      -10.00000       50.00000\r\n"
      "SCALARS Magnitude(log10) double 1\r\n"
      "LOOKUP_TABLE default\r\n"
      "        2.00000        3.00000\r\n"
      "SCALARS Sigma_real(log10) double 1\r\n"
      "LOOKUP_TABLE default\r\n"
      "       -2.00002       -3.00054\r\n"
      "SCALARS Sigma_imag(log10) double 1\r\n"
      "LOOKUP_TABLE default\r\n"
      "       -4.00001        0.00000";
  EXPECT_EQ(w.vtk, expected);
}

// Magnitudes that the model and VTK files must keep as they are: 5e13 ohm.m,
// whose fixed form fills the whole F20.5 field of the magnitude block, and
// 1e200 and 1e-200 ohm.m, whose real and imaginary parts cannot be squared
// in double precision. The model file shows each magnitude and its log10 as
// finite numbers (E15.5 writes the three-digit exponents without their
// letter); the VTK file reads back value by value, as the legacy VTK reader
// reads it, with the magnitude (in F20.5, 1e-200 shows as 0.00000) and
// both logarithms in every cell.
TEST(WriteModel, LargeAndSmallMagnitudesReadBackFromBothFiles) {
  const struct {
    const char* name;
    double magnitude;
    const char* model_magnitude;  // E15.5 columns 46-60 and 76-90
    const char* model_log10;
  } cases[] = {
      {"fills F20.5", 5.0e13, "    0.50000E+14", "    0.13699E+02"},
      {"square overflows", 1.0e200, "    0.10000+201", "    0.20000E+03"},
      {"square underflows", 1.0e-200, "    0.10000-199", "   -0.20000E+03"},
  };
  const Mesh mesh = two_tetrahedra();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Written w = write_to_files(mesh, {log_sigma_of(c.magnitude, 0.0), log_sigma_of(c.magnitude, 0.0)});
    ASSERT_EQ(w.model.size(), 2 * 107u);
    for (const std::size_t line : {std::size_t{0}, std::size_t{107}}) {
      EXPECT_EQ(w.model.substr(line + 45, 15), c.model_magnitude);
      EXPECT_EQ(w.model.substr(line + 75, 15), c.model_log10);
    }
    const double log10_magnitude = std::log10(c.magnitude);
    testing::VtkUnstructuredGrid grid;
    ASSERT_NO_THROW(grid = testing::read_vtk_legacy(w.vtk)) << w.vtk;
    const struct {
      const char* block;
      double value;
      double tolerance;
    } blocks[] = {
        {"Magnitude(ohm.m)", c.magnitude, std::max(1e-5 * c.magnitude, 5e-6)},
        {"Magnitude(log10)", log10_magnitude, 1e-5},
        {"Sigma_real(log10)", -log10_magnitude, 1e-5},
    };
    for (const auto& b : blocks) {
      SCOPED_TRACE(b.block);
      const std::vector<double>& values = grid.cell_scalar(b.block).values;
      ASSERT_EQ(values.size(), 2u);
      for (const double v : values) EXPECT_NEAR(v, b.value, b.tolerance);
    }
  }
}

TEST(WriteModel, PrismCellsAreWedges) {
  Mesh m;
  m.num_nodes = 6;
  m.num_elements = 1;
  m.nodes_per_element = 6;
  m.node_x = {0, 1, 0, 0, 1, 0};
  m.node_y = {0, 0, 1, 0, 0, 1};
  m.node_z = {0, 0, 0, -1, -1, -1};
  m.elem_nodes = {4, 5, 6, 1, 2, 3};
  m.elem_active = {1};
  m.node_active = {1, 1, 1, 1, 1, 1};
  const Written w = write_to_files(m, {log_sigma_of(10.0, 0.0)});
  EXPECT_NE(w.vtk.find(" CELLS          1         7\r\n"
                       "         6         3         4         5         0         1         2\r\n"
                       "CELL_TYPES         1\r\n"
                       " 13\r\n"),
            std::string::npos)
      << w.vtk;
  // Centroid z is the mean of the six nodes.
  EXPECT_EQ(w.model.substr(0, 45), "        0.33333        0.33333       -0.50000");
}

TEST(WriteModel, NoActiveElementWritesEmptyLinesBeforeEachHeader) {
  Mesh mesh = two_tetrahedra();
  mesh.elem_active = {0, 0};
  mesh.node_active = {0, 0, 0, 0, 0};
  const Written w = write_to_files(mesh, {cplx(0, 0), cplx(0, 0)});
  EXPECT_EQ(w.model, "");
  EXPECT_EQ(w.vtk,
            "# vtk DataFile Version 3.0\r\n"
            "Output from Kol\r\n"
            "ASCII\r\n"
            "DATASET UNSTRUCTURED_GRID\r\n"
            "POINTS          0 double\r\n"
            " CELLS          0         0\r\n"
            "CELL_TYPES         0\r\n"
            "\r\n"
            "POINT_DATA         0\r\n"
            "CELL_DATA         0\r\n"
            "SCALARS Magnitude(ohm.m) double 1\r\n"
            "LOOKUP_TABLE default\r\n"
            "\r\n"
            "SCALARS Phase(mrad) double 1\r\n"
            "LOOKUP_TABLE default\r\n"
            "\r\n"
            "SCALARS Magnitude(log10) double 1\r\n"
            "LOOKUP_TABLE default\r\n"
            "\r\n"
            "SCALARS Sigma_real(log10) double 1\r\n"
            "LOOKUP_TABLE default\r\n"
            "\r\n"
            "SCALARS Sigma_imag(log10) double 1\r\n"
            "LOOKUP_TABLE default\r\n");
}

// Extracts the cell lines (between the CELLS and CELL_TYPES headers).
std::string cell_lines(const std::string& vtk) {
  const auto begin = vtk.find("\r\n", vtk.find(" CELLS")) + 2;
  return vtk.substr(begin, vtk.find("CELL_TYPES") - begin);
}

// Point positions follow the order of the active nodes, skipping inactive
// ones wherever they lie: at the start, in the middle (a node of no
// element), or at the end.
TEST(WriteModel, CellsNumberActiveNodesByTheirPosition) {
  // Nodes 1-8; element 1 uses 3,4,5,6, element 2 uses 5,6,7,8.
  Mesh m;
  m.num_nodes = 8;
  m.num_elements = 2;
  m.nodes_per_element = 4;
  m.node_x = {9, 9, 0, 1, 0, 0, 1, 1};
  m.node_y = {9, 9, 0, 0, 1, 0, 1, 0};
  m.node_z = {9, 9, 0, 0, 0, -1, -1, -1};
  m.elem_nodes = {3, 4, 5, 6, 5, 6, 7, 8};
  m.elem_active = {1, 1};
  m.node_active = {0, 0, 1, 1, 1, 1, 1, 1};
  const std::vector<cplx> model = {log_sigma_of(1, 0), log_sigma_of(1, 0)};

  struct Case {
    const char* name;
    std::vector<std::uint8_t> elem_active, node_active;
    const char* points;
    const char* cells;
  };
  const Case cases[] = {
      {"leading inactive nodes", {1, 1}, {0, 0, 1, 1, 1, 1, 1, 1}, "POINTS          6 double",
       "         4         0         1         2         3\r\n"
       "         4         2         3         4         5\r\n"},
      {"node of no element in the middle", {1, 1}, {1, 1, 1, 0, 1, 1, 1, 1}, "POINTS          7 double",
       "         4         2         2         3         4\r\n"
       "         4         3         4         5         6\r\n"},
      {"only the second element", {0, 1}, {0, 0, 0, 0, 1, 1, 1, 1}, "POINTS          4 double",
       "         4         0         1         2         3\r\n"},
      {"every node active", {1, 1}, {1, 1, 1, 1, 1, 1, 1, 1}, "POINTS          8 double",
       "         4         2         3         4         5\r\n"
       "         4         4         5         6         7\r\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    m.elem_active = c.elem_active;
    m.node_active = c.node_active;
    const Written w = write_to_files(m, model);
    EXPECT_NE(w.vtk.find(c.points), std::string::npos);
    EXPECT_EQ(cell_lines(w.vtk), c.cells);
  }
}

TEST(WriteModel, ActiveNodesAreThePointList) {
  Mesh mesh = two_tetrahedra();
  mesh.node_active = {0, 1, 1, 1, 1};
  mesh.elem_active = {0, 1};
  const Written w = write_to_files(mesh, {cplx(0, 0), log_sigma_of(5, 0)});
  EXPECT_NE(w.vtk.find("POINTS          4 double\r\n"
                       "    0.40000E+01    0.00000E+00    0.00000E+00\r\n"
                       "    0.00000E+00    0.40000E+01    0.00000E+00\r\n"
                       "    0.00000E+00    0.00000E+00   -0.40000E+01\r\n"
                       "    0.40000E+01    0.40000E+01   -0.40000E+01\r\n"
                       " CELLS          1         5\r\n"
                       "         4         0         1         2         3\r\n"),
            std::string::npos)
      << w.vtk;
  // The model file holds the active element only, at its centroid.
  EXPECT_EQ(w.model.substr(0, 45), "        2.00000        2.00000       -2.00000");
  EXPECT_EQ(w.model.size(), 107u);
}

TEST(WriteModel, MismatchedFlagsAreRejected) {
  Mesh mesh = two_tetrahedra();
  mesh.node_active = {1, 1};
  OutputFile model, vtk;
  EXPECT_THROW(write_model(mesh, {cplx(0, 0), cplx(0, 0)}, model, vtk), std::invalid_argument);
}

TEST(FrameText, ThreeDigitsThenAllDigits) {
  const struct {
    std::int32_t n;
    const char* text;
  } cases[] = {{0, "000"}, {1, "001"}, {10, "010"}, {42, "042"}, {100, "100"},
               {999, "999"}, {1000, "1000"}, {12345, "12345"}};
  for (const auto& c : cases) EXPECT_EQ(frame_text(c.n), c.text) << c.n;
}

}  // namespace
}  // namespace vorn
