/*
 * Parses the whole text in one forward pass and throws at the first fault, so a grid that is
 * returned has met each check on the way. The two header lines are cut out by line, since a title
 * may contain spaces; from there a token cursor takes over and a keyword loop hands each section
 * to its own branch. Sections depend on what came before: points fix the range of cell indices,
 * cells fix the number of types, and the types must be in before data sections open. The number
 * readers behind the cursor also serve the two public single-token functions.
 */
#include "support/vtk_legacy.hpp"

#include <cctype>
#include <cmath>
#include <sstream>

namespace vorn::testing {

namespace {

[[noreturn]] void fail(const std::string& what) { throw VtkFormatError("VTK file: " + what); }

// "token" is not <kind>[ (context)]
[[noreturn]] void bad_token(std::string_view token, const char* kind, const std::string& context = {}) {
  std::string message = "\"";
  message.append(token).append("\" is not ").append(kind);
  if (!context.empty()) message.append(" (").append(context).append(")");
  fail(message);
}

// The cast to unsigned char is needed because std::tolower is undefined for negative values, which
// a plain char can hold for bytes above 127.
std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

bool is_space(char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; }

// Reads a whole token with a C++ stream; false when the stream fails or stops
// before the end of the token.
template <class T>
bool stream_read(std::string_view token, T& value) {
  // A failed extraction covers non-numbers and overflow; the peek catches leftovers, so "3.5" read
  // as an int stops at the point and is refused. The order matters: fail() has to be asked first,
  // because peeking at a stream that has already reached its end can itself set the fail bit.
  std::istringstream in{std::string(token)};
  in >> value;
  return !in.fail() && in.peek() == std::char_traits<char>::eof();
}

bool read_double(std::string_view token, double& v) { return stream_read(token, v) && std::isfinite(v); }
// The range is that of int although callers widen the result to 64 bits, so 3000000000 is refused
// where int has 32 bits, even in a block declared long.
bool read_int(std::string_view token, int& v) { return stream_read(token, v); }

bool is_integer_type(const std::string& type) {
  return type == "int" || type == "integer" || type == "long" || type == "short" ||
         type == "unsigned_int" || type == "unsigned_long" || type == "unsigned_short" ||
         type == "vtkidtype";
}

bool is_real_type(const std::string& type) { return type == "double" || type == "float"; }

// Whitespace-separated tokens, with the line each starts on.
class Tokens {
 public:
  // The cursor only views the text, as do the tokens it hands out, so the text must outlive them
  // and whatever is kept has to be copied. `line` is the number of the line that holds position
  // `at`.
  Tokens(std::string_view text, std::size_t at, int line) : s_(text), at_(at), line_(line) {}

  // Skips white space first, so blank lines at the end of the file do not count as content.
  bool at_end() {
    skip();
    return at_ == s_.size();
  }
  // `what` names the expected item for the error message. The line counter stays on the token's
  // own line until the next skip, so where() called right after this reports the line of the token
  // just returned.
  std::string_view next(const char* what) {
    skip();
    if (at_ == s_.size()) fail(std::string("the file ends where ") + what + " is due" + where());
    const std::size_t begin = at_;
    while (at_ < s_.size() && !is_space(s_[at_])) ++at_;
    return s_.substr(begin, at_ - begin);
  }
  void keyword(const char* expected) {
    const std::string_view t = next(expected);
    if (lower(t) != lower(expected)) {
      fail("expected " + std::string(expected) + ", found \"" + std::string(t) + "\"" + where());
    }
  }
  double real(const char* what) {
    const std::string_view t = next(what);
    double v = 0.0;
    if (!read_double(t, v)) bad_token(t, "a finite number", what + where());
    return v;
  }
  std::int64_t integer(const char* what) {
    const std::string_view t = next(what);
    int v = 0;
    if (!read_int(t, v)) bad_token(t, "an integer", what + where());
    return v;
  }
  // The sign is checked before the cast, as -1 would otherwise turn into a huge size.
  std::size_t count(const char* what) {
    const std::int64_t n = integer(what);
    if (n < 0) fail(std::string("negative ") + what + where());
    return static_cast<std::size_t>(n);
  }
  std::string where() const { return " at line " + std::to_string(line_); }

