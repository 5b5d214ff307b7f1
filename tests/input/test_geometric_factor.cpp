#include "input/geometric_factor.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <stdexcept>

namespace vorn {
namespace {

// Four electrodes (numbers 1-4 = C+, P+, P-, C-) on nodes 1-4 at the given
// positions, with reference level z_ref.
struct Array {
  Mesh mesh;
  Electrodes electrodes;
  Array(const double (&x)[4], const double (&z)[4], double z_ref) {
    mesh.num_nodes = 4;
    mesh.z_ref = z_ref;
    mesh.node_x.assign(std::begin(x), std::end(x));
    mesh.node_y.assign(4, 0.0);
    mesh.node_z.assign(std::begin(z), std::end(z));
    electrodes.num_electrodes = 4;
    electrodes.elec_node = {1, 2, 3, 4};
    electrodes.elec_label = {1, 1, 1, 2, 1, 3, 1, 4};
  }
  double k() const { return geometric_factor(mesh, electrodes, 2, 3, 1, 4); }
};

Array wenner(double a, double level, double z_ref) {
  return Array({0, a, 2 * a, 3 * a}, {level, level, level, level}, z_ref);
}

TEST(GeometricFactor, WennerOnTheReferencePlane) {
  for (const double a : {0.5, 1.0, 2.0, 37.5}) {
    SCOPED_TRACE(a);
    EXPECT_NEAR(wenner(a, 0.0, 0.0).k(), 6.283185308 * a, 1e-12 * a);
  }
  // The factor 4 pi is the ten-digit constant, not the double-precision pi.
  EXPECT_NEAR(wenner(2.0, 0.0, 0.0).k(), 12.566370616, 1e-12);
  EXPECT_GT(std::abs(wenner(2.0, 0.0, 0.0).k() - 4.0 * M_PI), 1e-9);
}

TEST(GeometricFactor, SwappingPotentialElectrodesChangesTheSign) {
  const Array a = wenner(3.0, 0.0, 0.0);
  EXPECT_DOUBLE_EQ(geometric_factor(a.mesh, a.electrodes, 3, 2, 1, 4), -a.k());
  EXPECT_DOUBLE_EQ(geometric_factor(a.mesh, a.electrodes, 2, 3, 4, 1), -a.k());
}

TEST(GeometricFactor, ShiftingElectrodesAndReferenceTogetherKeepsK) {
  const Array base({0, 1, 5, 7}, {0, -0.5, -1, 0}, 0.0);
  for (const double shift : {-250.0, -1.0, 3.5, 1000.0}) {
    SCOPED_TRACE(shift);
    const Array moved({0, 1, 5, 7}, {shift, shift - 0.5, shift - 1, shift}, shift);
    EXPECT_NEAR(moved.k(), base.k(), 1e-9 * std::abs(base.k()));
  }
}

// Buried electrodes: the images move away, so K is no longer that of the
// surface array. For a Wenner array at depth h (all electrodes at -h),
// G = 1/a + 1/sqrt(a^2+4h^2) - 1/(2a) - 1/sqrt(4a^2+4h^2) twice.
TEST(GeometricFactor, BuriedArrayUsesTheImages) {
  const double a = 2.0, h = 3.0;
  const double g = 2.0 * (1.0 / a + 1.0 / std::sqrt(a * a + 4 * h * h) - 1.0 / (2 * a) -
                          1.0 / std::sqrt(4 * a * a + 4 * h * h));
  const double k = wenner(a, -h, 0.0).k();
  EXPECT_NEAR(k, 12.566370616 / g, 1e-12 * k);
  EXPECT_GT(k, 1.5 * wenner(a, 0.0, 0.0).k());
  // Deep enough, the images fade: the full-space factor 4 pi a, twice the
  // surface factor.
  EXPECT_NEAR(wenner(a, -1e7, 0.0).k(), 12.566370616 * a, 1e-6 * a);
}

// No guard: an equipotential reading gives an infinite K, which the
// measurement reader's rejection window then drops.
TEST(GeometricFactor, EquipotentialReadingGivesInfiniteK) {
  // P+ and P- both at the midpoint's perpendicular: x = 1.5 between C+ 0 and C- 3.
  Array a({0, 1.5, 1.5, 3}, {0, 0, 0, 0}, 0.0);
  a.mesh.node_y = {0, 1, 2, 0};
  EXPECT_TRUE(std::isinf(a.k()));
}

TEST(GeometricFactor, ElectrodeOutsideTheListIsRefused) {
  Array a = wenner(1.0, 0.0, 0.0);
  EXPECT_THROW(geometric_factor(a.mesh, a.electrodes, 0, 3, 1, 4), std::invalid_argument);
  EXPECT_THROW(geometric_factor(a.mesh, a.electrodes, 2, 3, 1, 5), std::invalid_argument);
  a.electrodes.elec_node[0] = 9;
  EXPECT_THROW(a.k(), std::invalid_argument);
}

}  // namespace
}  // namespace vorn
