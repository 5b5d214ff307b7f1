/*
 * Makes synthetic field surveys with a known answer and measures how well an inversion recovers
 * it. A Survey is expanded into electrodes and quadripoles; simulate_survey runs the binary on a
 * mesh fitted to the block, add_noise disturbs the readings, and write_inverse_folder writes the
 * input of an inversion on a second mesh that does not follow the block. After that run,
 * parse_model_file and block_means reduce the resulting model to one mean inside the block and one
 * around it. Quadripoles hold indices from 0 into the list of survey_electrodes, so the order of
 * that list ties readings, labels and mesh nodes together.
 */
#include "support/synthetic_survey.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <numbers>
#include <random>
#include <sstream>
#include <stdexcept>

#include "support/box_mesh.hpp"
#include "support/run_folder.hpp"

namespace vorn::testing {

namespace {

constexpr double kSame = 1e-9;  // co-ordinates closer than this are one grid line

// Grid lines of one axis: those of survey_lines over [lo, hi], plus every
// value of `through` as a line of its own; a generated line closer than
// 0.3 h to one of those is dropped so that no sliver cells arise.
std::vector<double> lines_through(std::vector<double> base, const std::vector<double>& through, double h) {
  std::vector<double> lines;
  for (double b : base) {
    bool near = false;
    // With h = 1 and a required line at 3.0, a generated line at 2.8 is dropped and one at 2.6
    // stays. Required lines are not tested against each other, so two of them may lie closer than
    // that.
    for (double t : through) near = near || std::fabs(b - t) < 0.3 * h;
    if (!near) lines.push_back(b);
  }
  for (double t : through) {
    // Electrodes on parallel lines repeat the same x, and those on one line the same y; each value
    // must become a single grid line or cells of zero width would arise.
    if (std::none_of(lines.begin(), lines.end(), [&](double l) { return std::fabs(l - t) < kSame; })) lines.push_back(t);
  }
  std::sort(lines.begin(), lines.end());
  return lines;
}

// Keeps a line up to 1e-9 above `top`, so rounding cannot remove the surface line itself.
std::vector<double> below_surface(std::vector<double> lines, double top) {
  std::erase_if(lines, [&](double z) { return z > top + kSame; });
  return lines;
}

// The grid of a mesh over the survey region: x and y lines through the
// electrodes, z lines down from the surface, and lines through the faces of
// `block` when it is given.
BoxMeshSpec survey_grid(const Survey& survey, const MeshLayout& layout, const Box* block) {
  const Box region = survey_region(survey);
  // Cell size and padding are given in electrode spacings: a cell of 0.5 at a spacing of 2 gives h
  // = 1.
  const double h = layout.cell * survey.spacing;
  const double pad = layout.padding * survey.spacing;
  // The surface z = 0 is a required line, so it is the last z line after sorting; electrode_nodes
  // relies on that to find the top of the grid.
  std::vector<double> through_x, through_y, through_z = {0.0};
  for (const Electrode& e : survey_electrodes(survey)) {
    through_x.push_back(e.x);
    through_y.push_back(e.y);
  }
  if (block != nullptr) {
    through_x.insert(through_x.end(), {block->x0, block->x1});
    through_y.insert(through_y.end(), {block->y0, block->y1});
    for (double z : {block->z0, block->z1}) {
      // A face at the surface is already a line, and one above it would put cells over the ground.
      if (z < -kSame) through_z.push_back(z);
    }
  }
  BoxMeshSpec spec;
  spec.prisms = layout.prisms;
  spec.xs = lines_through(survey_lines(region.x0, region.x1, h, pad, layout.growth), through_x, h);
  spec.ys = lines_through(survey_lines(region.y0, region.y1, h, pad, layout.growth), through_y, h);
  std::vector<double> zs;
  // The generated lines stop at -0.5 h and the surface is added on its own. A line at -0.5 h is
  // farther from 0 than the 0.3 h limit, so it is kept and the top layer can be half a cell thick.
  if (layout.thin_top) {
    zs = below_surface(survey_lines(region.z0, -0.5 * h, h, pad, layout.growth), -0.5 * h);
    zs.push_back(0.0);
  } else {
    zs = below_surface(survey_lines(region.z0, 0.0, h, pad, layout.growth), 0.0);
  }
  spec.zs = lines_through(zs, through_z, h);
  return spec;
}

// Compares with the tolerance of lines_through, which makes every electrode co-ordinate a grid
// line. The throw therefore means that the grid was built for other electrodes.
int line_index(const std::vector<double>& lines, double v) {
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (std::fabs(lines[i] - v) < kSame) return static_cast<int>(i);
  }
  throw std::logic_error("synthetic survey: no grid line through an electrode");
}

// Returns the nodes in the order of survey_electrodes, which electrode_lines needs to pair them
// with labels. `spec` must have the grid lines that `mesh` was made from, or the nodes belong to
// other points.
std::vector<int> electrode_nodes(const Survey& survey, const BoxMeshSpec& spec, const Mesh& mesh) {
  std::vector<int> nodes;
  const int top = static_cast<int>(spec.zs.size()) - 1;
  for (const Electrode& e : survey_electrodes(survey)) {
    nodes.push_back(grid_node(spec, mesh, line_index(spec.xs, e.x), line_index(spec.ys, e.y), top));
  }
  return nodes;
}

std::array<double, 3> centroid(const Mesh& mesh, std::size_t e) {
  std::array<double, 3> c{0.0, 0.0, 0.0};
  for (int k = 0; k < mesh.nodes_per_element; ++k) {
    // Elements and corners count from 0 here, node numbers from 1, hence the - 1 before indexing
    // the co-ordinates.
    const std::size_t n = static_cast<std::size_t>(mesh.node_of(static_cast<std::int32_t>(e), k) - 1);
    c[0] += mesh.node_x[n];
    c[1] += mesh.node_y[n];
    c[2] += mesh.node_z[n];
  }
  for (double& v : c) v /= mesh.nodes_per_element;
  return c;
}

// Six significant digits: 123.45678 becomes "123.457".
std::string number(double v) {
  char text[32];
  std::snprintf(text, sizeof text, "%.6g", v);
  return text;
}

void write_text(const std::filesystem::path& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary);
  out << text;
  // The flush brings a failed write, such as on a full disk, to light here and not as a puzzling
  // failure of the run that reads the file.
  if (!out.flush()) throw std::runtime_error("cannot write " + path.string());
}

