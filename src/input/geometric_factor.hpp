// Geometric factor of a four-electrode reading over a homogeneous half-space
// whose surface is the horizontal plane z = mesh.z_ref; each current
// electrode is mirrored in that plane. Apparent resistivity = K * Re(Z).
#pragma once

#include <cstdint>

#include "common/types.hpp"

namespace vorn {

// K for the electrodes P+, P-, C+, C- given by their 1-based numbers in the
// electrode list. Nothing is guarded: potential electrodes on one
// equipotential of the current pair give G = 0 and an infinite K, a potential
// electrode on a current electrode (or its image) an infinite term and a K of
// 0 or not-a-number. The measurement reader relies on this: an infinite
// apparent resistivity falls outside its rejection window and is dropped.
// An electrode number outside 1..num_electrodes, or an electrode node outside
// the mesh, throws std::invalid_argument (the readers never pass one).
double geometric_factor(const Mesh& mesh, const Electrodes& electrodes, std::int32_t p_plus,
                        std::int32_t p_minus, std::int32_t c_plus, std::int32_t c_minus);

}  // namespace vorn
