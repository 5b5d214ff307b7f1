/*
 * Checks how select_region turns an output-region group into activity flags for elements and
 * nodes. The group gives a depth range, a point count and then the polyline points; a count of 0
 * leaves only the depth test. An element is active when its centroid passes the tests, and a node
 * is active when at least one active element uses it. Each test builds its mesh in memory, and
 * select writes the group to Vorn.in, opens a reader on it and captures the stop, status, console
 * and log of the run.
 */
#include "input/output_region.hpp"

#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <numbers>
#include <sstream>
#include <string>
#include <vector>

#include "common/errors.hpp"
#include "common/record_writer.hpp"
#include "support/run_folder.hpp"

namespace vorn {
namespace {

namespace fs = std::filesystem;

using Outcome = vorn::testing::CapturedRun;

template <class F>
Outcome capture(F&& body) {
  return vorn::testing::capture_run(std::forward<F>(body));
}

using Point = std::array<double, 3>;

// One small regular tetrahedron around each point, with node offsets of
// +-0.25 that sum to exactly 0, so that each centroid is the point itself.
Mesh tets_around(const std::vector<Point>& centroids) {
  static const double offsets[4][3] = {
      {0.25, 0.25, 0.25}, {0.25, -0.25, -0.25}, {-0.25, 0.25, -0.25}, {-0.25, -0.25, 0.25}};
  Mesh m;
  m.nodes_per_element = 4;
  m.num_elements = static_cast<std::int32_t>(centroids.size());
  // Nodes are not shared between elements, so node k of element e sits at index 4 * e + k, which
  // the tests rely on when they read node_active.
  m.num_nodes = 4 * m.num_elements;
  for (const Point& c : centroids) {
    for (const auto& o : offsets) {
      m.node_x.push_back(c[0] + o[0]);
      m.node_y.push_back(c[1] + o[1]);
      m.node_z.push_back(c[2] + o[2]);
      // Node numbers start at 1: the size taken after the push is the number of the node just
      // added.
      m.elem_nodes.push_back(static_cast<std::int32_t>(m.node_x.size()));
    }
  }
  // The activity arrays are still empty here; select_region gives them their size.
  return m;
}

// Runs select_region on the given output-region group.
Outcome select(Mesh& mesh, const std::string& group) {
  {
    // The enclosing block closes the stream, so the group is on disk before the reader opens the
    // file.
    std::ofstream out("Vorn.in", std::ios::binary);
    out << group;
  }
  FreeFormatReader command_file("Vorn.in");
  return capture([&] { select_region(command_file, mesh); });
}

std::string polyline(const std::vector<std::array<double, 2>>& points) {
  std::ostringstream s;
  // Seventeen significant digits bring a double back unchanged, so the points read are exactly the
  // points given.
  s.precision(17);
  s << points.size() << "\n";
  for (const auto& p : points) s << p[0] << " " << p[1] << "\n";
  return s.str();
}

class OutputRegion : public ::testing::Test {
 protected:
  testing::ScopedCurrentDir dir;
};

// Centroids on the left and top edges count as inside, those on the right and bottom edges as
// outside; of the corners only the top left (0, 10) is inside. Two squares side by side therefore
// claim a centroid on their common vertical edge once, not twice.
TEST_F(OutputRegion, SquareDecidesBoundaryCentroidsTheSameInBothDirections) {
  struct Case {
    Point centroid;
    bool inside;
  } cases[] = {
      {{5, 5, 0}, true},    {{0, 5, 0}, true},     {{5, 10, 0}, true},   {{0, 10, 0}, true},
      {{10, 5, 0}, false},  {{5, 0, 0}, false},    {{15, 5, 0}, false},  {{0, 0, 0}, false},
      {{10, 0, 0}, false},  {{10, 10, 0}, false},  {{-3, 5, 0}, false},  {{5, 12, 0}, false},
      {{9.5, 0.5, 0}, true},
  };
  std::vector<Point> centroids;
  for (const Case& c : cases) centroids.push_back(c.centroid);

  const std::vector<std::array<double, 2>> forward = {{0, 0}, {10, 0}, {10, 10}, {0, 10}, {0, 0}};
  const std::vector<std::array<double, 2>> backward(forward.rbegin(), forward.rend());
  for (const auto* points : {&forward, &backward}) {
    SCOPED_TRACE(points == &forward ? "anticlockwise" : "clockwise");
    Mesh mesh = tets_around(centroids);
    // All centroids lie at z = 0, within -1 to 1, so the polyline alone decides.
    const Outcome o = select(mesh, "-1 1\n" + polyline(*points));
    ASSERT_EQ(o.stop, "");
    EXPECT_EQ(o.console, "");
    EXPECT_EQ(o.log, "");
    for (std::size_t e = 0; e < centroids.size(); ++e) {
      SCOPED_TRACE(::testing::Message() << "centroid (" << centroids[e][0] << ", " << centroids[e][1] << ")");
      EXPECT_EQ(mesh.elem_active[e] != 0, cases[e].inside);
      for (int k = 0; k < 4; ++k) EXPECT_EQ(mesh.node_active[4 * e + k] != 0, cases[e].inside);
    }
  }
}

// Both ends belong to the range: for "-2 3" the centroids at -2 and 3 are active, those at -5 and
// 4 are not. A range given high to low is not swapped; "3 -2" selects nothing and is no error.
TEST_F(OutputRegion, DepthRangeIsInclusive) {
  struct Case {
    const char* range;
    std::vector<bool> active;  // for centroids at z = -5, -2, 0, 3, 4
  } cases[] = {
      {"-2 3\n", {false, true, true, true, false}},
      {"-1.0e30 1.0e30\n", {true, true, true, true, true}},
      {"3 -2\n", {false, false, false, false, false}},
      {"3 3\n", {false, false, false, true, false}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.range);
    Mesh mesh = tets_around({{0, 0, -5}, {0, 0, -2}, {0, 0, 0}, {0, 0, 3}, {0, 0, 4}});
    const Outcome o = select(mesh, std::string(c.range) + "0\n");
    ASSERT_EQ(o.stop, "");
    EXPECT_EQ(o.log, "");
    for (std::size_t e = 0; e < 5; ++e) EXPECT_EQ(mesh.elem_active[e] != 0, c.active[e]) << e;
  }
}

// One point is its own first and last pair, so it counts as closed, but it encloses nothing: even
// the centroid lying on it stays inactive. This differs from a count of 0, which applies no
// polyline.
TEST_F(OutputRegion, SinglePointPolylineLeavesNothingActive) {
  Mesh mesh = tets_around({{0, 0, 0}, {1, 1, 0}});
  const Outcome o = select(mesh, "-1e30 1e30\n1\n0 0\n");
  ASSERT_EQ(o.stop, "");
  EXPECT_EQ(mesh.elem_active, std::vector<std::uint8_t>(2, 0));
  EXPECT_EQ(mesh.node_active, std::vector<std::uint8_t>(8, 0));
}

TEST_F(OutputRegion, NodeSharedWithAnActiveElementIsActive) {
  // Element 1 (inside the square) and element 2 (outside) share node 4.
  Mesh mesh;
  mesh.nodes_per_element = 4;
  mesh.num_elements = 2;
  mesh.num_nodes = 7;
  mesh.node_x = {1, 3, 1, 2, 5, 5, 7};
  mesh.node_y = {1, 1, 3, 2, 1, 3, 1};
  mesh.node_z = {0, 0, 0, -1, 0, 0, -1};
  mesh.elem_nodes = {1, 2, 3, 4, 4, 5, 6, 7};
  // The centroids are at x = 1.75 and x = 4.75, either side of the edge at x = 3. Element 2 comes
  // later and is inactive, yet it must not clear the flag that element 1 gave node 4.
  const Outcome o = select(mesh, "-10 10\n" + polyline({{0, 0}, {3, 0}, {3, 3}, {0, 3}, {0, 0}}));
  ASSERT_EQ(o.stop, "");
  EXPECT_EQ(mesh.elem_active, (std::vector<std::uint8_t>{1, 0}));
  EXPECT_EQ(mesh.node_active, (std::vector<std::uint8_t>{1, 1, 1, 1, 0, 0, 0}));
}

TEST_F(OutputRegion, PrismCentroidUsesAllSixNodes) {
  // The mean of the first four nodes lies inside the square, that of all
  // six (x = 2.5) outside it.
  Mesh mesh;
  mesh.nodes_per_element = 6;
  mesh.num_elements = 1;
  mesh.num_nodes = 6;
  mesh.node_x = {0, 1, 0, 0, 7, 7};
  mesh.node_y = {0, 0, 1, 0, 1, 1};
  mesh.node_z = {0, 0, 0, -1, -1, -1};
  mesh.elem_nodes = {1, 2, 3, 4, 5, 6};
  // The six-node means y = 0.5 and z = -0.5 are both within limits, so only x can put the element
  // outside.
  const Outcome o = select(mesh, "-10 10\n" + polyline({{-1, -1}, {2, -1}, {2, 2}, {-1, 2}, {-1, -1}}));
  ASSERT_EQ(o.stop, "");
  EXPECT_EQ(mesh.elem_active[0], 0);
}

TEST_F(OutputRegion, PolylineLengthAndClosingAreChecked) {
  // A closed polyline of 200 points (a circle traced back to its start).
  std::vector<std::array<double, 2>> circle;
  for (int i = 0; i < 199; ++i) {
    const double a = 2.0 * std::numbers::pi * i / 199.0;
    circle.push_back({10.0 * std::cos(a), 10.0 * std::sin(a)});
  }
  // The start is copied rather than computed, because the closing pair must be identical and a
  // cosine of 2 pi could differ in its last bits. With it the circle has 200 points, the largest
  // count accepted.
  circle.push_back(circle.front());
  {
    Mesh mesh = tets_around({{0, 0, 0}, {20, 0, 0}});
    const Outcome o = select(mesh, "-1 1\n" + polyline(circle));
    ASSERT_EQ(o.stop, "");
    EXPECT_EQ(mesh.elem_active, (std::vector<std::uint8_t>{1, 0}));
  }

  const std::string too_many = " FATAL:  Too many co-ordinates in polyline - reduce number to maximum of  200\r\n";
  const std::string not_closed = " FATAL:  Error in polyline - the first and last pair must be identical\r\n";
  struct Case {
    std::string group;
    std::string message;
  } cases[] = {
      // 201 stops before any point is read: no point lines needed.
      {"-1 1\n201\n", too_many},
      {"-1 1\n4\n0 0\n1 0\n1 1\n0 1.000000001\n", not_closed},
      {"-1 1\n4\n0 0\n1 0\n0 1\n1e-9 0\n", not_closed},
      {"-1 1\n-3\n", " FATAL:  Negative number of co-ordinates in polyline:          -3\r\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.group);
    Mesh mesh = tets_around({{0, 0, 0}});
    const Outcome o = select(mesh, c.group);
    EXPECT_EQ(o.stop, "FATAL error");
    EXPECT_EQ(o.console, c.message);
    EXPECT_EQ(o.log, c.message);
  }
  // The closing point differs by 1e-9 in y: the polyline is not closed.
  Mesh mesh = tets_around({{0, 0, 0}});
  const Outcome o = select(mesh, "-1 1\n" + polyline({{0, 0}, {1, 0}, {1, 1}, {0, 1e-9}}));
  EXPECT_EQ(o.console, not_closed);
}

// Faults in the text arrive as the reader's status, not as a stop: a word where a number belongs,
// two points where three were announced, and a fraction as the point count.
TEST_F(OutputRegion, UnreadableGroupPropagates) {
  Mesh mesh = tets_around({{0, 0, 0}});
  EXPECT_EQ(select(mesh, "-1 x\n0\n").io_status, kInvalidValue);
  EXPECT_EQ(select(mesh, "-1 1\n3\n0 0\n1 1\n").io_status, kEndOfFile);
  EXPECT_EQ(select(mesh, "-1 1\n2.5\n").io_status, kNotConvertible);
}

}  // namespace
}  // namespace vorn
