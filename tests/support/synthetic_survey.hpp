// Synthetic surveys for end-to-end inversion tests and the shipped inverse
// example: lines of surface electrodes over a homogeneous ground that holds
// one buried rectangular block of its own complex resistivity.
//
// The readings come from the program's own forward job, run on a fine box
// mesh whose grid lines pass through the electrodes and the block faces, so
// the block is meshed exactly. They are then given reproducible Gaussian
// noise and written as an inverse job on a coarser box mesh with a different
// grid, which knows nothing of the block: the inversion never sees the mesh
// the data came from.
//
// Co-ordinates are in metres with z pointing up and the ground surface at
// z = 0 (the plane the singularity removal mirrors the sources in).
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace vorn::testing {

// An axis-aligned box [x0, x1] x [y0, y1] x [z0, z1].
struct Box {
  double x0 = 0.0, x1 = 0.0, y0 = 0.0, y1 = 0.0, z0 = 0.0, z1 = 0.0;
  // True when the point lies inside the box or on its faces.
  bool contains(double x, double y, double z) const;
};

// A complex resistivity: magnitude in ohm.m, phase in mrad.
struct Resistivity {
  double magnitude = 100.0;
  double phase_mrad = 0.0;
};

// What the ground and the electrode layout are.
struct Survey {
  // Electrode lines along x, one per entry of line_y, each with
  // electrodes_per_line electrodes `spacing` apart starting at x = 0.
  // Electrode k of line l (both from 1) carries the labels (l, k).
  int electrodes_per_line = 10;
  double spacing = 1.0;
  std::vector<double> line_y = {-1.0, 1.0};

  Resistivity background{100.0, -5.0};
  bool with_block = true;
  // Default block: conductive and chargeable, under the middle of the lines
  // from 1.5 m to 3.5 m depth. Its readings stand about six stated errors
  // above the background, while the inverse mesh reproduces them to within
  // about half an error; a block right under the electrodes (top at 0.5 m)
  // would need finer cells than the inverse mesh can afford.
  Box block{2.0, 7.0, -1.0, 1.0, -3.5, -1.5};
  Resistivity block_value{20.0, -40.0};

  // The survey region, where both meshes have their small cells and the
  // inverse mesh has one parameter per element: the electrodes' extent plus
  // `margin` spacings on each side, down to `depth` spacings.
  double margin = 2.0;
  double depth = 4.5;
};

struct Electrode {
  int label1 = 0, label2 = 0;  // line number, position on the line
  double x = 0.0, y = 0.0;     // on the surface, z = 0
};

// A four-electrode reading: positions in the list of survey_electrodes.
struct Quadripole {
  int c_plus = 0, c_minus = 0, p_plus = 0, p_minus = 0;
};

// A reading's transfer impedance: magnitude in ohm, phase in mrad.
struct Datum {
  Quadripole q;
  double magnitude = 0.0;
  double phase_mrad = 0.0;
};

// A survey that resolves its block well enough for a smooth inversion to
// show it clearly: three lines of twelve electrodes (y = -2, 0, 2 m) over a
// wider, shallower block (x 3 to 8 m, y -2 to 2 m, 1 m to 3 m deep) of
// 10 ohm.m and -60 mrad in the default ground. Used by the end-to-end
// inversion tests and the shipped inverse example.
Survey wide_block_survey();

// The electrodes, line by line.
std::vector<Electrode> survey_electrodes(const Survey& survey);

// The readings of the survey, in this order: dipole-dipole along each line
// (dipoles of one spacing, n = 1..4; C- C+ P+ P- in increasing x), Wenner
// along each line (spacings 1, 2, 3; C+ P+ P- C-), and for each pair of
// neighbouring lines transverse dipole pairs (C+ and C- at one x on the two
// lines, P+ and P- 1, 2 or 3 spacings further along x). Each is oriented so
// that its half-space geometric factor is positive. With the default survey:
// 44 + 24 + 24 = 92 readings.
std::vector<Quadripole> survey_quadripoles(const Survey& survey);

// Geometric factor (m) of a reading with all four electrodes on the surface
// of a half-space: 2 pi / (1/r(P+,C+) - 1/r(P-,C+) - 1/r(P+,C-) + 1/r(P-,C-)).
double surface_geometric_factor(const Survey& survey, const Quadripole& q);

// Apparent resistivity (ohm.m) of a reading: the geometric factor times the
// real part of the transfer impedance.
double apparent_resistivity(const Survey& survey, const Datum& d);

// The survey region as a box (see Survey::margin and Survey::depth).
Box survey_region(const Survey& survey);

// How a box mesh is laid out: cells of `cell` spacings in the survey region,
// growing by `growth` per cell outwards until at least `padding` spacings
// beyond it on the four sides and below. With thin_top the top layer is half
// a cell thick and the layers below it are whole cells.
struct MeshLayout {
  bool prisms = true;  // triangular prisms, else tetrahedra
  double cell = 0.5;
  double growth = 1.5;
  double padding = 40.0;
  bool thin_top = false;
};

struct ForwardOptions {
  MeshLayout mesh{true, 0.5, 1.6, 20.0, false};
  bool remove_singularity = true;
};

// The noise-free readings of the survey, predicted by the vorn binary's
// forward job on the fine mesh. The block's elements (exactly those whose
// centroid lies in the block, as the mesh has grid lines on its faces) take
// block_value through a start-model file, all others the background.
struct ForwardRun {
  std::vector<Datum> data;  // in survey_quadripoles order
  int num_elements = 0, num_nodes = 0;
  double seconds = 0.0;  // wall time of the forward job
};
// Throws std::runtime_error, with the run's console and log, when the job
// does not end normally or its forward data file is not as expected.
ForwardRun simulate_survey(const Survey& survey, const ForwardOptions& options = {});

// Gaussian noise of the readings, and the data errors an inverse job states.
struct Noise {
  double magnitude_rel = 0.02;  // relative standard deviation of the magnitude
  double phase_mrad = 0.5;      // standard deviation of the phase, mrad
  std::uint64_t seed = 1;
};

// The readings with noise: for each reading in order, two standard normal
// numbers g1, g2 drawn from a 64-bit Mersenne Twister seeded with
// noise.seed (Box-Muller, so the numbers are the same with every standard
// library); magnitude * (1 + magnitude_rel * g1), phase + phase_mrad * g2.
std::vector<Datum> add_noise(const std::vector<Datum>& clean, const Noise& noise);

// A background guess from the readings alone: the median apparent
// resistivity (to three significant digits) and the median phase (to 0.1
// mrad).
Resistivity background_guess(const Survey& survey, const std::vector<Datum>& data);

struct InverseOptions {
  // Coarser than the forward mesh and on a different grid: cells of one
  // spacing, with a top layer of half a spacing, so no element centroid lies
  // on a face of the default block.
  MeshLayout mesh{true, 1.0, 2.0, 30.0, true};
  bool remove_singularity = true;
  int frames = 1;  // blocks of readings in protocol.dat, each the same data
  double target_rms = 1.0;
  int max_iterations = 10;
  double min_misfit_decrease = 0.0;  // 0: the best-alpha search
  bool update_weights = false;
  double alpha_aniso = 1.0;
  double rho_min = 1.0, rho_max = 1.0e4;
  std::string title = "Synthetic survey: buried block";
};

// What write_inverse_folder made, for a test to check the inversion by.
struct InverseFolder {
  Resistivity start;  // the homogeneous start model (background_guess)
  Box region;         // elements whose centroid lies in it have a parameter
  int num_elements = 0, num_nodes = 0, num_params = 0;
  std::vector<std::array<double, 3>> centroids;  // per element of the inverse mesh
  std::vector<int> elem_param;                   // per element, 0 in the padding
  std::vector<int> electrode_nodes;              // mesh node of each electrode
};

// Writes an inverse job into `folder` (created if needed):
// - mesh3d.dat: the coarse box mesh in the inverse format (plain, one
//   zone). Each element whose centroid lies in the survey region is a
//   parameter of its own; the padding elements have parameter 0 and keep the
//   start model. (A few large padding parameters in the survey's zone would
//   each border far more than the four or five neighbouring parameters a
//   roughness row can hold; in a zone of their own they would be tied to
//   nothing in the survey region.)
// - Vorn.in: an inverse job with the homogeneous start model
//   background_guess(data), weights from the command file (b_wgt =
//   errors.magnitude_rel, c_wgt = errors.phase_mrad), the options' target,
//   iterations and rho range, no output polyline and an unlimited depth
//   range (so the model files list every element, in element order), and
//   the electrodes.
// - protocol.dat: options.frames blocks of the same readings, each line the
//   reading number, the label pairs of P+, P-, C+, C-, the magnitude and the
//   phase in mrad.
// Throws std::invalid_argument when an error is not positive or an apparent
// resistivity lies outside rho_min .. rho_max, std::runtime_error when a
// file cannot be written.
InverseFolder write_inverse_folder(const std::filesystem::path& folder, const Survey& survey,
                                   const std::vector<Datum>& data, const Noise& errors,
                                   const InverseOptions& options = {});

// The whole chain: simulate_survey, add_noise, write_inverse_folder.
struct SyntheticJob {
  ForwardRun forward;          // noise-free readings
  std::vector<Datum> observed; // with noise, as written to protocol.dat
  InverseFolder folder;
};
SyntheticJob make_inverse_job(const std::filesystem::path& folder, const Survey& survey = {},
                              const Noise& noise = {}, const InverseOptions& options = {},
                              const ForwardOptions& forward = {});

// One line of a model file (a frame's "_res.dat", or "forward_model.dat").
struct ModelElement {
  double x = 0.0, y = 0.0, z = 0.0;  // centroid
  double magnitude = 0.0;            // ohm.m
  double phase_mrad = 0.0;
};

// Parses model-file text: one element per line, 7 or 8 numbers (x, y, z,
// magnitude, phase, log10 magnitude, log10 of the real conductivity and, for
// a positive imaginary conductivity, its log10). Throws
// std::invalid_argument naming the line when a line has another count or a
// field that is not a number.
std::vector<ModelElement> parse_model_file(const std::string& text);

struct RegionMean {
  double log10_magnitude = 0.0;
  double phase_mrad = 0.0;
  int count = 0;
};
struct BlockMeans {
  RegionMean inside;   // centroid in the block
  RegionMean outside;  // centroid in `region` but not in the block
};
// Mean log10 magnitude and mean phase of the elements inside the block and
// of those outside it within `region` (pass InverseFolder::region to leave
// out the fixed padding). A mean over no element is 0 with count 0.
BlockMeans block_means(const std::vector<ModelElement>& model, const Box& block, const Box& region);

}  // namespace vorn::testing
