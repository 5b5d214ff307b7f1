// Measurement input: the reading lines of one block of "protocol.dat".
#pragma once

#include <cstdint>
#include <string>

#include "common/free_format.hpp"
#include "common/types.hpp"

namespace vorn {

// Reads readings.num_lines reading lines (the block's count line has been
// read by the caller, which also sized p_plus, p_minus, c_plus, c_minus,
// z_obs and, in an inverse job, wgt_mag and wgt_phase to num_lines entries,
// and meas_label1/2 to 4 * num_lines). Kept readings fill the entries
// 0 .. num_meas-1 in file order; readings.num_meas is set.
//
// A reading line holds the reading number and the label pairs of P+, P-, C+
// and C-; in an inverse job also the magnitude (ohm) and the phase (mrad) of
// the transfer impedance and, when the weights come from the data, the
// magnitude error and the phase error. An inverse job wraps the phase into
// (-pi/2, pi/2] (turning the polarity of the potential pair where that takes
// half a turn), sets the data weights, and drops readings whose line cannot
// be read, whose weight would be infinite, whose labels name no electrode,
// whose geometric factor or apparent resistivity is not a finite number, or
// whose apparent resistivity lies outside rho_min .. rho_max.
// The end of the file inside the block propagates as IoFailure in both jobs;
// in a forward job so does any unreadable line, and a label pair that names
// no electrode stops the run.
void read_protocol(FreeFormatReader& protocol, const Mesh& mesh, const Electrodes& electrodes,
                   const Settings& settings, Readings& readings);

// Bytes of the arrays that a block of `num_lines` readings sizes: those
// read_protocol fills (in an inverse job with the two weights) and z_calc.
std::uint64_t reading_array_bytes(std::int32_t num_lines, bool is_inverse);

// Sizes the reading arrays of a block of `count` lines (extent 0 for a
// negative count) and sets num_lines and num_meas to the count: electrode
// numbers, labels and z_obs, and in an inverse job the two weights. Checks
// first that the machine can back them (error 41 naming the protocol file).
void allocate_readings(Readings& readings, std::int32_t count, bool is_inverse, const std::string& file_name);

// Sets `electrode` to the 1-based number of the electrode whose label pair is
// (label1, label2); the last such electrode of the list wins; when none
// matches, `electrode` is left unchanged.
void find_electrode(const Electrodes& electrodes, std::int32_t label1, std::int32_t label2,
                    std::int32_t& electrode);

}  // namespace vorn