std::string electrode_lines(const Survey& survey, const std::vector<int>& nodes) {
  const std::vector<Electrode> electrodes = survey_electrodes(survey);
  std::string text = std::to_string(electrodes.size()) + "\n";
  for (std::size_t i = 0; i < electrodes.size(); ++i) {
    text += std::to_string(electrodes[i].label1) + " " + std::to_string(electrodes[i].label2) + " " +
            std::to_string(nodes[i]) + "\n";
  }
  return text;
}

// Reading number and the label pairs of P+, P-, C+ and C-.
std::string reading_head(const std::vector<Electrode>& el, int number, const Quadripole& q) {
  std::string text = std::to_string(number);
  for (int i : {q.p_plus, q.p_minus, q.c_plus, q.c_minus}) {
    const Electrode& e = el[static_cast<std::size_t>(i)];
    text += "  " + std::to_string(e.label1) + " " + std::to_string(e.label2);
  }
  return text;
}

// A standard normal number from two uniforms of the generator (Box-Muller).
double standard_normal(std::mt19937_64& gen) {
  constexpr double kUnit = 1.0 / 9007199254740992.0;  // 2^-53
  // The shift keeps 53 random bits, which a double holds exactly. The + 1 keeps u1 above zero,
  // where the logarithm would be infinite; the largest value gives u1 = 1 and so a result of 0.
  const double u1 = (static_cast<double>(gen() >> 11) + 1.0) * kUnit;  // (0, 1]
  const double u2 = static_cast<double>(gen() >> 11) * kUnit;          // [0, 1)
  return std::sqrt(-2.0 * std::log(u1)) * std::cos(2.0 * std::numbers::pi * u2);
}

// Takes a copy, so the caller's order survives the sort. The list must not be empty; {1, 2, 4, 10}
// gives 3.
double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  const std::size_t n = v.size();
  return n % 2 == 1 ? v[n / 2] : 0.5 * (v[n / 2 - 1] + v[n / 2]);
}

}  // namespace

