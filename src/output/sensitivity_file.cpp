/*
 * Reduces the weighted Jacobian to one real number per parameter, copies that number to the
 * elements of the parameter, and writes its log10 for the active elements. The three functions run
 * in that order, passing the values on in complex vectors with a zero imaginary part. The VTK
 * blocks extend the grid that write_model left open, so they must use the same elem_active filter
 * and element order for values to meet their cells.
 */
#include "output/sensitivity_file.hpp"

#include <algorithm>
#include <cmath>
#include <stdexcept>

#include "output/model_files.hpp"
#include "output/vtk_scalar.hpp"

namespace vorn {

namespace {

// log10 of |s|, the modulus taken without squaring the parts, so that a
// sensitivity beyond about 1e154 or below about 1e-154 keeps its value.
double log10_modulus(cplx s) { return std::log10(std::abs(s)); }

}  // namespace

// An entry 3+4i with weight 2 adds 25 * 4 = 100 to its column's sum. Negative counts are taken as
// 0, and with no readings the parameters get a sensitivity of 0.
void param_sensitivity(const std::vector<cplx>& jac, const std::vector<double>& wgt_mag,
                       std::int32_t num_meas, std::int32_t num_params, std::vector<cplx>& m_par) {
  const auto nm = static_cast<std::size_t>(std::max(num_meas, 0));
  const auto np = static_cast<std::size_t>(std::max(num_params, 0));
  if (jac.size() < nm * np || wgt_mag.size() < nm || m_par.size() < np) {
    throw std::invalid_argument("param_sensitivity: arrays shorter than their counts");
  }
  for (std::size_t p = 0; p < np; ++p) {
    const cplx* column = jac.data() + p * nm;
    double s = 0.0;
    for (std::size_t i = 0; i < nm; ++i) {
      const double re = column[i].real();
      const double im = column[i].imag();
      const double w = wgt_mag[i];
      s += (re * re + im * im) * (w * w);
    }
    m_par[p] = cplx(s, 0.0);
  }
}

void element_sensitivity(const Mesh& mesh, const std::vector<cplx>& m_par,
                         std::vector<cplx>& sens_elem) {
  const auto ne = static_cast<std::size_t>(std::max(mesh.num_elements, 0));
  if (mesh.elem_param.size() < ne) {
    throw std::invalid_argument("element_sensitivity: elem_param shorter than num_elements");
  }
  if (sens_elem.size() != ne) sens_elem.resize(ne);
  for (std::size_t e = 0; e < ne; ++e) {
    const std::int32_t p = mesh.elem_param[e];
    // Parameter numbers count from 1, so p equal to m_par.size() is still valid and names the last
    // entry.
    if (p < 0 || static_cast<std::size_t>(p) > m_par.size()) {
      throw std::invalid_argument("element_sensitivity: parameter number outside m_par");
    }
    sens_elem[e] = p == 0 ? cplx(1.0, 0.0) : m_par[static_cast<std::size_t>(p) - 1];
  }
}

void write_sensitivity(const Mesh& mesh, const std::vector<cplx>& sens_elem, OutputFile& sen_file,
                       OutputFile& vtk_file) {
  static const Layout kSensitivityLine("(3F15.5,TR5,F15.5)");
  static const Layout kSensitivityHead(
      "(/,'SCALARS Sensitivity_map(log10) double 1',/,'LOOKUP_TABLE default')");
  static const Layout kZoneHead("(/,'SCALARS Parameter_zones integer 1',/,'LOOKUP_TABLE default')");
  static const Layout kZoneValue("(I5,$)");

  const auto ne = static_cast<std::size_t>(std::max(mesh.num_elements, 0));
  const int npe = mesh.nodes_per_element;
  // npe < 1 is tested before the product, where a negative npe would turn into a huge size_t.
  if (mesh.elem_active.size() < ne || mesh.elem_zone.size() < ne || sens_elem.size() < ne ||
      npe < 1 || mesh.elem_nodes.size() < ne * static_cast<std::size_t>(npe)) {
    throw std::invalid_argument("write_sensitivity: arrays shorter than the mesh counts");
  }

  // element_centroid can throw in this loop, which runs before anything is appended to the VTK
  // file.
  for (std::size_t e = 0; e < ne; ++e) {
    if (!mesh.elem_active[e]) continue;
    const auto [cx, cy, cz] = element_centroid(mesh, e);
    sen_file.write(kSensitivityLine, {cx, cy, cz, log10_modulus(sens_elem[e])});
  }

  // The leading '/' of each header ends the open value line before it. The
  // map shows log10 0 and a value that is not a number as -999, unlike the
  // sensitivity file.
  vtk_file.write(kSensitivityHead);
  for (std::size_t e = 0; e < ne; ++e) {
    if (!mesh.elem_active[e]) continue;
    write_vtk_scalar(vtk_file, VtkColumn::Narrow, log10_modulus(sens_elem[e]));
  }
  vtk_file.write(kZoneHead);
  // The zones need a pass of their own because a scalar block must be complete before the next
  // header starts.
  for (std::size_t e = 0; e < ne; ++e) {
    if (mesh.elem_active[e]) vtk_file.write(kZoneValue, {mesh.elem_zone[e]});
  }
}

}  // namespace vorn
