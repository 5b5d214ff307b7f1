#include "forward/element_matrices.hpp"

#include <cmath>
#include <cstddef>

#include "common/errors.hpp"
#include "common/record_writer.hpp"

namespace vorn {

namespace {

struct Point {
  double x, y, z;
};

inline Point corner(const Mesh& mesh, std::int32_t e0, int k0) {
  const std::size_t n = static_cast<std::size_t>(mesh.node_of(e0, k0) - 1);
  return {mesh.node_x[n], mesh.node_y[n], mesh.node_z[n]};
}

// Cofactors of the x, y and z columns for the four rows of the matrix with
// rows (1, x_i, y_i, z_i). Each minor has a column of ones, so it depends on
// co-ordinate differences only: the corners are taken relative to corner 1,
// which keeps the accuracy for large survey co-ordinates.
struct TetraGradients {
  double b[4], c[4], d[4];
  double det;
};

inline TetraGradients tetra_gradients(const Mesh& mesh, std::int32_t e0) {
  const Point p1 = corner(mesh, e0, 0);
  double x[4], y[4], z[4];
  x[0] = y[0] = z[0] = 0.0;
  for (int k = 1; k < 4; ++k) {
    const Point p = corner(mesh, e0, k);
    x[k] = p.x - p1.x;
    y[k] = p.y - p1.y;
    z[k] = p.z - p1.z;
  }
  TetraGradients g;
  // Rows other than i, in ascending order: (j, k, l).
  static constexpr int kOthers[4][3] = {{1, 2, 3}, {0, 2, 3}, {0, 1, 3}, {0, 1, 2}};
  for (int i = 0; i < 4; ++i) {
    const int j = kOthers[i][0], k = kOthers[i][1], l = kOthers[i][2];
    const double xk = x[k] - x[j], xl = x[l] - x[j];
    const double yk = y[k] - y[j], yl = y[l] - y[j];
    const double zk = z[k] - z[j], zl = z[l] - z[j];
    const double m_x = yk * zl - yl * zk;  // minor without column x
    const double m_y = xk * zl - xl * zk;  // minor without column y
    const double m_z = xk * yl - xl * yk;  // minor without column z
    // Cofactor signs for (1-based) row i+1 and columns 2, 3, 4.
    const double s = (i % 2 == 0) ? -1.0 : 1.0;
    g.b[i] = s * m_x;
    g.c[i] = -s * m_y;
    g.d[i] = s * m_z;
  }
  // D = (p2 - p1) . ((p3 - p1) x (p4 - p1)).
  g.det = x[1] * (y[2] * z[3] - y[3] * z[2]) - y[1] * (x[2] * z[3] - x[3] * z[2]) +
          z[1] * (x[2] * y[3] - x[3] * y[2]);
  return g;
}

// Signed area A of the triangle of local nodes 1-3 in the x-y plane and
// the height h = z_4 - z_1 of prism e0.
struct PrismShape {
  double xr[3], yr[3];  // x, y of nodes 1-3
  double area, height;
};

inline PrismShape prism_shape(const Mesh& mesh, std::int32_t e0) {
  PrismShape s;
  for (int k = 0; k < 3; ++k) {
    const std::size_t n = static_cast<std::size_t>(mesh.node_of(e0, k) - 1);
    s.xr[k] = mesh.node_x[n];
    s.yr[k] = mesh.node_y[n];
  }
  const std::size_t n1 = static_cast<std::size_t>(mesh.node_of(e0, 0) - 1);
  const std::size_t n4 = static_cast<std::size_t>(mesh.node_of(e0, 3) - 1);
  s.height = mesh.node_z[n4] - mesh.node_z[n1];
  s.area = ((s.xr[1] - s.xr[0]) * (s.yr[2] - s.yr[0]) - (s.xr[2] - s.xr[0]) * (s.yr[1] - s.yr[0])) / 2.0;
  return s;
}

}  // namespace

void tetra_matrix(double* ke, const Mesh& mesh, std::int32_t e0) {
  const TetraGradients g = tetra_gradients(mesh, e0);
  const double six_d = 6.0 * g.det;
  for (int j = 0; j < 4; ++j) {
    for (int i = j; i < 4; ++i) {
      const double v = (g.b[i] * g.b[j] + g.c[i] * g.c[j] + g.d[i] * g.d[j]) / six_d;
      ke[i + 4 * j] = v;
      ke[j + 4 * i] = v;
    }
  }
}

void prism_matrix(double* ke, const Mesh& mesh, std::int32_t e0) {
  const PrismShape s = prism_shape(mesh, e0);
  const double a = s.area, h = s.height;
  const double b[3] = {s.yr[1] - s.yr[2], s.yr[2] - s.yr[0], s.yr[0] - s.yr[1]};
  const double c[3] = {s.xr[2] - s.xr[1], s.xr[0] - s.xr[2], s.xr[1] - s.xr[0]};
  const double same = h / (12.0 * a);    // lateral factor within one triangle
  const double opposite = same / 2.0;    // lateral factor across the prism
  const double vertical = a / (12.0 * h);
  constexpr int n = 6;  // leading dimension of ke (nodes_per_element of a prism mesh)
  for (int jj = 0; jj < 6; ++jj) {
    for (int ii = 0; ii < 6; ++ii) {
      const int i = ii % 3, j = jj % 3;
      const double gij = b[i] * b[j] + c[i] * c[j];
      const double both = (i == j) ? 2.0 : 1.0;
      const bool same_triangle = (ii < 3) == (jj < 3);
      ke[ii + n * jj] = same_triangle ? gij * same + both * vertical : gij * opposite - both * vertical;
    }
  }
}

void element_matrix(double* ke, const Mesh& mesh, std::int32_t e0) {
  if (mesh.nodes_per_element == 4) {
    tetra_matrix(ke, mesh, e0);
  } else {
    prism_matrix(ke, mesh, e0);
  }
}

double tetra_orientation(const Mesh& mesh, std::int32_t e0) { return tetra_gradients(mesh, e0).det; }

double prism_orientation(const Mesh& mesh, std::int32_t e0) {
  const PrismShape s = prism_shape(mesh, e0);
  return s.area * s.height;
}

void check_elements(const Mesh& mesh) {
  static const Layout kBadNode(
      "(' ','FATAL: element ',I10,' of mesh3d.dat has node number ',I11,"
      "' outside 1 to ',I10)");
  static const Layout kBadVolume(
      "(' ','FATAL: element ',I10,' of mesh3d.dat has zero or negative volume',"
      "' - check the order of its nodes')");
  const int npe = mesh.nodes_per_element;
  const bool tetra = npe == 4;
  const int used = tetra ? 4 : 6;
  for (std::int32_t e0 = 0; e0 < mesh.num_elements; ++e0) {
    for (int k = 0; k < used; ++k) {
      const std::int32_t node = mesh.node_of(e0, k);
      if (node < 1 || node > mesh.num_nodes) {
        say(Dest::ConsoleThenLog, kBadNode, {e0 + 1, node, mesh.num_nodes});
        throw FatalStop{"FATAL error"};
      }
    }
    const double v = tetra ? tetra_orientation(mesh, e0) : prism_orientation(mesh, e0);
    if (!(v > 0.0) || !std::isfinite(v)) {
      say(Dest::ConsoleThenLog, kBadVolume, {e0 + 1});
      throw FatalStop{"FATAL error"};
    }
  }
}

}  // namespace vorn
