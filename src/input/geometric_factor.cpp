#include "input/geometric_factor.hpp"

#include <cmath>
#include <stdexcept>

namespace vorn {

namespace {

struct Position {
  double x, y, d;  // d: height above the reference plane
};

Position position(const Mesh& mesh, const Electrodes& electrodes, std::int32_t electrode) {
  // The readers match every electrode of a reading and check every electrode
  // node; these tests only keep a broken caller from reading past the arrays.
  if (electrode < 1 || electrode > electrodes.num_electrodes) {
    throw std::invalid_argument("geometric_factor: electrode number outside the electrode list");
  }
  const std::int32_t node = electrodes.elec_node[static_cast<std::size_t>(electrode) - 1];
  if (node < 1 || node > mesh.num_nodes) {
    throw std::invalid_argument("geometric_factor: electrode node outside the mesh");
  }
  const auto n = static_cast<std::size_t>(node) - 1;
  return {mesh.node_x[n], mesh.node_y[n], mesh.node_z[n] - mesh.z_ref};
}

// Inverse distance from P to C plus inverse distance from P to C's image.
double inverse_distances(const Position& p, const Position& c) {
  const double dx = p.x - c.x;
  const double dy = p.y - c.y;
  const double s2 = dx * dx + dy * dy;
  const double below = p.d - c.d;
  const double above = p.d + c.d;
  return 1.0 / std::sqrt(below * below + s2) + 1.0 / std::sqrt(s2 + above * above);
}

}  // namespace

double geometric_factor(const Mesh& mesh, const Electrodes& electrodes, std::int32_t p_plus,
                        std::int32_t p_minus, std::int32_t c_plus, std::int32_t c_minus) {
  constexpr double kFourPi = 12.566370616;  // ten digits, as the apparent resistivities are quoted
  const Position pp = position(mesh, electrodes, p_plus);
  const Position pm = position(mesh, electrodes, p_minus);
  const Position cp = position(mesh, electrodes, c_plus);
  const Position cm = position(mesh, electrodes, c_minus);
  const double g = inverse_distances(pp, cp) - inverse_distances(pm, cp) -
                   inverse_distances(pp, cm) + inverse_distances(pm, cm);
  return 1.0 / (g / kFourPi);
}

}  // namespace vorn
