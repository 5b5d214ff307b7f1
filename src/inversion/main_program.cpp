#include "inversion/main_program.hpp"

#include <algorithm>
#include <memory>
#include <new>
#include <stdexcept>
#include <string>
#include <system_error>

#include "common/count_limits.hpp"
#include "common/errors.hpp"
#include "common/fatal.hpp"
#include "common/record_writer.hpp"
#include "common/termination.hpp"
#include "forward/element_matrices.hpp"
#include "forward/matrix_pattern.hpp"
#include "input/command_file.hpp"
#include "input/memory_estimates.hpp"
#include "input/mesh_file.hpp"
#include "input/output_region.hpp"
#include "input/start_model.hpp"
#include "input/startup.hpp"
#include "input/stopwatch.hpp"
#include "inversion/frame_loop.hpp"
#include "inversion/run.hpp"
#include "output/electrode_files.hpp"

namespace vorn {

bool read_count_line(FreeFormatReader& protocol_file, std::int32_t& count) {
  count = 0;
  try {
    protocol_file.read_values(count);
  } catch (const IoFailure& failure) {
    if (failure.status == kEndOfFile) return false;
    throw;
  }
  // Each reading line is one read: a count the rest of the file cannot hold
  // ends the run here, before the block's arrays are sized from it.
  require_records_fit(protocol_file, count,
                      "the count line declares " + std::to_string(count) + " readings");
  return count != 0;
}

void normal_end(Run& run) {
  timer(run.timing, "stop");
  timing_summary(run.timing);
  // The console first: when it cannot take the record, the run ends with a
  // write error and the log does not claim a normal end.
  static const Layout kEnded("(/,/,' ','>> Program ended normally',/)");
  say(Dest::ConsoleThenLog, kEnded);
}

void end_of_data(Run& run) {
  static const Layout kEndOfData("(/,' ','End of data:  Terminating')");
  say(Dest::LogThenConsole, kEndOfData);
  normal_end(run);
}

void start_up(Run& run, Cancels cancels) {
  timer(run.timing, "init");
  log_file().open("Vorn.out");
  if (cancels == Cancels::Watched) {
    // No other thread exists yet: every thread the run starts inherits the
    // blocked signals.
    try {
      watch_termination_requests();
    } catch (const std::system_error& failure) {
      fatal_input(std::string("cannot start the thread that waits for cancel requests (SIGTERM, SIGINT): ") +
                  failure.code().message());
    }
  }
  check_input_files();
  run.mesh_file.open("mesh3d.dat");
  run.command_file.open("Vorn.in");
  run.protocol_file.open("protocol.dat");
  write_banner();
}

void set_up(Run& run) {
  Settings& s = run.settings;
  Mesh& mesh = run.mesh;

  read_command_header(run.command_file, s);
  read_mesh_header(run.mesh_file, mesh);
  allocate_mesh_arrays(mesh, s.is_inverse);
  read_mesh(run.mesh_file, mesh, s.is_inverse);
  run.mesh_file.close();
  check_elements(mesh);

  if (s.is_inverse) {
    const std::size_t np = static_cast<std::size_t>(std::max(mesh.num_params, 0));
    for (auto* v : {&run.model.m_par, &run.model.m_start, &run.model.m_prev, &run.model.dm,
                    &run.model.dm_best, &run.model.m_phase}) {
      v->assign(np, cplx(0.0, 0.0));
    }
    run.model.sens_elem.assign(static_cast<std::size_t>(mesh.num_elements), cplx(0.0, 0.0));
  } else {
    release(mesh.elem_links);
  }

  // Matrix pattern; the connected-node lists are no longer needed after it.
  build_pattern(mesh, run.matrix);
  release(mesh.node_links);

  run.model.log_sigma.assign(static_cast<std::size_t>(mesh.num_elements), cplx(0.0, 0.0));
  read_start_model(run.command_file, mesh, s, run.model.log_sigma);
  if (s.is_inverse) {
    build_start_params(mesh, run.model.log_sigma, run.model.m_start);
    read_inverse_settings(run.command_file, s);
    select_region(run.command_file, mesh);
  } else {
    std::fill(mesh.elem_active.begin(), mesh.elem_active.end(), 1);
    std::fill(mesh.node_active.begin(), mesh.node_active.end(), 1);
    s.num_alpha = 0;
  }

  Electrodes& el = run.electrodes;
  el.num_electrodes = read_electrode_count(run.command_file);
  memory_table(mesh, run.matrix.nnz, el.num_electrodes, s.is_inverse);
  check_electrode_count(run.command_file, mesh, el.num_electrodes);
  const std::size_t ne = static_cast<std::size_t>(std::max(el.num_electrodes, 0));
  el.elec_node.assign(ne, 0);
  el.elec_label.assign(2 * ne, 0);
  run.forward.pole_potential.assign(ne * static_cast<std::size_t>(mesh.num_nodes), cplx(0.0, 0.0));
  read_electrodes(run.command_file, mesh, el);
  write_electrode_files(mesh, el);
}

void inverse_set_up(Run& run) {
  if (run.mesh.num_params < 1) {
    // Every element of fixed resistivity: no frame could change the model.
    fatal_input("mesh3d.dat: every element has parameter 0 (fixed resistivity) - an inverse job has nothing to invert");
  }
  form_roughness(run.mesh, run.settings.alpha_aniso, run.roughness);
  release(run.mesh.elem_links);
  run.settings.dlog_alpha = 3.0 / (run.settings.num_alpha - 1);
  run.frame_num = 0;
  build_param_elements(run.mesh, run.param_elements);
  run.cg.resize(run.mesh.num_params, 0);
  // With singularity removal the Jacobian needs the plain pole potentials
  // of every forward solution besides those that give the readings.
  run.forward.keep_plain_potential = run.settings.remove_singularity;
}

void main_program(Cancels cancels) {
  auto run = std::make_unique<Run>();
  start_up(*run, cancels);
  set_up(*run);
  if (run->settings.is_inverse) {
    inverse_set_up(*run);
    frame_loop(*run);
  } else {
    forward_job(*run);
  }
}

int run_program(std::string& err, Cancels cancels) {
  err.clear();
  try {
    main_program(cancels);
    // A log whose last records cannot be written out ends with status 38.
    return close_all_output();
  } catch (const FatalStop& stop) {
    // Status 38 instead when the last records could not be written.
    const int status = close_all_output();
    err = stop.stop_text + "\n";
    return status != 0 ? status : kFatalStopStatus;
  } catch (const IoFailure& failure) {
    close_all_output();
    err = std::string(failure.what()) + "\n";
    return failure.status;
  } catch (const std::bad_alloc&) {
    close_all_output();
    err = "error 41: insufficient memory for an allocation\n";
    return kOutOfMemory;
  } catch (const std::exception& error) {
    // A broken internal contract: report it rather than abort, so that the
    // log and the result files still end after their last complete record.
    close_all_output();
    err = std::string("internal error: ") + error.what() + "\n";
    return 70;
  }
}

}  // namespace vorn
