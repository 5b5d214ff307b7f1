// The forward job: predicts the readings of the first block of
// "protocol.dat" for the start model.
#include <algorithm>
#include <string>

#include "common/errors.hpp"
#include "common/record_writer.hpp"
#include "forward/forward_solution.hpp"
#include "input/measurements.hpp"
#include "input/memory_estimates.hpp"
#include "inversion/run.hpp"
#include "output/forward_data.hpp"
#include "output/model_files.hpp"

namespace vorn {

// The model files are written before the protocol file is read, so they are there even when no
// block follows or the solution fails.
void forward_job(Run& run) {
  const Mesh& mesh = run.mesh;
  {
    OutputFile model_file("forward_model.dat");
    OutputFile vtk_file("forward_model.vtk");
    write_model(mesh, run.model.log_sigma, model_file, vtk_file);
    model_file.close();
    vtk_file.close();
  }

  std::int32_t count = 0;
  // Without a count line there is no block to predict, and the job finishes through end_of_data()
  // with no data file.
  if (!read_count_line(run.protocol_file, count)) {
    end_of_data(run);
    return;
  }

  Readings& r = run.readings;
  allocate_readings(r, count, false, run.protocol_file.path());
  read_protocol(run.protocol_file, mesh, run.electrodes, run.settings, r);
  memory_estimate(mesh, run.matrix.nnz, run.electrodes.num_electrodes, false, r.num_lines);
  // A negative num_meas cast to size_t would become a huge size, so it is raised to 0 first.
  r.z_calc.assign(static_cast<std::size_t>(std::max(r.num_meas, 0)), cplx(0.0, 0.0));

  const std::int32_t solve_error =
      forward_solution(mesh, run.electrodes, run.matrix, run.model.log_sigma, r,
                       run.settings.remove_singularity, run.timing, run.forward);
  // Any nonzero code ends the run here, before Vorn_forward.dat is opened, so a failed solution
  // never reaches that file.
  if (solve_error != 0) {
    static const Layout kFailed("(/,' ','FATAL ERROR:  Unable to create forward',' solution')");
    say(Dest::Log, kFailed);
    throw FatalStop{"FATAL error"};
  }

  {
    OutputFile data_file("Vorn_forward.dat");
    write_forward_data(mesh, run.electrodes, r, data_file);
    data_file.close();
  }
  normal_end(run);
}

}  // namespace vorn
