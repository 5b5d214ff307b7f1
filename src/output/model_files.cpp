/*
 * Turns the complex log conductivity of the active elements into the numbers a user sees and
 * writes them twice, as a text table and as a legacy VTK grid. write_model computes centroid and
 * values in a single pass, writes the table lines and keeps the values, so the VTK scalars later
 * repeat the same numbers. The VTK part depends on order: points, cells, cell types, then the
 * scalar blocks, with cells and scalars matched by position alone. Value lines stay open until the
 * leading '/' of the next header ends them.
 */
#include "output/model_files.hpp"

#include <cmath>
#include <stdexcept>

#include "output/vtk_scalar.hpp"

namespace vorn {

// Since conductivity is 1/rho, it has the modulus 1/|rho| and the angle -phase, which gives both
// parts without a complex division. For log_sigma = (-ln 100, 0.01), rho has magnitude 100 and
// phase -10 mrad; log10_sigma_real is about -2 and log10_sigma_imag is log10(sin(0.01)/100), about
// -4.
ElementValues element_values(cplx log_sigma) {
  ElementValues v;
  const cplx rho = std::exp(-log_sigma);
  const double re = rho.real();
  const double im = rho.imag();
  // The modulus scaled so that it neither overflows nor underflows: the sum
  // of squares would turn every magnitude beyond about 1e154 ohm.m into
  // infinity and every one below about 1e-154 into 0.
  v.magnitude = std::abs(rho);
  // The phase is shown in single precision; the conductivity parts are
  // formed from that same single-precision angle so both agree.
  const float phase = static_cast<float>(std::atan2(im, re));
  v.phase_mrad = phase * 1000.0f;
  v.log10_magnitude = std::log10(v.magnitude);
  const float cos_phase = std::cos(-phase);
  const float sin_phase = std::sin(-phase);
  v.log10_sigma_real = std::log10(static_cast<double>(cos_phase) / v.magnitude);
  // With im at 0 or above, sin(-phase) is not positive and its log10 would be no finite number, so
  // the field keeps its initial 0 and the flag tells the writer to leave it out. A not-a-number im
  // also gives false.
  v.has_sigma_imag = im < 0.0;
  if (v.has_sigma_imag) {
    v.log10_sigma_imag = std::log10(static_cast<double>(sin_phase) / v.magnitude);
  }
  return v;
}

std::array<double, 3> element_centroid(const Mesh& mesh, std::size_t e) {
  const int npe = mesh.nodes_per_element;
  double cx = 0.0, cy = 0.0, cz = 0.0;
  for (int k = 0; k < npe; ++k) {
    const std::int32_t node = mesh.elem_nodes[e * static_cast<std::size_t>(npe) + static_cast<std::size_t>(k)];
    // This must precede the subtraction below: node numbers count from 1, and a 0 would wrap to a
    // huge index.
    if (node < 1 || node > mesh.num_nodes) throw std::invalid_argument("element node outside the mesh");
    const auto n = static_cast<std::size_t>(node) - 1;
    cx += mesh.node_x[n];
    cy += mesh.node_y[n];
    cz += mesh.node_z[n];
  }
  return {cx / npe, cy / npe, cz / npe};
}

// The table is complete before the first VTK record is written. A bad node number therefore throws
// with earlier table lines already in model_file but vtk_file untouched.
void write_model(const Mesh& mesh, const std::vector<cplx>& log_sigma, OutputFile& model_file,
                 OutputFile& vtk_file) {
  static const Layout kModelLine("(3F15.5,E15.5,F15.5,3E15.5)");
  static const Layout kVtkHead(
      "('# vtk DataFile Version 3.0',/,'Output from Kol',/,'ASCII',/,"
      "'DATASET UNSTRUCTURED_GRID',/,'POINTS ',I10,' double')");
  static const Layout kPoint("(3E15.5)");
  static const Layout kCellsHead("(' ','CELLS ',2I10)");
  static const Layout kCell("(7I10)");
  static const Layout kCellTypesHead("('CELL_TYPES',I10)");
  static const Layout kCellType("(I3,$)");
  static const Layout kMagnitudeHead(
      "(/,'POINT_DATA',I10,/,'CELL_DATA',I10,/,'SCALARS Magnitude(ohm.m) double 1',/,"
      "'LOOKUP_TABLE default')");
  static const Layout kPhaseHead("(/,'SCALARS Phase(mrad) double 1',/,'LOOKUP_TABLE default')");
  static const Layout kLog10Head(
      "(/,'SCALARS Magnitude(log10) double 1',/,'LOOKUP_TABLE default')");
  static const Layout kSigmaRealHead(
      "(/,'SCALARS Sigma_real(log10) double 1',/,'LOOKUP_TABLE default')");
  static const Layout kSigmaImagHead(
      "(/,'SCALARS Sigma_imag(log10) double 1',/,'LOOKUP_TABLE default')");

  const std::size_t num_nodes = static_cast<std::size_t>(mesh.num_nodes);
  const std::size_t num_elements = static_cast<std::size_t>(mesh.num_elements);
  const int npe = mesh.nodes_per_element;
  // A negative count became a huge size_t in the casts above and is refused here too. log_sigma
  // and elem_nodes may be longer than needed; the two flag arrays must match exactly.
  if (mesh.elem_active.size() != num_elements || mesh.node_active.size() != num_nodes ||
      log_sigma.size() < num_elements ||
      mesh.elem_nodes.size() < num_elements * static_cast<std::size_t>(npe)) {
    throw std::invalid_argument("write_model: mesh arrays do not match the mesh counts");
  }

  // Point position (0-based) of node k (1-based): the number of active nodes
  // among 1..k, minus one. One prefix count serves every cell.
  std::vector<std::int32_t> point_of(num_nodes + 1, 0);
  std::int32_t num_active_nodes = 0;
  for (std::size_t n = 0; n < num_nodes; ++n) {
    if (mesh.node_active[n]) ++num_active_nodes;
    // Flags 1, 0, 1 give positions 0, 0, 1 for nodes 1 to 3. An inactive node takes the position
    // of the active node before it, or -1 when there is none, so an entry has meaning only for an
    // active node.
    point_of[n + 1] = num_active_nodes - 1;
  }

  // Model file, computing each active element's values once for the VTK
  // scalar blocks as well.
  std::size_t num_written = 0;
  for (std::size_t e = 0; e < num_elements; ++e) num_written += mesh.elem_active[e] ? 1 : 0;
  // active[j] is the 0-based number of the element whose values are values[j]; the cells and the
  // scalar blocks rely on this pairing.
  std::vector<std::int32_t> active;
  std::vector<ElementValues> values;
  active.reserve(num_written);
  values.reserve(num_written);
  for (std::size_t e = 0; e < num_elements; ++e) {
    if (!mesh.elem_active[e]) continue;
    const auto [cx, cy, cz] = element_centroid(mesh, e);
    const ElementValues v = element_values(log_sigma[e]);
    // Without a positive imaginary conductivity the line ends after seven values, since a 0 in the
    // last column would read as a conductivity of 1.
    if (v.has_sigma_imag) {
      model_file.write(kModelLine, {cx, cy, cz, v.magnitude, v.phase_mrad, v.log10_magnitude,
                                    v.log10_sigma_real, v.log10_sigma_imag});
    } else {
      model_file.write(kModelLine, {cx, cy, cz, v.magnitude, v.phase_mrad, v.log10_magnitude,
                                    v.log10_sigma_real});
    }
    active.push_back(static_cast<std::int32_t>(e));
    values.push_back(v);
  }
  const auto num_active_elements = static_cast<std::int32_t>(active.size());

  vtk_file.write(kVtkHead, {num_active_nodes});
  for (std::size_t n = 0; n < num_nodes; ++n) {
    if (mesh.node_active[n]) vtk_file.write(kPoint, {mesh.node_x[n], mesh.node_y[n], mesh.node_z[n]});
  }

  // The second number is the count of integers in the cell list, a node count plus npe nodes per
  // cell: 10 tetrahedra give 50, 10 wedges give 70.
  vtk_file.write(kCellsHead, {num_active_elements, num_active_elements * (npe + 1)});
  for (const std::int32_t e : active) {
    // These node numbers index point_of directly because its slot 0 is unused. element_centroid
    // has already checked their range for the active elements.
    const std::int32_t* nodes = &mesh.elem_nodes[static_cast<std::size_t>(e) * npe];
    if (npe == 6) {
      vtk_file.write(kCell, {6, point_of[nodes[0]], point_of[nodes[1]], point_of[nodes[2]],
                             point_of[nodes[3]], point_of[nodes[4]], point_of[nodes[5]]});
    } else {
      vtk_file.write(kCell, {npe, point_of[nodes[0]], point_of[nodes[1]], point_of[nodes[2]],
                             point_of[nodes[3]]});
    }
  }

  vtk_file.write(kCellTypesHead, {num_active_elements});
  const int cell_type = npe == 6 ? 13 : 10;  // VTK wedge or tetrahedron
  for (std::int32_t i = 0; i < num_active_elements; ++i) vtk_file.write(kCellType, {cell_type});

  // Cell scalars: every value one the VTK reader takes as a finite number
  // (the model file above keeps NaN, infinities and asterisks as they are).
  constexpr VtkColumn kWide = VtkColumn::Wide;      // (F20.5,$)
  constexpr VtkColumn kNarrow = VtkColumn::Narrow;  // (F15.5,$)
  vtk_file.write(kMagnitudeHead, {num_active_nodes, num_active_elements});
  for (const ElementValues& v : values) write_vtk_scalar(vtk_file, kWide, v.magnitude);
  vtk_file.write(kPhaseHead);
  for (const ElementValues& v : values) write_vtk_scalar(vtk_file, kNarrow, v.phase_mrad);
  vtk_file.write(kLog10Head);
  for (const ElementValues& v : values) write_vtk_scalar(vtk_file, kNarrow, v.log10_magnitude);
  vtk_file.write(kSigmaRealHead);
  for (const ElementValues& v : values) write_vtk_scalar(vtk_file, kNarrow, v.log10_sigma_real);
  vtk_file.write(kSigmaImagHead);
  for (const ElementValues& v : values) {
    // A cell cannot be left out here as in the table: the block needs one value per cell, or later
    // values would shift to the wrong cells.
    write_vtk_scalar(vtk_file, kNarrow, v.has_sigma_imag ? v.log10_sigma_imag : 0.0);
  }
}

// For 42 the digits come out as 0, 4 and 2, giving "042". Arithmetic on three digits holds only up
// to 999, hence the range test and the plain decimal text outside it.
std::string frame_text(std::int32_t n) {
  if (n >= 0 && n <= 999) {
    const std::int32_t d1 = n / 100;
    const std::int32_t d2 = (n - 100 * d1) / 10;
    const std::int32_t d3 = n - 100 * d1 - 10 * d2;
    return {static_cast<char>('0' + d1), static_cast<char>('0' + d2), static_cast<char>('0' + d3)};
  }
  return std::to_string(n);
}

}  // namespace vorn