 private:
  void skip() {
    while (at_ < s_.size() && is_space(s_[at_])) {
      if (s_[at_] == '\n') ++line_;
      ++at_;
    }
  }
  std::string_view s_;
  std::size_t at_;
  int line_;
};

// One line of the two line-based header lines; the CR of a CR LF end is not
// part of it.
std::string_view header_line(std::string_view text, std::size_t& at, const char* what) {
  if (at >= text.size()) fail(std::string("the file ends before the ") + what);
  const std::size_t end = text.find('\n', at);
  if (end == std::string_view::npos) fail(std::string("no line end after the ") + what);
  std::string_view line = text.substr(at, end - at);
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  at = end + 1;
  return line;
}

// Reads what follows the SCALARS keyword and appends one block; `count` is the number of points or
// cells of the open section. The block joins the list only after all its values have been read and
// its name found to be new.
void read_scalars(Tokens& tokens, std::size_t count, std::vector<VtkScalars>& blocks) {
  VtkScalars block;
  block.name = std::string(tokens.next("the scalar name"));
  block.type = std::string(tokens.next("the scalar type"));
  const std::string type = lower(block.type);
  const bool integers = is_integer_type(type);
  if (!integers && !is_real_type(type)) {
    fail("unsupported scalar type \"" + block.type + "\"" + tokens.where());
  }
  // The component count is optional; LOOKUP_TABLE follows either way.
  std::size_t components = 1;
  // This token is either the keyword itself or the component count: "rho double LOOKUP_TABLE
  // default" and "rho double 1 LOOKUP_TABLE default" give the same block.
  std::string_view t = tokens.next("LOOKUP_TABLE");
  if (lower(t) != "lookup_table") {
    int n = 0;
    if (!read_int(t, n) || n < 1 || n > 4) fail("scalar components not 1 to 4" + tokens.where());
    components = static_cast<std::size_t>(n);
    tokens.keyword("LOOKUP_TABLE");
  }
  // The table name must be present but is not kept.
  tokens.next("the lookup table name");
  const std::string what = "a value of " + block.name;
  block.values.reserve(count * components);
  // Components of one point or cell stand together: 5 cells with 2 components take 10 values. An
  // integer block goes through the integer reader, so "2.0" in it is an error even though it is
  // stored as a double.
  for (std::size_t k = 0; k < count * components; ++k) {
    block.values.push_back(integers ? static_cast<double>(tokens.integer(what.c_str()))
                                    : tokens.real(what.c_str()));
  }
  // Names need to be unique only within one section; a point block and a cell block may share one.
  for (const VtkScalars& b : blocks) {
    if (b.name == block.name) fail("second scalar block named " + block.name + tokens.where());
  }
  blocks.push_back(std::move(block));
}

}  // namespace

double vtk_double(std::string_view token) {
  double v = 0.0;
  if (!read_double(token, v)) bad_token(token, "a finite number");
  return v;
}

std::int64_t vtk_integer(std::string_view token) {
  int v = 0;
  if (!read_int(token, v)) bad_token(token, "an integer");
  return v;
}

// The name must match exactly, including case, unlike the keywords. The reference points into this
// grid and is valid only while the grid and its block list stay unchanged.
const VtkScalars& VtkUnstructuredGrid::cell_scalar(std::string_view name) const {
  for (const VtkScalars& b : cell_scalars) {
    if (b.name == name) return b;
  }
  fail("no cell scalar block named " + std::string(name));
}

VtkUnstructuredGrid read_vtk_legacy(std::string_view text) {
  VtkUnstructuredGrid grid;
  std::size_t at = 0;
  if (header_line(text, at, "version line") != "# vtk DataFile Version 3.0") {
    fail("the first line is not \"# vtk DataFile Version 3.0\"");
  }
  grid.title = std::string(header_line(text, at, "title"));
  if (grid.title.size() > 256) fail("title longer than 256 characters");

  Tokens tokens(text, at, 3);
  tokens.keyword("ASCII");
  tokens.keyword("DATASET");
  tokens.keyword("UNSTRUCTURED_GRID");

  bool have_points = false, have_cells = false, have_types = false;
  // Kept apart from grid.num_cells(), which counts the types and is still 0 when CELL_TYPES has to
  // be compared with CELLS.
  std::size_t num_cells = 0;
  std::vector<VtkScalars>* section = nullptr;  // the data section that SCALARS fill
  std::size_t section_count = 0;
  bool have_point_data = false, have_cell_data = false;
  // Each branch consumes its section completely, so the next token must be a keyword. A surplus
  // value after a block therefore ends up here and is reported as an unknown keyword.
  while (!tokens.at_end()) {
    const std::string key = lower(tokens.next("a keyword"));
    if (key == "points") {
      if (have_points) fail("second POINTS" + tokens.where());
      have_points = true;
      const std::size_t n = tokens.count("the point count");
      const std::string type = lower(tokens.next("the point type"));
      if (!is_real_type(type)) fail("point type \"" + type + "\"" + tokens.where());
      grid.points.reserve(3 * n);
      for (std::size_t k = 0; k < 3 * n; ++k) grid.points.push_back(tokens.real("a point co-ordinate"));
    } else if (key == "cells") {
      // Points must come first because the cell indices are checked against their number below.
      if (!have_points || have_cells) fail("CELLS before POINTS, or twice" + tokens.where());
      have_cells = true;
      const std::size_t n = tokens.count("the cell count");
      const std::size_t size = tokens.count("the cell list size");
      grid.cells.reserve(size);
      for (std::size_t k = 0; k < size; ++k) grid.cells.push_back(tokens.integer("a cell list number"));
      // The list must hold exactly n cells, each a count and that many
      // positions in the point list.
      std::size_t cells = 0;
      // Hops from one cell's count to the next. Two four-point cells need a list of 10: k goes 0,
      // 5, 10 and `cells` ends at 2. With a size of 9 the second cell would need 5 + 1 + 4 = 10
      // entries and is refused. The step is taken after the body, so it only uses a count that has
      // passed the check there.
      for (std::size_t k = 0; k < size; k += 1 + static_cast<std::size_t>(grid.cells[k]), ++cells) {
        const std::int64_t m = grid.cells[k];
        // Testing m < 1 first keeps a negative count from wrapping in the cast on the right.
        if (m < 1 || k + 1 + static_cast<std::size_t>(m) > size) {
          fail("cell list out of step" + tokens.where());
        }
        for (std::int64_t j = 1; j <= m; ++j) {
          const std::int64_t p = grid.cells[k + static_cast<std::size_t>(j)];
          if (p < 0 || static_cast<std::size_t>(p) >= grid.num_points()) {
            fail("cell " + std::to_string(cells + 1) + " names point " + std::to_string(p) + " of " +
                 std::to_string(grid.num_points()) + tokens.where());
          }
        }
      }
      if (cells != n) {
        fail("CELLS announces " + std::to_string(n) + " cells, its list holds " + std::to_string(cells) +
             tokens.where());
      }
      num_cells = n;
    } else if (key == "cell_types") {
      if (!have_cells || have_types) fail("CELL_TYPES without CELLS, or twice" + tokens.where());
      have_types = true;
      const std::size_t n = tokens.count("the cell type count");
      if (n != num_cells) fail("CELL_TYPES count differs from CELLS" + tokens.where());
      for (std::size_t k = 0; k < n; ++k) {
        grid.cell_types.push_back(static_cast<int>(tokens.integer("a cell type")));
      }
    } else if (key == "point_data") {
      if (!have_types || have_point_data) fail("POINT_DATA before CELL_TYPES, or twice" + tokens.where());
      have_point_data = true;
      section_count = tokens.count("the point data count");
      if (section_count != grid.num_points()) fail("POINT_DATA count differs from POINTS" + tokens.where());
      // From here on SCALARS blocks go to the point list, until CELL_DATA redirects them;
      // section_count changes together with the pointer.
      section = &grid.point_scalars;
    } else if (key == "cell_data") {
      if (!have_types || have_cell_data) fail("CELL_DATA before CELL_TYPES, or twice" + tokens.where());
      have_cell_data = true;
      section_count = tokens.count("the cell data count");
      if (section_count != num_cells) fail("CELL_DATA count differs from CELLS" + tokens.where());
      section = &grid.cell_scalars;
    } else if (key == "scalars") {
      if (!section) fail("SCALARS outside POINT_DATA and CELL_DATA" + tokens.where());
      read_scalars(tokens, section_count, *section);
    } else {
      fail("unknown keyword \"" + key + "\"" + tokens.where());
    }
  }

  // Types require cells and cells require points, so this one flag stands for all three. The data
  // sections are optional.
  if (!have_types) fail("POINTS, CELLS or CELL_TYPES missing");
  return grid;
}

}  // namespace vorn::testing
