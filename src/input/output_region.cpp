#include "input/output_region.hpp"

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>

#include "common/count_limits.hpp"
#include "common/errors.hpp"
#include "common/fatal.hpp"
#include "common/record_writer.hpp"

namespace vorn {

namespace {

// Odd number of polyline edges crossed by the ray from (xc, yc) towards
// increasing x. An edge takes part when exactly one of its ends lies at or
// above yc, so a horizontal edge never does and the division is safe; a
// crossing exactly at the centroid (d = 0) is not counted. The order of the
// operations fixes the result for centroids on the boundary.
bool inside_polyline(const double* px, const double* py, int num_points, double xc, double yc) {
  int crossings = 0;
  for (int i = 0; i + 1 < num_points; ++i) {
    const double x1 = px[i], y1 = py[i];
    const double x2 = px[i + 1], y2 = py[i + 1];
    if ((y1 >= yc) == (y2 >= yc)) continue;
    double t = (yc - y1) * (x2 - x1);
    t = t / (y2 - y1);
    const double d = (xc - x1) - t;
    if (d < 0.0) ++crossings;
  }
  return (crossings % 2) == 1;
}

}  // namespace

void select_region(FreeFormatReader& command_file, Mesh& mesh) {
  const std::size_t num_elements = static_cast<std::size_t>(mesh.num_elements);
  const std::size_t num_nodes = static_cast<std::size_t>(mesh.num_nodes);
  mesh.elem_active.assign(num_elements, 1);
  mesh.node_active.assign(num_nodes, 0);

  // The depth range may be open (an infinite bound); a bound or a corner
  // that is not a number would fail every comparison and select elements
  // without a word.
  double region_zmin = 0.0, region_zmax = 0.0;
  command_file.read_values(region_zmin, region_zmax);
  require_setting("Vorn.in", "region_zmin", region_zmin, SettingRange::AnyNumber);
  require_setting("Vorn.in", "region_zmax", region_zmax, SettingRange::AnyNumber);

  std::int32_t num_poly = 0;
  command_file.read_values(num_poly);
  if (num_poly > kMaxPoly) {
    static const Layout kTooMany(
        "(' ','FATAL:  Too many co-ordinates in polyline - reduce',' number to maximum of ',I4)");
    say(Dest::ConsoleThenLog, kTooMany, {kMaxPoly});
    throw FatalStop{"FATAL error"};
  }
  if (num_poly < 0) {
    // No polyline can be built from a negative number of points.
    static const Layout kNegative(
        "(' ','FATAL:  Negative number of co-ordinates in polyline: ',I11)");
    say(Dest::ConsoleThenLog, kNegative, {num_poly});
    throw FatalStop{"FATAL error"};
  }

  // Each point is one read; a count the rest of the file cannot hold ends
  // the run here, as its reads would.
  require_records_fit(command_file, num_poly,
                      "the polyline count declares " + std::to_string(num_poly) + " points");

  std::array<double, kMaxPoly> poly_x{}, poly_y{};
  for (std::int32_t i = 0; i < num_poly; ++i) {
    command_file.read_values(poly_x[i], poly_y[i]);
    const std::string point = " of polyline point " + std::to_string(i + 1);
    require_setting("Vorn.in", "x" + point, poly_x[i], SettingRange::Finite);
    require_setting("Vorn.in", "y" + point, poly_y[i], SettingRange::Finite);
  }

  if (num_poly != 0 &&
      (poly_x[0] != poly_x[num_poly - 1] || poly_y[0] != poly_y[num_poly - 1])) {
    static const Layout kNotClosed(
        "(' ','FATAL:  Error in polyline - the first and last ','pair must be identical')");
    say(Dest::ConsoleThenLog, kNotClosed);
    throw FatalStop{"FATAL error"};
  }

  const int npe = mesh.nodes_per_element;
  for (std::size_t e = 0; e < num_elements; ++e) {
    const std::int32_t* nodes = &mesh.elem_nodes[e * static_cast<std::size_t>(npe)];
    double sx = 0.0, sy = 0.0, sz = 0.0;
    for (int k = 0; k < npe; ++k) {
      const std::size_t n = static_cast<std::size_t>(nodes[k] - 1);
      sx += mesh.node_x[n];
      sy += mesh.node_y[n];
      sz += mesh.node_z[n];
    }
    const double xc = sx / npe, yc = sy / npe, zc = sz / npe;

    bool active;
    if (zc < region_zmin || zc > region_zmax) {
      active = false;
    } else if (num_poly == 0) {
      active = true;
    } else if (num_poly == 1) {
      active = false;
    } else {
      active = inside_polyline(poly_x.data(), poly_y.data(), num_poly, xc, yc);
    }
    mesh.elem_active[e] = active ? 1 : 0;
    if (active) {
      for (int k = 0; k < npe; ++k) mesh.node_active[static_cast<std::size_t>(nodes[k] - 1)] = 1;
    }
  }
}

}  // namespace vorn
