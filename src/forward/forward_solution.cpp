#include "forward/forward_solution.hpp"

#include <algorithm>
#include <cmath>
#include <complex>

#include "common/record_writer.hpp"
#include "forward/assembly.hpp"

namespace vorn {

namespace {

// 4 pi and 0.95 as single-precision constants widened to double.
constexpr double kFourPi = 12.566370964050293;
constexpr double kUniformFactor = 0.949999988079071;
constexpr double kUniformTolerance = 1e-6;

}  // namespace

double reference_sigma(const Mesh& mesh, const std::vector<cplx>& log_sigma) {
  double s = 0.0, w = 0.0;
  const double* x = mesh.node_x.data();
  const double* y = mesh.node_y.data();
  const double* z = mesh.node_z.data();
  for (std::int32_t e = 0; e < mesh.num_elements; ++e) {
    const std::int32_t n1 = mesh.node_of(e, 0) - 1, n2 = mesh.node_of(e, 1) - 1;
    const std::int32_t n3 = mesh.node_of(e, 2) - 1, n4 = mesh.node_of(e, 3) - 1;
    const double we =
        ((x[n2] - x[n1]) * (y[n3] - y[n1]) - (x[n3] - x[n1]) * (y[n2] - y[n1])) * 0.5 *
        (z[n4] - z[n1]);
    s += we * log_sigma[e].real();
    w += we;
  }
  double sigma_ref = w != 0.0 ? std::exp(s / w) : 0.0;
  if (!std::isfinite(sigma_ref) || sigma_ref <= 0.0) {
    // Weights that cancel (or nearly so) give no weighted mean: take the
    // plain mean of the log-conductivities instead.
    double mean = 0.0;
    for (std::int32_t e = 0; e < mesh.num_elements; ++e) mean += log_sigma[e].real();
    sigma_ref = std::exp(mesh.num_elements > 0 ? mean / mesh.num_elements : 0.0);
  }
  for (std::int32_t e = 0; e < mesh.num_elements; ++e) {
    if (std::abs(std::exp(log_sigma[e]) - sigma_ref) > kUniformTolerance) return sigma_ref;
  }
  // A uniform model: a reference slightly off the model's own conductivity
  // keeps the secondary source from vanishing.
  return sigma_ref * kUniformFactor;
}

void primary_potential(const Mesh& mesh, std::int32_t source_node, double sigma_ref,
                       std::vector<double>& v_primary) {
  const std::int32_t nn = mesh.num_nodes;
  v_primary.resize(static_cast<std::size_t>(nn));
  const std::int32_t src = source_node - 1;
  const double xs = mesh.node_x[src], ys = mesh.node_y[src], zs = mesh.node_z[src];
  const double scale = kFourPi * sigma_ref;
  for (std::int32_t k = 0; k < nn; ++k) {
    const double dx = mesh.node_x[k] - xs;
    const double dy = mesh.node_y[k] - ys;
    const double zk = mesh.node_z[k];
    const double r = std::sqrt(dx * dx + dy * dy + (zk - zs) * (zk - zs));
    const double r_image = std::sqrt(dx * dx + dy * dy + (zk + zs) * (zk + zs));
    // The source node, and any node at the source or its mirror image,
    // where the potential is infinite, take 0.
    v_primary[k] = (k == src || r == 0.0 || r_image == 0.0) ? 0.0 : (1.0 / r + 1.0 / r_image) / scale;
  }
}

std::int32_t forward_solution(const Mesh& mesh, const Electrodes& electrodes, SparseMatrix& matrix,
                              const std::vector<cplx>& log_sigma, Readings& readings,
                              bool remove_singularity, Stopwatch& timing, ForwardState& state) {
  const std::size_t num_meas = static_cast<std::size_t>(std::max(readings.num_meas, 0));
  if (readings.z_calc.size() < num_meas) readings.z_calc.resize(num_meas);
  std::fill_n(readings.z_calc.begin(), num_meas, cplx(0.0, 0.0));
  if (remove_singularity) state.sigma_ref = reference_sigma(mesh, log_sigma);

  const std::int32_t solve_error =
      solve_poles(mesh, electrodes, matrix, log_sigma, remove_singularity, timing, state);
  if (solve_error != 0) return solve_error;

  // V(a, b): potential at the node of electrode a for a unit current at
  // electrode b (both numbered from 1).
  const std::size_t nn = static_cast<std::size_t>(mesh.num_nodes);
  const cplx* pole = state.pole_potential.data();
  auto v = [&](std::int32_t a, std::int32_t b) {
    return pole[static_cast<std::size_t>(electrodes.elec_node[a - 1] - 1) +
                nn * static_cast<std::size_t>(b - 1)];
  };
  for (std::size_t i = 0; i < num_meas; ++i) {
    const std::int32_t pp = readings.p_plus[i], pm = readings.p_minus[i];
    const std::int32_t cp = readings.c_plus[i], cm = readings.c_minus[i];
    readings.z_calc[i] = ((v(pm, cm) + v(pp, cp)) - v(pm, cp)) - v(pp, cm);
  }

  // Values that are not numbers would poison every misfit, Jacobian and
  // update that follows: such a solution is a failed one.
  const std::size_t potentials = nn * static_cast<std::size_t>(std::max(electrodes.num_electrodes, 0));
  const bool plain_kept = remove_singularity && state.keep_plain_potential;
  if (!all_finite(readings.z_calc.data(), num_meas) || !all_finite(pole, potentials) ||
      (plain_kept && !all_finite(state.plain_potential.data(), potentials))) {
    std::fill_n(readings.z_calc.begin(), num_meas, cplx(0.0, 0.0));
    static const Layout kNotFinite("(' ','Forward solution gives values that are not finite numbers')");
    say(Dest::LogThenConsole, kNotFinite);
    return kSolutionNotFinite;
  }
  return 0;
}

}  // namespace vorn
