#include "output/forward_data.hpp"

#include <cmath>
#include <complex>

#include "input/geometric_factor.hpp"

namespace vorn {

void write_forward_data(const Mesh& mesh, const Electrodes& electrodes, const Readings& readings,
                        OutputFile& out) {
  static const Layout kCount("(I12)");
  static const Layout kReading("(I5,I7,I4,I7,I4,I7,I4,I7,I4,E20.10,F15.5,F15.5)");

  out.write(kCount, {readings.num_meas});
  for (std::int32_t i = 0; i < readings.num_meas; ++i) {
    const auto r = static_cast<std::size_t>(i);
    const double k = geometric_factor(mesh, electrodes, readings.p_plus[r], readings.p_minus[r],
                                      readings.c_plus[r], readings.c_minus[r]);
    const double re = readings.z_calc[r].real();
    const double im = readings.z_calc[r].imag();
    const double phase = std::atan2(im, re);
    const double c = std::cos(phase);
    // K with the sign of the real part: a reversed potential difference gives
    // a negative apparent resistivity.
    const double signed_factor = (k * c) / std::abs(c);
    // The modulus without squaring: the impedances of a model of 1e160 or
    // 1e-160 ohm.m would overflow or underflow as squares.
    const double magnitude = std::abs(readings.z_calc[r]);
    const std::int32_t* l1 = &readings.meas_label1[r * 4];
    const std::int32_t* l2 = &readings.meas_label2[r * 4];
    out.write(kReading, {i + 1, l1[0], l2[0], l1[1], l2[1], l1[2], l2[2], l1[3], l2[3], magnitude,
                         1000.0 * phase, signed_factor * magnitude});
  }
}

}  // namespace vorn
