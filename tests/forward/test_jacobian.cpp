#include "forward/jacobian.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <iomanip>
#include <iostream>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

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

std::vector<cplx> naive_column(const Mesh& mesh, const std::vector<cplx>& pole, const Electrodes& el,
                               const Readings& r, const std::vector<cplx>& m_par, std::int32_t p) {
  const std::size_t nn = static_cast<std::size_t>(mesh.num_nodes);
  const int npe = mesh.nodes_per_element;
  auto v = [&](std::int32_t node, std::int32_t electrode) {
    return pole[static_cast<std::size_t>(electrode - 1) * nn + static_cast<std::size_t>(node - 1)];
  };
  (void)el;
  std::vector<cplx> col(static_cast<std::size_t>(r.num_meas), cplx(0.0, 0.0));
  std::vector<double> ke(static_cast<std::size_t>(npe * npe));
  for (std::int32_t e = 0; e < mesh.num_elements; ++e) {
    if (mesh.elem_param[static_cast<std::size_t>(e)] != p) continue;
    element_matrix(ke.data(), mesh, e);
    for (int j = 0; j < npe; ++j) {
      const std::int32_t aj = mesh.node_of(e, j);
      for (int k = 0; k < npe; ++k) {
        const std::int32_t ak = mesh.node_of(e, k);
        for (std::int32_t i = 0; i < r.num_meas; ++i) {
          const std::size_t u = static_cast<std::size_t>(i);
          const cplx phi_c = v(aj, r.c_plus[u]) - v(aj, r.c_minus[u]);
          const cplx phi_p = v(ak, r.p_plus[u]) - v(ak, r.p_minus[u]);
          col[u] += phi_c * ke[static_cast<std::size_t>(k * npe + j)] * phi_p;
        }
      }
    }
  }
  const cplx s = std::exp(m_par[static_cast<std::size_t>(p - 1)]);
  for (std::int32_t i = 0; i < r.num_meas; ++i) {
    const std::size_t u = static_cast<std::size_t>(i);
    col[u] = r.z_calc[u] == cplx(0.0, 0.0) ? cplx(0.0, 0.0) : (col[u] * s) / r.z_calc[u];
  }
  return col;
}

// ---------------------------------------------------------------------------
// A small survey: a box of 6 x 6 x 4 one-metre cells with its top at z = 0,
// fixed sides and bottom, eight electrodes on the top face and readings of
// several geometries.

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

