/*
 * Copies or escapes each byte on its own in a single pass, so malformed UTF-8 needs no special
 * case.
 */
#include "common/printable.hpp"

namespace vorn {

std::string printable(std::string_view text, HighBytes high) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  for (const char ch : text) {
    // Where char is signed, 0xEF would be negative, fail the Keep test and index kHex below zero.
    const unsigned char b = static_cast<unsigned char>(ch);
    if (b == '\\') {
      out += "\\\\";
    } else if (b == '\r') {
      out += "\\r";
    } else if (b == '\t') {
      out += "\\t";
    } else if ((b >= 32 && b < 127) || (b > 127 && high == HighBytes::Keep)) {
      out += ch;
    } else {
      out += "\\x";
      // High nibble first: 0x7F gives '7', then 'F'.
      out += kHex[b >> 4];
      out += kHex[b & 0xF];
    }
  }
  return out;
}

}  // namespace vorn
