#include "output/vtk_scalar.hpp"

#include <charconv>
#include <cmath>
#include <limits>

namespace vorn {

namespace {

constexpr int kDecimals = 5;

// Whether F<width>.5 writes v with at least one blank before it: the digits
// of |v| rounded to five decimals, the point and a minus sign must take
// fewer columns than the field. The values of a block run on in one line
// with nothing between the fields, so a value that fills its whole field
// would join the value before it into one number.
bool fits_fixed(double v, int width) {
  const double a = std::fabs(v);
  if (a < 1e6) return true;  // rounds to at most 7 digits before the point: 14 columns with a sign
  if (a >= 1e20) return false;  // more digits than the wider field holds
  char buf[48];
  const auto r = std::to_chars(buf, buf + sizeof buf, a, std::chars_format::fixed, kDecimals);
  return (r.ptr - buf) + (v < 0 ? 1 : 0) < width;
}

}  // namespace

VtkScalar vtk_scalar(VtkColumn column, double v) {
  static const Layout kWideFixed("(F20.5,$)");
  static const Layout kWideExponent("(E20.5E3,$)");
  static const Layout kNarrowFixed("(F15.5,$)");
  static const Layout kNarrowExponent("(E15.5E3,$)");
  const bool wide = column == VtkColumn::Wide;
  const Layout& fixed = wide ? kWideFixed : kNarrowFixed;
  const Layout& exponent = wide ? kWideExponent : kNarrowExponent;
  const int width = wide ? 20 : 15;  // the fields of the layouts above

  if (std::isnan(v) || v == -std::numeric_limits<double>::infinity()) return {&fixed, kVtkNoValue};
  if (std::fabs(v) > kVtkLargestValue) return {&exponent, std::copysign(kVtkLargestValue, v)};
  if (fits_fixed(v, width)) return {&fixed, v};
  return {&exponent, v};
}

}  // namespace vorn
