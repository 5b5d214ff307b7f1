#include "input/start_model.hpp"

#include <cmath>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <system_error>

#include "common/errors.hpp"
#include "common/printable.hpp"
#include "common/record_writer.hpp"
#include "input/startup.hpp"

namespace vorn {

namespace {

// ln of the complex conductivity of a resistivity of magnitude r (ohm.m) and
// phase p (mrad): -ln(r e^{iq}), q in radians. The phase is scaled by the
// single-precision 0.001 widened to double, the product formed in double.
cplx log_conductivity(double r, double p) {
  const double q = p * kSingle0p001;
  return -std::log(cplx(r * std::cos(q), r * std::sin(q)));
}

// A magnitude of 0 would give an infinite log-conductivity and a negative one
// a phase turned by pi; a non-finite phase would give not-a-number.
bool usable(double r, double p) { return std::isfinite(r) && r > 0.0 && std::isfinite(p); }

// Whether the file begins with the three bytes of a UTF-8 byte-order mark,
// which the free-format reader takes as part of the first value.
bool starts_with_byte_order_mark(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  char head[3] = {};
  in.read(head, sizeof head);
  return in.gcount() == 3 && std::string_view(head, 3) == kByteOrderMark;
}

std::string trim_trailing_blanks(const std::string& s) {
  const auto end = s.find_last_not_of(' ');
  return end == std::string::npos ? std::string() : s.substr(0, end + 1);
}

}  // namespace

void read_start_model(FreeFormatReader& command_file, const Mesh& mesh, Settings& settings,
                      std::vector<cplx>& log_sigma) {
  const std::size_t n = static_cast<std::size_t>(mesh.num_elements > 0 ? mesh.num_elements : 0);
  log_sigma.resize(n);

  command_file.read_values(settings.model_flag);

  if (settings.model_flag != 0) {
    // Homogeneous start model: nothing is printed.
    command_file.read_values(settings.start_mag, settings.start_phase);
    if (!usable(settings.start_mag, settings.start_phase)) {
      static const Layout kBadHomogeneous(
          "(' ','FATAL: start resistivity magnitude ',E12.5,' ohm.m and phase ',E12.5,"
          "' mrad in ',A,/,TR1,'The magnitude must be a positive number and the phase finite')");
      say(Dest::ConsoleThenLog, kBadHomogeneous,
          {settings.start_mag, settings.start_phase, command_file.path()});
      throw FatalStop{"FATAL error"};
    }
    const cplx value = log_conductivity(settings.start_mag, settings.start_phase);
    for (auto& v : log_sigma) v = value;
    return;
  }

  // Model file: its name is the first 20 characters of the next line; the
  // trailing blanks are not part of the name.
  settings.start_model_file = command_file.read_text(20);
  const std::string name = trim_trailing_blanks(settings.start_model_file);
  std::error_code ec;
  if (name.empty() || !std::filesystem::exists(name, ec)) missing_input(name);

  // The name is shown in printable ASCII wherever a message quotes it.
  const std::string shown_file = printable(settings.start_model_file);
  const std::string shown_name = printable(name);
  static const Layout kReading("(' ','>> Reading resistivity model from ',A)");
  say(Dest::ConsoleThenLog, kReading, {shown_file});

  FreeFormatReader model_file(name);
  // Values a record leaves unset (a slash) keep those of the record before.
  float x = 0.0f, y = 0.0f, z = 0.0f;  // centroid: read and not used
  double magnitude = 0.0, phase = 0.0;
  for (std::size_t e = 0; e < n; ++e) {
    try {
      model_file.read_values(x, y, z, magnitude, phase);
    } catch (const IoFailure&) {
      static const Layout kUnreadable(
          "(' ','FATAL: error reading file ',A,/,TR1,'Check file has correct number of entries ',"
          "'(one line for each element) and is correct format')");
      say(Dest::ConsoleThenLog, kUnreadable, {shown_file});
      if (starts_with_byte_order_mark(name)) {
        // The mark is invisible in most editors, and the values after it
        // look right: name it, as the other input files' messages do.
        static const Layout kMark("(TR1,'The file starts with a UTF-8 byte-order mark')");
        say(Dest::ConsoleThenLog, kMark);
      }
      throw FatalStop{"FATAL ERROR"};
    }
    if (!usable(magnitude, phase)) {
      static const Layout kBadElement(
          "(' ','FATAL: element ',I10,' in file ',A,' has resistivity magnitude ',E12.5,"
          "' ohm.m and phase ',E12.5,' mrad',/,TR1,"
          "'The magnitude must be a positive number and the phase finite')");
      say(Dest::ConsoleThenLog, kBadElement,
          {static_cast<long long>(e + 1), shown_name, magnitude, phase});
      throw FatalStop{"FATAL error"};
    }
    log_sigma[e] = log_conductivity(magnitude, phase);
  }
  model_file.close();
}

void build_start_params(const Mesh& mesh, const std::vector<cplx>& log_sigma,
                        std::vector<cplx>& m_start) {
  const std::int32_t num_params = mesh.num_params > 0 ? mesh.num_params : 0;
  m_start.assign(static_cast<std::size_t>(num_params), cplx(0.0, 0.0));
  std::vector<std::uint8_t> carried(static_cast<std::size_t>(num_params), 0);

  for (std::int32_t e = 0; e < mesh.num_elements; ++e) {
    const std::int32_t p = mesh.elem_param[static_cast<std::size_t>(e)];
    if (p == 0) continue;  // fixed resistivity keeps its own value
    if (p < 0 || p > num_params) {
      static const Layout kBadParam(
          "(' ','FATAL: element ',I10,' of mesh3d.dat has parameter ',I11,"
          "' outside 0 to ',I10)");
      say(Dest::ConsoleThenLog, kBadParam, {e + 1, p, num_params});
      throw FatalStop{"FATAL error"};
    }
    m_start[static_cast<std::size_t>(p - 1)] = log_sigma[static_cast<std::size_t>(e)];
    carried[static_cast<std::size_t>(p - 1)] = 1;
  }

  std::int32_t orphans = 0;
  for (auto c : carried) orphans += c ? 0 : 1;
  if (orphans > 0) {
    static const Layout kOrphans(
        "(' ','WARNING: ',I8,' parameters belong to no element and start at 0')");
    say(Dest::Log, kOrphans, {orphans});
  }
}

}  // namespace vorn
