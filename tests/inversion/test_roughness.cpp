#include "inversion/roughness.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <numeric>
#include <random>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "common/errors.hpp"
#include "common/threads.hpp"
#include "common/record_writer.hpp"

namespace vorn {
namespace {

// ---------------------------------------------------------------------------
// Mesh fixtures

// Structured grid of nx*ny*nz cells, each split into 6 tetrahedra (all cells
// split alike, so faces match) or 2 triangular prisms. One parameter per
// element, zone 1 with alpha scalar 4 unless changed.
Mesh grid_mesh(int nx, int ny, int nz, bool prisms) {
  Mesh m;
  m.nodes_per_element = prisms ? 6 : 4;
  m.rough_width = prisms ? 6 : 5;
  auto node = [&](int i, int j, int k) { return 1 + i + (nx + 1) * (j + (ny + 1) * k); };
  for (int k = 0; k <= nz; ++k)
    for (int j = 0; j <= ny; ++j)
      for (int i = 0; i <= nx; ++i) {
        m.node_x.push_back(10.0 * i);
        m.node_y.push_back(10.0 * j);
        m.node_z.push_back(-5.0 * k);
      }
  m.num_nodes = static_cast<std::int32_t>(m.node_x.size());
  for (int k = 0; k < nz; ++k)
    for (int j = 0; j < ny; ++j)
      for (int i = 0; i < nx; ++i) {
        auto corner = [&](int bits) {
          return node(i + (bits & 1), j + ((bits >> 1) & 1), k + ((bits >> 2) & 1));
        };
        if (prisms) {
          const int tri[2][3] = {{0, 1, 3}, {0, 3, 2}};
          for (auto& t : tri) {
            for (int c : t) m.elem_nodes.push_back(corner(c));
            for (int c : t) m.elem_nodes.push_back(corner(c | 4));
          }
        } else {
          const int perm[6][3] = {{1, 2, 4}, {1, 4, 2}, {2, 1, 4}, {2, 4, 1}, {4, 1, 2}, {4, 2, 1}};
          for (auto& pm : perm) {
            m.elem_nodes.push_back(corner(0));
            m.elem_nodes.push_back(corner(pm[0]));
            m.elem_nodes.push_back(corner(pm[0] | pm[1]));
            m.elem_nodes.push_back(corner(7));
          }
        }
      }
  m.num_elements = static_cast<std::int32_t>(m.elem_nodes.size() / m.nodes_per_element);
  m.elem_param.resize(m.num_elements);
  std::iota(m.elem_param.begin(), m.elem_param.end(), 1);
  m.elem_zone.assign(m.num_elements, 1);
  m.num_params = m.num_elements;
  m.num_zones = 1;
  m.alpha_zone[0] = 4.0;
  return m;
}

// Elements with four distinct nodes each, at arbitrary places; parameters,
// zones and link lists given. Zone 1 alpha 4 (S0 = 1), zone 2 alpha 8.
Mesh link_mesh(const std::vector<int>& params, const std::vector<int>& zones,
               const std::vector<std::vector<int>>& links) {
  Mesh m;
  m.nodes_per_element = 4;
  m.rough_width = 5;
  m.advanced_mesh = true;
  m.num_elements = static_cast<std::int32_t>(params.size());
  m.num_nodes = 4 * m.num_elements;
  for (int n = 0; n < m.num_nodes; ++n) {
    m.node_x.push_back(n);
    m.node_y.push_back(n % 3);
    m.node_z.push_back(-n % 5);
    m.elem_nodes.push_back(n + 1);
  }
  m.elem_param = params;
  m.elem_zone = zones;
  m.num_params = *std::max_element(params.begin(), params.end());
  m.num_zones = *std::max_element(zones.begin(), zones.end());
  m.alpha_zone[0] = 4.0;
  m.alpha_zone[1] = 8.0;
  for (const auto& row : links) {
    for (int c = 0; c < 4; ++c) m.elem_links.push_back(c < static_cast<int>(row.size()) ? row[c] : 0);
  }
  return m;
}

// Hand-built tetrahedral mesh for the element search.
Mesh tet_mesh(const std::vector<std::vector<int>>& elems, const std::vector<int>& params,
              const std::vector<int>& zones) {
  Mesh m;
  m.nodes_per_element = 4;
  m.rough_width = 5;
  m.num_elements = static_cast<std::int32_t>(elems.size());
  int max_node = 0;
  for (const auto& e : elems)
    for (int n : e) {
      m.elem_nodes.push_back(n);
      max_node = std::max(max_node, n);
    }
  m.num_nodes = max_node;
  for (int n = 0; n < max_node; ++n) {
    m.node_x.push_back(n * 1.5);
    m.node_y.push_back(n * n * 0.25);
    m.node_z.push_back(-n);
  }
  m.elem_param = params;
  m.elem_zone = zones;
  m.num_params = *std::max_element(params.begin(), params.end());
  m.num_zones = *std::max_element(zones.begin(), zones.end());
  m.alpha_zone[0] = 4.0;
  m.alpha_zone[1] = 8.0;
  return m;
}

// Reorders the elements of a mesh by a random permutation.
void shuffle_elements(Mesh& m, unsigned seed) {
  std::vector<int> order(m.num_elements);
  std::iota(order.begin(), order.end(), 0);
  std::shuffle(order.begin(), order.end(), std::mt19937(seed));
  Mesh old = m;
  const int npe = m.nodes_per_element;
  for (int e = 0; e < m.num_elements; ++e) {
    const int s = order[e];
    for (int k = 0; k < npe; ++k) m.elem_nodes[e * npe + k] = old.elem_nodes[s * npe + k];
    m.elem_param[e] = old.elem_param[s];
    m.elem_zone[e] = old.elem_zone[s];
  }
}

// The plain element search: every element with a parameter against every
// element, counting pairs of equal node numbers.
std::vector<std::int32_t> naive_neighbours(const Mesh& m) {
  const int ne = m.num_elements, npe = m.nodes_per_element, nw = m.rough_width - 1;
  std::vector<std::int32_t> links(static_cast<std::size_t>(ne) * nw, 0);
  for (int e = 0; e < ne; ++e) {
    if (m.elem_param[e] == 0) continue;
    int found = 0;
    for (int j = 0; j < ne && found < nw; ++j) {
      if (m.elem_param[j] == 0 || j == e || m.elem_zone[j] != m.elem_zone[e]) continue;
      int pairs = 0;
      for (int a = 0; a < npe; ++a)
        for (int b = 0; b < npe; ++b) pairs += m.node_of(e, a) == m.node_of(j, b);
      if (pairs >= 3) links[e * nw + found++] = j + 1;
    }
  }
  return links;
}

std::vector<float> row_coef(const Roughness& r, int p) {
  return {r.rough_coef.begin() + (p - 1) * r.width, r.rough_coef.begin() + p * r.width};
}
std::vector<std::int32_t> row_index(const Roughness& r, int p) {
  return {r.rough_index.begin() + (p - 1) * r.width, r.rough_index.begin() + p * r.width};
}

// ---------------------------------------------------------------------------
// Element search: the linear-time search against the plain scan

struct SearchCase {
  const char* name;
  Mesh mesh;
};

std::vector<SearchCase> search_cases() {
  std::vector<SearchCase> cases;
  cases.push_back({"tets one zone", grid_mesh(3, 3, 3, false)});
  cases.push_back({"prisms one zone", grid_mesh(3, 2, 3, true)});
  {
    // Zones by layer and by column, every seventh element fixed.
    Mesh m = grid_mesh(3, 3, 3, false);
    m.num_zones = 3;
    for (int e = 0; e < m.num_elements; ++e) {
      m.elem_zone[e] = 1 + (e / 54 + e % 2) % 3;
      if (e % 7 == 3) m.elem_param[e] = 0;
    }
    m.alpha_zone[1] = 8.0;
    m.alpha_zone[2] = 0.5;
    cases.push_back({"tets zones and fixed", m});
  }
  {
    Mesh m = grid_mesh(3, 3, 2, true);
    m.num_zones = 2;
    for (int e = 0; e < m.num_elements; ++e) {
      m.elem_zone[e] = 1 + (e % 5 == 0);
      if (e % 4 == 1) m.elem_param[e] = 0;
    }
    m.alpha_zone[1] = 8.0;
    shuffle_elements(m, 7);
    cases.push_back({"prisms zones fixed shuffled", m});
  }
  {
    // Several elements per parameter, shuffled numbering.
    Mesh m = grid_mesh(3, 3, 3, false);
    for (int e = 0; e < m.num_elements; ++e) m.elem_param[e] = 1 + e / 6;
    m.num_params = m.num_elements / 6;
    shuffle_elements(m, 11);
    cases.push_back({"tets grouped shuffled", m});
  }
  {
    // Repeated node numbers within elements: a node listed twice counts in
    // two pairs, so an element sharing only an edge can become a neighbour.
    Mesh m = grid_mesh(2, 2, 2, false);
    for (int e = 0; e < m.num_elements; e += 5) m.elem_nodes[e * 4 + 3] = m.elem_nodes[e * 4];
    for (int e = 2; e < m.num_elements; e += 9) m.elem_nodes[e * 4 + 2] = m.elem_nodes[e * 4 + 1];
    shuffle_elements(m, 3);
    cases.push_back({"tets repeated nodes", m});
  }
  {
    // Copies of the same elements: more qualifying candidates than a row
    // holds; the first ones in element order are kept.
    Mesh m = grid_mesh(2, 1, 1, false);
    const auto nodes = m.elem_nodes;
    for (int copy = 0; copy < 3; ++copy)
      m.elem_nodes.insert(m.elem_nodes.end(), nodes.begin(), nodes.end());
    m.num_elements = static_cast<std::int32_t>(m.elem_nodes.size() / 4);
    m.elem_param.resize(m.num_elements);
    std::iota(m.elem_param.begin(), m.elem_param.end(), 1);
    m.elem_zone.assign(m.num_elements, 1);
    m.num_params = m.num_elements;
    shuffle_elements(m, 5);
    cases.push_back({"tets duplicated elements", m});
  }
  return cases;
}

TEST(FaceNeighbours, LinearSearchMatchesPlainScan) {
  for (auto& c : search_cases()) {
    SCOPED_TRACE(c.name);
    std::vector<std::int32_t> fast;
    find_face_neighbours(c.mesh, fast);
    const auto naive = naive_neighbours(c.mesh);
    EXPECT_EQ(fast, naive);
    // The search found something in every case.
    EXPECT_GT(std::count_if(naive.begin(), naive.end(), [](int j) { return j != 0; }), 0);
  }
}

TEST(FaceNeighbours, EdgeSharedWithRepeatedNodeCounts) {
  // Element 1 lists node 1 twice and shares nodes 1 and 2 with element 2:
  // three pairs. Element 3 shares an edge (two nodes, each once) only.
  Mesh m = tet_mesh({{1, 2, 3, 1}, {1, 2, 5, 6}, {2, 3, 7, 8}}, {1, 2, 3}, {1, 1, 1});
  std::vector<std::int32_t> links;
  find_face_neighbours(m, links);
  EXPECT_EQ(links, (std::vector<std::int32_t>{2, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0}));
}

// The whole matrix of the search equals the matrix built from the plain
// scan's neighbours taken as link lists (every such neighbour qualifies, so
// both modes enter the same pairs in the same order).
TEST(FormRoughness, SearchModeMatchesPlainScanMatrix) {
  for (auto& c : search_cases()) {
    if (std::string(c.name) == "tets grouped shuffled") continue;  // rows overflow by design
    for (double aniso : {1.0, 2.5}) {
      SCOPED_TRACE(std::string(c.name) + " aniso " + std::to_string(aniso));
      Roughness fast, ref;
      form_roughness(c.mesh, aniso, fast);
      Mesh linked = c.mesh;
      linked.advanced_mesh = true;
      linked.elem_links = naive_neighbours(c.mesh);
      form_roughness(linked, aniso, ref);
      EXPECT_EQ(fast.rough_index, ref.rough_index);
      EXPECT_EQ(fast.rough_coef, ref.rough_coef);
    }
  }
}

// ---------------------------------------------------------------------------
// Element search: coefficients

TEST(FormRoughness, SearchModeRows) {
  // 1 and 2 share a face; 3 shares only an edge with 1; 4 shares a face with
  // 2 but lies in zone 2; 5 shares a face with 1 but has fixed resistivity.
  Mesh m = tet_mesh({{1, 2, 3, 4}, {2, 3, 4, 5}, {1, 2, 6, 7}, {3, 4, 5, 8}, {1, 3, 4, 9}},
                    {1, 2, 3, 4, 0}, {1, 1, 1, 2, 1});
  Roughness r;
  form_roughness(m, 1.0, r);
  ASSERT_EQ(r.num_params, 4);
  ASSERT_EQ(r.width, 5);
  EXPECT_EQ(row_index(r, 1), (std::vector<std::int32_t>{1, 2, 0, 0, 0}));
  EXPECT_EQ(row_coef(r, 1), (std::vector<float>{1, -1, 0, 0, 0}));
  EXPECT_EQ(row_index(r, 2), (std::vector<std::int32_t>{2, 1, 0, 0, 0}));
  EXPECT_EQ(row_coef(r, 2), (std::vector<float>{1, -1, 0, 0, 0}));
  EXPECT_EQ(row_index(r, 3), (std::vector<std::int32_t>{3, 0, 0, 0, 0}));
  EXPECT_EQ(row_coef(r, 3), (std::vector<float>{0, 0, 0, 0, 0}));
  EXPECT_EQ(row_index(r, 4), (std::vector<std::int32_t>{4, 0, 0, 0, 0}));
  EXPECT_EQ(row_coef(r, 4), (std::vector<float>{0, 0, 0, 0, 0}));
}

TEST(FormRoughness, SameParameterNeighbourUsesUpASearchSlot) {
  // Six copies of one tetrahedron: element 1 (parameter 1) finds 2, 3, 4, 5
  // and stops; element 2 has parameter 1 too, so row 1 gets parameters 2, 3,
  // 4 from element 1 (parameter 5 of element 6 is beyond its four finds).
  std::vector<std::vector<int>> elems(6, {1, 2, 3, 4});
  Mesh m = tet_mesh(elems, {1, 1, 2, 3, 4, 5}, {1, 1, 1, 1, 1, 1});
  Roughness r;
  form_roughness(m, 1.0, r);
  // Element 2 finds 1 (same parameter), 3, 4, 5: parameters 2, 3, 4 again.
  EXPECT_EQ(row_index(r, 1), (std::vector<std::int32_t>{1, 2, 3, 4, 0}));
  EXPECT_EQ(row_coef(r, 1), (std::vector<float>{6, -2, -2, -2, 0}));
  // Element 6 (parameter 5) finds 1, 2, 3, 4: parameters 1, 1, 2, 3.
  EXPECT_EQ(row_index(r, 5), (std::vector<std::int32_t>{5, 1, 2, 3, 0}));
  EXPECT_EQ(row_coef(r, 5), (std::vector<float>{4, -2, -1, -1, 0}));
}

TEST(FormRoughness, SingleElementParametersGiveSymmetricZeroSumRows) {
  for (bool prisms : {false, true}) {
    for (double aniso : {1.0, 3.0}) {
      SCOPED_TRACE(std::string(prisms ? "prisms" : "tets") + " aniso " + std::to_string(aniso));
      Mesh m = grid_mesh(3, 3, 2, prisms);
      Roughness r;
      form_roughness(m, aniso, r);
      const int np = r.num_params, w = r.width;
      std::vector<double> dense(static_cast<std::size_t>(np) * np, 0.0);
      for (int p = 0; p < np; ++p)
        for (int c = 0; c < w; ++c)
          if (int q = r.rough_index[p * w + c]; q != 0) dense[p * np + q - 1] += r.rough_coef[p * w + c];
      double max_diag = 0.0;
      for (int p = 0; p < np; ++p) {
        max_diag = std::max(max_diag, dense[p * np + p]);
        double sum = 0.0;
        for (int q = 0; q < np; ++q) {
          EXPECT_EQ(dense[p * np + q], dense[q * np + p]);
          sum += dense[p * np + q];
        }
        EXPECT_NEAR(sum, 0.0, 1e-6 * dense[p * np + p]);
        EXPECT_GT(dense[p * np + p], 0.0);
      }
      // A constant vector is perfectly smooth.
      std::vector<cplx> v(np, cplx(2.0, -1.0)), rv(np);
      const double value = roughness_product(r, v.data(), rv.data());
      const double tol = 1e-6 * max_diag * std::abs(v[0]);
      for (const cplx& x : rv) EXPECT_LT(std::abs(x), tol);
      EXPECT_NEAR(value, 0.0, tol * std::abs(v[0]) * np);
    }
  }
}

// ---------------------------------------------------------------------------
// Anisotropy factor

TEST(FormRoughness, AnisotropyFactorFromCentroids) {
  // Element 1 has its centroid at the origin; elements 2..5 at (2,0,0)
  // (level), (0,0,2) (stacked), (3,4,5) (as far across as up) and the
  // origin (coincident). Each element is a tetrahedron about its centroid.
  const double centres[5][3] = {{0, 0, 0}, {2, 0, 0}, {0, 0, 2}, {3, 4, 5}, {0, 0, 0}};
  const double offsets[4][3] = {{1, 0, 0}, {-1, 0, 0}, {0, 1, 1}, {0, -1, -1}};
  Mesh m = link_mesh({1, 2, 3, 4, 5}, {1, 1, 1, 1, 1}, {{2, 3, 4, 5}, {}, {}, {}, {}});
  for (int e = 0; e < 5; ++e)
    for (int k = 0; k < 4; ++k) {
      m.node_x[e * 4 + k] = centres[e][0] + offsets[k][0];
      m.node_y[e * 4 + k] = centres[e][1] + offsets[k][1];
      m.node_z[e * 4 + k] = centres[e][2] + offsets[k][2];
    }
  struct Case {
    double aniso;
    std::vector<float> row;
  };
  const Case cases[] = {
      {1.0, {4, -1, -1, -1, -1}},
      {3.0, {7, -3, -1, -2, -1}},
      {0.5, {3.25f, -0.5f, -1, -0.75f, -1}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.aniso);
    Roughness r;
    form_roughness(m, c.aniso, r);
    EXPECT_EQ(row_coef(r, 1), c.row);
    EXPECT_EQ(row_index(r, 1), (std::vector<std::int32_t>{1, 2, 3, 4, 5}));
  }
}

// ---------------------------------------------------------------------------
// Link lists

TEST(FormRoughness, LinkListRows) {
  struct Case {
    const char* name;
    std::vector<int> params, zones;
    std::vector<std::vector<int>> links;
    int row;
    std::vector<std::int32_t> index;
    std::vector<float> coef;
  };
  const Case cases[] = {
      {"zero entry skipped, later entries used", {1, 2, 3}, {1, 1, 1}, {{0, 2, 0, 3}, {}, {}},
       1, {1, 2, 3, 0, 0}, {2, -1, -1, 0, 0}},
      {"fixed neighbours fall into the first empty slot, a claim overwrites",
       {1, 0, 2, 0}, {1, 1, 1, 1}, {{2, 4, 3, 0}, {}, {}, {}}, 1, {1, 2, 0, 0, 0}, {3, -1, 0, 0, 0}},
      {"fixed neighbour after a claim leaves an inert coefficient",
       {1, 0, 2}, {1, 1, 1}, {{3, 2, 0, 0}, {}, {}}, 1, {1, 2, 0, 0, 0}, {2, -1, -1, 0, 0}},
      {"self link and same-parameter link add nothing", {1, 2, 2, 0, 1}, {1, 1, 1, 1, 1},
       {{1, 5, 3, 0}, {}, {}, {}, {}}, 1, {1, 2, 0, 0, 0}, {1, -1, 0, 0, 0}},
      {"an element listed twice is entered twice", {1, 2, 3}, {1, 1, 1}, {{3, 3, 0, 0}, {}, {}},
       1, {1, 3, 0, 0, 0}, {2, -2, 0, 0, 0}},
      {"elements of one parameter accumulate", {1, 2, 1, 3}, {1, 1, 1, 1},
       {{2, 4}, {}, {4, 2, 2}, {}}, 1, {1, 2, 3, 0, 0}, {5, -3, -2, 0, 0}},
      {"neighbour in another zone takes this zone's alpha (row 1)", {1, 2}, {1, 2}, {{2}, {1}}, 1,
       {1, 2, 0, 0, 0}, {1, -1, 0, 0, 0}},
      {"neighbour in another zone takes this zone's alpha (row 2)", {1, 2}, {1, 2}, {{2}, {1}}, 2,
       {2, 1, 0, 0, 0}, {2, -2, 0, 0, 0}},
      // A full row and one more neighbour of fixed resistivity: only the
      // diagonal rises, the run goes on.
      {"fixed neighbour of a full row", {1, 2, 3, 4, 5, 1, 0}, {1, 1, 1, 1, 1, 1, 1},
       {{2, 3, 4, 5}, {}, {}, {}, {}, {7}, {}}, 1, {1, 2, 3, 4, 5}, {5, -1, -1, -1, -1}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Mesh m = link_mesh(c.params, c.zones, c.links);
    Roughness r;
    form_roughness(m, 1.0, r);
    EXPECT_EQ(row_index(r, c.row), c.index);
    EXPECT_EQ(row_coef(r, c.row), c.coef);
  }
}

TEST(RoughnessProduct, SkipsEmptySlotsAndUsesPlainProducts) {
  // Row 1: 2 with parameters 2 (-1) and an inert -1 in an empty slot.
  Mesh m = link_mesh({1, 0, 2}, {1, 1, 1}, {{3, 2, 0, 0}, {}, {1}});
  Roughness r;
  form_roughness(m, 1.0, r);
  ASSERT_EQ(r.rough_coef[2], -1.0f);  // the inert coefficient is there
  const std::vector<cplx> v = {cplx(1.0, 2.0), cplx(-3.0, 0.5)};
  std::vector<cplx> rv(2);
  const double value = roughness_product(r, v.data(), rv.data());
  // Row 1 is 2 v1 - v2 (the inert slot left out), row 2 is v2 - v1.
  const cplx r1 = 2.0 * v[0] - 1.0 * v[1];
  const cplx r2 = 1.0 * v[1] - 1.0 * v[0];
  EXPECT_EQ(rv[0], r1);
  EXPECT_EQ(rv[1], r2);
  EXPECT_DOUBLE_EQ(value, (r1 * v[0] + r2 * v[1]).real());
}

TEST(RoughnessProduct, ImaginaryPartsCountNegatively) {
  Mesh m = grid_mesh(2, 2, 2, false);
  Roughness r;
  form_roughness(m, 1.0, r);
  const int np = r.num_params;
  std::mt19937 gen(4);
  std::uniform_real_distribution<double> u(-1.0, 1.0);
  std::vector<cplx> a(np), ib(np), rv(np);
  for (int k = 0; k < np; ++k) {
    a[k] = cplx(u(gen), 0.0);
    ib[k] = cplx(0.0, a[k].real());
  }
  const double real_value = roughness_product(r, a.data(), rv.data());
  const double imag_value = roughness_product(r, ib.data(), rv.data());
  EXPECT_GT(real_value, 0.0);
  EXPECT_EQ(imag_value, -real_value);
}

// The rows of R v are split among the threads and the value is summed in row
// order: 12,288 parameters give each of up to 7 threads rows of its own, and
// every thread count gives the same bits, with and without a scale.
TEST(RoughnessProduct, EveryThreadCountGivesTheSameBits) {
  Mesh m = grid_mesh(16, 16, 8, false);
  Roughness r;
  form_roughness(m, 2.0, r);
  const int np = r.num_params;
  ASSERT_EQ(np, 12288);
  std::mt19937 gen(8);
  std::uniform_real_distribution<double> u(-1.0, 1.0);
  std::vector<cplx> v(np);
  std::vector<double> scale(np);
  for (int k = 0; k < np; ++k) {
    v[k] = cplx(u(gen), u(gen));
    scale[k] = 1.0 + 0.5 * u(gen);
  }
  std::vector<cplx> one(np), one_scaled(np), rv(np), rv_scaled(np);
  double one_value = 0.0;
  {
    const ThreadScope threads(1);
    one_value = roughness_product(r, v.data(), one.data());
    roughness_times(r, scale.data(), v.data(), one_scaled.data());
  }
  for (const int n : {2, 4, 7}) {
    const ThreadScope threads(n);
    const double value = roughness_product(r, v.data(), rv.data());
    roughness_times(r, scale.data(), v.data(), rv_scaled.data());
    EXPECT_EQ(std::memcmp(&value, &one_value, sizeof value), 0) << n << " threads";
    EXPECT_EQ(std::memcmp(rv.data(), one.data(), np * sizeof(cplx)), 0) << n << " threads";
    EXPECT_EQ(std::memcmp(rv_scaled.data(), one_scaled.data(), np * sizeof(cplx)), 0) << n << " threads";
  }
}

// ---------------------------------------------------------------------------
// Failures

TEST(FormRoughness, TooManyNeighbouringParametersAbandons) {
  // Parameter 1 is two tetrahedra sharing the face 1-2-3; their five other
  // faces border five different parameters.
  Mesh m = tet_mesh({{1, 2, 3, 4}, {1, 2, 3, 5}, {1, 2, 4, 6}, {1, 3, 4, 7}, {2, 3, 4, 8},
                     {1, 2, 5, 9}, {1, 3, 5, 10}},
                    {1, 1, 2, 3, 4, 5, 6}, {1, 1, 1, 1, 1, 1, 1});
  const std::string log_path = ::testing::TempDir() + "roughness_log.txt";
  log_file().open(log_path);
  ::testing::internal::CaptureStdout();
  Roughness r;
  std::string stop;
  try {
    form_roughness(m, 1.0, r);
  } catch (const FatalStop& s) {
    stop = s.stop_text;
  }
  console().flush();
  const std::string out = ::testing::internal::GetCapturedStdout();
  log_file().close();
  const std::string expected =
      " Error forming roughness matrix for elements     2 and     7  Parameters     1 and     6\r\n";
  EXPECT_EQ(stop, "Abandon");
  EXPECT_EQ(out, expected);
  std::ifstream in(log_path, std::ios::binary);
  std::stringstream log;
  log << in.rdbuf();
  EXPECT_EQ(log.str(), expected);
  std::remove(log_path.c_str());
}

TEST(FormRoughness, OutOfRangeNumbersThrow) {
  struct Case {
    const char* name;
    void (*spoil)(Mesh&);
  };
  const Case cases[] = {
      {"link beyond the last element", [](Mesh& m) { m.elem_links[1] = 4; }},
      {"negative link", [](Mesh& m) { m.elem_links[0] = -1; }},
      {"zone 0", [](Mesh& m) { m.elem_zone[2] = 0; }},
      {"zone above num_zones", [](Mesh& m) { m.elem_zone[0] = 3; }},
      {"parameter above num_params", [](Mesh& m) { m.elem_param[1] = 4; }},
      {"negative parameter", [](Mesh& m) { m.elem_param[1] = -2; }},
      {"node 0", [](Mesh& m) { m.elem_nodes[5] = 0; }},
      {"node beyond the last", [](Mesh& m) { m.elem_nodes[5] = m.num_nodes + 1; }},
  };
  for (const auto& c : cases) {
    for (bool advanced : {true, false}) {
      SCOPED_TRACE(std::string(c.name) + (advanced ? " links" : " search"));
      Mesh m = link_mesh({1, 2, 3}, {1, 2, 1}, {{2, 3}, {1}, {1}});
      m.advanced_mesh = advanced;
      Roughness r;
      form_roughness(m, 2.0, r);  // the unspoiled mesh is fine
      c.spoil(m);
      if (!advanced && std::string(c.name).find("link") != std::string::npos) continue;
      EXPECT_THROW(form_roughness(m, 2.0, r), std::out_of_range);
    }
  }
}

// ---------------------------------------------------------------------------
// Real conjugate-gradient solver in fixed-width storage

// Dense Gaussian elimination with partial pivoting.
std::vector<double> dense_solve(std::vector<double> a, std::vector<double> b, int n) {
  for (int c = 0; c < n; ++c) {
    int piv = c;
    for (int r = c + 1; r < n; ++r)
      if (std::fabs(a[r * n + c]) > std::fabs(a[piv * n + c])) piv = r;
    for (int k = 0; k < n; ++k) std::swap(a[c * n + k], a[piv * n + k]);
    std::swap(b[c], b[piv]);
    for (int r = c + 1; r < n; ++r) {
      const double f = a[r * n + c] / a[c * n + c];
      for (int k = c; k < n; ++k) a[r * n + k] -= f * a[c * n + k];
      b[r] -= f * b[c];
    }
  }
  std::vector<double> x(n);
  for (int r = n - 1; r >= 0; --r) {
    double s = b[r];
    for (int k = r + 1; k < n; ++k) s -= a[r * n + k] * x[k];
    x[r] = s / a[r * n + r];
  }
  return x;
}

// A symmetric positive definite system with a strongly varying diagonal, in
// fixed-width storage with a leading dimension larger than n.
struct EllSystem {
  int n = 9, width = 4, ld = 12;
  std::vector<double> coef, dense;
  std::vector<std::int32_t> cols;
  EllSystem() {
    coef.assign(ld * width, 0.0);
    cols.assign(ld * (width - 1), 0);
    dense.assign(n * n, 0.0);
    auto add = [&](int i, int j, double a) { dense[i * n + j] += a; };
    for (int i = 0; i < n; ++i) add(i, i, 3.0 + i * i);
    for (int i = 0; i + 1 < n; ++i) add(i, i + 1, -1.0), add(i + 1, i, -1.0);
    for (int i = 0; i + 3 < n; i += 2) add(i, i + 3, 0.5), add(i + 3, i, 0.5);
    for (int i = 0; i < n; ++i) {
      coef[i] = dense[i * n + i];
      int c = 1;
      for (int j = 0; j < n; ++j) {
        if (j == i || dense[i * n + j] == 0.0) continue;
        coef[c * ld + i] = dense[i * n + j];
        cols[(c - 1) * ld + i] = j + 1;
        ++c;
      }
    }
  }
};

TEST(CgSolveEll, MatchesDenseSolve) {
  EllSystem s;
  std::vector<double> b(s.n), x(s.n, 0.5), w1(s.n), w2(s.n), scale(s.n);
  for (int i = 0; i < s.n; ++i) b[i] = std::sin(1.0 + i) * 10.0;
  const auto expected = dense_solve(s.dense, b, s.n);

  // y = A x agrees with the dense product.
  std::vector<double> y(s.n);
  ell_multiply(s.coef.data(), s.cols.data(), s.ld, s.n, s.width, b.data(), y.data());
  for (int i = 0; i < s.n; ++i) {
    double d = 0.0;
    for (int j = 0; j < s.n; ++j) d += s.dense[i * s.n + j] * b[j];
    EXPECT_NEAR(y[i], d, 1e-12 * std::fabs(d) + 1e-12);
  }

  std::int32_t iterations = 100, not_converged = -1;
  double tol = 1e-12;
  std::vector<double> rhs = b;
  cg_solve_ell(s.coef.data(), rhs.data(), x.data(), w1.data(), w2.data(), scale.data(),
               s.cols.data(), s.ld, s.n, s.width, iterations, tol, false, not_converged);
  EXPECT_EQ(not_converged, 0);
  EXPECT_GT(iterations, 0);
  EXPECT_LE(iterations, s.n + 2);
  EXPECT_LE(tol, 1e-12 * norm2(b.data(), s.n));
  for (int i = 0; i < s.n; ++i) EXPECT_NEAR(x[i], expected[i], 1e-9);
  EXPECT_DOUBLE_EQ(scale[3], std::sqrt(12.0));

  // The scaled matrix is reused with a second right-hand side.
  std::vector<double> b2(s.n, 1.0), x2(s.n, 0.0);
  const auto expected2 = dense_solve(s.dense, b2, s.n);
  iterations = 100;
  tol = 1e-12;
  cg_solve_ell(s.coef.data(), b2.data(), x2.data(), w1.data(), w2.data(), scale.data(),
               s.cols.data(), s.ld, s.n, s.width, iterations, tol, true, not_converged);
  EXPECT_EQ(not_converged, 0);
  for (int i = 0; i < s.n; ++i) EXPECT_NEAR(x2[i], expected2[i], 1e-9);
}

TEST(CgSolveEll, IterationLimitReportsNotConverged) {
  EllSystem s;
  std::vector<double> b(s.n), x(s.n, 0.0), w1(s.n), w2(s.n), scale(s.n);
  for (int i = 0; i < s.n; ++i) b[i] = 1.0 + i;
  std::int32_t iterations = 2, not_converged = 0;
  double tol = 1e-12;
  cg_solve_ell(s.coef.data(), b.data(), x.data(), w1.data(), w2.data(), scale.data(),
               s.cols.data(), s.ld, s.n, s.width, iterations, tol, false, not_converged);
  EXPECT_EQ(iterations, 2);
  EXPECT_EQ(not_converged, 2);
  EXPECT_GT(tol, 0.0);

  // A zero right-hand side is solved by zero at once.
  EllSystem s2;
  std::vector<double> zero(s2.n, 0.0), x0(s2.n, 0.0);
  iterations = 5;
  tol = 1e-6;
  cg_solve_ell(s2.coef.data(), zero.data(), x0.data(), w1.data(), w2.data(), scale.data(),
               s2.cols.data(), s2.ld, s2.n, s2.width, iterations, tol, false, not_converged);
  EXPECT_EQ(iterations, 0);
  EXPECT_EQ(not_converged, 0);
  for (double v : x0) EXPECT_EQ(v, 0.0);
}

}  // namespace
}  // namespace vorn
