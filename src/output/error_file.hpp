// Error file of an inverse frame ("_err.dat"): for every reading that the
// frame's last iteration kept, its electrodes, its weighted misfit, the
// observed and calculated apparent resistivity and phase, and the magnitude
// weight at the start and at the end of the frame.
#pragma once

#include <cstdint>
#include <vector>

#include "common/record_writer.hpp"
#include "common/types.hpp"

namespace vorn {

// Writes the header record, then one record per reading i < num_meas whose
// ignore[i] is 0 (ignore may be null: no reading ignored), in reading order:
//   the label pairs (electrodes.elec_label) of the electrodes p_plus,
//   p_minus, c_plus and c_minus of the reading, in that order, so a reading
//   whose potential electrodes were exchanged when it was read shows them
//   exchanged;
//   |ln(z_calc / z_obs)| * wgt_mag (complex natural logarithm);
//   K * Re(z_obs) and K * Re(z_calc), K the geometric factor of the reading;
//   1000 * atan2(Im, Re) of z_obs and of z_calc (mrad);
//   wgt_orig (the weight at the start of the frame), readings.wgt_mag (the
//   weight at the end), and 1 when the two differ (exact comparison, a
//   not-a-number counts as different), else 0.
// Nothing is guarded: a z_calc of 0 gives an infinite misfit (written as the
// record writer writes an infinity), zero apparent resistivity and a phase
// of 0; a value too wide for its field is written as asterisks.
// err_file must be open; nothing is opened or closed here. Arrays shorter
// than num_meas, or an electrode number outside the electrode list, throw
// std::invalid_argument (the frame loop never passes them).
void write_errors(const Mesh& mesh, const Electrodes& electrodes, const Readings& readings,
                  const std::vector<double>& wgt_orig, const std::uint8_t* ignore,
                  OutputFile& err_file);

}  // namespace vorn
