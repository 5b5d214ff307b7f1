// A reader of legacy ASCII VTK unstructured grids, as strict as the legacy
// VTK reader is about numbers: the values are whitespace-separated tokens,
// each read with a C++ stream (>> double, >> int), and a token that the
// stream does not read as a whole finite number ("NaN", "-Infinity",
// "****", "0.12345+100", an overflow such as "0.17977E+309") is an error.
// Any other fault (unknown keyword, a count that does not match, a missing
// value, text after the last block) is an error too: VtkFormatError, whose
// message names the line.
#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace vorn::testing {

struct VtkFormatError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

struct VtkScalars {
  std::string name;
  std::string type;  // as written: "double", "float", "int", "integer", ...
  std::vector<double> values;  // integer blocks too, converted
};

struct VtkUnstructuredGrid {
  std::string title;
  std::vector<double> points;       // x, y, z of each point
  std::vector<std::int64_t> cells;  // the CELLS numbers: count, then that many point numbers, per cell
  std::vector<int> cell_types;
  std::vector<VtkScalars> point_scalars;
  std::vector<VtkScalars> cell_scalars;
  std::size_t num_points() const { return points.size() / 3; }
  std::size_t num_cells() const { return cell_types.size(); }
  // The cell scalar block of that name; VtkFormatError when there is none.
  const VtkScalars& cell_scalar(std::string_view name) const;
};

// Reads "# vtk DataFile Version 3.0", the title line, ASCII, DATASET
// UNSTRUCTURED_GRID, then POINTS, CELLS, CELL_TYPES, POINT_DATA and
// CELL_DATA sections with SCALARS name type [components] / LOOKUP_TABLE
// blocks. Keywords are matched without regard to case, as VTK does.
VtkUnstructuredGrid read_vtk_legacy(std::string_view text);

// One value token read as the legacy reader reads it; VtkFormatError unless
// the stream reads the whole token as a finite number.
double vtk_double(std::string_view token);
std::int64_t vtk_integer(std::string_view token);

}  // namespace vorn::testing