// Faces count as inside, so a point on the common face of two boxes belongs to both.
bool Box::contains(double x, double y, double z) const {
  return x >= x0 && x <= x1 && y >= y0 && y <= y1 && z >= z0 && z <= z1;
}

// Three lines of 12 electrodes, 36 in all; the block reaches in y from the first line to the last
// and lies between depths 1 and 3.
Survey wide_block_survey() {
  Survey s;
  s.electrodes_per_line = 12;
  s.line_y = {-2.0, 0.0, 2.0};
  s.block = Box{3.0, 8.0, -2.0, 2.0, -3.0, -1.0};
  s.block_value = Resistivity{10.0, -60.0};
  return s;
}

std::vector<Electrode> survey_electrodes(const Survey& survey) {
  std::vector<Electrode> electrodes;
  for (std::size_t l = 0; l < survey.line_y.size(); ++l) {
    for (int k = 0; k < survey.electrodes_per_line; ++k) {
      electrodes.push_back({static_cast<int>(l) + 1, k + 1, k * survey.spacing, survey.line_y[l]});
    }
  }
  return electrodes;
}

// Collects three families of readings. For three lines of 12 electrodes they give 3 * 30 = 90
// pairs along a line, 3 * 18 = 54 evenly spaced sets and 2 * 30 = 60 pairs across neighbouring
// lines, 204 readings in all.
std::vector<Quadripole> survey_quadripoles(const Survey& survey) {
  const int n = survey.electrodes_per_line;
  const int lines = static_cast<int>(survey.line_y.size());
  auto at = [n](int line, int position) { return line * n + position; };  // both from 0
  std::vector<Quadripole> qs;
  auto add = [&](Quadripole q) {
    // Exchanging P+ and P- reverses the sign of the factor. With positive factors a positive
    // magnitude gives a positive apparent resistivity, as background_guess and the range check of
    // write_inverse_folder require.
    if (surface_geometric_factor(survey, q) < 0.0) std::swap(q.p_plus, q.p_minus);
    qs.push_back(q);
  };
  for (int l = 0; l < lines; ++l) {
    // Two pairs of adjacent electrodes with `sep` spacings between their near ends; the loop bound
    // keeps the last index, c + 2 + sep, on the line.
    for (int sep = 1; sep <= 4; ++sep) {
      for (int c = 0; c + 2 + sep < n; ++c) add({at(l, c + 1), at(l, c), at(l, c + 1 + sep), at(l, c + 2 + sep)});
    }
  }
  for (int l = 0; l < lines; ++l) {
    // Four electrodes at equal steps of s, the outer two as one pair and the inner two as the
    // other.
    for (int s = 1; s <= 3; ++s) {
      for (int c = 0; c + 3 * s < n; ++c) add({at(l, c), at(l, c + 3 * s), at(l, c + s), at(l, c + 2 * s)});
    }
  }
  for (int l = 0; l + 1 < lines; ++l) {
    // Each pair joins the same position on two neighbouring lines, and the second pair lies k
    // positions further along.
    for (int k = 1; k <= 3; ++k) {
      for (int c = 0; c + k < n; ++c) add({at(l, c), at(l + 1, c), at(l, c + k), at(l + 1, c + k)});
    }
  }
  return qs;
}

// The factor K of a uniform half-space with the electrodes on its flat surface, so distances need
// only x and y. For four electrodes at equal steps a, with the current on the outer two, g = 1/a -
// 1/(2a) - 1/(2a) + 1/a = 1/a and K = 2 pi a; a = 2 gives 12.566.
double surface_geometric_factor(const Survey& survey, const Quadripole& q) {
  const std::vector<Electrode> el = survey_electrodes(survey);
  auto inv = [&](int a, int b) {
    const Electrode& p = el[static_cast<std::size_t>(a)];
    const Electrode& c = el[static_cast<std::size_t>(b)];
    return 1.0 / std::hypot(p.x - c.x, p.y - c.y);
  };
  const double g = inv(q.p_plus, q.c_plus) - inv(q.p_minus, q.c_plus) - inv(q.p_plus, q.c_minus) +
                   inv(q.p_minus, q.c_minus);
  return 2.0 * std::numbers::pi / g;
}

