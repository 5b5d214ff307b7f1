#include "forward/element_matrices.hpp"

#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <limits>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "common/errors.hpp"
#include "common/record_writer.hpp"
#include "support/box_mesh.hpp"
#include "support/run_folder.hpp"

namespace vorn {
namespace {

struct P3 {
  double x, y, z;
};

// A mesh of one element with the given corners, nodes numbered 1..k in order.
Mesh one_element(const std::vector<P3>& corners) {
  Mesh m;
  m.num_nodes = static_cast<std::int32_t>(corners.size());
  m.num_elements = 1;
  m.nodes_per_element = static_cast<std::int32_t>(corners.size());
  for (std::size_t i = 0; i < corners.size(); ++i) {
    m.node_x.push_back(corners[i].x);
    m.node_y.push_back(corners[i].y);
    m.node_z.push_back(corners[i].z);
    m.elem_nodes.push_back(static_cast<std::int32_t>(i + 1));
  }
  return m;
}

std::vector<double> matrix_of(const Mesh& m) {
  std::vector<double> ke(static_cast<std::size_t>(m.nodes_per_element * m.nodes_per_element), 99.0);
  element_matrix(ke.data(), m, 0);
  return ke;
}

double at(const std::vector<double>& ke, int n, int i, int j) {  // 1-based (i, j)
  return ke[static_cast<std::size_t>((i - 1) + n * (j - 1))];
}

const std::vector<P3> kUnitTetra = {{0, 0, 0}, {1, 0, 0}, {0, 1, 0}, {0, 0, 1}};
const std::vector<P3> kRightPrism = {{0, 0, 0}, {1, 0, 0}, {0, 1, 0}, {0, 0, 1}, {1, 0, 1}, {0, 1, 1}};

TEST(ElementMatrices, UnitTetrahedron) {
  const Mesh m = one_element(kUnitTetra);
  EXPECT_DOUBLE_EQ(tetra_orientation(m, 0), 1.0);
  const std::vector<double> ke = matrix_of(m);
  const double s = 1.0 / 6.0;
  const double expected[4][4] = {{0.5, -s, -s, -s}, {-s, s, 0, 0}, {-s, 0, s, 0}, {-s, 0, 0, s}};
  for (int i = 1; i <= 4; ++i) {
    for (int j = 1; j <= 4; ++j) EXPECT_NEAR(at(ke, 4, i, j), expected[i - 1][j - 1], 1e-15) << i << "," << j;
  }
}

TEST(ElementMatrices, RightPrismRowsOneAndTwo) {
  const Mesh m = one_element(kRightPrism);
  EXPECT_DOUBLE_EQ(prism_orientation(m, 0), 0.5);
  const std::vector<double> ke = matrix_of(m);
  const double row1[6] = {5.0 / 12, -1.0 / 8, -1.0 / 8, 1.0 / 12, -1.0 / 8, -1.0 / 8};
  const double row2[6] = {-1.0 / 8, 1.0 / 4, 1.0 / 24, -1.0 / 8, 0.0, -1.0 / 24};
  for (int j = 1; j <= 6; ++j) {
    EXPECT_NEAR(at(ke, 6, 1, j), row1[j - 1], 1e-15) << j;
    EXPECT_NEAR(at(ke, 6, 2, j), row2[j - 1], 1e-15) << j;
    EXPECT_EQ(at(ke, 6, 1, j), at(ke, 6, j, 1));
  }
}

// Reordering the nodes of an element relabels the rows and columns of its
// matrix; an odd reordering of a tetrahedron, or a prism turned upside
// down, also flips its orientation and so the sign of every entry.
TEST(ElementMatrices, ReorderedNodesRelabelAndFlipSign) {
  struct Case {
    const char* name;
    std::vector<P3> base;
    std::vector<int> order;  // new local node i is old local node order[i]
    std::vector<double> z_top;  // replaces z of nodes 4-6 (prisms), empty to keep
    double sign;
  };
  const std::vector<Case> cases = {
      {"tetra nodes 1 and 2 exchanged", kUnitTetra, {1, 0, 2, 3}, {}, -1.0},
      {"tetra even reordering", kUnitTetra, {1, 2, 0, 3}, {}, 1.0},
      {"prism top below bottom", kRightPrism, {0, 1, 2, 3, 4, 5}, {-1, -1, -1}, -1.0},
      {"prism clockwise and top below", kRightPrism, {0, 2, 1, 3, 5, 4}, {-1, -1, -1}, 1.0},
      {"prism clockwise", kRightPrism, {0, 2, 1, 3, 5, 4}, {}, -1.0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::size_t n = c.base.size();
    std::vector<P3> corners(n);
    for (std::size_t i = 0; i < n; ++i) corners[i] = c.base[static_cast<std::size_t>(c.order[i])];
    for (std::size_t i = 0; i < c.z_top.size(); ++i) corners[3 + i].z = c.z_top[i];
    // Reference: the base element whose top lies at the same distance on the
    // correct side, relabelled.
    const std::vector<double> ref = matrix_of(one_element(c.base));
    const std::vector<double> ke = matrix_of(one_element(corners));
    const int ni = static_cast<int>(n);
    for (int i = 0; i < ni; ++i) {
      for (int j = 0; j < ni; ++j) {
        EXPECT_NEAR(ke[static_cast<std::size_t>(i + ni * j)],
                    c.sign * ref[static_cast<std::size_t>(c.order[i] + ni * c.order[j])], 1e-15)
            << i << "," << j;
      }
    }
    const bool positive = (n == 4 ? tetra_orientation(one_element(corners), 0) : prism_orientation(one_element(corners), 0)) > 0;
    EXPECT_EQ(positive, c.sign > 0);
  }
}

TEST(ElementMatrices, PrismReadsOnlyBottomTriangleAndTopHeight) {
  std::vector<P3> moved = kRightPrism;
  moved[3] = {7.0, -3.0, 1.0};   // z of node 4 kept: it sets the height
  moved[4] = {2.5, 9.0, 40.0};   // nodes 5 and 6: anything
  moved[5] = {-8.0, 0.5, -2.0};
  const std::vector<double> ref = matrix_of(one_element(kRightPrism));
  EXPECT_EQ(matrix_of(one_element(moved)), ref);
}

// A linear potential u = g . p + u0 is represented exactly by both element
// kinds, so u^T ke u = |g|^2 V (the element's share of the field energy) and
// ke u = V g . grad N is zero in sum over the rows (constants carry no
// current). Elements are random but well shaped, placed at survey
// co-ordinates far from the origin.
TEST(ElementMatrices, LinearFieldEnergyAndZeroRowSums) {
  std::mt19937_64 rng(12345);
  std::uniform_real_distribution<double> unit(-1.0, 1.0);
  for (int trial = 0; trial < 200; ++trial) {
    const bool prism = trial % 2 == 1;
    const P3 origin{512345.0 + 1000 * unit(rng), 6123456.0 + 1000 * unit(rng), 300.0 * unit(rng)};
    std::vector<P3> corners;
    double volume = 0.0;
    if (!prism) {
      // Perturbed unit tetrahedron scaled to 1..50 m.
      const double scale = 1.0 + 49.0 * (unit(rng) + 1.0) / 2.0;
      for (const P3& p : kUnitTetra) {
        corners.push_back({origin.x + scale * (p.x + 0.2 * unit(rng)), origin.y + scale * (p.y + 0.2 * unit(rng)),
                           origin.z + scale * (p.z + 0.2 * unit(rng))});
      }
      const Mesh m = one_element(corners);
      volume = tetra_orientation(m, 0) / 6.0;
      ASSERT_GT(volume, 0.0);
    } else {
      const double scale = 1.0 + 49.0 * (unit(rng) + 1.0) / 2.0;
      const double h = scale * (0.3 + 0.5 * (unit(rng) + 1.0));
      for (int k = 0; k < 3; ++k) {
        const P3& p = kRightPrism[static_cast<std::size_t>(k)];
        corners.push_back({origin.x + scale * (p.x + 0.2 * unit(rng)), origin.y + scale * (p.y + 0.2 * unit(rng)), origin.z});
      }
      for (int k = 0; k < 3; ++k) corners.push_back({corners[static_cast<std::size_t>(k)].x, corners[static_cast<std::size_t>(k)].y, origin.z + h});
      const Mesh m = one_element(corners);
      volume = prism_orientation(m, 0);
      ASSERT_GT(volume, 0.0);
    }
    const Mesh m = one_element(corners);
    const std::vector<double> ke = matrix_of(m);
    const int n = m.nodes_per_element;
    const P3 g{unit(rng), unit(rng), unit(rng)};
    std::vector<double> u(static_cast<std::size_t>(n));
    for (int i = 0; i < n; ++i) {
      const P3& p = corners[static_cast<std::size_t>(i)];
      u[static_cast<std::size_t>(i)] = g.x * (p.x - origin.x) + g.y * (p.y - origin.y) + g.z * (p.z - origin.z) + 7.0;
    }
    double energy = 0.0, largest = 0.0;
    for (int i = 0; i < n; ++i) {
      double row_sum = 0.0;
      for (int j = 0; j < n; ++j) {
        const double v = ke[static_cast<std::size_t>(i + n * j)];
        EXPECT_EQ(v, ke[static_cast<std::size_t>(j + n * i)]);
        row_sum += v;
        largest = std::max(largest, std::abs(v));
        energy += u[static_cast<std::size_t>(i)] * v * u[static_cast<std::size_t>(j)];
      }
      EXPECT_NEAR(row_sum, 0.0, 1e-12 * largest) << "trial " << trial << " row " << i;
    }
    const double expected = (g.x * g.x + g.y * g.y + g.z * g.z) * volume;
    EXPECT_NEAR(energy, expected, 1e-9 * expected) << "trial " << trial;
  }
}

// Captures what a call writes to the console and to the log.
using vorn::testing::MessageCapture;

TEST(CheckElements, RejectsFlatInvertedAndBrokenElements) {
  constexpr std::int32_t kBeyond = -999;  // stands for num_nodes + 1
  struct Case {
    const char* name;
    std::vector<P3> corners;           // nodes 1..k
    std::vector<std::int32_t> second;  // node numbers of element 2
  };
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const std::vector<Case> cases = {
      {"flat tetrahedron", {{0, 0, 0}, {1, 0, 0}, {0, 1, 0}, {1, 1, 0}}, {1, 2, 3, 4}},
      {"tetrahedron of wrong orientation", kUnitTetra, {2, 1, 3, 4}},
      {"tetrahedron with a repeated node", kUnitTetra, {1, 2, 3, 3}},
      {"tetrahedron with a corner at NaN", {{0, 0, 0}, {1, 0, 0}, {0, 1, 0}, {0, 0, nan}}, {1, 2, 3, 4}},
      {"tetrahedron with node 0", kUnitTetra, {1, 2, 0, 4}},
      {"tetrahedron with a node beyond the last", kUnitTetra, {1, 2, 3, kBeyond}},
      {"prism with collinear triangle", {{0, 0, 0}, {1, 0, 0}, {2, 0, 0}, {0, 0, 1}, {1, 0, 1}, {2, 0, 1}}, {1, 2, 3, 4, 5, 6}},
      {"prism of zero height", kRightPrism, {1, 2, 3, 1, 2, 3}},
      {"prism upside down", kRightPrism, {4, 5, 6, 1, 2, 3}},
      {"prism clockwise", kRightPrism, {1, 3, 2, 4, 6, 5}},
      {"prism with a negative node", kRightPrism, {1, 2, 3, 4, -5, 6}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Nodes 1..k are the case's corners, nodes k+1..2k a correct element of
    // the same kind, which is element 1; element 2 is the faulty one.
    const std::vector<P3>& good = c.corners.size() == 4 ? kUnitTetra : kRightPrism;
    std::vector<P3> corners = c.corners;
    corners.insert(corners.end(), good.begin(), good.end());
    Mesh m = one_element(corners);
    m.nodes_per_element = static_cast<std::int32_t>(good.size());
    m.elem_nodes.clear();
    for (std::size_t i = 0; i < good.size(); ++i) m.elem_nodes.push_back(static_cast<std::int32_t>(good.size() + i + 1));
    for (std::int32_t v : c.second) m.elem_nodes.push_back(v == kBeyond ? m.num_nodes + 1 : v);
    m.num_elements = 2;

    MessageCapture capture;
    bool stopped = false;
    try {
      check_elements(m);
    } catch (const FatalStop& stop) {
      stopped = true;
      EXPECT_EQ(stop.stop_text, "FATAL error");
    }
    capture.finish();
    EXPECT_TRUE(stopped);
    EXPECT_NE(capture.console_text().find("FATAL: element          2 "), std::string::npos) << capture.console_text();
    EXPECT_EQ(capture.console_text(), capture.log_text());
    EXPECT_TRUE(capture.log_text().ends_with("\r\n"));
  }
}

TEST(CheckElements, AcceptsBoxMeshesOfBothKinds) {
  for (bool prisms : {false, true}) {
    testing::BoxMeshSpec spec;
    spec.xs = testing::graded_lines(-10, 10, 0, 1, 1.5);
    spec.ys = testing::even_lines(3, 0, 2);
    spec.zs = testing::graded_lines(-8, 0, 0, 0.5, 2.0);
    spec.prisms = prisms;
    spec.shuffle_nodes = true;
    const Mesh m = testing::make_box_mesh(spec);
    MessageCapture capture;
    EXPECT_NO_THROW(check_elements(m));
    capture.finish();
    EXPECT_EQ(capture.console_text(), "");
    EXPECT_EQ(capture.log_text(), "");
  }
}

}  // namespace
}  // namespace vorn
