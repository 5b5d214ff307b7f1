// Values of the model VTK file's cell scalar blocks: the form chosen for
// each kind of value, and the reader that checks a whole file the way the
// legacy VTK reader reads its numbers.
#include "output/vtk_scalar.hpp"
#include "support/vtk_legacy.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <sstream>
#include <string>
#include <vector>

namespace vorn {
namespace {

using testing::read_vtk_legacy;
using testing::vtk_double;
using testing::VtkFormatError;

const double kNaN = std::numeric_limits<double>::quiet_NaN();
const double kInf = std::numeric_limits<double>::infinity();

// Every value comes out at the block's column width and reads back as a
// finite number; a value the fixed-point field holds is written exactly as
// that field writes it.
TEST(VtkScalar, EveryValueReadsAsAFiniteNumber) {
  static const Layout kF20("(F20.5,$)");
  static const Layout kF15("(F15.5,$)");
  const struct {
    const char* name;
    VtkColumn column;
    double value;
    const char* shown;
    double read;  // what a reader takes from it
  } cases[] = {
      {"ordinary", VtkColumn::Narrow, -4.000007249749514, "       -4.00001", -4.00001},
      {"ordinary magnitude", VtkColumn::Wide, 100.0, "           100.00000", 100.0},
      {"negative zero", VtkColumn::Narrow, -0.0, "        0.00000", 0.0},
      {"subnormal", VtkColumn::Narrow, 4.9e-324, "        0.00000", 0.0},
      {"fills F15.5", VtkColumn::Narrow, 999999999.99999, "   0.10000E+010", 1.0e9},
      {"negative that fills F15.5", VtkColumn::Narrow, -99999999.99999, "  -0.10000E+009", -1.0e8},
      {"fills F20.5", VtkColumn::Wide, 99999999999999.0, "        0.10000E+015", 1.0e14},
      {"rounds up past F15.5", VtkColumn::Narrow, 999999999.999996, "   0.10000E+010", 1.0e9},
      {"one digit past F15.5 with its sign", VtkColumn::Narrow, -123456789.0, "  -0.12346E+009", -1.2346e8},
      {"1e12 in F15.5", VtkColumn::Narrow, 1.0e12, "   0.10000E+013", 1.0e12},
      {"-1e12 in F15.5", VtkColumn::Narrow, -1.0e12, "  -0.10000E+013", -1.0e12},
      {"1e50 in F20.5", VtkColumn::Wide, 1.0e50, "        0.10000E+051", 1.0e50},
      {"three-digit exponent", VtkColumn::Narrow, 2.5e200, "   0.25000E+201", 2.5e200},
      {"minus infinity", VtkColumn::Narrow, -kInf, "     -999.00000", -999.0},
      {"minus infinity in F20.5", VtkColumn::Wide, -kInf, "          -999.00000", -999.0},
      {"not a number", VtkColumn::Narrow, kNaN, "     -999.00000", -999.0},
      {"not a number in F20.5", VtkColumn::Wide, kNaN, "          -999.00000", -999.0},
      {"plus infinity", VtkColumn::Narrow, kInf, "   0.17976E+309", 1.7976e308},
      {"plus infinity in F20.5", VtkColumn::Wide, kInf, "        0.17976E+309", 1.7976e308},
      {"largest double rounds down", VtkColumn::Wide, std::numeric_limits<double>::max(),
       "        0.17976E+309", 1.7976e308},
      {"most negative double", VtkColumn::Narrow, std::numeric_limits<double>::lowest(), "  -0.17976E+309",
       -1.7976e308},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const VtkScalar s = vtk_scalar(c.column, c.value);
    const std::string shown = render(*s.layout, {s.value});
    EXPECT_EQ(shown, c.shown);
    double read = 0.0;
    EXPECT_NO_THROW(read = vtk_double(shown));
    EXPECT_EQ(read, c.read);
    if (std::string(c.shown).find('E') == std::string::npos && !std::isnan(c.value) && c.value != -kInf) {
      EXPECT_EQ(shown, render(c.column == VtkColumn::Wide ? kF20 : kF15, {c.value}));
    }
  }
}

// The edge of the fixed-point field. The values of a block stand side by
// side with nothing between their fields, so a value whose fixed form takes
// every column of its field would join the value before it: it takes the
// exponent form of the same width instead. One column narrower, it keeps
// the fixed form. Two of each, written one after the other as a block
// writes them, read back as two numbers.
TEST(VtkScalar, FixedFormOnlyWithABlankBeforeIt) {
  const struct {
    const char* name;
    VtkColumn column;
    double value;
    const char* shown;
  } cases[] = {
      {"F20.5 full: 5e13 as computed", VtkColumn::Wide, 49999999999999.96875, "        0.50000E+014"},
      {"F20.5 full: 1e13", VtkColumn::Wide, 1.0e13, "        0.10000E+014"},
      {"F20.5 one column to spare", VtkColumn::Wide, 9999999999999.5, " 9999999999999.50000"},
      {"F20.5 full with its sign", VtkColumn::Wide, -1.0e13 + 1.0, "       -0.10000E+014"},
      {"F20.5 negative, one column to spare", VtkColumn::Wide, -999999999999.5, " -999999999999.50000"},
      {"F15.5 full", VtkColumn::Narrow, 123456789.0, "   0.12346E+009"},
      {"F15.5 one column to spare", VtkColumn::Narrow, 12345678.0, " 12345678.00000"},
      {"F15.5 full with its sign", VtkColumn::Narrow, -12345678.0, "  -0.12346E+008"},
      {"F15.5 negative, one column to spare", VtkColumn::Narrow, -1234567.0, " -1234567.00000"},
      {"F15.5 full only once rounded", VtkColumn::Narrow, -9999999.999996, "  -0.10000E+008"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const VtkScalar s = vtk_scalar(c.column, c.value);
    const std::string shown = render(*s.layout, {s.value});
    EXPECT_EQ(shown, c.shown);
    std::istringstream line(shown + shown);
    std::vector<std::string> tokens;
    for (std::string t; line >> t;) tokens.push_back(t);
    ASSERT_EQ(tokens.size(), 2u);
    // Five significant digits in the exponent form.
    for (const std::string& t : tokens) EXPECT_NEAR(vtk_double(t), c.value, 5e-5 * std::fabs(c.value));
  }
}

// A small model VTK file, then the same file with one fault each: the
// reader accepts the first and rejects every other.
TEST(VtkLegacyReader, RejectsWhatTheLegacyReaderCannotRead) {
  const std::string good =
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
      "           100.00000        0.10000E+051\r\n"
      "SCALARS Sensitivity_map(log10) double 1\r\n"
      "LOOKUP_TABLE default\r\n"
      "       -4.00001     -999.00000\r\n"
      "SCALARS Parameter_zones integer 1\r\n"
      "LOOKUP_TABLE default\r\n"
      "    3   12";
  const testing::VtkUnstructuredGrid grid = read_vtk_legacy(good);
  EXPECT_EQ(grid.title, "Output from Kol");
  EXPECT_EQ(grid.num_points(), 5u);
  EXPECT_EQ(grid.points[14], -4.0);
  EXPECT_EQ(grid.cells, (std::vector<std::int64_t>{4, 0, 1, 2, 3, 4, 1, 2, 3, 4}));
  EXPECT_EQ(grid.cell_types, (std::vector<int>{10, 10}));
  ASSERT_EQ(grid.cell_scalars.size(), 3u);
  EXPECT_EQ(grid.cell_scalar("Magnitude(ohm.m)").values, (std::vector<double>{100.0, 1.0e50}));
  EXPECT_EQ(grid.cell_scalar("Sensitivity_map(log10)").values, (std::vector<double>{-4.00001, -999.0}));
  EXPECT_EQ(grid.cell_scalar("Parameter_zones").values, (std::vector<double>{3, 12}));

  const struct {
    const char* name;
    const char* from;
    const char* to;
  } faults[] = {
      {"minus infinity", "     -999.00000", "      -Infinity"},
      {"not a number", "-4.00001", "     NaN"},
      {"asterisks", "           100.00000", "********************"},
      {"exponent without its letter", "0.10000E+051", " 0.10000+051"},
      {"exponent beyond the largest double", "0.10000E+051", "0.17977E+309"},
      {"point co-ordinate not a number", "   -0.40000E+01\r\n    0.40000E+01",
       "            NaN\r\n    0.40000E+01"},
      {"real value in an integer block", "    3   12", "  3.5   12"},
      {"one value short", "       -4.00001     -999.00000", "       -4.00001"},
      {"one value too many", "    3   12", "    3   12    7"},
      {"unknown keyword", "SCALARS Sensitivity_map(log10) double 1", "FIELD Sensitivity_map(log10) double 1"},
      {"unsupported scalar type", "Sensitivity_map(log10) double", "Sensitivity_map(log10) text"},
      {"no lookup table", "LOOKUP_TABLE default\r\n    3", "    3"},
      {"cell data count", "CELL_DATA         2", "CELL_DATA         3"},
      {"cell type count", "CELL_TYPES         2\r\n 10 10", "CELL_TYPES         1\r\n 10"},
      {"cell list size", " CELLS          2        10", " CELLS          2        11"},
      {"cell names a missing point", "         4         1         2         3         4\r\n",
       "         4         1         2         3         5\r\n"},
      {"version line", "Version 3.0", "Version 9.9"},
      {"binary file", "ASCII", "BINARY"},
  };
  for (const auto& f : faults) {
    SCOPED_TRACE(f.name);
    std::string bad = good;
    const std::size_t at = bad.find(f.from);
    ASSERT_NE(at, std::string::npos);
    bad.replace(at, std::string(f.from).size(), f.to);
    EXPECT_THROW(read_vtk_legacy(bad), VtkFormatError);
  }
}

}  // namespace
}  // namespace vorn
