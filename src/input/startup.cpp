/*
 * Stops a run whose input files are absent and announces the program on console and log. The
 * existence check and other readers of file names share one fatal exit.
 */
#include "input/startup.hpp"

#include <ctime>
#include <filesystem>
#include <string>

#include "common/errors.hpp"
#include "common/printable.hpp"
#include "common/record_writer.hpp"

namespace vorn {

void missing_input(std::string_view name) {
  static const Layout kMissing("(' ','** FATAL: input file missing from folder: ',A)");
  std::string quoted = "\"";
  quoted += printable(name);
  quoted += '"';
  say(Dest::ConsoleThenLog, kMissing, {quoted});
  throw FatalStop{"FATAL error"};
}

void check_input_files() {
  for (const char* name : {"Vorn.in", "protocol.dat", "mesh3d.dat"}) {
    // With an error code, exists does not throw; a query that fails yields false and is reported
    // as a missing file.
    std::error_code ec;
    if (!std::filesystem::exists(name, ec)) missing_input(name);
  }
}

void write_banner() {
  static const Layout kBanner(
      "(/,/,' ','>> V o r n     C o m p l e x   ','R e s i s t i v i t y    M o d e l    v1.1 <<',/)");
  say(Dest::ConsoleThenLog, kBanner);

  const std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  static const Layout kDate("(' ','>> Date: ',I2.2,'-',I2.2,'-',I4)");
  // tm_mon counts from 0 and tm_year from 1900, so 2 and 99 print as 03 and 1999.
  say(Dest::ConsoleThenLog, kDate, {local.tm_mday, local.tm_mon + 1, local.tm_year + 1900});
}

}  // namespace vorn
