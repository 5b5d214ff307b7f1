// Writes the shipped inverse example: the wide-block synthetic survey (three
// lines of twelve surface electrodes over 100 ohm.m, -5 mrad ground with a
// buried 10 ohm.m, -60 mrad block), its readings predicted by the vorn
// binary on a fine mesh with singularity removal, 2 % magnitude and 0.5 mrad
// phase noise (seed 1), as one frame of an inverse job on a coarser mesh.
//
//   make_inverse_example FOLDER
#include <cstdio>
#include <exception>

#include "support/synthetic_survey.hpp"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: make_inverse_example FOLDER\n");
    return 2;
  }
  try {
    vorn::testing::InverseOptions options;
    options.title = "Inverse example: conductive, chargeable block under three electrode lines";
    const vorn::testing::SyntheticJob job =
        vorn::testing::make_inverse_job(argv[1], vorn::testing::wide_block_survey(), {}, options);
    std::printf("forward mesh: %d elements, %d nodes; forward job %.2f s\n", job.forward.num_elements,
                job.forward.num_nodes, job.forward.seconds);
    std::printf("inverse mesh: %d elements, %d nodes, %d parameters; %zu readings\n", job.folder.num_elements,
                job.folder.num_nodes, job.folder.num_params, job.observed.size());
    std::printf("start model: %g ohm.m, %g mrad\n", job.folder.start.magnitude, job.folder.start.phase_mrad);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s\n", e.what());
    return 1;
  }
  return 0;
}
