/*
 * Checks the generated box meshes by recomputing their properties from the coordinates and node
 * numbers. Four specs, tetrahedra and prisms with plain and shuffled node numbers, go through
 * make_box_mesh; the tests then look at volumes and shared faces, at numbering and fixed nodes,
 * and at the link lists. A further test writes small meshes with write_mesh_file, reads the text
 * back and compares it record by record with the mesh in memory. The last one checks the grid line
 * helpers that the specs are built from. Node and element numbers in the mesh start at 1 while its
 * arrays start at 0, hence the many conversions by one.
 */
#include "support/box_mesh.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <unistd.h>

#include "forward/element_matrices.hpp"

namespace vorn::testing {
namespace {

// The four specs differ only in element kind and shuffling. The y lines are 100, 102.5, 105 and
// 107.5, and the z grading has its centre at the upper end, so it refines towards the top alone.
// The box measures 40 x 7.5 x 15.
std::vector<BoxMeshSpec> varied_specs() {
  std::vector<BoxMeshSpec> specs;
  for (bool prisms : {false, true}) {
    for (bool shuffle : {false, true}) {
      BoxMeshSpec s;
      s.xs = graded_lines(-20.0, 20.0, 0.0, 1.0, 1.6);
      s.ys = even_lines(3, 100.0, 2.5);
      s.zs = graded_lines(-15.0, 0.0, 0.0, 0.5, 2.0);
      s.prisms = prisms;
      s.shuffle_nodes = shuffle;
      s.seed = 3;
      s.advanced = true;
      specs.push_back(s);
    }
  }
  return specs;
}

// Takes a 0-based element index and returns 1-based node numbers in the element's local order.
// Callers that need a face key sort their own copy, because the orientation depends on this order.
std::vector<std::int32_t> nodes_of(const Mesh& m, std::int32_t e) {
  std::vector<std::int32_t> v;
  for (int k = 0; k < m.nodes_per_element; ++k) v.push_back(m.node_of(e, k));
  return v;
}

// Every element is positively oriented, the elements fill the box, and every
// face is shared by two elements except the faces on the box surface.
TEST(BoxMesh, ElementsArePositiveAndConforming) {
  for (const BoxMeshSpec& spec : varied_specs()) {
    SCOPED_TRACE(std::string(spec.prisms ? "prisms" : "tetrahedra") + (spec.shuffle_nodes ? " shuffled" : ""));
    const Mesh m = make_box_mesh(spec);
    // Counts of cells, one less than the counts of grid lines. Each cell is cut into 2 prisms or 6
    // tetrahedra.
    const std::size_t nx = spec.xs.size() - 1, ny = spec.ys.size() - 1, nz = spec.zs.size() - 1;
    ASSERT_EQ(m.num_elements, static_cast<std::int32_t>(nx * ny * nz * (spec.prisms ? 2 : 6)));
    ASSERT_EQ(m.num_nodes, static_cast<std::int32_t>((nx + 1) * (ny + 1) * (nz + 1)));

    double volume = 0.0;
    // Keyed by the sorted node numbers of a face, so that two neighbours listing it in different
    // orders meet at one entry. Triangles have three numbers and quadrilaterals four, so the two
    // kinds cannot collide.
    std::map<std::vector<std::int32_t>, int> faces;
    for (std::int32_t e = 0; e < m.num_elements; ++e) {
      const std::vector<std::int32_t> nodes = nodes_of(m, e);
      double v;
      if (spec.prisms) {
        v = prism_orientation(m, e);
        // Vertical edges: node k + 3 straight above node k.
        for (int k = 0; k < 3; ++k) {
          const std::size_t lo = static_cast<std::size_t>(nodes[static_cast<std::size_t>(k)] - 1);
          const std::size_t hi = static_cast<std::size_t>(nodes[static_cast<std::size_t>(k + 3)] - 1);
          // Exact equality is meant: both nodes take x and y from the same grid lines, with no
          // arithmetic in between.
          EXPECT_EQ(m.node_x[lo], m.node_x[hi]);
          EXPECT_EQ(m.node_y[lo], m.node_y[hi]);
          EXPECT_GT(m.node_z[hi], m.node_z[lo]);
        }
        // Local node indices of the three upright sides, each a bottom edge followed by the top
        // edge above it in reverse, and of the two end triangles.
        const int quads[3][4] = {{0, 1, 4, 3}, {1, 2, 5, 4}, {2, 0, 3, 5}};
        const int tris[2][3] = {{0, 1, 2}, {3, 4, 5}};
        for (const auto& q : quads) {
          std::vector<std::int32_t> f;
          for (int k : q) f.push_back(nodes[static_cast<std::size_t>(k)]);
          std::sort(f.begin(), f.end());
          ++faces[f];
        }
        for (const auto& t : tris) {
          std::vector<std::int32_t> f;
          for (int k : t) f.push_back(nodes[static_cast<std::size_t>(k)]);
          std::sort(f.begin(), f.end());
          ++faces[f];
        }
      } else {
        // The orientation value of a tetrahedron is six times its signed volume, while that of a
        // prism is already the volume.
        v = tetra_orientation(m, e) / 6.0;
        // Leaving out one corner at a time gives the four faces.
        for (int skip = 0; skip < 4; ++skip) {
          std::vector<std::int32_t> f;
          for (int k = 0; k < 4; ++k) {
            if (k != skip) f.push_back(nodes[static_cast<std::size_t>(k)]);
          }
          std::sort(f.begin(), f.end());
          ++faces[f];
        }
        // The weight of the reference conductivity: x-y area of nodes 1-3
        // times z_4 - z_1, positive for these tetrahedra.
        auto p = [&](int k) { return static_cast<std::size_t>(nodes[static_cast<std::size_t>(k)] - 1); };
        const double w = ((m.node_x[p(1)] - m.node_x[p(0)]) * (m.node_y[p(2)] - m.node_y[p(0)]) -
                          (m.node_x[p(2)] - m.node_x[p(0)]) * (m.node_y[p(1)] - m.node_y[p(0)])) *
                         0.5 * (m.node_z[p(3)] - m.node_z[p(0)]);
        EXPECT_GT(w, 0.0) << "element " << e + 1;
      }
      EXPECT_GT(v, 0.0) << "element " << e + 1;
      volume += v;
    }
    const double box = (spec.xs.back() - spec.xs.front()) * (spec.ys.back() - spec.ys.front()) * (spec.zs.back() - spec.zs.front());
    // The box volume is 4500 here, so the sum may be off by 4.5e-6. Since each volume is also
    // checked to be positive, an inverted element cannot hide by cancelling another one.
    EXPECT_NEAR(volume, box, 1e-9 * box);

    std::size_t surface = 0;
    for (const auto& [face, count] : faces) {
      ASSERT_LE(count, 2);
      if (count == 1) ++surface;
    }
    // Prisms show two triangles per cell on top and bottom but one quadrilateral per cell on the
    // sides; tetrahedra show two triangles per cell on all six sides. If two neighbouring cells
    // cut their common rectangle along different diagonals, its triangles would find no partner
    // and the surface count would come out too high.
    const std::size_t expected_surface =
        spec.prisms ? 2 * (2 * nx * ny) + 2 * (nx * nz + ny * nz) : 2 * 2 * (nx * ny + ny * nz + nx * nz);
    EXPECT_EQ(surface, expected_surface);
  }
}

TEST(BoxMesh, NumberingFixedNodesAndParameters) {
  for (const BoxMeshSpec& spec : varied_specs()) {
    const Mesh m = make_box_mesh(spec);
    const int nx = static_cast<int>(spec.xs.size()) - 1, ny = static_cast<int>(spec.ys.size()) - 1,
              nz = static_cast<int>(spec.zs.size()) - 1;
    std::set<int> seen;
    int fixed = 0;
    for (int k = 0; k <= nz; ++k) {
      for (int j = 0; j <= ny; ++j) {
        for (int i = 0; i <= nx; ++i) {
          const int n = grid_node(spec, m, i, j, k);
          ASSERT_GE(n, 1);
          ASSERT_LE(n, m.num_nodes);
          // No number may occur twice. With the range check above and as many grid points as
          // nodes, the numbering is a permutation of 1 to num_nodes.
          EXPECT_TRUE(seen.insert(n).second);
          const std::size_t n0 = static_cast<std::size_t>(n - 1);
          EXPECT_EQ(m.node_x[n0], spec.xs[static_cast<std::size_t>(i)]);
          EXPECT_EQ(m.node_y[n0], spec.ys[static_cast<std::size_t>(j)]);
          EXPECT_EQ(m.node_z[n0], spec.zs[static_cast<std::size_t>(k)]);
          // The bottom and the four sides are fixed. The top, k == nz, stays free except along its
          // rim, where i or j lies on a side.
          const bool boundary = i == 0 || i == nx || j == 0 || j == ny || k == 0;
          EXPECT_EQ(m.node_bc[n0], boundary ? 1 : 0);
          fixed += boundary;
        }
      }
    }
    EXPECT_EQ(m.num_bc_nodes, fixed);
    if (spec.shuffle_nodes) {
      // Counting along x first would make this grid point node 2. A shuffle could leave it there
      // by chance, so this check depends on the seed in the specs.
      EXPECT_NE(grid_node(spec, m, 1, 0, 0), 2);
    }
    EXPECT_EQ(m.z_ref, spec.zs.back());
    EXPECT_EQ(m.num_params, m.num_elements);
    EXPECT_EQ(m.num_zones, 1);
    EXPECT_EQ(m.alpha_zone[0], 1.0);
    for (std::int32_t e = 0; e < m.num_elements; ++e) {
      EXPECT_EQ(m.elem_param[static_cast<std::size_t>(e)], e + 1);
      EXPECT_EQ(m.elem_zone[static_cast<std::size_t>(e)], 1);
    }
  }
}

// The link lists against a plain search of the elements: node links are the
// nodes sharing an element (ascending), element links the elements sharing at
// least three nodes (ascending, zeros after).
TEST(BoxMesh, LinkListsMatchElementSearch) {
  for (const BoxMeshSpec& spec : varied_specs()) {
    SCOPED_TRACE(std::string(spec.prisms ? "prisms" : "tetrahedra") + (spec.shuffle_nodes ? " shuffled" : ""));
    const Mesh m = make_box_mesh(spec);
    // One extra entry lets the sets be indexed directly by 1-based node number; entry 0 stays
    // empty. A set also drops repeats from nodes that share several elements and yields them in
    // ascending order.
    std::vector<std::set<std::int32_t>> near(static_cast<std::size_t>(m.num_nodes) + 1);
    for (std::int32_t e = 0; e < m.num_elements; ++e) {
      for (std::int32_t a : nodes_of(m, e)) {
        for (std::int32_t b : nodes_of(m, e)) {
          if (a != b) near[static_cast<std::size_t>(a)].insert(b);
        }
      }
    }
    std::size_t most = 0;
    for (std::int32_t n = 1; n <= m.num_nodes; ++n) {
      std::vector<std::int32_t> expected(near[static_cast<std::size_t>(n)].begin(), near[static_cast<std::size_t>(n)].end());
      // Taken before the padding below, which makes all lists equally long.
      most = std::max(most, expected.size());
      expected.resize(kMaxLinks, 0);
      const auto first = m.node_links.begin() + static_cast<std::ptrdiff_t>(n - 1) * kMaxLinks;
      EXPECT_EQ(std::vector<std::int32_t>(first, first + kMaxLinks), expected) << "node " << n;
    }
    // In a prism mesh an inner node has 6 neighbours in its own layer and 7 in each layer above
    // and below: 6 + 7 + 7 = 20.
    EXPECT_EQ(most, spec.prisms ? 20u : 14u);

    // Number of link columns per element, the stride of elem_links.
    const int width = m.rough_width - 1;
    const int npe = m.nodes_per_element;
    for (std::int32_t e = 0; e < m.num_elements; ++e) {
      std::vector<std::int32_t> expected;
      const std::int32_t* mine = &m.elem_nodes[static_cast<std::size_t>(e * npe)];
      for (std::int32_t j = 0; j < m.num_elements; ++j) {
        if (j == e) continue;
        const std::int32_t* theirs = &m.elem_nodes[static_cast<std::size_t>(j * npe)];
        int shared = 0;
        for (int a = 0; a < npe; ++a) shared += static_cast<int>(std::count(mine, mine + npe, theirs[a]));
        // Three common nodes mean a common face for both kinds: a triangle shares three, an
        // upright prism side four, while an edge shares only two.
        if (shared >= 3) expected.push_back(j + 1);
      }
      expected.resize(static_cast<std::size_t>(width), 0);
      const auto first = m.elem_links.begin() + static_cast<std::ptrdiff_t>(e) * width;
      EXPECT_EQ(std::vector<std::int32_t>(first, first + width), expected) << "element " << e + 1;
    }
  }
}

// Splits each line at white space, so the tests do not depend on column widths. An empty line is
// kept as an empty entry, and a file that cannot be opened gives no lines at all, which the line
// count check catches.
std::vector<std::vector<std::string>> read_lines(const std::string& path) {
  std::ifstream in(path);
  std::vector<std::vector<std::string>> lines;
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream words(line);
    std::vector<std::string> w;
    for (std::string s; words >> s;) w.push_back(s);
    lines.push_back(w);
  }
  return lines;
}

TEST(BoxMesh, MeshFileHoldsEveryRecord) {
  // The process id keeps test processes that run at the same time from writing to the same file.
  const std::string path = (std::filesystem::temp_directory_path() / ("vorn_box_mesh_" + std::to_string(::getpid()) + ".dat")).string();
  for (bool advanced : {false, true}) {
    for (bool inverse : {false, true}) {
      SCOPED_TRACE(std::string(advanced ? "advanced" : "plain") + (inverse ? " inverse" : " forward"));
      BoxMeshSpec spec;
      // Coordinates that lose bits if written too short: 0.30000000000000004 is not the double 0.3
      // and needs 17 significant digits. The 2 x 1 x 1 cells give 12 nodes and either 12
      // tetrahedra or 4 prisms.
      spec.xs = {0.1, 0.30000000000000004, 1.0 / 3.0};
      spec.ys = {-1e-7, 2.5e6};
      spec.zs = {-12345.678901234567, 0.0};
      spec.prisms = advanced;  // one of each kind
      spec.advanced = advanced;
      Mesh m = make_box_mesh(spec);
      if (inverse) {
        // Moves element 2 into a second zone, so that the zone column and the zone records hold
        // more than one value.
        m.num_zones = 2;
        m.elem_zone[1] = 2;
        m.alpha_zone[1] = 2.5;
      }
      write_mesh_file(m, path, inverse);
      const auto lines = read_lines(path);
      const int width = m.rough_width - 1;
      const std::size_t zone_lines = inverse ? 2 : 0;
      // Must stop the test on a mismatch, since the reads below index lines without further
      // checks. All rounds write to one path, so the exact count also shows that earlier content
      // was replaced.
      ASSERT_EQ(lines.size(), 1 + static_cast<std::size_t>(m.num_elements + m.num_nodes + m.num_bc_nodes) + zone_lines);
      EXPECT_EQ(lines[0], (std::vector<std::string>{std::to_string(m.num_elements), std::to_string(m.num_nodes),
                                                    std::to_string(m.num_bc_nodes), "0", std::to_string(m.nodes_per_element),
                                                    advanced ? "1" : "0"}));
      // Runs on through all the loops below and so fixes the order of the records: elements,
      // nodes, fixed nodes, then zones.
      std::size_t r = 1;
      for (std::int32_t e = 0; e < m.num_elements; ++e, ++r) {
        std::vector<std::string> expected{std::to_string(e + 1)};
        for (std::int32_t n : nodes_of(m, e)) expected.push_back(std::to_string(n));
        // Parameter and zone belong to inverse files only, and the element links follow only if
        // the mesh is advanced as well. The node links further down depend on advanced alone.
        if (inverse) {
          expected.push_back(std::to_string(m.elem_param[static_cast<std::size_t>(e)]));
          expected.push_back(std::to_string(m.elem_zone[static_cast<std::size_t>(e)]));
          for (int c = 0; advanced && c < width; ++c) expected.push_back(std::to_string(m.elem_links[static_cast<std::size_t>(e * width + c)]));
        }
        EXPECT_EQ(lines[r], expected);
      }
      for (std::int32_t n = 0; n < m.num_nodes; ++n, ++r) {
        const std::vector<std::string>& w = lines[r];
        ASSERT_EQ(w.size(), 4u + (advanced ? kMaxLinks : 0));
        EXPECT_EQ(w[0], std::to_string(n + 1));
        // Co-ordinates read back to the same doubles.
        EXPECT_EQ(std::stod(w[1]), m.node_x[static_cast<std::size_t>(n)]);
        EXPECT_EQ(std::stod(w[2]), m.node_y[static_cast<std::size_t>(n)]);
        EXPECT_EQ(std::stod(w[3]), m.node_z[static_cast<std::size_t>(n)]);
        for (int c = 0; advanced && c < kMaxLinks; ++c) {
          EXPECT_EQ(w[static_cast<std::size_t>(4 + c)], std::to_string(m.node_links[static_cast<std::size_t>(n * kMaxLinks + c)]));
        }
      }
      for (std::int32_t n = 0; n < m.num_nodes; ++n) {
        if (m.node_bc[static_cast<std::size_t>(n)] == 1) {
          EXPECT_EQ(lines[r++], std::vector<std::string>{std::to_string(n + 1)});
        }
      }
      if (inverse) {
        EXPECT_EQ(lines[r++], (std::vector<std::string>{"1", "1"}));
        EXPECT_EQ(lines[r++], (std::vector<std::string>{"2", "2.5"}));
      }
    }
  }
  std::filesystem::remove(path);
}

TEST(BoxMesh, GradedLinesRefineTowardsTheCentre) {
  // Steps of 1 growing by 1.5 reach 13.1875 from the centre after five gaps and 20.78125 after
  // six, so the end at distance 20 is not on the progression and the last gap has to be fitted.
  const std::vector<double> lines = graded_lines(-50.0, 30.0, 10.0, 1.0, 1.5);
  EXPECT_EQ(lines.front(), -50.0);
  EXPECT_EQ(lines.back(), 30.0);
  // Looks for the exact value, and stops if it is absent because the index c below relies on it.
  ASSERT_NE(std::find(lines.begin(), lines.end(), 10.0), lines.end());
  EXPECT_TRUE(std::is_sorted(lines.begin(), lines.end()));
  const std::size_t c = static_cast<std::size_t>(std::find(lines.begin(), lines.end(), 10.0) - lines.begin());
  EXPECT_DOUBLE_EQ(lines[c + 1] - lines[c], 1.0);
  EXPECT_DOUBLE_EQ(lines[c] - lines[c - 1], 1.0);
  EXPECT_DOUBLE_EQ(lines[c + 2] - lines[c + 1], 1.5);
  for (std::size_t i = 1; i < lines.size(); ++i) {
    const double gap = lines[i] - lines[i - 1];
    // The bound is half the smallest regular step.
    EXPECT_GT(gap, 0.5);  // no sliver at the ends
  }
  EXPECT_EQ(even_lines(2, -1.0, 0.5), (std::vector<double>{-1.0, -0.5, 0.0}));
}

}  // namespace
}  // namespace vorn::testing