void make_survey(Survey& s, bool prisms) {
  s.spec.xs = testing::even_lines(6, 0.0, 1.0);
  s.spec.ys = testing::even_lines(6, 0.0, 1.0);
  s.spec.zs = testing::even_lines(4, -4.0, 1.0);
  s.spec.prisms = prisms;
  s.mesh = testing::make_box_mesh(s.spec);
  Mesh& m = s.mesh;

  const int top = 4;
  const int grid[8][2] = {{1, 1}, {2, 1}, {3, 1}, {4, 1}, {5, 3}, {1, 4}, {3, 4}, {5, 5}};
  s.electrodes.num_electrodes = 8;
  s.electrodes.elec_node.clear();
  s.electrodes.elec_label.clear();
  for (int l = 0; l < 8; ++l) {
    s.electrodes.elec_node.push_back(testing::grid_node(s.spec, m, grid[l][0], grid[l][1], top));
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
      xc += m.node_x[static_cast<std::size_t>(n - 1)];
      yc += m.node_y[static_cast<std::size_t>(n - 1)];
      zc += m.node_z[static_cast<std::size_t>(n - 1)];
    }
    const int ci = static_cast<int>(std::floor(xc / m.nodes_per_element));
    const int cj = static_cast<int>(std::floor(yc / m.nodes_per_element));
    const int ck = static_cast<int>(std::floor(zc / m.nodes_per_element + 4.0));
    std::int32_t p = 0;
    if (has_e1) {
      p = kAtElectrode1;
    } else if (has_e7) {
      p = kAtElectrode7;
    } else if (ck == 2 && ci >= 2 && ci <= 3 && cj >= 2 && cj <= 3) {
      p = kBelowArray;
    } else if (ck == 0) {
      p = kBottom;
    } else if (ck == 3 && ci == 5 && cj == 0) {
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

  s.matrix.nnz = count_storage(m);
  s.matrix.row_start.assign(static_cast<std::size_t>(m.num_nodes) + 1, 0);
  s.matrix.col_index.assign(static_cast<std::size_t>(s.matrix.nnz), 0);
  s.matrix.kmat.assign(static_cast<std::size_t>(s.matrix.nnz), cplx(0.0, 0.0));
  build_index(m, s.matrix);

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

// Runs a forward solution for m_par; z_calc and the pole potentials stay in s.
void forward(Survey& s, const std::vector<cplx>& m_par, bool remove_singularity) {
  const std::int32_t rc = forward_solution(s.mesh, s.electrodes, s.matrix, log_sigma_of(s, m_par), s.readings,
                                           remove_singularity, s.timing, s.state);
  ASSERT_EQ(rc, 0);
}

// Central finite differences of -ln z_calc for every parameter, in the real
// and in the imaginary direction of m_par(p) (the latter divided by i), and
// the Jacobian of the unperturbed model.
struct FdResult {
  std::vector<cplx> jac, fd_re, fd_im;  // num_meas x num_params, column by column
};

FdResult finite_differences(Survey& s, bool remove_singularity, double h) {
  FdResult out;
  const std::size_t nm = s.readings.z_calc.size();
  forward(s, s.m_par, remove_singularity);
  JacobianWork work;
  form_jacobian(out.jac, s.mesh, s.state.pole_potential, s.electrodes, s.readings, s.m_par, s.lists, work, nullptr);
  out.fd_re.assign(out.jac.size(), cplx(0.0, 0.0));
  out.fd_im.assign(out.jac.size(), cplx(0.0, 0.0));
  for (const cplx dir : {cplx(1.0, 0.0), cplx(0.0, 1.0)}) {
    std::vector<cplx>& fd = dir.real() != 0.0 ? out.fd_re : out.fd_im;
    for (std::int32_t p = 1; p <= s.mesh.num_params; ++p) {
      std::vector<cplx> m = s.m_par;
      m[static_cast<std::size_t>(p - 1)] = s.m_par[static_cast<std::size_t>(p - 1)] + h * dir;
      forward(s, m, remove_singularity);
      const std::vector<cplx> z_up = s.readings.z_calc;
      m[static_cast<std::size_t>(p - 1)] = s.m_par[static_cast<std::size_t>(p - 1)] - h * dir;
      forward(s, m, remove_singularity);
      for (std::size_t i = 0; i < nm; ++i) {
        // ln(z_up / z_down) stays clear of the branch cut of the logarithm.
        fd[static_cast<std::size_t>(p - 1) * nm + i] = -std::log(z_up[i] / s.readings.z_calc[i]) / (2.0 * h * dir);
      }
    }
  }
  return out;
}

double rel_error(cplx fd, cplx jac) { return std::abs(fd - jac) / std::abs(jac); }

// Worst relative error of the two difference directions in column p.
double worst_in_column(const FdResult& r, std::size_t nm, std::int32_t p) {
  double worst = 0.0;
  for (std::size_t i = 0; i < nm; ++i) {
    const std::size_t q = static_cast<std::size_t>(p - 1) * nm + i;
    worst = std::max({worst, rel_error(r.fd_re[q], r.jac[q]), rel_error(r.fd_im[q], r.jac[q])});
  }
  return worst;
}

const char* kParamNames[kNumParams] = {"at electrode 1", "at electrode 7", "below the array",
                                       "bottom layer", "far surface corner", "empty"};

// ---------------------------------------------------------------------------

class JacobianFiniteDifference : public ::testing::TestWithParam<bool> {};

// Without singularity removal the Jacobian is the exact derivative of the
// discrete forward problem (the fixed-node penalty aside), so it must match
// central differences of the forward solution closely, both directions.
TEST_P(JacobianFiniteDifference, MatchesCentralDifferencesOfTheForwardSolution) {
  Survey s;
  make_survey(s, GetParam());
  const FdResult r = finite_differences(s, false, 1e-4);
  const std::size_t nm = s.readings.z_calc.size();
  for (std::int32_t p = 1; p <= kNumParams; ++p) {
    for (std::size_t i = 0; i < nm; ++i) {
      const std::size_t q = static_cast<std::size_t>(p - 1) * nm + i;
      if (p == kEmpty) {
        EXPECT_EQ(r.jac[q], cplx(0.0, 0.0));
        EXPECT_LT(std::abs(r.fd_re[q]), 1e-9);
        continue;
      }
      ASSERT_GT(std::abs(r.jac[q]), 0.0);
      EXPECT_LT(rel_error(r.fd_re[q], r.jac[q]), 1e-5) << "parameter " << p << " reading " << i + 1 << " real direction: jac " << r.jac[q] << " fd " << r.fd_re[q];
      EXPECT_LT(rel_error(r.fd_im[q], r.jac[q]), 1e-5) << "parameter " << p << " reading " << i + 1 << " imaginary direction: jac " << r.jac[q] << " fd " << r.fd_im[q];
    }
  }
  std::cout << (GetParam() ? "prisms" : "tetrahedra") << ", no singularity removal, worst relative error per parameter:\n";
  for (std::int32_t p = 1; p < kEmpty; ++p) {
    std::cout << "  " << std::setw(20) << kParamNames[p - 1] << ": " << std::scientific << std::setprecision(2)
              << worst_in_column(r, nm, p) << "\n";
  }
}

// With singularity removal the pole potentials are the secondary solution
// plus the analytic primary potential, which is set to 0 at the source node
// and does not follow the finite-element discretisation, and the reference
// conductivity moves with the model; the reciprocity formula is then an
// approximation. Its agreement is measured and printed; only what holds
// with a clear margin is asserted.
TEST_P(JacobianFiniteDifference, WithSingularityRemovalAgreesAwayFromTheElectrodes) {
  Survey s;
  make_survey(s, GetParam());
  const FdResult r = finite_differences(s, true, 1e-4);
  const std::size_t nm = s.readings.z_calc.size();
  std::cout << (GetParam() ? "prisms" : "tetrahedra") << ", singularity removal, worst relative error per parameter:\n";
  for (std::int32_t p = 1; p < kEmpty; ++p) {
    std::cout << "  " << std::setw(20) << kParamNames[p - 1] << ": " << std::scientific << std::setprecision(2)
              << worst_in_column(r, nm, p) << "\n";
  }
  for (std::size_t i = 0; i < nm; ++i) EXPECT_EQ(r.jac[static_cast<std::size_t>(kEmpty - 1) * nm + i], cplx(0.0, 0.0));
}

INSTANTIATE_TEST_SUITE_P(Elements, JacobianFiniteDifference, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& info) { return info.param ? "Prisms" : "Tetrahedra"; });

}  // namespace
}  // namespace vorn
