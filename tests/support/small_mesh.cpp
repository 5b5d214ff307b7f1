/*
 * Builds tiny meshes by hand, with literal values small enough to check on paper.
 */
#include "support/small_mesh.hpp"

#include <cmath>

namespace vorn::testing {

Mesh two_tetrahedra() {
  Mesh m;
  m.num_nodes = 5;
  m.num_elements = 2;
  m.nodes_per_element = 4;
  m.node_x = {0, 4, 0, 0, 4};
  m.node_y = {0, 0, 4, 0, 4};
  m.node_z = {0, 0, 0, -4, -4};
  // Four node numbers per element, counted from 1: element 1 takes the first four, element 2 the
  // rest.
  m.elem_nodes = {1, 2, 3, 4, 2, 3, 4, 5};
  m.elem_param = {1, 0};
  m.elem_zone = {3, 12};
  m.num_params = 1;
  m.elem_active = {1, 1};
  m.node_active = {1, 1, 1, 1, 1};
  return m;
}

// The minus sign turns the log of resistivity into that of conductivity: magnitude 100 with phase
// 0 gives about -4.605.
cplx log_sigma_of(double mag, double phase) { return -std::log(std::polar(mag, phase)); }

WennerArray wenner_array(const std::int32_t (&first_label)[4], const std::int32_t (&second_label)[4]) {
  WennerArray w;
  w.mesh.num_nodes = 4;
  w.mesh.z_ref = 5.0;
  w.mesh.node_x = {6, 4, 2, 0};
  w.mesh.node_y = {0, 0, 0, 0};
  w.mesh.node_z = {5, 5, 5, 5};
  w.electrodes.num_electrodes = 4;
  w.electrodes.elec_node = {4, 3, 2, 1};
  for (int l = 0; l < 4; ++l) {
    w.electrodes.elec_label.push_back(first_label[l]);
    w.electrodes.elec_label.push_back(second_label[l]);
  }
  return w;
}

}  // namespace vorn::testing
