// Sensitivity of the model to the readings at the normal end of an inverse
// frame: the weighted sensitivity of every parameter, spread over the
// elements, written as the sensitivity file ("_sen.dat") and as two cell
// scalars appended to the frame's model VTK file.
#pragma once

#include <cstdint>
#include <vector>

#include "common/record_writer.hpp"
#include "common/types.hpp"

namespace vorn {

// S_p = sum over readings i = 0 .. num_meas-1 of |jac(i, p)|^2 * wgt_mag(i)^2,
// stored as (S_p, 0) in m_par[p - 1] for p = 1 .. num_params (this overwrites
// the frame's parameter vector; the next frame sets it from the start model
// again). jac holds the Jacobian column by column: jac[(p - 1) * num_meas + i].
// Throws std::invalid_argument when jac, wgt_mag or m_par is shorter than its
// counts.
void param_sensitivity(const std::vector<cplx>& jac, const std::vector<double>& wgt_mag,
                       std::int32_t num_meas, std::int32_t num_params, std::vector<cplx>& m_par);

// sens_elem[e] = m_par[elem_param(e) - 1] for an element with a parameter,
// (1, 0) for an element of fixed resistivity (elem_param 0), so that its
// log10 sensitivity shows as 0. sens_elem is resized to num_elements when
// its size differs. A parameter number outside 0 .. m_par.size() throws
// std::invalid_argument (the mesh reader never lets one through).
void element_sensitivity(const Mesh& mesh, const std::vector<cplx>& m_par,
                         std::vector<cplx>& sens_elem);

// Writes, for each element of the output region (mesh.elem_active) in
// element order, its centroid (sum of its node co-ordinates divided by
// nodes_per_element) and log10 of the modulus sqrt(re^2 + im^2) of
// sens_elem[e] to the sensitivity file; then appends to the model VTK file,
// which must hold write_model's output with its last value line still open,
// the scalar blocks "Sensitivity_map(log10)" (the same values) and
// "Parameter_zones" (mesh.elem_zone), one value line each. The last value
// line is again left open, so the file ends without a line end; with no
// element in the output region both headers begin with an empty line and
// the file ends with the line end of the last header. A sensitivity of 0
// gives log10 0: the sensitivity file shows it as the record writer writes
// minus infinity, the VTK file as -999 (see vtk_scalar).
// Both files must be open; nothing is opened or closed here. Arrays shorter
// than the mesh counts, or an element node outside the mesh, throw
// std::invalid_argument.
void write_sensitivity(const Mesh& mesh, const std::vector<cplx>& sens_elem, OutputFile& sen_file,
                       OutputFile& vtk_file);

}  // namespace vorn
