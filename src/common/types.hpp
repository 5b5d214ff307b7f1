// Shared types of a run. Every array belongs to the main program, which
// passes these structs by reference to the readers, the forward solution,
// the inversion and the writers.
//
// Arrays are 0-based C++ vectors; the numbers stored in them (node, element,
// parameter, zone and electrode numbers) keep the 1-based numbering of the
// input files, 0 meaning none or an empty slot.
#pragma once

#include <cmath>
#include <complex>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace vorn {

using cplx = std::complex<double>;

constexpr int kMaxLinks = 60;    // connected-node columns of the advanced mesh format
constexpr int kMaxZones = 100;   // regularisation zones
constexpr int kMaxPoly = 200;    // points of the output-region polyline

// True when every real and imaginary part of v[0 .. n-1] is a finite number.
inline bool all_finite(const cplx* v, std::size_t n) {
  for (std::size_t i = 0; i < n; ++i) {
    if (!std::isfinite(v[i].real()) || !std::isfinite(v[i].imag())) return false;
  }
  return true;
}

// Single-precision constants widened to double.
constexpr double kSingle0p001 = static_cast<double>(0.001f);  // 0.0010000000474974513
constexpr double kSingle1p1 = static_cast<double>(1.1f);      // 1.100000023841858

// The finite-element mesh and its parameterisation (mesh file "mesh3d.dat").
struct Mesh {
  std::int32_t num_elements = 0;
  std::int32_t num_nodes = 0;
  std::int32_t num_bc_nodes = 0;
  std::int32_t nodes_per_element = 4;  // 4 tetrahedra, 6 triangular prisms
  std::int32_t rough_width = 5;        // element faces + 1: 5 or 6
  double z_ref = 0.0;                  // reference level of the geometric factor
  bool advanced_mesh = false;

  std::vector<double> node_x, node_y, node_z;  // num_nodes
  // Node numbers of element e (0-based e), local node k (0-based k):
  // elem_nodes[e * nodes_per_element + k].
  std::vector<std::int32_t> elem_nodes;
  std::vector<std::int32_t> elem_param;  // num_elements; 0 = fixed resistivity
  std::vector<std::int32_t> elem_zone;   // num_elements
  std::vector<std::int32_t> node_bc;     // num_nodes; 1 = fixed potential
  // Advanced format only. Connected nodes of node n (0-based n), column c
  // (0-based): node_links[n * kMaxLinks + c]; 0 for none. Released after
  // the matrix pattern is built.
  std::vector<std::int32_t> node_links;
  // Inverse job, advanced format only. Face neighbours of element e:
  // elem_links[e * (rough_width - 1) + c]; 0 for none.
  std::vector<std::int32_t> elem_links;

  // Output region: the elements and nodes the result files show.
  std::vector<std::uint8_t> elem_active;  // num_elements
  std::vector<std::uint8_t> node_active;  // num_nodes

  // Inverse job: counts of the parameterisation.
  std::int32_t num_params = 0;
  std::int32_t num_zones = 0;
  std::int32_t num_fixed = 0;
  std::vector<double> alpha_zone = std::vector<double>(kMaxZones, 0.0);

  std::int32_t node_of(std::int32_t e0, int k0) const {
    return elem_nodes[static_cast<std::size_t>(e0) * nodes_per_element + k0];
  }
};

// Settings of the command file "Vorn.in".
struct Settings {
  std::string title;  // 80 characters
  bool is_inverse = false;
  bool remove_singularity = false;

  // Start model.
  std::int32_t model_flag = 0;
  double start_mag = 0.0;
  double start_phase = 0.0;
  std::string start_model_file;  // 20 characters

  // Inverse settings.
  std::int32_t ignored_option = 0;
  double min_misfit_decrease = 0.0;
  double target_rms = 0.0;
  std::int32_t max_iterations = 0;
  bool update_weights = false;
  double alpha_aniso = 1.0;
  double a_wgt = 0.0, b_wgt = 0.0, c_wgt = 0.0;
  double rho_min = 0.0, rho_max = 0.0;

  // Fixed inversion values (0 in a forward job).
  std::int32_t num_alpha = 0;
  double alpha_max = 0.0;
  double min_step = 0.0;
  double min_improvement_pct = 0.0;
  double dlog_alpha = 0.0;

  // True when b_wgt and c_wgt are both exactly 0: the weights come from the data.
  bool weights_from_data() const { return b_wgt == 0.0 && c_wgt == 0.0; }
};

// Electrodes of the command file.
struct Electrodes {
  std::int32_t num_electrodes = 0;
  std::vector<std::int32_t> elec_node;   // mesh node of electrode l (0-based l)
  std::vector<std::int32_t> elec_label;  // labels: elec_label[2*l], elec_label[2*l+1]
};

// Upper triangle of the complex symmetric conductance matrix by rows,
// diagonal first in each row; row_start and col_index hold 1-based values.
struct SparseMatrix {
  std::int32_t nnz = 0;
  std::vector<std::int32_t> row_start;  // num_nodes + 1
  std::vector<std::int32_t> col_index;  // nnz
  std::vector<cplx> kmat;               // nnz
};

// The model and the parameter vectors of an inverse job.
struct Model {
  std::vector<cplx> log_sigma;  // num_elements: ln of the complex conductivity
  std::vector<cplx> m_par, m_start, m_prev, dm, dm_best, m_phase;  // num_params
  std::vector<cplx> sens_elem;  // num_elements
};

// The readings of one block of "protocol.dat" (a frame).
struct Readings {
  std::int32_t num_lines = 0;  // announced by the count line
  std::int32_t num_meas = 0;   // kept
  std::vector<std::int32_t> p_plus, p_minus, c_plus, c_minus;  // electrode numbers (1-based)
  // Labels of P+, P-, C+, C- (row r = 0..3) of reading i (0-based):
  // meas_label1[i * 4 + r], meas_label2[i * 4 + r].
  std::vector<std::int32_t> meas_label1, meas_label2;
  std::vector<cplx> z_obs;  // num_lines
  std::vector<double> wgt_mag, wgt_phase;  // num_lines (inverse job)
  std::vector<cplx> z_calc;  // num_meas
};

// Labelled stopwatch: total run time and four categories of work, all in
// single-precision seconds. Category order: ele, for, jac, sol.
struct Stopwatch {
  float t_total = 0.0f;
  float t_last[4] = {0, 0, 0, 0};
  std::int32_t n_calls[4] = {0, 0, 0, 0};
  float t_sum[4] = {0, 0, 0, 0};
};

// Empties a vector and gives its memory back (assigning {} would keep it).
template <class T>
void release(std::vector<T>& v) {
  std::vector<T>().swap(v);
}

}  // namespace vorn
