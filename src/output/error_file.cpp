/*
 * Writes a header and then one row for each reading that the ignore flags leave in, comparing
 * observed with calculated values and the original with the final weight. Array sizes are checked
 * before the header goes out, so short arrays throw with nothing written. The file belongs to the
 * caller and is not closed here.
 */
#include "output/error_file.hpp"

#include <algorithm>
#include <cmath>
#include <stdexcept>

#include "input/geometric_factor.hpp"

namespace vorn {

void write_errors(const Mesh& mesh, const Electrodes& electrodes, const Readings& readings,
                  const std::vector<double>& wgt_orig, const std::uint8_t* ignore,
                  OutputFile& err_file) {
  static const Layout kHeader(
      "(' ',TR6,'P+  ',TR7,'P-',TR13,'C+  ',TR8,'C-',TR5,'Normalised_Error',TR1,'Observed_Rho',"
      "TR2,'Calculated_Rho',TR1,'Observed_Phase',TR1,'Calculated_Phase',TR1,'Original_Weight',"
      "TR1,'Final_Weight  C')");
  static const Layout kReading(
      "(2I5,TR2,2I5,TR5,2I5,TR2,2I5,F15.5,TR5,E12.5,TR3,E12.5,TR4,F11.3,TR4,F11.3,TR4,E12.5,"
      "TR4,E12.5,I3)");

  // A negative count becomes 0 before the cast, which would otherwise turn it into a huge unsigned
  // size.
  const auto num_meas = static_cast<std::size_t>(std::max(readings.num_meas, 0));
  const auto num_electrodes = static_cast<std::size_t>(std::max(electrodes.num_electrodes, 0));
  if (readings.p_plus.size() < num_meas || readings.p_minus.size() < num_meas ||
      readings.c_plus.size() < num_meas || readings.c_minus.size() < num_meas ||
      readings.z_obs.size() < num_meas || readings.z_calc.size() < num_meas ||
      readings.wgt_mag.size() < num_meas || wgt_orig.size() < num_meas ||
      electrodes.elec_label.size() < 2 * num_electrodes) {
    throw std::invalid_argument("write_errors: arrays shorter than their counts");
  }

  err_file.write(kHeader);
  for (std::size_t i = 0; i < num_meas; ++i) {
    // A null flag array means that every reading is written.
    if (ignore != nullptr && ignore[i] != 0) continue;
    // The geometric factor also checks the four electrode numbers, before
    // they index the label list.
    const double k = geometric_factor(mesh, electrodes, readings.p_plus[i], readings.p_minus[i],
                                      readings.c_plus[i], readings.c_minus[i]);
    // Each electrode owns two consecutive labels: electrode 3 has entries 4 and 5.
    const auto labels = [&](std::int32_t electrode) {
      return &electrodes.elec_label[2 * (static_cast<std::size_t>(electrode) - 1)];
    };
    const std::int32_t* pp = labels(readings.p_plus[i]);
    const std::int32_t* pm = labels(readings.p_minus[i]);
    const std::int32_t* cp = labels(readings.c_plus[i]);
    const std::int32_t* cm = labels(readings.c_minus[i]);

    const cplx z_obs = readings.z_obs[i];
    const cplx z_calc = readings.z_calc[i];
    const double wgt_final = readings.wgt_mag[i];
    // The complex logarithm joins both misfits: its real part is the log of the magnitude ratio,
    // its imaginary part the phase difference in radians. With equal phases, z_calc = 1.1 z_obs
    // and weight 20 give 0.0953 * 20 = 1.906.
    const double misfit = std::abs(std::log(z_calc / z_obs)) * wgt_final;
    // '!=' is true for a not-a-number on either side: such a weight counts
    // as changed.
    const int changed = wgt_orig[i] != wgt_final ? 1 : 0;
    // Phases are written in milliradians; atan2 keeps the quadrant, so a negative real part gives
    // a magnitude above 1570.
    err_file.write(kReading,
                   {pp[0], pp[1], pm[0], pm[1], cp[0], cp[1], cm[0], cm[1], misfit,
                    k * z_obs.real(), k * z_calc.real(),
                    1000.0 * std::atan2(z_obs.imag(), z_obs.real()),
                    1000.0 * std::atan2(z_calc.imag(), z_calc.real()), wgt_orig[i], wgt_final,
                    changed});
  }
}

}  // namespace vorn
