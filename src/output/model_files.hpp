// Model file and model VTK file: the element values of the complex model
// written as a text table (one line per element of the output region) and as
// a legacy ASCII VTK unstructured grid with five cell scalars; and the three
// digits of a frame number that name a frame's result files.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "common/record_writer.hpp"
#include "common/types.hpp"

namespace vorn {

// What both model files show for one element, derived from its log_sigma.
struct ElementValues {
  double magnitude = 0.0;    // |rho| in ohm.m, rho = exp(-log_sigma)
  float phase_mrad = 0.0f;   // phase of rho rounded to single precision, times 1000 in single precision
  double log10_magnitude = 0.0;
  double log10_sigma_real = 0.0;  // log10 of cos(-phase)/|rho|, trigonometry in single precision
  double log10_sigma_imag = 0.0;  // log10 of sin(-phase)/|rho|; meaningful only when has_sigma_imag
  bool has_sigma_imag = false;    // Im rho < 0: the imaginary conductivity is positive
};

ElementValues element_values(cplx log_sigma);

// Centroid (x, y, z) of element e (0-based): the sums of its nodes'
// co-ordinates divided by nodes_per_element, in double precision, as the
// result files show it. Throws std::invalid_argument when a node number of
// the element lies outside the mesh.
std::array<double, 3> element_centroid(const Mesh& mesh, std::size_t e);

// Writes the active elements of the model (mesh.elem_active, in element
// order) to the model file and the model VTK file, whose points are the
// active nodes (mesh.node_active, in node order). Both files must be open;
// nothing is opened or closed here. The last value line of the VTK file is
// left open, so the caller may append further scalar blocks whose layouts
// begin with '/'; closed as it is, the file ends without a line end. The
// model file writes every value as the record writer does (NaN, infinities,
// asterisks); the VTK cell scalars show each value as vtk_scalar chooses, so
// that all of them read as finite numbers.
// mesh.elem_active and mesh.node_active must hold one flag per element and
// per node (std::invalid_argument otherwise), as must log_sigma per element.
void write_model(const Mesh& mesh, const std::vector<cplx>& log_sigma, OutputFile& model_file,
                 OutputFile& vtk_file);

// Frame number as used in the frame stem: three digits with leading zeros for
// 0 to 999 ("001", "042", "999"). A larger number is written with all its
// digits ("1000", "12345"), so later frames keep distinct file names that
// still sort after "f999"; a negative number is written as its decimal text.
std::string frame_text(std::int32_t n);

}  // namespace vorn
