// Text read from an input file, made fit to quote in a message.
//
// A message that quotes input text shows it in printable ASCII, so that a
// stray byte neither hides (a byte-order mark in front of a number) nor
// garbles the terminal line (a CR left in a line moves the cursor back):
//   CR          \r
//   tab         \t
//   backslash   \\   (so that every escape reads one way)
//   any other byte below 32, 127 and every byte above 127
//               \xNN with two upper-case hexadecimal digits (\x00, \x7F, \xEF)
// Every other byte (blank to tilde) is shown as it is.
#pragma once

#include <string>
#include <string_view>

namespace vorn {

enum class HighBytes {
  Escape,  // bytes above 127 as \xNN: for quoted values, names and tokens
  Keep,    // bytes above 127 as they are: for the run's own title record,
           // so that a title written in UTF-8 reads as written
};

std::string printable(std::string_view text, HighBytes high = HighBytes::Escape);

}  // namespace vorn
