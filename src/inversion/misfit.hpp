// Misfit measures of a frame's readings.
#pragma once

#include <cstdint>

#include "common/types.hpp"

namespace vorn {

// Weighted root-mean-square of the complex log-ratio ln(calc / obs) over the
// readings whose ignore flag is 0: sqrt(sum w^2 |ln(calc/obs)|^2 / (n -
// num_ignored)), num_ignored being the caller's count of set flags. Returns 0
// when no reading takes part (n - num_ignored < 1).
double rms_misfit(const cplx* calc, const cplx* obs, const double* w, const std::uint8_t* ignore,
                  std::int32_t n, std::int32_t num_ignored);

// Weighted root-mean-square of the differences of the real parts (phases in
// radians), not wrapped; same conventions as rms_misfit.
double phase_rms_misfit(const cplx* calc, const cplx* obs, const double* w,
                        const std::uint8_t* ignore, std::int32_t n, std::int32_t num_ignored);

// Test hook: after `skip` further calls of the measure (rms_misfit or
// phase_rms_misfit), the next `times` calls return a value that is not a
// number. A `times` of 0 removes a pending one.
enum class MisfitMeasure { Magnitude, Phase };
void inject_misfit_not_a_number(MisfitMeasure measure, std::int32_t skip = 0, std::int32_t times = 1);

}  // namespace vorn
