#include "input/command_file.hpp"

#include <cmath>
#include <cstdint>
#include <string>

#include "common/count_limits.hpp"
#include "common/errors.hpp"
#include "common/fatal.hpp"
#include "common/printable.hpp"
#include "common/record_writer.hpp"

namespace vorn {

void read_command_header(FreeFormatReader& command_file, Settings& settings) {
  settings.title = command_file.read_text(80);
  // Control bytes of the title (a tab, a CR of a CR CR LF line end) are shown
  // escaped so that they cannot garble the line; bytes above 127 are kept, so
  // that a title written in UTF-8 reads as written.
  static const Layout kTitle("(' ','>> ',A)");
  say(Dest::ConsoleThenLog, kTitle, {printable(settings.title, HighBytes::Keep)});

  std::int32_t job_type = 0, singular_type = 0;
  command_file.read_values(job_type, singular_type);

  if (job_type == 1) {
    settings.is_inverse = true;
    static const Layout kInverse("(' ','>> I n v e r s e   S o l u t i o n','   S e l e c t e d <<')");
    say(Dest::Console, kInverse);
  } else if (job_type == 0) {
    settings.is_inverse = false;
    static const Layout kForward("(' ','>> F o r w a r d   S o l u t i o n','   S e l e c t e d <<')");
    say(Dest::Console, kForward);
  } else {
    static const Layout kBadJob("(' ','FATAL: Incorrect job type specified - must be 0/1')");
    say(Dest::ConsoleThenLog, kBadJob);
    throw FatalStop{"FATAL error"};
  }

  if (singular_type == 0) {
    settings.remove_singularity = false;
  } else if (singular_type == 1) {
    settings.remove_singularity = true;
  } else {
    static const Layout kBadSingular("(' ','FATAL: Singular_type must be 0/1')");
    say(Dest::Log, kBadSingular);
    throw FatalStop{"FATAL error"};
  }
}

void read_inverse_settings(FreeFormatReader& command_file, Settings& s) {
  // A setting that is not a number passes every comparison as false: the
  // run would go on without a word and give no usable frame. Infinities are
  // refused too, but for the resistivity window, whose bounds may be open.
  command_file.read_values(s.ignored_option, s.min_misfit_decrease);
  require_setting("Vorn.in", "min_misfit_decrease", s.min_misfit_decrease, SettingRange::Finite);
  static const Layout kRegularisation("(' ','>> N o r m a l   R e g u l a r i s a t i o n <<')");
  say(Dest::ConsoleThenLog, kRegularisation);

  std::int32_t update_weights = 0;
  command_file.read_values(s.target_rms, s.max_iterations, update_weights, s.alpha_aniso);
  require_setting("Vorn.in", "target_rms", s.target_rms, SettingRange::Finite);
  // The factor weighs the horizontal roughness against the vertical: a
  // negative one makes the roughness indefinite and a NaN or an infinite one
  // makes every misfit NaN, so no frame could give a result. 0 (no
  // horizontal smoothing) is valid.
  if (!(std::isfinite(s.alpha_aniso) && s.alpha_aniso >= 0.0)) {
    fatal_input("Vorn.in: alpha_aniso is " + number_text(s.alpha_aniso) +
                "; it must be a finite number, 0 or above");
  }
  s.update_weights = update_weights > 0;

  s.num_alpha = 10;
  s.alpha_max = 1.0e11;
  s.min_step = kSingle0p001;
  s.min_improvement_pct = 1.0;

  command_file.read_values(s.a_wgt, s.b_wgt, s.c_wgt, s.rho_min, s.rho_max);
  require_setting("Vorn.in", "a_wgt", s.a_wgt, SettingRange::Finite);
  require_setting("Vorn.in", "b_wgt", s.b_wgt, SettingRange::Finite);
  require_setting("Vorn.in", "c_wgt", s.c_wgt, SettingRange::Finite);
  require_setting("Vorn.in", "rho_min", s.rho_min, SettingRange::AnyNumber);
  require_setting("Vorn.in", "rho_max", s.rho_max, SettingRange::AnyNumber);

  if (s.weights_from_data()) {
    static const Layout kFromData(
        "(' ','>> D a t a   w e i g h t s   t o   b e   r e a d ','  f r o m   d a t a   f i l e <<')");
    say(Dest::LogThenConsole, kFromData);
    static const Layout kReport(
        "(/,' ',TR3,'Data weight parameters:',/,"
        "' ',TR5,'Min. magnitude error:                          ',F10.3,/,"
        "' ',TR5,'Min. allowable app. resistivity:               ',E10.3,/,"
        "' ',TR5,'Max. allowable app. resistivity:               ',E10.3,/)");
    say(Dest::Log, kReport, {s.a_wgt, s.rho_min, s.rho_max});
  } else {
    static const Layout kReport(
        "(/,' ',TR3,'Data weight parameters:',/,"
        "' ',TR5,'Relative error of magnitudes:                  ',F10.3,/,"
        "' ',TR5,'Absolute error of phases (mrad):               ',F10.3,/,"
        "' ',TR5,'Min. allowable app. resistivity:               ',E10.3,/,"
        "' ',TR5,'Max. allowable app. resistivity:               ',E10.3,/)");
    say(Dest::Log, kReport, {s.b_wgt, s.c_wgt, s.rho_min, s.rho_max});
  }

  if (s.rho_min >= s.rho_max) {
    static const Layout kBadRange("(' ','FATAL: rho_max is < rho_min ')");
    say(Dest::LogThenConsole, kBadRange);
    throw FatalStop{"FATAL error"};
  }
}

std::int32_t read_electrode_count(FreeFormatReader& command_file) {
  std::int32_t num_electrodes = 0;
  command_file.read_values(num_electrodes);
  return num_electrodes;
}

std::uint64_t electrode_array_bytes(std::int32_t num_nodes, std::int32_t num_electrodes) {
  const std::uint64_t nn = static_cast<std::uint64_t>(num_nodes > 0 ? num_nodes : 0);
  const std::uint64_t ne = static_cast<std::uint64_t>(num_electrodes > 0 ? num_electrodes : 0);
  // elec_node, elec_label (two labels), pole_potential.
  const std::uint64_t lists = ne * 3 * sizeof(std::int32_t);
  const std::uint64_t poles = saturated_product(saturated_product(nn, ne), sizeof(cplx));
  return poles > UINT64_MAX - lists ? UINT64_MAX : poles + lists;
}

void check_electrode_count(const FreeFormatReader& command_file, const Mesh& mesh,
                           std::int32_t num_electrodes) {
  const std::string declaration =
      "the electrode count declares " + std::to_string(num_electrodes) + " electrodes";
  require_records_fit(command_file, num_electrodes, declaration);
  require_memory_for(command_file.path(), electrode_array_bytes(mesh.num_nodes, num_electrodes),
                     declaration);
}

void read_electrodes(FreeFormatReader& command_file, const Mesh& mesh, Electrodes& electrodes) {
  for (std::int32_t l = 0; l < electrodes.num_electrodes; ++l) {
    std::int32_t label1 = 0, label2 = 0, node = 0;
    command_file.read_values(label1, label2, node);
    if (node < 1 || node > mesh.num_nodes) {
      fatal_input("Vorn.in: electrode " + std::to_string(l + 1) + " is on node " +
                  std::to_string(node) + ", outside the mesh nodes 1 to " +
                  std::to_string(mesh.num_nodes));
    }
    electrodes.elec_label[2 * l] = label1;
    electrodes.elec_label[2 * l + 1] = label2;
    electrodes.elec_node[l] = node;
  }
}

}  // namespace vorn
