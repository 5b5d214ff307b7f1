/*
 * Reports an unusable input value and ends the run by exception: the message goes out first, since
 * the FatalStop thrown after it carries only the short stop text.
 */
#include "common/fatal.hpp"

#include <charconv>
#include <cmath>

#include "common/errors.hpp"
#include "common/record_writer.hpp"

namespace vorn {

void fatal_input(std::string_view text) {
  static const Layout kFatal("(' ','FATAL: ',A)");
  say(Dest::ConsoleThenLog, kFatal, {text});
  throw FatalStop{"FATAL error"};
}

std::string number_text(double value) {
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value < 0 ? "-Infinity" : "Infinity";
  char buf[32];
  // to_chars writes no terminating zero, so r.ptr marks the end of the text.
  const auto r = std::to_chars(buf, buf + sizeof buf, value);
  return std::string(buf, r.ptr);
}

void require_setting(std::string_view file, std::string_view name, double value, SettingRange range) {
  // NaN fails both ranges; an infinity fails only Finite.
  if (range == SettingRange::Finite ? std::isfinite(value) : !std::isnan(value)) return;
  fatal_input(std::string(file) + ": " + std::string(name) + " is " + number_text(value) +
              (range == SettingRange::Finite ? "; it must be a finite number" : "; it must be a number"));
}

}  // namespace vorn
