// Hand-sized meshes and models for the writers' byte-exact tests.
#pragma once

#include "common/types.hpp"

namespace vorn::testing {

// Two tetrahedra sharing the face of nodes 2, 3, 4 (nodes 1-5, edge 4 m):
// element 1 has parameter 1 in zone 3, element 2 fixed resistivity in zone
// 12; both elements and every node active.
Mesh two_tetrahedra();

// log_sigma of a resistivity of magnitude `mag` (ohm.m) and phase `phase`
// (rad).
cplx log_sigma_of(double mag, double phase);

// A Wenner array of spacing 2 on the reference plane z = 5: C+ at x = 0
// (electrode 1), P+ at 2 (electrode 2), P- at 4 (electrode 3), C- at 6
// (electrode 4) on nodes 4, 3, 2, 1, so K = 4 pi = 12.566370616. Electrode l
// carries the labels `first_label[l - 1]` and `second_label[l - 1]`.
struct WennerArray {
  Mesh mesh;
  Electrodes electrodes;
};
WennerArray wenner_array(const std::int32_t (&first_label)[4], const std::int32_t (&second_label)[4]);

}  // namespace vorn::testing
