// One value of a cell scalar block of the model VTK file, written so that
// the legacy VTK reader takes it as a finite number. That reader parses
// each value as a C++ stream does: "NaN", "-Infinity", a field of asterisks
// or a three-digit exponent without its letter ("0.12345+100") stop it, and
// the rest of the file is lost. The model file and the sensitivity file keep
// the record writer's own forms for such values.
#pragma once

#include "common/record_writer.hpp"

namespace vorn {

// Shown for log10 of 0 (minus infinity) and for a value that is not a
// number: below every log10 of a positive double (the smallest, that of the
// least subnormal, is about -323.3), so no log10 block can hold it as a
// real value.
inline constexpr double kVtkNoValue = -999.0;

// Shown for plus infinity and for any larger magnitude: the largest double
// rounded down to the five digits of the exponent form, 0.17976E+309.
// Rounded to nearest (0.17977E+309) it would lie above the largest double,
// and a reader would take it as an overflow.
inline constexpr double kVtkLargestValue = 1.7976e308;

// The value columns of the cell scalar blocks: Wide (20 characters) for
// Magnitude(ohm.m), Narrow (15) for every other block of real values.
enum class VtkColumn { Wide, Narrow };

// A value and the layout that writes it: one field, record left open.
struct VtkScalar {
  const Layout* layout;
  double value;
};

// The layout and value that show v in a block of the given column:
//   a finite value whose fixed-point form leaves at least one blank in its
//     field: itself, (F20.5,$) or (F15.5,$), exactly as those layouts write
//     it (the values of a block stand side by side, and a value that filled
//     its field would run into the one before it);
//   minus infinity or not a number: kVtkNoValue in the same fixed-point
//     layout;
//   plus infinity, or a magnitude above kVtkLargestValue: +-kVtkLargestValue
//     in the exponent layout;
//   any other finite value, too wide for the fixed-point field or filling
//     it: itself in the exponent layout of the same width, (E20.5E3,$) or
//     (E15.5E3,$), whose exponent keeps its letter.
VtkScalar vtk_scalar(VtkColumn column, double v);

// Writes v as one value of an open value line of a cell scalar block.
inline void write_vtk_scalar(RecordSink& vtk_file, VtkColumn column, double v) {
  const VtkScalar s = vtk_scalar(column, v);
  vtk_file.write(*s.layout, {s.value});
}

}  // namespace vorn