// The real part of K times the impedance, with the phase turned from mrad to rad. K = 10,
// magnitude 2 and phase -60 mrad give 20 * cos(0.06) = 19.96.
double apparent_resistivity(const Survey& survey, const Datum& d) {
  return surface_geometric_factor(survey, d.q) * d.magnitude * std::cos(d.phase_mrad * 1e-3);
}

// Extends past the outermost electrodes by the margin on each side; the survey needs at least one
// line. With 12 electrodes, spacing 1, margin 1 and lines from y = -2 to 2, it covers x from -1 to
// 12 and y from -3 to 3.
Box survey_region(const Survey& survey) {
  double y0 = survey.line_y.front(), y1 = y0;
  for (double y : survey.line_y) {
    y0 = std::min(y0, y);
    y1 = std::max(y1, y);
  }
  const double m = survey.margin * survey.spacing;
  return {-m, (survey.electrodes_per_line - 1) * survey.spacing + m, y0 - m, y1 + m, -survey.depth * survey.spacing, 0.0};
}

ForwardRun simulate_survey(const Survey& survey, const ForwardOptions& options) {
  // The block's faces below the surface become grid lines, so no element straddles one and the
  // centroid test below assigns each element wholly to the block or the background.
  const BoxMeshSpec spec = survey_grid(survey, options.mesh, survey.with_block ? &survey.block : nullptr);
  BoxMeshSpec plain = spec;
  plain.with_params = false;
  const Mesh mesh = make_box_mesh(plain);

  RunFolder folder;
  write_mesh_file(mesh, (folder.path() / "mesh3d.dat").string(), false);

  // The model: the block's elements are those whose centroid lies in it.
  std::string model;
  model.reserve(static_cast<std::size_t>(mesh.num_elements) * 80);
  for (std::size_t e = 0; e < static_cast<std::size_t>(mesh.num_elements); ++e) {
    const auto c = centroid(mesh, e);
    const Resistivity& r =
        survey.with_block && survey.block.contains(c[0], c[1], c[2]) ? survey.block_value : survey.background;
    char line[160];
    std::snprintf(line, sizeof line, "%.6f %.6f %.6f %.17g %.17g\n", c[0], c[1], c[2], r.magnitude, r.phase_mrad);
    model += line;
  }
  folder.write("block_model.dat", model);

  folder.write("Vorn.in", "Synthetic survey: forward readings on the fine mesh\n0 " +
                              std::string(options.remove_singularity ? "1" : "0") + "\n0\nblock_model.dat\n" +
                              electrode_lines(survey, electrode_nodes(survey, plain, mesh)));

  const std::vector<Electrode> el = survey_electrodes(survey);
  const std::vector<Quadripole> qs = survey_quadripoles(survey);
  std::string protocol = std::to_string(qs.size()) + "\n";
  for (std::size_t i = 0; i < qs.size(); ++i) protocol += reading_head(el, static_cast<int>(i) + 1, qs[i]) + "\n";
  folder.write("protocol.dat", protocol);

  const auto start = std::chrono::steady_clock::now();
  const RunResult r = folder.run();
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  const std::string log = folder.read("Vorn.out");
  // The run folder vanishes when the exception leaves this function, so the message has to carry
  // the console, standard error and log text.
  auto failure = [&](const std::string& what) {
    return std::runtime_error("synthetic survey: forward job " + what + " (status " + std::to_string(r.status) +
                              ")\n--- console\n" + r.out + "\n--- standard error\n" + r.err + "\n--- log\n" + log);
  };
  if (r.status != 0 || log.find(">> Program ended normally") == std::string::npos) throw failure("did not end normally");

  ForwardRun run;
  run.num_elements = mesh.num_elements;
  run.num_nodes = mesh.num_nodes;
  run.seconds = seconds;
  std::istringstream data(folder.read("Vorn_forward.dat"));
  std::size_t count = 0;
  if (!(data >> count) || count != qs.size()) throw failure("wrote an unexpected reading count");
  for (std::size_t i = 0; i < count; ++i) {
    int position = 0, labels[8];
    Datum d;
    d.q = qs[i];
    double app = 0.0;
    data >> position;
    // The labels are read only to step over them: a reading is matched to qs[i] by its place in
    // the file, which the check of `position` confirms.
    for (int& l : labels) data >> l;
    data >> d.magnitude >> d.phase_mrad >> app;
    if (!data || position != static_cast<int>(i) + 1) throw failure("wrote an unreadable forward data file");
    run.data.push_back(d);
  }
  return run;
}

