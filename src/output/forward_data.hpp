// Forward data file "Vorn_forward.dat": the predicted readings of a forward
// job with their apparent resistivities.
#pragma once

#include "common/record_writer.hpp"
#include "common/types.hpp"

namespace vorn {

// Writes the count line (num_meas) and one record per kept reading to `out`,
// which the caller opens and closes: position in the block, the two labels
// of P+, P-, C+ and C- as read, |z_calc|, its phase in mrad, and the apparent
// resistivity K * |z_calc| carrying the sign of the real part of z_calc.
void write_forward_data(const Mesh& mesh, const Electrodes& electrodes, const Readings& readings,
                        OutputFile& out);

}  // namespace vorn
