/*
 * Checks how the index arrays of the conductance matrix are built, by comparing the result of
 * count_storage and build_index with a slow element scan or with rows written out by hand. Both
 * routes end in a Pattern, so a stop on too many neighbours is compared like any other result. The
 * meshes are small hand-made ones, fans around one node, random element soups and generated boxes,
 * in plain and advanced form. The remaining tests pin the exact console and log text, the
 * exceptions for bad node numbers and wrong array sizes, and sort_ints by itself.
 */
#include "forward/matrix_pattern.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <numeric>
#include <random>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include <unistd.h>

#include "common/errors.hpp"
#include "common/record_writer.hpp"
#include "support/box_mesh.hpp"
#include "support/run_folder.hpp"

namespace vorn {
namespace {

// Upper-triangle row storage with 1-based positions and node numbers. Row n starts at position
// row_start[n-1] with its diagonal, followed by the linked nodes numbered higher than n, and the
// last row_start entry is nnz + 1. A stopped pattern leaves the other fields empty, so two stopped
// results compare equal.
struct Pattern {
  bool stopped = false;
  std::int32_t nnz = 0;
  std::vector<std::int32_t> row_start, col_index;
  bool operator==(const Pattern&) const = default;
};

// Lets a failed EXPECT_EQ print the rows instead of raw bytes.
std::ostream& operator<<(std::ostream& os, const Pattern& p) {
  if (p.stopped) return os << "stopped";
  os << "nnz " << p.nnz << "; rows";
  // Testing n + 1 against the size, instead of n against size - 1, keeps an empty row_start from
  // wrapping around.
  for (std::size_t n = 0; n + 1 < p.row_start.size(); ++n) {
    os << " (";
    // Positions are 1-based, hence q - 1: with row_start {1, 5, ...} the first row is positions 1
    // to 4, which are col_index[0] to col_index[3].
    for (std::int32_t q = p.row_start[n]; q < p.row_start[n + 1]; ++q) os << (q > p.row_start[n] ? " " : "") << p.col_index[static_cast<std::size_t>(q - 1)];
    os << ")";
  }
  return os;
}

// Reference pattern: every element is scanned for every node, in each of the
// two passes, and the plain rows are sorted with sort_ints.
bool naive_higher_neighbours(const Mesh& m, std::int32_t n, std::vector<std::int32_t>& list) {
  list.clear();
  for (std::int32_t e = 0; e < m.num_elements; ++e) {
    bool holds_n = false;
    for (int k = 0; k < m.nodes_per_element; ++k) holds_n = holds_n || m.node_of(e, k) == n;
    if (!holds_n) continue;
    for (int k = 0; k < m.nodes_per_element; ++k) {
      const std::int32_t other = m.node_of(e, k);
      // The search drops nodes already met through another element or repeated within this one.
      // The list keeps the order of first meeting, so the caller has to sort it.
      if (other > n && std::find(list.begin(), list.end(), other) == list.end()) {
        // Tested before the push, so exactly kMaxLinks distinct neighbours still pass and the next
        // one fails.
        if (list.size() == kMaxLinks) return false;
        list.push_back(other);
      }
    }
  }
  return true;
}

// Copies the listed nodes above n in list order, repeats included. The one test v > n also drops
// the zero padding, negative entries and the node itself.
void naive_higher_links(const Mesh& m, std::int32_t n, std::vector<std::int32_t>& list) {
  list.clear();
  for (int c = 0; c < kMaxLinks; ++c) {
    const std::int32_t v = m.node_links[static_cast<std::size_t>(n - 1) * kMaxLinks + c];
    if (v > n) list.push_back(v);
  }
}

// Counts all rows first and fills them in a second pass, because col_index needs its full size
// beforehand. The neighbour limit is tested in the counting pass, so the filling pass can ignore
// the return value.
Pattern naive_pattern(const Mesh& m) {
  Pattern p;
  std::vector<std::int32_t> list;
  for (std::int32_t n = 1; n <= m.num_nodes; ++n) {
    if (m.advanced_mesh) {
      naive_higher_links(m, n, list);
    } else if (!naive_higher_neighbours(m, n, list)) {
      return Pattern{true, 0, {}, {}};
    }
    p.nnz += 1 + static_cast<std::int32_t>(list.size());
  }
  p.row_start.assign(static_cast<std::size_t>(m.num_nodes) + 1, 0);
  p.col_index.assign(static_cast<std::size_t>(p.nnz), 0);
  std::int32_t pos = 0;
  for (std::int32_t n = 1; n <= m.num_nodes; ++n) {
    // Between rows pos is the 1-based position of the last entry written. For a single
    // tetrahedron, row 1 puts its diagonal at position 1 and three neighbours at 2 to 4, which
    // leaves pos = 4, so row 2 starts at 5.
    ++pos;
    p.row_start[static_cast<std::size_t>(n - 1)] = pos;
    p.col_index[static_cast<std::size_t>(pos - 1)] = n;
    if (m.advanced_mesh) {
      naive_higher_links(m, n, list);
    } else {
      naive_higher_neighbours(m, n, list);
      sort_ints(list.data(), static_cast<int>(list.size()));
    }
    // The 1-based pos of the last entry is also the 0-based index of the next one, so the value is
    // stored before pos moves on.
    for (std::int32_t v : list) p.col_index[static_cast<std::size_t>(pos++)] = v;
  }
  // The closing entry gives the last row an end like the others.
  p.row_start[static_cast<std::size_t>(m.num_nodes)] = p.nnz + 1;
  return p;
}

// The pattern as the set-up builds it: count, allocate, index.
Pattern fast_pattern(const Mesh& m) {
  Pattern p;
  try {
    SparseMatrix a;
    a.nnz = count_storage(m);
    a.row_start.resize(static_cast<std::size_t>(m.num_nodes) + 1);
    a.col_index.resize(static_cast<std::size_t>(a.nnz));
    a.kmat.resize(static_cast<std::size_t>(a.nnz));
    build_index(m, a);
    // Copied only after both calls have returned, so a stop in either leaves p as empty as the
    // stopped pattern of naive_pattern.
    p.nnz = a.nnz;
    p.row_start = a.row_start;
    p.col_index = a.col_index;
  } catch (const FatalStop& stop) {
    EXPECT_EQ(stop.stop_text, "FATAL error");
    p.stopped = true;
  }
  return p;
}

// Captures what the calls in its lifetime write to the console and the log.
using vorn::testing::MessageCapture;

const std::string kCountMessage = " >> Determining storage needed for finite element conductance matrix\r\n";
const std::string kIndexMessage = " >> Generating index array for finite element conductance matrix\r\n";

// A mesh of the given elements only (no co-ordinates: the pattern reads none).
Mesh element_mesh(std::int32_t num_nodes, int npe, const std::vector<std::vector<std::int32_t>>& elements) {
  Mesh m;
  m.num_nodes = num_nodes;
  m.nodes_per_element = npe;
  m.num_elements = static_cast<std::int32_t>(elements.size());
  // The lists are joined end to end, so each must hold exactly npe nodes or the later elements
  // shift.
  for (const auto& e : elements) m.elem_nodes.insert(m.elem_nodes.end(), e.begin(), e.end());
  return m;
}

// Advanced mesh with the given connected-node lists (padded with zeros).
Mesh linked_mesh(const std::vector<std::vector<std::int32_t>>& links) {
  Mesh m;
  m.num_nodes = static_cast<std::int32_t>(links.size());
  m.advanced_mesh = true;
  m.node_links.assign(links.size() * kMaxLinks, 0);
  // Every node owns kMaxLinks slots. A longer list would run into the slots of the next node, or
  // past the end for the last one.
  for (std::size_t n = 0; n < links.size(); ++n) std::copy(links[n].begin(), links[n].end(), m.node_links.begin() + static_cast<std::ptrdiff_t>(n * kMaxLinks));
  return m;
}

// Tetrahedra (c, a, b, d) around centre node c whose other nodes run through
// `others` in groups of three, the node order inside each element rotated so
// that c is not always first.
Mesh fan_mesh(std::int32_t num_nodes, std::int32_t c, const std::vector<std::int32_t>& others) {
  std::vector<std::vector<std::int32_t>> elements;
  for (std::size_t i = 0; i < others.size(); i += 3) {
    // A short last group repeats its final node: with 61 others the last element is c and three
    // times others[60]. This adds no distinct neighbour.
    std::vector<std::int32_t> e = {c, others[i], others[std::min(i + 1, others.size() - 1)], others[std::min(i + 2, others.size() - 1)]};
    // The second group turns (c, a, b, d) into (a, b, d, c), and the fifth is back to c first.
    std::rotate(e.begin(), e.begin() + static_cast<std::ptrdiff_t>(i / 3 % 4), e.end());
    elements.push_back(e);
  }
  return element_mesh(num_nodes, 4, elements);
}

// Both ends are included: range(2, 61) has 60 values.
std::vector<std::int32_t> range(std::int32_t first, std::int32_t last) {
  std::vector<std::int32_t> v(static_cast<std::size_t>(last - first + 1));
  std::iota(v.begin(), v.end(), first);
  return v;
}

TEST(MatrixPattern, SingleTetrahedronInAnyNodeOrder) {
  // Rows of 4, 3, 2 and 1 entries make nnz = 10 and starts 1, 5, 8, 10, closed by 11. Each node
  // order must give the same sorted rows.
  const Pattern expected{false, 10, {1, 5, 8, 10, 11}, {1, 2, 3, 4, 2, 3, 4, 3, 4, 4}};
  for (const std::vector<std::int32_t>& order : {std::vector<std::int32_t>{1, 2, 3, 4}, {4, 1, 3, 2}, {3, 4, 2, 1}}) {
    const Mesh m = element_mesh(4, 4, {order});
    MessageCapture capture;
    EXPECT_EQ(fast_pattern(m), expected);
    capture.finish();
    EXPECT_EQ(capture.console_text(), kCountMessage + kIndexMessage);
    EXPECT_EQ(capture.log_text(), "");
  }
}

TEST(MatrixPattern, NodeOfNoElementHasItsDiagonalOnly) {
  // Nodes 3 and 6 belong to no element. Row 3 is position 8 alone and row 6 is position 12 alone.
  const Mesh m = element_mesh(6, 4, {{5, 1, 2, 4}});
  MessageCapture capture;
  EXPECT_EQ(fast_pattern(m), (Pattern{false, 12, {1, 5, 8, 9, 11, 12, 13}, {1, 2, 4, 5, 2, 4, 5, 3, 4, 5, 5, 6}}));
}

TEST(MatrixPattern, AdvancedRowsTakeTheListsAsTheyStand) {
  // Row 2 keeps the repeat and the order; entries 0, negative, equal to or
  // lower than the node are skipped; 4-5 is listed only by node 5 and so has
  // no entry; node 5 lists nothing higher.
  const Mesh m = linked_mesh({{2, 0, 3, -4, 1}, {5, 3, 5}, {3, 1, 0, 0, 4}, {2, -1}, {4, 1, 2, 3}});
  MessageCapture capture;
  // The rows have 3, 4, 2, 1 and 1 entries, 11 in all.
  EXPECT_EQ(fast_pattern(m), (Pattern{false, 11, {1, 4, 8, 10, 11, 12}, {1, 2, 3, 2, 5, 3, 5, 3, 4, 4, 5}}));
  capture.finish();
  EXPECT_EQ(capture.console_text(), kCountMessage + kIndexMessage);
  EXPECT_EQ(capture.log_text(), "");
}

// The linear-time pattern against the element scan on meshes that exercise
// the numbering, the element kinds and the node order within elements.
TEST(MatrixPattern, MatchesElementScanOnVariedMeshes) {
  struct Case {
    std::string name;
    Mesh mesh;
  };
  std::vector<Case> cases;
  for (bool prisms : {false, true}) {
    for (bool shuffle : {false, true}) {
      for (unsigned seed : {1u, 7u}) {
        testing::BoxMeshSpec spec;
        spec.xs = testing::even_lines(3, 0.0, 1.0);
        spec.ys = testing::graded_lines(-3, 3, 0, 1, 1.5);
        spec.zs = testing::even_lines(2, -2.0, 1.0);
        spec.prisms = prisms;
        spec.shuffle_nodes = shuffle;
        spec.seed = seed;
        cases.push_back({std::string(prisms ? "prisms" : "tetrahedra") + (shuffle ? " shuffled seed " + std::to_string(seed) : " in grid order"),
                         testing::make_box_mesh(spec)});
      }
    }
  }
  // Element soups: random node numbers, repeats within an element, odd
  // orders, nodes used by no element (the last few are never picked).
  std::mt19937 rng(2024);
  for (int trial = 0; trial < 12; ++trial) {
    const int npe = trial % 3 == 2 ? 6 : 4;
    const std::int32_t num_nodes = 15 + trial * 3;
    // The last three nodes are never picked: trial 0 has 15 nodes and draws from 1 to 12.
    std::uniform_int_distribution<std::int32_t> pick(1, num_nodes - 3);
    std::vector<std::vector<std::int32_t>> elements(static_cast<std::size_t>(10 + trial * 4));
    for (auto& e : elements) {
      for (int k = 0; k < npe; ++k) e.push_back(pick(rng));
    }
    cases.push_back({"element soup " + std::to_string(trial), element_mesh(num_nodes, npe, elements)});
  }
  // Fans around one node: the limit counts distinct higher neighbours only.
  cases.push_back({"60 higher neighbours of node 1", fan_mesh(61, 1, range(2, 61))});
  cases.push_back({"61 higher neighbours of node 1", fan_mesh(62, 1, range(2, 62))});
  // Node 30 gets 29 lower and 60 higher neighbours, shuffled so that elements can mix the two.
  // Counting the lower ones as well would give 89.
  std::vector<std::int32_t> mixed = range(1, 29);
  for (std::int32_t v = 31; v <= 90; ++v) mixed.push_back(v);
  std::shuffle(mixed.begin(), mixed.end(), rng);
  cases.push_back({"60 higher and 29 lower neighbours of node 30", fan_mesh(90, 30, mixed)});
  // Added after the shuffle, so the 61st higher neighbour is met only in the last element.
  mixed.push_back(91);
  cases.push_back({"61 higher and 29 lower neighbours of node 30", fan_mesh(91, 30, mixed)});
  // Nodes 50 to 95 come a second time: 106 entries, but still 60 distinct neighbours.
  std::vector<std::int32_t> repeated = range(41, 100);
  for (std::int32_t v = 50; v <= 95; ++v) repeated.push_back(v);
  cases.push_back({"60 higher neighbours of node 40 met twice", fan_mesh(100, 40, repeated)});

  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    MessageCapture capture;
    // No case says whether it should stop. naive_pattern decides that from kMaxLinks, so both
    // sides must also stop on the same meshes.
    EXPECT_EQ(fast_pattern(c.mesh), naive_pattern(c.mesh));
  }
}

TEST(MatrixPattern, MatchesListCopyOnRandomAdvancedLists) {
  std::mt19937 rng(99);
  for (int trial = 0; trial < 10; ++trial) {
    const int num_nodes = 5 + trial * 7;
    // Covers negative numbers, zero, lower nodes, the node itself and repeats, but nothing above
    // num_nodes, which would stop the count with a message.
    std::uniform_int_distribution<std::int32_t> value(-3, num_nodes);
    // Lengths up to kMaxLinks inclusive allow full lists with no zero padding behind them.
    std::uniform_int_distribution<int> length(0, kMaxLinks);
    std::vector<std::vector<std::int32_t>> links(static_cast<std::size_t>(num_nodes));
    for (auto& list : links) {
      list.resize(static_cast<std::size_t>(length(rng)));
      for (auto& v : list) v = value(rng);
    }
    SCOPED_TRACE(trial);
    const Mesh m = linked_mesh(links);
    MessageCapture capture;
    EXPECT_EQ(fast_pattern(m), naive_pattern(m));
  }
}

// A box mesh lists every neighbour of a node, ascending: the advanced rows
// are then the plain rows.
TEST(MatrixPattern, AdvancedListsOfBoxMeshGiveThePlainRows) {
  for (bool prisms : {false, true}) {
    testing::BoxMeshSpec spec;
    spec.xs = testing::even_lines(4, 0.0, 1.0);
    spec.ys = testing::even_lines(3, 0.0, 1.0);
    spec.zs = testing::even_lines(3, -3.0, 1.0);
    spec.prisms = prisms;
    spec.shuffle_nodes = true;
    spec.advanced = true;
    Mesh advanced = testing::make_box_mesh(spec);
    // The copy shares numbering and elements with the advanced mesh, so only the source of the
    // neighbours differs: the elements here, the stored lists there.
    Mesh plain = advanced;
    plain.advanced_mesh = false;
    MessageCapture capture;
    const Pattern p = fast_pattern(plain);
    // Needed because two stopped patterns are equal, and the comparison below would then prove
    // nothing.
    EXPECT_FALSE(p.stopped);
    EXPECT_EQ(fast_pattern(advanced), p);
  }
}

TEST(MatrixPattern, TooManyConnectedNodesStopsWithLogMessage) {
  const Mesh m = fan_mesh(70, 5, range(6, 70));  // 65 higher neighbours of node 5
  MessageCapture capture;
  EXPECT_THROW(count_storage(m), FatalStop);
  capture.finish();
  EXPECT_EQ(capture.console_text(), kCountMessage);
  EXPECT_EQ(capture.log_text(), std::string(" FATAL:  Too many connected nodes -  reduce size of mesh or contact ") +
                                    VORN_SUPPORT_CONTACT + "\r\n");

  // The index pass meets the same limit.
  MessageCapture again;
  SparseMatrix a;
  // The count stops on this mesh, so nnz is set by hand. It agrees with the size of col_index, and
  // nodes 1 to 4 need only their diagonals.
  a.nnz = 200;  // room for the rows before node 5
  a.row_start.resize(static_cast<std::size_t>(m.num_nodes) + 1);
  a.col_index.resize(200);
  EXPECT_THROW(build_index(m, a), FatalStop);
  again.finish();
  EXPECT_EQ(again.console_text(), kIndexMessage);
  EXPECT_NE(again.log_text().find("Too many connected nodes"), std::string::npos);
}

TEST(MatrixPattern, OutOfRangeNodeNumbersStopWithMessage) {
  struct Case {
    std::string name;
    Mesh mesh;
    std::string message;
  };
  // Elements and nodes are reported by 1-based number, right-aligned in a fixed width, so -4 has
  // one space fewer before it than 0. For connected nodes only a number beyond the last node is an
  // error, since zero and negative entries are skipped.
  const std::vector<Case> cases = {
      {"element node 0", element_mesh(5, 4, {{1, 2, 3, 4}, {2, 0, 4, 5}}),
       " FATAL: element          2 of mesh3d.dat has node number           0 outside 1 to          5\r\n"},
      {"negative element node", element_mesh(5, 4, {{1, 2, 3, -4}}),
       " FATAL: element          1 of mesh3d.dat has node number          -4 outside 1 to          5\r\n"},
      {"element node beyond the last", element_mesh(5, 6, {{1, 2, 3, 4, 5, 6}}),
       " FATAL: element          1 of mesh3d.dat has node number           6 outside 1 to          5\r\n"},
      {"connected node beyond the last", linked_mesh({{2, 3}, {3}, {1, 4}}),
       " FATAL: node          3 of mesh3d.dat lists connected node           4 beyond the last node          3\r\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    MessageCapture capture;
    EXPECT_THROW(count_storage(c.mesh), FatalStop);
    SparseMatrix a;
    a.nnz = 10;  // room for the rows before the faulty one
    a.row_start.resize(static_cast<std::size_t>(c.mesh.num_nodes) + 1);
    a.col_index.resize(10);
    // build_index makes the range check itself and does not rely on count_storage having run.
    EXPECT_THROW(build_index(c.mesh, a), FatalStop);
    capture.finish();
    EXPECT_EQ(capture.console_text(), kCountMessage + c.message + kIndexMessage + c.message);
    // This message goes to the console as well as the log, while the one for too many connected
    // nodes appears in the log only.
    EXPECT_EQ(capture.log_text(), c.message + c.message);
  }
}

TEST(MatrixPattern, BuildIndexRefusesArraysOfTheWrongSize) {
  const Mesh m = element_mesh(4, 4, {{1, 2, 3, 4}});
  struct Case {
    const char* name;
    std::int32_t nnz;
    std::size_t rows, cols;
  };
  // The right sizes are nnz 10, 5 row starts and 10 columns. In the first two cases col_index
  // agrees with nnz, so the error shows only against the mesh; the last two each shorten one array
  // by one.
  const std::vector<Case> cases = {{"nnz too small", 9, 5, 9}, {"nnz too large", 11, 5, 11}, {"row_start short", 10, 4, 10},
                                   {"col_index short", 10, 5, 9}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SparseMatrix a;
    a.nnz = c.nnz;
    a.row_start.resize(c.rows);
    a.col_index.resize(c.cols);
    MessageCapture capture;
    EXPECT_THROW(build_index(m, a), std::invalid_argument);
  }
}

TEST(SortInts, SortsAscendingInPlace) {
  const std::vector<std::vector<std::int32_t>> cases = {
      {}, {7}, {2, 1}, {1, 2, 3}, {5, 4, 3, 2, 1}, {3, 1, 3, -2, 0, 1}, range(1, 60), {60, 2, 59, 3, 58, 4, 57},
  };
  for (const auto& c : cases) {
    std::vector<std::int32_t> list = c, expected = c;
    // Reversing gives the sorted inputs in descending order and the descending one already sorted.
    std::reverse(list.begin(), list.end());
    std::sort(expected.begin(), expected.end());
    // The empty case passes a count of 0, for which data() may be null.
    sort_ints(list.data(), static_cast<int>(list.size()));
    EXPECT_EQ(list, expected);
  }
  std::int32_t untouched[3] = {3, 2, 1};
  // With a count of 1 nothing may move. Reading one element too many would swap 3 and 2 and change
  // untouched[1].
  sort_ints(untouched, 1);
  EXPECT_EQ(untouched[1], 2);
}

}  // namespace
}  // namespace vorn