std::vector<Datum> add_noise(const std::vector<Datum>& clean, const Noise& noise) {
  std::mt19937_64 gen(noise.seed);
  std::vector<Datum> noisy = clean;
  for (Datum& d : noisy) {
    const double g1 = standard_normal(gen);
    const double g2 = standard_normal(gen);
    d.magnitude *= 1.0 + noise.magnitude_rel * g1;
    d.phase_mrad += noise.phase_mrad * g2;
  }
  return noisy;
}

Resistivity background_guess(const Survey& survey, const std::vector<Datum>& data) {
  if (data.empty()) throw std::invalid_argument("background_guess: no reading");
  std::vector<double> rho, phase;
  for (const Datum& d : data) {
    rho.push_back(apparent_resistivity(survey, d));
    phase.push_back(d.phase_mrad);
  }
  const double m = median(rho);
  if (!(m > 0.0)) throw std::invalid_argument("background_guess: median apparent resistivity not positive");
  // Rounds to three significant digits: a median of 0.04567 has floor(log10) = -2, so the unit is
  // 1e-4 and the result 0.0457. The logarithm is why a median that is not positive was refused
  // above.
  const double unit = std::pow(10.0, std::floor(std::log10(m)) - 2.0);
  return {std::round(m / unit) * unit, std::round(median(phase) * 10.0) / 10.0};
}

InverseFolder write_inverse_folder(const std::filesystem::path& folder, const Survey& survey,
                                   const std::vector<Datum>& data, const Noise& errors,
                                   const InverseOptions& options) {
  // Written as a negated comparison so that NaN is refused as well as zero and negative values.
  if (!(errors.magnitude_rel > 0.0) || !(errors.phase_mrad > 0.0)) {
    throw std::invalid_argument("write_inverse_folder: the magnitude and phase errors must be positive");
  }
  // Runs before the folder is created, so a reading out of range leaves nothing on disk.
  for (std::size_t i = 0; i < data.size(); ++i) {
    const double rho = apparent_resistivity(survey, data[i]);
    if (!(rho >= options.rho_min && rho <= options.rho_max)) {
      throw std::invalid_argument("write_inverse_folder: reading " + std::to_string(i + 1) + " has apparent resistivity " +
                                  number(rho) + " outside rho_min .. rho_max");
    }
  }
  std::filesystem::create_directories(folder);

  // No block is passed, so the inversion's grid does not give away where the block's faces are.
  BoxMeshSpec spec = survey_grid(survey, options.mesh, nullptr);
  Mesh mesh = make_box_mesh(spec);
  InverseFolder info;
  info.start = background_guess(survey, data);
  info.region = survey_region(survey);
  info.num_elements = mesh.num_elements;
  info.num_nodes = mesh.num_nodes;
  // One parameter per element of the survey region; the padding is fixed.
  // Region faces are grid lines, so no centroid lies on them.
  int params = 0;
  for (std::size_t e = 0; e < static_cast<std::size_t>(mesh.num_elements); ++e) {
    const auto c = centroid(mesh, e);
    const bool inside = info.region.contains(c[0], c[1], c[2]);
    // Parameters are numbered 1, 2, 3 and on in element order, and 0 marks a fixed element;
    // `params` ends as their count.
    mesh.elem_param[e] = inside ? ++params : 0;
    mesh.elem_zone[e] = 1;
    info.centroids.push_back(c);
    info.elem_param.push_back(mesh.elem_param[e]);
  }
  mesh.num_params = params;
  mesh.num_zones = 1;
  mesh.num_fixed = mesh.num_elements - params;
  info.num_params = params;
  info.electrode_nodes = electrode_nodes(survey, spec, mesh);
  write_mesh_file(mesh, (folder / "mesh3d.dat").string(), true);

  std::string command = options.title + "\n";
  command += "1 " + std::string(options.remove_singularity ? "1" : "0") + "\n";
  command += "1\n" + number(info.start.magnitude) + " " + number(info.start.phase_mrad) + "\n";
  command += "0 " + number(options.min_misfit_decrease) + "\n";
  command += number(options.target_rms) + " " + std::to_string(options.max_iterations) + " " +
             (options.update_weights ? "1" : "0") + " " + number(options.alpha_aniso) + "\n";
  command += "0.0 " + number(errors.magnitude_rel) + " " + number(errors.phase_mrad) + " " +
             number(options.rho_min) + " " + number(options.rho_max) + "\n";
  command += "-1.0e30 1.0e30\n0\n";
  command += electrode_lines(survey, info.electrode_nodes);
  write_text(folder / "Vorn.in", command);

  const std::vector<Electrode> el = survey_electrodes(survey);
  std::string block = std::to_string(data.size()) + "\n";
  for (std::size_t i = 0; i < data.size(); ++i) {
    char values[64];
    std::snprintf(values, sizeof values, "  %.8e %.5f\n", data[i].magnitude, data[i].phase_mrad);
    block += reading_head(el, static_cast<int>(i) + 1, data[i].q) + values;
  }
  std::string protocol;
  // Each frame repeats the same readings under its own count line.
  for (int f = 0; f < options.frames; ++f) protocol += block;
  write_text(folder / "protocol.dat", protocol);
  return info;
}

