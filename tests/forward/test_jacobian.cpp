#include "forward/jacobian.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <iomanip>
#include <iostream>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "common/threads.hpp"
#include "forward/assembly.hpp"
#include "forward/element_matrices.hpp"
#include "forward/forward_solution.hpp"
#include "forward/matrix_pattern.hpp"
#include "support/box_mesh.hpp"

namespace vorn {
namespace {

// ---------------------------------------------------------------------------
// Plain reference versions: every element is scanned for each parameter and
// the potentials are differenced where they are used.

void naive_param_elements(const Mesh& mesh, std::int32_t p, std::vector<std::int32_t>& out) {
  out.clear();
  for (std::int32_t e = 0; e < mesh.num_elements; ++e) {
    if (mesh.elem_param[static_cast<std::size_t>(e)] == p) out.push_back(e);
  }
}

// (a + ib)(c + id) written out, as the Jacobian forms its products.
cplx times(cplx x, cplx y) {
  return {x.real() * y.real() - x.imag() * y.imag(), x.real() * y.imag() + x.imag() * y.real()};
}

// The documented order: elements ascending, local nodes j ascending, and
// per reading the term phiC_i(j) * psi_i(j), psi_i(j) = KG(j, P+) - KG(j, P-)
// with KG(j, b) = sum over k ascending of ke(j, k) G(a_k, b).
std::vector<cplx> naive_column(const Mesh& mesh, const std::vector<cplx>& pole, const std::vector<cplx>& plain,
                               const Readings& r, const std::vector<cplx>& m_par, std::int32_t p) {
  const std::size_t nn = static_cast<std::size_t>(mesh.num_nodes);
  const int npe = mesh.nodes_per_element;
  auto v = [&](std::int32_t node, std::int32_t electrode) {
    return pole[static_cast<std::size_t>(electrode - 1) * nn + static_cast<std::size_t>(node - 1)];
  };
  auto g = [&](std::int32_t node, std::int32_t electrode) {
    return plain[static_cast<std::size_t>(electrode - 1) * nn + static_cast<std::size_t>(node - 1)];
  };
  std::vector<cplx> col(static_cast<std::size_t>(r.num_meas), cplx(0.0, 0.0));
  std::vector<double> ke(static_cast<std::size_t>(npe * npe));
  for (std::int32_t e = 0; e < mesh.num_elements; ++e) {
    if (mesh.elem_param[static_cast<std::size_t>(e)] != p) continue;
    element_matrix(ke.data(), mesh, e);
    auto kg = [&](int j, std::int32_t electrode) {
      double re = 0.0, im = 0.0;
      for (int k = 0; k < npe; ++k) {
        const double kjk = ke[static_cast<std::size_t>(k * npe + j)];
        const cplx gk = g(mesh.node_of(e, k), electrode);
        if (k == 0) {
          re = kjk * gk.real();
          im = kjk * gk.imag();
        } else {
          re += kjk * gk.real();
          im += kjk * gk.imag();
        }
      }
      return cplx(re, im);
    };
    for (int j = 0; j < npe; ++j) {
      const std::int32_t aj = mesh.node_of(e, j);
      for (std::int32_t i = 0; i < r.num_meas; ++i) {
        const std::size_t u = static_cast<std::size_t>(i);
        const cplx phi_c = v(aj, r.c_plus[u]) - v(aj, r.c_minus[u]);
        const cplx psi = kg(j, r.p_plus[u]) - kg(j, r.p_minus[u]);
        col[u] += times(phi_c, psi);
      }
    }
  }
  const cplx s = std::exp(m_par[static_cast<std::size_t>(p - 1)]);
  for (std::int32_t i = 0; i < r.num_meas; ++i) {
    const std::size_t u = static_cast<std::size_t>(i);
    col[u] = r.z_calc[u] == cplx(0.0, 0.0) ? cplx(0.0, 0.0) : times(times(col[u], s), 1.0 / r.z_calc[u]);
  }
  return col;
}

// ---------------------------------------------------------------------------
// A small survey: a box with its top at z = 0, fixed sides and bottom, eight
// electrodes on the top face, readings of several geometries and a few
// parameters, each a group of elements, near the electrodes and away.

struct Reading4 {
  std::int32_t c_plus, c_minus, p_plus, p_minus;
};

const std::vector<Reading4> kReadings = {
    {1, 2, 3, 4},  // dipole-dipole along a line
    {1, 4, 2, 3},  // Wenner: potential pair inside the current pair
    {1, 6, 2, 7},  // two parallel dipoles across the lines
    {2, 5, 2, 8},  // potential electrode on a current electrode
    {4, 3, 2, 1},  // dipole-dipole backwards
    {5, 7, 6, 8},  // crossed dipoles
};

// Parameters of the survey's elements (0: fixed resistivity).
enum : std::int32_t {
  kAtElectrode1 = 1,  // every element touching electrode 1
  kAtElectrode7 = 2,  // every element touching electrode 7
  kBelowArray = 3,    // second layer, under the middle of the array
  kBottom = 4,        // bottom layer
  kFarCorner = 5,     // top-layer corner cell away from every electrode
  kEmpty = 6,         // no element
  kNumParams = 6,
};

struct Survey {
  testing::BoxMeshSpec spec;
  Mesh mesh;
  SparseMatrix matrix;
  Electrodes electrodes;
  Readings readings;
  std::vector<cplx> background;  // log_sigma of the fixed elements
  std::vector<cplx> m_par;
  ParamElements lists;
  Stopwatch timing;
  ForwardState state;
};

void set_readings(Readings& r, const std::vector<Reading4>& list) {
  const std::size_t n = list.size();
  r.num_lines = r.num_meas = static_cast<std::int32_t>(n);
  r.c_plus.resize(n);
  r.c_minus.resize(n);
  r.p_plus.resize(n);
  r.p_minus.resize(n);
  for (std::size_t i = 0; i < n; ++i) {
    r.c_plus[i] = list[i].c_plus;
    r.c_minus[i] = list[i].c_minus;
    r.p_plus[i] = list[i].p_plus;
    r.p_minus[i] = list[i].p_minus;
  }
  r.z_calc.assign(n, cplx(0.0, 0.0));
}

// The coarse survey has one-metre cells over 0..6 m; the fine one half-metre
// cells over -2..7 m, both 4 m deep. The electrodes and the parameter regions
// are the same in both.
void make_survey(Survey& s, bool prisms, bool fine = false) {
  if (fine) {
    s.spec.xs = testing::even_lines(18, -2.0, 0.5);
    s.spec.ys = testing::even_lines(18, -2.0, 0.5);
    s.spec.zs = testing::even_lines(8, -4.0, 0.5);
  } else {
    s.spec.xs = testing::even_lines(6, 0.0, 1.0);
    s.spec.ys = testing::even_lines(6, 0.0, 1.0);
    s.spec.zs = testing::even_lines(4, -4.0, 1.0);
  }
  s.spec.prisms = prisms;
  s.mesh = testing::make_box_mesh(s.spec);
  Mesh& m = s.mesh;

  // Grid indices of the points (1, 1), (2, 1), ... on the top face.
  const int top = static_cast<int>(s.spec.zs.size()) - 1;
  auto index_of = [](const std::vector<double>& lines, double x) {
    for (std::size_t i = 0; i < lines.size(); ++i) {
      if (std::abs(lines[i] - x) < 1e-9) return static_cast<int>(i);
    }
    throw std::logic_error("no grid line at an electrode");
  };
  const double at[8][2] = {{1, 1}, {2, 1}, {3, 1}, {4, 1}, {5, 3}, {1, 4}, {3, 4}, {5, 5}};
  s.electrodes.num_electrodes = 8;
  s.electrodes.elec_node.clear();
  s.electrodes.elec_label.clear();
  for (int l = 0; l < 8; ++l) {
    s.electrodes.elec_node.push_back(
        testing::grid_node(s.spec, m, index_of(s.spec.xs, at[l][0]), index_of(s.spec.ys, at[l][1]), top));
    s.electrodes.elec_label.push_back(1);
    s.electrodes.elec_label.push_back(l + 1);
  }
  const std::int32_t node_e1 = s.electrodes.elec_node[0];
  const std::int32_t node_e7 = s.electrodes.elec_node[6];

  for (std::int32_t e = 0; e < m.num_elements; ++e) {
    bool has_e1 = false, has_e7 = false;
    double xc = 0.0, yc = 0.0, zc = 0.0;
    for (int k = 0; k < m.nodes_per_element; ++k) {
      const std::int32_t n = m.node_of(e, k);
      has_e1 = has_e1 || n == node_e1;
      has_e7 = has_e7 || n == node_e7;
      xc += m.node_x[static_cast<std::size_t>(n - 1)] / m.nodes_per_element;
      yc += m.node_y[static_cast<std::size_t>(n - 1)] / m.nodes_per_element;
      zc += m.node_z[static_cast<std::size_t>(n - 1)] / m.nodes_per_element;
    }
    std::int32_t p = 0;
    if (has_e1) {
      p = kAtElectrode1;
    } else if (has_e7) {
      p = kAtElectrode7;
    } else if (xc > 2 && xc < 4 && yc > 2 && yc < 4 && zc > -2 && zc < -1) {
      p = kBelowArray;
    } else if (zc < -3) {
      p = kBottom;
    } else if (zc > -1 && xc > 5 && yc < 1) {
      p = kFarCorner;
    }
    m.elem_param[static_cast<std::size_t>(e)] = p;
  }
  m.num_params = kNumParams;

  // A model with a different complex conductivity in every element.
  s.background.resize(static_cast<std::size_t>(m.num_elements));
  for (std::int32_t e = 0; e < m.num_elements; ++e) {
    s.background[static_cast<std::size_t>(e)] =
        cplx(std::log(0.01 * (1.0 + 0.3 * std::sin(0.7 * e))), -0.01 - 0.008 * std::cos(1.3 * e));
  }
  s.m_par.resize(kNumParams);
  for (std::int32_t p = 1; p <= kNumParams; ++p) {
    s.m_par[static_cast<std::size_t>(p - 1)] = cplx(std::log(0.004 * (p + 1)), -0.015 * p - 0.02);
  }

  build_pattern(m, s.matrix);

  set_readings(s.readings, kReadings);
  build_param_elements(m, s.lists);
}

std::vector<cplx> log_sigma_of(const Survey& s, const std::vector<cplx>& m_par) {
  std::vector<cplx> ls = s.background;
  for (std::size_t e = 0; e < ls.size(); ++e) {
    const std::int32_t p = s.mesh.elem_param[e];
    if (p >= 1 && p <= s.mesh.num_params) ls[e] = m_par[static_cast<std::size_t>(p - 1)];
  }
  return ls;
}

// Runs a forward solution for m_par; z_calc and the pole potentials (with
// singularity removal also the plain set) stay in s.
void forward(Survey& s, const std::vector<cplx>& m_par, bool remove_singularity) {
  s.state.keep_plain_potential = remove_singularity;
  const std::int32_t rc = forward_solution(s.mesh, s.electrodes, s.matrix, log_sigma_of(s, m_par), s.readings,
                                           remove_singularity, s.timing, s.state);
  ASSERT_EQ(rc, 0);
}

// The readings of m_par with singularity removal and the reference
// conductivity held at sigma_ref instead of following the model.
std::vector<cplx> readings_with_reference(Survey& s, const std::vector<cplx>& m_par, double sigma_ref) {
  Stopwatch t;
  s.state.sigma_ref = sigma_ref;
  s.state.keep_plain_potential = false;
  EXPECT_EQ(solve_poles(s.mesh, s.electrodes, s.matrix, log_sigma_of(s, m_par), true, t, s.state), 0);
  const std::size_t nn = static_cast<std::size_t>(s.mesh.num_nodes);
  auto v = [&](std::int32_t a, std::int32_t b) {
    return s.state.pole_potential[static_cast<std::size_t>(s.electrodes.elec_node[static_cast<std::size_t>(a - 1)] - 1) +
                                  nn * static_cast<std::size_t>(b - 1)];
  };
  const Readings& rd = s.readings;
  std::vector<cplx> z(rd.z_calc.size());
  for (std::size_t i = 0; i < z.size(); ++i) {
    z[i] = ((v(rd.p_minus[i], rd.c_minus[i]) + v(rd.p_plus[i], rd.c_plus[i])) - v(rd.p_minus[i], rd.c_plus[i])) -
           v(rd.p_plus[i], rd.c_minus[i]);
  }
  return z;
}

// Central finite differences of -ln z_calc for every parameter, in the real
// and in the imaginary direction of m_par(p) (the latter divided by i), and
// the Jacobian of the unperturbed model.
struct FdResult {
  std::vector<cplx> jac, fd_re, fd_im;  // num_meas x num_params, column by column
};

enum class Reference { None, Frozen, Follows };  // singularity removal and its sigma_ref

FdResult finite_differences(Survey& s, Reference reference, double h) {
  FdResult out;
  const bool sr = reference != Reference::None;
  const std::size_t nm = s.readings.z_calc.size();
  forward(s, s.m_par, sr);
  const double sigma_ref = s.state.sigma_ref;
  JacobianWork work;
  form_jacobian(out.jac, s.mesh, s.state.pole_potential, s.state.potential_side(sr), s.electrodes, s.readings,
                s.m_par, s.lists, work, nullptr);
  auto readings_of = [&](const std::vector<cplx>& m) {
    if (reference == Reference::Frozen) return readings_with_reference(s, m, sigma_ref);
    forward(s, m, sr);
    return s.readings.z_calc;
  };
  out.fd_re.assign(out.jac.size(), cplx(0.0, 0.0));
  out.fd_im.assign(out.jac.size(), cplx(0.0, 0.0));
  for (const cplx dir : {cplx(1.0, 0.0), cplx(0.0, 1.0)}) {
    std::vector<cplx>& fd = dir.real() != 0.0 ? out.fd_re : out.fd_im;
    for (std::int32_t p = 1; p <= s.mesh.num_params; ++p) {
      std::vector<cplx> m = s.m_par;
      m[static_cast<std::size_t>(p - 1)] = s.m_par[static_cast<std::size_t>(p - 1)] + h * dir;
      const std::vector<cplx> z_up = readings_of(m);
      m[static_cast<std::size_t>(p - 1)] = s.m_par[static_cast<std::size_t>(p - 1)] - h * dir;
      const std::vector<cplx> z_down = readings_of(m);
      for (std::size_t i = 0; i < nm; ++i) {
        // ln(z_up / z_down) stays clear of the branch cut of the logarithm.
        fd[static_cast<std::size_t>(p - 1) * nm + i] = -std::log(z_up[i] / z_down[i]) / (2.0 * h * dir);
      }
    }
  }
  return out;
}

double rel_error(cplx fd, cplx jac) { return std::abs(fd - jac) / std::abs(jac); }

// Largest |fd - jac| of column p relative to the largest |jac| of the column.
double column_scaled_error(const std::vector<cplx>& fd, const std::vector<cplx>& jac, std::size_t nm, std::int32_t p) {
  double worst = 0.0, scale = 0.0;
  for (std::size_t i = 0; i < nm; ++i) {
    const std::size_t q = static_cast<std::size_t>(p - 1) * nm + i;
    worst = std::max(worst, std::abs(fd[q] - jac[q]));
    scale = std::max(scale, std::abs(jac[q]));
  }
  return worst / scale;
}

const char* kParamNames[kNumParams] = {"at electrode 1", "at electrode 7", "below the array",
                                       "bottom layer", "far surface corner", "empty"};

// Every entry of every parameter with elements agrees with the differences
// to `bound` relative, both directions; the empty parameter's column is 0.
// Prints the worst relative error per parameter.
void expect_entries_agree(const FdResult& r, std::size_t nm, double bound, const std::string& what) {
  std::cout << what << ", worst relative error per parameter (real, imaginary direction):\n";
  for (std::int32_t p = 1; p <= kNumParams; ++p) {
    double worst_re = 0.0, worst_im = 0.0;
    for (std::size_t i = 0; i < nm; ++i) {
      const std::size_t q = static_cast<std::size_t>(p - 1) * nm + i;
      if (p == kEmpty) {
        EXPECT_EQ(r.jac[q], cplx(0.0, 0.0));
        EXPECT_LT(std::abs(r.fd_re[q]), 1e-9);
        continue;
      }
      ASSERT_GT(std::abs(r.jac[q]), 0.0);
      worst_re = std::max(worst_re, rel_error(r.fd_re[q], r.jac[q]));
      worst_im = std::max(worst_im, rel_error(r.fd_im[q], r.jac[q]));
      EXPECT_LT(rel_error(r.fd_re[q], r.jac[q]), bound) << what << ": parameter " << p << " reading " << i + 1
                                                       << " real direction: jac " << r.jac[q] << " fd " << r.fd_re[q];
      EXPECT_LT(rel_error(r.fd_im[q], r.jac[q]), bound) << what << ": parameter " << p << " reading " << i + 1
                                                       << " imaginary direction: jac " << r.jac[q] << " fd " << r.fd_im[q];
    }
    if (p != kEmpty) {
      std::cout << "  " << std::setw(20) << kParamNames[p - 1] << ": " << std::scientific << std::setprecision(2)
                << worst_re << " " << worst_im << "\n";
    }
  }
}

// ---------------------------------------------------------------------------
// The Jacobian is the derivative of the program's own forward solution: the
// fixed-node penalty aside, exact for the discrete problem, so it must match
// central differences closely in both directions. With singularity removal
// that holds while the reference conductivity is held at the unperturbed
// model's value; letting it follow the model adds a term the Jacobian leaves
// out (it reaches the potentials only through the fixed nodes), measured and
// bounded below.

struct FdCase {
  const char* name;
  bool prisms, fine;
};

class JacobianFiniteDifference : public ::testing::TestWithParam<FdCase> {};

TEST_P(JacobianFiniteDifference, MatchesCentralDifferencesOfTheForwardSolution) {
  const FdCase c = GetParam();
  Survey s;
  make_survey(s, c.prisms, c.fine);
  const std::size_t nm = s.readings.z_calc.size();
  expect_entries_agree(finite_differences(s, Reference::None, 1e-4), nm, 1e-5,
                       std::string(c.name) + ", no singularity removal");
  expect_entries_agree(finite_differences(s, Reference::Frozen, 1e-4), nm, 1e-5,
                       std::string(c.name) + ", singularity removal, sigma_ref frozen");
}

TEST_P(JacobianFiniteDifference, ReferenceConductivityFollowingTheModelMovesOnlyTheRealDirection) {
  const FdCase c = GetParam();
  Survey s;
  make_survey(s, c.prisms, c.fine);
  const std::size_t nm = s.readings.z_calc.size();
  const FdResult r = finite_differences(s, Reference::Follows, 1e-4);
  std::cout << c.name << ", singularity removal, sigma_ref following the model: worst |fd - jac| / max |jac| of"
            << " the column (real, imaginary direction)\n";
  for (std::int32_t p = 1; p < kEmpty; ++p) {
    const double re = column_scaled_error(r.fd_re, r.jac, nm, p);
    const double im = column_scaled_error(r.fd_im, r.jac, nm, p);
    std::cout << "  " << std::setw(20) << kParamNames[p - 1] << ": " << std::scientific << std::setprecision(2) << re
              << " " << im << "\n";
    // sigma_ref follows the real part of the model only, so the imaginary
    // direction keeps the exact agreement.
    EXPECT_LT(im, 1e-5) << kParamNames[p - 1];
  }
  // The real direction gains the term of the boundary values: the fixed
  // nodes are held at the primary potential of sigma_ref. It weighs most
  // for parameters of large volume near the fixed nodes and fades as the
  // boundary recedes from the electrodes; the interior parameter stays
  // within the same order as its column.
  EXPECT_LT(column_scaled_error(r.fd_re, r.jac, nm, kBelowArray), c.fine ? 0.1 : 1.0);
}

INSTANTIATE_TEST_SUITE_P(Meshes, JacobianFiniteDifference,
                         ::testing::Values(FdCase{"tetrahedra, 1 m cells", false, false},
                                           FdCase{"prisms, 1 m cells", true, false},
                                           FdCase{"tetrahedra, 0.5 m cells", false, true},
                                           FdCase{"prisms, 0.5 m cells", true, true}),
                         [](const ::testing::TestParamInfo<FdCase>& info) {
                           return std::string(info.param.prisms ? "Prisms" : "Tetrahedra") +
                                  (info.param.fine ? "HalfMetre" : "OneMetre");
                         });

// ---------------------------------------------------------------------------
// The fast column against the plain loop, on random pole potentials: the
// same sums in the same order, so the same bits.

struct KernelCase {
  const char* name;
  bool prisms;
};

class JacobianKernel : public ::testing::TestWithParam<KernelCase> {};

TEST_P(JacobianKernel, MatchesThePlainLoopBitForBit) {
  testing::BoxMeshSpec spec;
  spec.xs = testing::even_lines(4, 0.0, 1.0);
  spec.ys = {0.0, 0.7, 1.5, 2.6, 3.0};
  spec.zs = {-3.0, -1.8, -0.9, 0.0};
  spec.prisms = GetParam().prisms;
  Mesh mesh = testing::make_box_mesh(spec);
  // Parameters 1..5 over the elements in a scattered pattern, with fixed
  // elements and numbers outside 0..num_params (belonging to no parameter);
  // parameter 4 gets no element.
  mesh.num_params = 5;
  const std::int32_t pattern[] = {1, 2, 0, 3, 5, 1, -2, 2, 7, 3, 5, 5, 1, 0, 6, 2};
  for (std::int32_t e = 0; e < mesh.num_elements; ++e)
    mesh.elem_param[static_cast<std::size_t>(e)] = pattern[static_cast<std::size_t>(e) % 16];

  ParamElements lists;
  build_param_elements(mesh, lists);
  ASSERT_EQ(lists.start.size(), 6u);
  std::vector<std::int32_t> expected;
  for (std::int32_t p = 1; p <= 5; ++p) {
    naive_param_elements(mesh, p, expected);
    const std::vector<std::int32_t> got(lists.elems.begin() + lists.start[static_cast<std::size_t>(p - 1)],
                                        lists.elems.begin() + lists.start[static_cast<std::size_t>(p)]);
    EXPECT_EQ(got, expected) << "parameter " << p;
  }

  std::mt19937 rng(7);
  std::uniform_real_distribution<double> u(-1.0, 1.0);
  Electrodes el;
  el.num_electrodes = 6;
  for (int l = 0; l < 6; ++l) el.elec_node.push_back(1 + 3 * l);
  std::vector<cplx> pole(static_cast<std::size_t>(mesh.num_nodes) * 6);
  for (cplx& v : pole) v = cplx(u(rng), 0.1 * u(rng));
  std::vector<cplx> plain(pole.size());
  for (cplx& v : plain) v = cplx(u(rng), 0.1 * u(rng));
  Readings r;
  set_readings(r, {{1, 2, 3, 4}, {6, 5, 1, 3}, {2, 2, 4, 5}, {3, 1, 3, 6}, {4, 6, 5, 2}, {5, 3, 2, 1}, {1, 6, 6, 1}});
  for (cplx& z : r.z_calc) z = cplx(u(rng), u(rng));
  r.z_calc[4] = cplx(0.0, 0.0);
  std::vector<cplx> m_par(5);
  for (cplx& m : m_par) m = cplx(-4.0 + u(rng), 0.05 * u(rng));

  // One set of potentials for both sides (no singularity removal), a copy of
  // it in a second array (the same bits), and a distinct potential side.
  const std::vector<cplx> pole_copy = pole;
  struct Sides {
    const char* name;
    const std::vector<cplx>& plain;
  };
  JacobianWork work;
  std::vector<cplx> jac, one_set;
  std::vector<cplx> column(7);
  for (const Sides& sides : {Sides{"one set", pole}, Sides{"copy", pole_copy}, Sides{"two sets", plain}}) {
    form_jacobian(jac, mesh, pole, sides.plain, el, r, m_par, lists, work, nullptr);
    ASSERT_EQ(jac.size(), 7u * 5u);
    if (&sides.plain == &pole) {
      one_set = jac;
    } else if (&sides.plain == &pole_copy) {
      EXPECT_EQ(jac, one_set) << "a copy of the pole potentials as the potential side";
    }
    for (std::int32_t p = 1; p <= 5; ++p) {
      const std::vector<cplx> want = naive_column(mesh, pole, sides.plain, r, m_par, p);
      jacobian_column(column.data(), mesh, pole, sides.plain, el, r, m_par, lists, p, work);
      for (std::size_t i = 0; i < 7; ++i) {
        const cplx from_loop = jac[static_cast<std::size_t>(p - 1) * 7 + i];
        EXPECT_EQ(column[i].real(), want[i].real()) << sides.name << " parameter " << p << " reading " << i + 1;
        EXPECT_EQ(column[i].imag(), want[i].imag()) << sides.name << " parameter " << p << " reading " << i + 1;
        EXPECT_EQ(from_loop, column[i]) << sides.name << " parameter " << p << " reading " << i + 1;
        if (p == 4 || i == 2 || i == 4) {
          // No element; C+ = C- (no current, a zero sum); z_calc = 0.
          EXPECT_EQ(column[i], cplx(0.0, 0.0));
        } else {
          EXPECT_NE(column[i], cplx(0.0, 0.0));
          EXPECT_TRUE(std::isfinite(column[i].real()) && std::isfinite(column[i].imag()));
        }
      }
    }
  }
  // Parameter numbers outside 1..num_params give a column of zeros.
  for (const std::int32_t p : {0, 6}) {
    std::fill(column.begin(), column.end(), cplx(9.0, 9.0));
    jacobian_column(column.data(), mesh, pole, plain, el, r, m_par, lists, p, work);
    for (const cplx& v : column) EXPECT_EQ(v, cplx(0.0, 0.0)) << "parameter " << p;
  }
  // A reading naming an electrode outside the list is refused, not read.
  r.p_minus[2] = 7;
  EXPECT_THROW(form_jacobian(jac, mesh, pole, plain, el, r, m_par, lists, work, nullptr), std::invalid_argument);
  r.p_minus[2] = 5;
  // A potential side shorter than num_nodes x num_electrodes is refused.
  const std::vector<cplx> short_side(pole.begin(), pole.end() - 1);
  EXPECT_THROW(form_jacobian(jac, mesh, pole, short_side, el, r, m_par, lists, work, nullptr), std::invalid_argument);
}

INSTANTIATE_TEST_SUITE_P(Elements, JacobianKernel,
                         ::testing::Values(KernelCase{"tetrahedra", false}, KernelCase{"prisms", true}),
                         [](const ::testing::TestParamInfo<KernelCase>& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------
// Threads: the columns (and, for few columns, the readings) are split among
// them, and every thread count must give the same bits as one thread and as
// the single column of jacobian_column. The inputs give every thread work:
// hundreds of column blocks, or a few columns whose readings are split.

struct ThreadCase {
  const char* name;
  bool prisms;
  int elements_per_param;  // 0: random counts, with empty and fixed parameters
};

class JacobianThreads : public ::testing::TestWithParam<ThreadCase> {};

TEST_P(JacobianThreads, EveryThreadCountGivesTheSameBits) {
  const ThreadCase c = GetParam();
  testing::BoxMeshSpec spec;
  spec.xs = testing::even_lines(8, 0.0, 1.0);
  spec.ys = testing::even_lines(8, 0.0, 1.0);
  spec.zs = testing::even_lines(5, -5.0, 1.0);
  spec.prisms = c.prisms;
  Mesh mesh = testing::make_box_mesh(spec);
  std::mt19937 rng(11);
  std::uniform_real_distribution<double> u(-1.0, 1.0);
  if (c.elements_per_param > 0) {
    mesh.num_params = (mesh.num_elements + c.elements_per_param - 1) / c.elements_per_param;
    for (std::int32_t e = 0; e < mesh.num_elements; ++e)
      mesh.elem_param[static_cast<std::size_t>(e)] = e / c.elements_per_param + 1;
  } else {
    // Parameters of 0 to 9 elements in a scattered order, some elements
    // fixed (parameter 0).
    mesh.num_params = 300;
    for (std::int32_t e = 0; e < mesh.num_elements; ++e)
      mesh.elem_param[static_cast<std::size_t>(e)] = static_cast<std::int32_t>(rng() % 340) % 301;
  }
  ParamElements lists;
  build_param_elements(mesh, lists);

  const std::int32_t nel = 12;
  Electrodes el;
  el.num_electrodes = nel;
  for (std::int32_t l = 0; l < nel; ++l) el.elec_node.push_back(1 + 7 * l);
  std::vector<cplx> pole(static_cast<std::size_t>(mesh.num_nodes) * nel), plain(pole.size());
  for (cplx& v : pole) v = cplx(u(rng), 0.1 * u(rng));
  for (cplx& v : plain) v = cplx(u(rng), 0.1 * u(rng));
  std::vector<Reading4> list;
  for (int i = 0; i < 1000; ++i) {
    list.push_back({static_cast<std::int32_t>(rng() % nel) + 1, static_cast<std::int32_t>(rng() % nel) + 1,
                    static_cast<std::int32_t>(rng() % nel) + 1, static_cast<std::int32_t>(rng() % nel) + 1});
  }
  Readings r;
  set_readings(r, list);
  for (cplx& z : r.z_calc) z = cplx(u(rng), u(rng));
  r.z_calc[17] = cplx(0.0, 0.0);
  std::vector<std::uint8_t> ignore(1000, 0);
  for (int i = 0; i < 1000; i += 37) ignore[static_cast<std::size_t>(i)] = 1;
  std::vector<cplx> m_par(static_cast<std::size_t>(mesh.num_params));
  for (cplx& m : m_par) m = cplx(-4.0 + u(rng), 0.05 * u(rng));

  const std::size_t nm = 1000;
  std::vector<cplx> one, jac, column(nm);
  JacobianWork work;
  {
    const ThreadScope threads(1);
    form_jacobian(one, mesh, pole, plain, el, r, m_par, lists, work, ignore.data());
  }
  ASSERT_EQ(one.size(), nm * static_cast<std::size_t>(mesh.num_params));
  std::size_t nonzero = 0;
  for (std::int32_t p = 1; p <= mesh.num_params; ++p) {
    jacobian_column(column.data(), mesh, pole, plain, el, r, m_par, lists, p, work);
    for (std::size_t i = 0; i < nm; ++i) {
      const cplx want = ignore[i] ? cplx(0.0, 0.0) : column[i];
      const cplx got = one[static_cast<std::size_t>(p - 1) * nm + i];
      ASSERT_EQ(std::memcmp(&got, &want, sizeof got), 0) << "parameter " << p << " reading " << i + 1;
      nonzero += got != cplx(0.0, 0.0);
    }
  }
  EXPECT_GT(nonzero, one.size() / 2);
  for (const int n : {2, 4, 7}) {
    const ThreadScope threads(n);
    jac.assign(one.size(), cplx(5.0, 5.0));
    form_jacobian(jac, mesh, pole, plain, el, r, m_par, lists, work, ignore.data());
    EXPECT_EQ(std::memcmp(jac.data(), one.data(), one.size() * sizeof(cplx)), 0) << n << " threads";
  }
}

INSTANTIATE_TEST_SUITE_P(Parameters, JacobianThreads,
                         ::testing::Values(ThreadCase{"OneElementEach", false, 1},
                                           ThreadCase{"FewLargeParameters", false, 400},
                                           ThreadCase{"MixedCounts", false, 0},
                                           ThreadCase{"PrismsMixedCounts", true, 0}),
                         [](const ::testing::TestParamInfo<ThreadCase>& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------
// Properties of the entries on a real forward solution.

TEST(Jacobian, ReversingAPairOfElectrodesLeavesTheEntryUnchanged) {
  Survey s;
  make_survey(s, false);
  // Readings 1 and 2 as given, then with C+ and C- exchanged, then with P+
  // and P- exchanged.
  set_readings(s.readings, {{1, 4, 2, 3}, {5, 7, 6, 8}, {4, 1, 2, 3}, {7, 5, 6, 8}, {1, 4, 3, 2}, {5, 7, 8, 6}});
  forward(s, s.m_par, false);
  JacobianWork work;
  std::vector<cplx> jac;
  form_jacobian(jac, s.mesh, s.state.pole_potential, s.state.pole_potential, s.electrodes, s.readings, s.m_par, s.lists, work, nullptr);
  for (std::int32_t p = 1; p < kEmpty; ++p) {
    const cplx* col = jac.data() + static_cast<std::size_t>(p - 1) * 6;
    for (std::size_t i = 0; i < 2; ++i) {
      ASSERT_GT(std::abs(col[i]), 0.0);
      EXPECT_LT(std::abs(col[i + 2] - col[i]), 1e-12 * std::abs(col[i])) << "parameter " << p << " C+ and C- exchanged";
      EXPECT_LT(std::abs(col[i + 4] - col[i]), 1e-12 * std::abs(col[i])) << "parameter " << p << " P+ and P- exchanged";
    }
  }
}

TEST(Jacobian, IgnoredRowsAndVanishingReadingsAreZero) {
  Survey s;
  make_survey(s, false);
  forward(s, s.m_par, false);
  const std::size_t nm = s.readings.z_calc.size();
  JacobianWork work;
  std::vector<cplx> full, ignored, vanishing;
  form_jacobian(full, s.mesh, s.state.pole_potential, s.state.pole_potential, s.electrodes, s.readings, s.m_par, s.lists, work, nullptr);

  const std::vector<std::uint8_t> ignore = {0, 1, 0, 0, 1, 0};
  form_jacobian(ignored, s.mesh, s.state.pole_potential, s.state.pole_potential, s.electrodes, s.readings, s.m_par, s.lists, work,
                ignore.data());
  s.readings.z_calc[2] = cplx(0.0, 0.0);
  form_jacobian(vanishing, s.mesh, s.state.pole_potential, s.state.pole_potential, s.electrodes, s.readings, s.m_par, s.lists, work, nullptr);

  for (std::int32_t p = 1; p <= kNumParams; ++p) {
    for (std::size_t i = 0; i < nm; ++i) {
      const std::size_t q = static_cast<std::size_t>(p - 1) * nm + i;
      if (p != kEmpty) {
        ASSERT_NE(full[q], cplx(0.0, 0.0));
      }
      EXPECT_EQ(ignored[q], ignore[i] ? cplx(0.0, 0.0) : full[q]) << "parameter " << p << " reading " << i + 1;
      EXPECT_EQ(vanishing[q], i == 2 ? cplx(0.0, 0.0) : full[q]) << "parameter " << p << " reading " << i + 1;
    }
  }
}

}  // namespace
}  // namespace vorn
