#include "support/box_mesh.hpp"
#include "support/run_folder.hpp"
#include "support/small_mesh.hpp"
#include "support/vtk_legacy.hpp"
#include "output/model_files.hpp"
#include "output/sensitivity_file.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <iterator>
#include <limits>
#include <sstream>
#include <string>
#include <vector>

namespace vorn {
namespace {

namespace fs = std::filesystem;
using vorn::testing::log_sigma_of;
using vorn::testing::two_tetrahedra;

// The frame's results as the frame loop leaves them: the model written to
// the model and VTK files, then the sensitivity file and the VTK tail.
struct Written {
  std::string sen;
  std::string vtk;
};

Written write_frame_results(const Mesh& mesh, const std::vector<cplx>& log_sigma,
                            const std::vector<cplx>& sens_elem) {
  const vorn::testing::RunFolder folder;
  const fs::path& dir = folder.path();
  {
    OutputFile model((dir / "f001_res.dat").string());
    OutputFile vtk((dir / "f001_res.vtk").string());
    write_model(mesh, log_sigma, model, vtk);
    model.close();
    OutputFile sen((dir / "f001_sen.dat").string());
    write_sensitivity(mesh, sens_elem, sen, vtk);
    sen.close();
    vtk.close();
  }
  return Written{folder.read("f001_sen.dat"), folder.read("f001_res.vtk")};
}

const std::vector<cplx> kTwoTetModel = {cplx(-std::log(100.0), 0.01), log_sigma_of(1000.0, 0.05)};

bool ends_with(const std::string& s, const std::string& tail) {
  return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}

// Element 1 has sensitivity 100 (log10 2), element 2 no parameter (log10 of
// 1, 0.00000). The tail starts on the model's open Sigma_imag line and ends
// on the open zone line.
TEST(SensitivityFile, RecordsAndVtkTailOfTwoTetrahedra) {
  const Mesh mesh = two_tetrahedra();
  std::vector<cplx> sens_elem;
  element_sensitivity(mesh, {cplx(100.0, 0.0)}, sens_elem);
  const Written w = write_frame_results(mesh, kTwoTetModel, sens_elem);
  EXPECT_EQ(w.sen,
            "        1.00000        1.00000       -1.00000             2.00000\r\n"
            "        2.00000        2.00000       -2.00000             0.00000\r\n");
  const std::string tail =
      "SCALARS Sigma_imag(log10) double 1\r\n"
      "LOOKUP_TABLE default\r\n"
      "       -4.00001        0.00000\r\n"
      "SCALARS Sensitivity_map(log10) double 1\r\n"
      "LOOKUP_TABLE default\r\n"
      "        2.00000        0.00000\r\n"
      "SCALARS Parameter_zones integer 1\r\n"
      "LOOKUP_TABLE default\r\n"
      "    3   12";
  EXPECT_TRUE(ends_with(w.vtk, tail)) << w.vtk;
}

// The modulus counts both parts: |(3, 4)| = 5.
TEST(SensitivityFile, ComplexSensitivityShowsItsModulus) {
  Mesh mesh = two_tetrahedra();
  mesh.elem_active = {0, 1};
  mesh.node_active = {0, 1, 1, 1, 1};
  const Written w = write_frame_results(mesh, kTwoTetModel, {cplx(1, 0), cplx(3, 4)});
  EXPECT_EQ(w.sen, "        2.00000        2.00000       -2.00000             0.69897\r\n");
  EXPECT_TRUE(ends_with(w.vtk, "LOOKUP_TABLE default\r\n        0.69897\r\n"
                               "SCALARS Parameter_zones integer 1\r\nLOOKUP_TABLE default\r\n   12"))
      << w.vtk;
}

// Sensitivities whose parts cannot be squared in double precision keep
// their logarithms: |1e200| gives 200, |(3e-200, 4e-200)| = 5e-200 gives
// -199.30103, in the sensitivity file and in the map alike.
TEST(SensitivityFile, ModulusBeyondTheRangeOfSquares) {
  const Mesh mesh = two_tetrahedra();
  const Written w = write_frame_results(mesh, kTwoTetModel, {cplx(1e200, 0), cplx(3e-200, 4e-200)});
  EXPECT_EQ(w.sen,
            "        1.00000        1.00000       -1.00000           200.00000\r\n"
            "        2.00000        2.00000       -2.00000          -199.30103\r\n");
  const testing::VtkUnstructuredGrid grid = testing::read_vtk_legacy(w.vtk);
  EXPECT_EQ(grid.cell_scalar("Sensitivity_map(log10)").values, (std::vector<double>{200.0, -199.30103}));
}

// A parameter that no kept reading sees has S = 0: its element shows log10 0
// as minus infinity in the sensitivity file and as -999 in the VTK file.
TEST(SensitivityFile, ZeroSensitivityIsMinusInfinityOrMinus999) {
  const Mesh mesh = two_tetrahedra();
  const std::vector<cplx> jac = {cplx(0, 0), cplx(0, 0)};  // two readings, one parameter
  std::vector<cplx> m_par = {cplx(-4.6, 0.01)};
  param_sensitivity(jac, {1.0, 1.0}, 2, 1, m_par);
  EXPECT_EQ(m_par[0], cplx(0, 0));
  std::vector<cplx> sens_elem;
  element_sensitivity(mesh, m_par, sens_elem);
  const Written w = write_frame_results(mesh, kTwoTetModel, sens_elem);
  EXPECT_EQ(w.sen,
            "        1.00000        1.00000       -1.00000           -Infinity\r\n"
            "        2.00000        2.00000       -2.00000             0.00000\r\n");
  EXPECT_NE(w.vtk.find("SCALARS Sensitivity_map(log10) double 1\r\nLOOKUP_TABLE default\r\n"
                       "     -999.00000        0.00000\r\nSCALARS Parameter_zones"),
            std::string::npos)
      << w.vtk;
}

// With no element in the output region every value line is empty, so each
// header's leading slash writes an empty line, and the file ends with the
// line end of the last header.
TEST(SensitivityFile, EmptyOutputRegion) {
  Mesh mesh = two_tetrahedra();
  mesh.elem_active = {0, 0};
  mesh.node_active = {0, 0, 0, 0, 0};
  const Written w = write_frame_results(mesh, kTwoTetModel, {cplx(5, 0), cplx(1, 0)});
  EXPECT_EQ(w.sen, "");
  const std::string tail =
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
      "LOOKUP_TABLE default\r\n"
      "\r\n"
      "SCALARS Sensitivity_map(log10) double 1\r\n"
      "LOOKUP_TABLE default\r\n"
      "\r\n"
      "SCALARS Parameter_zones integer 1\r\n"
      "LOOKUP_TABLE default\r\n";
  EXPECT_TRUE(ends_with(w.vtk, tail)) << w.vtk;
}

std::vector<std::string> split_lines(const std::string& text) {
  std::vector<std::string> lines;
  std::size_t at = 0;
  while (at <= text.size()) {
    const std::size_t end = text.find("\r\n", at);
    if (end == std::string::npos) {
      lines.push_back(text.substr(at));
      break;
    }
    lines.push_back(text.substr(at, end - at));
    at = end + 2;
  }
  return lines;
}

std::vector<std::string> tokens(const std::string& line) {
  std::istringstream in(line);
  std::vector<std::string> out;
  for (std::string t; in >> t;) out.push_back(t);
  return out;
}

// A box mesh with part of it outside the output region, read back: every
// one of the seven cell scalar blocks holds one value per cell, the
// sensitivity map repeats the sensitivity file's values and the zones are
// those of the written elements, in element order.
TEST(SensitivityFile, EveryScalarBlockHasOneValuePerCell) {
  for (const bool prisms : {false, true}) {
    SCOPED_TRACE(prisms ? "prisms" : "tetrahedra");
    testing::BoxMeshSpec spec;
    spec.xs = testing::even_lines(3, 0.0, 1.0);
    spec.ys = testing::even_lines(2, 0.0, 1.0);
    spec.zs = testing::even_lines(2, -2.0, 1.0);
    spec.prisms = prisms;
    Mesh mesh = testing::make_box_mesh(spec);
    const auto ne = static_cast<std::size_t>(mesh.num_elements);
    // Output region: every third element left out; zones 1..4; one fixed
    // element; parameters shared in pairs.
    std::fill(mesh.node_active.begin(), mesh.node_active.end(), 0);
    std::vector<cplx> log_sigma(ne), m_par(ne / 2 + 1);
    std::vector<std::int32_t> written_zones;
    for (std::size_t e = 0; e < ne; ++e) {
      mesh.elem_active[e] = e % 3 != 1;
      mesh.elem_zone[e] = static_cast<std::int32_t>(e % 4) + 1;
      mesh.elem_param[e] = e == 4 ? 0 : static_cast<std::int32_t>(e / 2) + 1;
      log_sigma[e] = log_sigma_of(10.0 + static_cast<double>(e), -0.01 * static_cast<double>(e % 3));
      if (!mesh.elem_active[e]) continue;
      written_zones.push_back(mesh.elem_zone[e]);
      for (int k = 0; k < mesh.nodes_per_element; ++k) {
        mesh.node_active[mesh.node_of(static_cast<std::int32_t>(e), k) - 1] = 1;
      }
    }
    for (std::size_t p = 0; p < m_par.size(); ++p) {
      m_par[p] = cplx(std::pow(10.0, static_cast<double>(p) - 3.0), 0.0);
    }
    std::vector<cplx> sens_elem;
    element_sensitivity(mesh, m_par, sens_elem);
    const Written w = write_frame_results(mesh, log_sigma, sens_elem);

    const std::size_t cells = written_zones.size();
    ASSERT_FALSE(ends_with(w.vtk, "\r\n"));
    const std::vector<std::string> lines = split_lines(w.vtk);
    std::vector<std::string> names;
    std::vector<std::vector<std::string>> blocks;
    std::size_t last_header = 0;
    for (std::size_t l = 0; l < lines.size(); ++l) {
      if (lines[l].rfind("SCALARS ", 0) != 0) continue;
      names.push_back(lines[l]);
      last_header = l;
      ASSERT_LT(l + 2, lines.size());
      EXPECT_EQ(lines[l + 1], "LOOKUP_TABLE default");
      blocks.push_back(tokens(lines[l + 2]));
      EXPECT_EQ(blocks.back().size(), cells) << lines[l];
    }
    ASSERT_EQ(names.size(), 7u);
    EXPECT_EQ(names[5], "SCALARS Sensitivity_map(log10) double 1");
    EXPECT_EQ(names[6], "SCALARS Parameter_zones integer 1");
    EXPECT_EQ(lines.size(), last_header + 3);  // the zone line is the file's last, left open
    EXPECT_NE(w.vtk.find("CELL_DATA" + std::string(10 - std::to_string(cells).size(), ' ') +
                         std::to_string(cells) + "\r\n"),
              std::string::npos);

    const std::vector<std::string> sen_lines = split_lines(w.sen);
    ASSERT_EQ(sen_lines.size(), cells + 1);  // the last line end leaves an empty piece
    EXPECT_EQ(sen_lines.back(), "");
    for (std::size_t c = 0; c < cells; ++c) {
      ASSERT_EQ(sen_lines[c].size(), 65u);
      EXPECT_EQ(tokens(sen_lines[c].substr(50)).at(0), blocks[5][c]) << c;
      EXPECT_EQ(blocks[6][c], std::to_string(written_zones[c])) << c;
    }
  }
}

// The values that a VTK cell scalar cannot show as they stand: a phase
// beyond pi/2 (log10 of a negative sigma'), a magnitude too wide for F20.5,
// an infinite and a zero magnitude, and sensitivities of 0, of infinity and
// not a number. Read back the way the legacy VTK reader reads numbers, each
// of the seven blocks holds one finite value per cell: -999 for log10 0 and
// for not-a-number, 0.17976E+309 for plus infinity. The sensitivity file
// keeps the record writer's NaN and infinities.
TEST(SensitivityFile, VtkFileReadsBackAsFiniteNumbers) {
  testing::BoxMeshSpec spec;
  spec.xs = testing::even_lines(1, 0.0, 1.0);
  spec.ys = testing::even_lines(1, 0.0, 1.0);
  spec.zs = testing::even_lines(1, -1.0, 1.0);
  Mesh mesh = testing::make_box_mesh(spec);
  ASSERT_EQ(mesh.num_elements, 6);
  mesh.elem_zone = {1, 2, 3, 4, 5, 6};
  const double inf = std::numeric_limits<double>::infinity();
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const std::vector<cplx> log_sigma = {
      log_sigma_of(100.0, -0.01),  // the worked example
      log_sigma_of(1.0e50, 0.0),   // wider than F20.5
      log_sigma_of(10.0, -2.0),    // phase beyond pi/2: sigma' < 0
      cplx(-inf, 0.0),             // infinite magnitude
      cplx(inf, 0.0),              // zero magnitude
      log_sigma_of(20.0, 0.05)};
  const std::vector<cplx> sens_elem = {cplx(100, 0), cplx(1, 0),   cplx(0, 0),
                                       cplx(1e-100, 0), cplx(nan, 0), cplx(inf, 0)};
  const Written w = write_frame_results(mesh, log_sigma, sens_elem);

  const double top = 1.7976e308;
  const struct {
    const char* name;
    std::vector<double> values;
  } expected[] = {
      {"Magnitude(ohm.m)", {100.0, 1.0e50, 10.0, top, 0.0, 20.0}},
      {"Phase(mrad)", {-10.0, 0.0, -2000.0, 0.0, 0.0, 50.0}},
      {"Magnitude(log10)", {2.0, 50.0, 1.0, top, -999.0, 1.3010299956639813}},
      {"Sigma_real(log10)", {-2.0000217188704883, -50.0, -999.0, -999.0, top, -1.3015730901123141}},
      {"Sigma_imag(log10)", {-4.000007249749514, 0.0, -1.0412940378987359, 0.0, 0.0, 0.0}},
      {"Sensitivity_map(log10)", {2.0, 0.0, -999.0, -100.0, -999.0, top}},
      {"Parameter_zones", {1, 2, 3, 4, 5, 6}},
  };
  const testing::VtkUnstructuredGrid grid = testing::read_vtk_legacy(w.vtk);
  EXPECT_EQ(grid.num_points(), 8u);
  EXPECT_EQ(grid.num_cells(), 6u);
  ASSERT_EQ(grid.cell_scalars.size(), std::size(expected));
  for (std::size_t b = 0; b < std::size(expected); ++b) {
    SCOPED_TRACE(expected[b].name);
    const testing::VtkScalars& block = grid.cell_scalars[b];
    EXPECT_EQ(block.name, expected[b].name);
    ASSERT_EQ(block.values.size(), 6u);
    for (std::size_t c = 0; c < 6; ++c) {
      // Five decimals in the fixed-point form, five digits in the exponent form.
      const double want = expected[b].values[c];
      const double tolerance = std::fabs(want) < 1e7 ? 5.1e-6 : 5e-6 * std::fabs(want);
      EXPECT_NEAR(block.values[c], want, tolerance) << "cell " << c;
    }
  }

  const std::vector<std::string> sen_lines = split_lines(w.sen);
  ASSERT_EQ(sen_lines.size(), 7u);
  EXPECT_EQ(sen_lines[2].substr(50), "      -Infinity");
  EXPECT_EQ(sen_lines[4].substr(50), "            NaN");
  EXPECT_EQ(sen_lines[5].substr(50), "       Infinity");
}

// Two parameters, three readings, the Jacobian column by column. Column 1
// is (1+2i, -3i, 0.5) and column 2 (0, 1, 1-i); weights 2, 0.5, 4:
//   S_1 = 5*4 + 9*0.25 + 0.25*16 = 26.25
//   S_2 = 0*4 + 1*0.25 + 2*16 = 32.25
// Read row by row instead, the same storage would give other sums.
TEST(ParamSensitivity, HandComputedJacobian) {
  const std::vector<cplx> jac = {cplx(1, 2), cplx(0, -3), cplx(0.5, 0),
                                 cplx(0, 0), cplx(1, 0), cplx(1, -1)};
  std::vector<cplx> m_par = {cplx(7, 7), cplx(-1, 3), cplx(9, 9)};
  param_sensitivity(jac, {2.0, 0.5, 4.0}, 3, 2, m_par);
  EXPECT_EQ(m_par[0], cplx(26.25, 0.0));
  EXPECT_EQ(m_par[1], cplx(32.25, 0.0));
  EXPECT_EQ(m_par[2], cplx(9, 9));  // beyond num_params: untouched

  // Spread over elements: fixed elements get (1, 0).
  Mesh mesh;
  mesh.num_elements = 4;
  mesh.elem_param = {2, 0, 1, 2};
  std::vector<cplx> sens_elem;
  element_sensitivity(mesh, m_par, sens_elem);
  EXPECT_EQ(sens_elem, (std::vector<cplx>{cplx(32.25, 0), cplx(1, 0), cplx(26.25, 0), cplx(32.25, 0)}));
}

TEST(ParamSensitivity, ShortArraysAreRejected) {
  std::vector<cplx> m_par(2);
  EXPECT_THROW(param_sensitivity(std::vector<cplx>(5), {1, 1, 1}, 3, 2, m_par), std::invalid_argument);
  EXPECT_THROW(param_sensitivity(std::vector<cplx>(6), {1, 1}, 3, 2, m_par), std::invalid_argument);
  std::vector<cplx> short_par(1);
  EXPECT_THROW(param_sensitivity(std::vector<cplx>(6), {1, 1, 1}, 3, 2, short_par), std::invalid_argument);
  Mesh mesh;
  mesh.num_elements = 1;
  mesh.elem_param = {3};
  std::vector<cplx> sens_elem;
  EXPECT_THROW(element_sensitivity(mesh, m_par, sens_elem), std::invalid_argument);
}

}  // namespace
}  // namespace vorn