// `noise` serves twice, as the disturbance of the readings and as the errors stated to the
// inversion. It must therefore be positive in both parts, and a zero is refused only after the
// forward run.
SyntheticJob make_inverse_job(const std::filesystem::path& folder, const Survey& survey, const Noise& noise,
                              const InverseOptions& options, const ForwardOptions& forward) {
  SyntheticJob job;
  job.forward = simulate_survey(survey, forward);
  job.observed = add_noise(job.forward.data, noise);
  job.folder = write_inverse_folder(folder, survey, job.observed, noise, options);
  return job;
}

std::vector<ModelElement> parse_model_file(const std::string& text) {
  std::vector<ModelElement> model;
  std::istringstream in(text);
  std::string line;
  // Blank lines are skipped but still counted, so the number in a message is the line's place in
  // the file.
  for (int number = 1; std::getline(in, line); ++number) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.find_first_not_of(' ') == std::string::npos) continue;
    double v[9];
    int count = 0;
    const char* p = line.c_str();
    for (;;) {
      while (*p == ' ') ++p;
      if (*p == '\0') break;
      char* end = nullptr;
      const double value = std::strtod(p, &end);
      // A number must end at a space or the end of the line, so "1.5x" is refused. The count is
      // tested before the store below, which keeps a tenth number out of v.
      if (end == p || (*end != ' ' && *end != '\0') || count == 9) {
        throw std::invalid_argument("model file line " + std::to_string(number) + ": not 7 or 8 numbers: " + line);
      }
      v[count++] = value;
      p = end;
    }
    if (count != 7 && count != 8) {
      throw std::invalid_argument("model file line " + std::to_string(number) + ": not 7 or 8 numbers: " + line);
    }
    model.push_back({v[0], v[1], v[2], v[3], v[4]});
  }
  return model;
}

BlockMeans block_means(const std::vector<ModelElement>& model, const Box& block, const Box& region) {
  BlockMeans m;
  for (const ModelElement& e : model) {
    // The block is tested first, so its elements do not also count as surroundings; elements
    // outside both boxes are ignored.
    RegionMean* r = block.contains(e.x, e.y, e.z) ? &m.inside : region.contains(e.x, e.y, e.z) ? &m.outside : nullptr;
    if (r == nullptr) continue;
    // Averaging logarithms gives the geometric mean: 10 and 1000 give 2, which stands for 100.
    // Every element weighs the same, whatever its volume.
    r->log10_magnitude += std::log10(e.magnitude);
    r->phase_mrad += e.phase_mrad;
    ++r->count;
  }
  for (RegionMean* r : {&m.inside, &m.outside}) {
    // A group without elements is left as it is, with count 0, which avoids a division by zero.
    if (r->count > 0) {
      r->log10_magnitude /= r->count;
      r->phase_mrad /= r->count;
    }
  }
  return m;
}

}  // namespace vorn::testing
