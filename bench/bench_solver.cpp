// Forward solution against bare MUMPS on tetrahedral box meshes.
//
// For each mesh size (about 1e4, 1e5 and, unless "--no-large", 1e6
// elements) and 48 surface electrodes, each measurement runs in its own
// child process so that its peak memory is its own:
//   forward     forward_solution: assembly, analysis, factorisation and the
//               48 pole solves (unit sources), readings formed
//   forward+sr  the same with singularity removal
//   forward+sr+plain
//               the same as an inverse job runs it: also the plain unit
//               sources of the 48 electrodes on the same factorisation, the
//               potential side of the Jacobian
//   bare        on the same assembled matrix: METIS ordering, MUMPS
//               analysis, factorisation, one solve of 48 sparse unit
//               right-hand sides, end of the instance
// Prints wall times (median of the repetitions), the ratios forward / bare
// and (forward+sr+plain) / (forward+sr), and the peak resident memory of
// each child.
//
// Reference BLAS instead of OpenBLAS (MUMPS links OpenBLAS directly):
//   LD_PRELOAD=/usr/lib/x86_64-linux-gnu/blas/libblas.so.3 bench_solver --no-large
#include <metis.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zmumps_c.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "common/record_writer.hpp"
#include "forward/assembly.hpp"
#include "forward/forward_solution.hpp"
#include "forward/matrix_pattern.hpp"
#include "forward/solver_layer.hpp"
#include "support/box_mesh.hpp"

#include "bench_clock.hpp"

namespace {

using vorn::bench::peak_mib;

using vorn::cplx;

double now() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

struct Setup {
  vorn::testing::BoxMeshSpec spec;
  vorn::Mesh mesh;
  vorn::SparseMatrix matrix;
  std::vector<cplx> log_sigma;
  vorn::Electrodes electrodes;
  vorn::Readings readings;
};

// A box of nx * nx * nz cells (6 tetrahedra each), 1 m cells under the
// electrodes, graded outwards; a two-layer model with a phase; 48
// electrodes in 6 lines of 8 on the surface; dipole-dipole readings.
void build(Setup& s, int nx, int nz) {
  const double half = nx / 2.0;
  s.spec.xs = vorn::testing::even_lines(nx, -half, 1.0);
  s.spec.ys = vorn::testing::even_lines(nx, -half, 1.0);
  s.spec.zs = vorn::testing::even_lines(nz, -nz * 1.0, 1.0);
  s.mesh = vorn::testing::make_box_mesh(s.spec);
  s.matrix.nnz = vorn::count_storage(s.mesh);
  s.matrix.row_start.assign(static_cast<std::size_t>(s.mesh.num_nodes) + 1, 0);
  s.matrix.col_index.assign(static_cast<std::size_t>(s.matrix.nnz), 0);
  s.matrix.kmat.assign(static_cast<std::size_t>(s.matrix.nnz), cplx(0.0, 0.0));
  vorn::build_index(s.mesh, s.matrix);
  s.log_sigma.resize(static_cast<std::size_t>(s.mesh.num_elements));
  for (std::int32_t e = 0; e < s.mesh.num_elements; ++e) {
    const double z = s.mesh.node_z[s.mesh.node_of(e, 0) - 1];
    s.log_sigma[e] = z > -nz / 3.0 ? cplx(std::log(0.01), 0.01) : cplx(std::log(0.1), 0.02);
  }
  const int top = nz;
  const int i0 = nx / 2 - 7, j0 = nx / 2 - 5;
  for (int line = 0; line < 6; ++line) {
    for (int k = 0; k < 8; ++k) {
      s.electrodes.elec_node.push_back(
          vorn::testing::grid_node(s.spec, s.mesh, i0 + 2 * k, j0 + 2 * line, top));
    }
  }
  s.electrodes.num_electrodes = 48;
  s.electrodes.elec_label.assign(96, 0);
  for (int line = 0; line < 6; ++line) {
    for (int a = 0; a + 3 < 8; ++a) {
      for (int b = a + 2; b + 1 < 8; ++b) {
        const int base = line * 8 + 1;
        s.readings.c_plus.push_back(base + a);
        s.readings.c_minus.push_back(base + a + 1);
        s.readings.p_plus.push_back(base + b);
        s.readings.p_minus.push_back(base + b + 1);
      }
    }
  }
  s.readings.num_meas = s.readings.num_lines = static_cast<std::int32_t>(s.readings.c_plus.size());
  s.readings.z_calc.assign(s.readings.c_plus.size(), cplx(0.0, 0.0));
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// forward_solution; returns its median time.
double run_forward(Setup& s, bool remove_singularity, bool plain_set, int reps) {
  vorn::ForwardState state;
  state.keep_plain_potential = plain_set;
  state.pole_potential.assign(48 * static_cast<std::size_t>(s.mesh.num_nodes), cplx(0.0, 0.0));
  vorn::Stopwatch timing;
  std::vector<double> t;
  for (int r = 0; r < reps; ++r) {
    const double t0 = now();
    const std::int32_t err = vorn::forward_solution(s.mesh, s.electrodes, s.matrix, s.log_sigma,
                                                    s.readings, remove_singularity, timing, state);
    t.push_back(now() - t0);
    if (err != 0) std::printf("  forward_solution failed: %d\n", err);
  }
  std::printf("    factor entries %d, ele %.3f s, for %.3f s (%d calls)\n", state.iparm[17],
              timing.t_sum[0] / reps, timing.t_sum[1] / reps, timing.n_calls[1] / reps);
  return median(t);
}

// METIS + MUMPS directly on the assembled matrix (sorted rows, no repeats).
double run_bare(Setup& s, int reps) {
  vorn::Stopwatch timing;
  vorn::assemble_conductance(s.mesh, s.matrix, s.log_sigma, timing);
  const std::int32_t n = s.mesh.num_nodes;
  std::vector<int> irn, jcn;
  for (std::int32_t i = 0; i < n; ++i) {
    for (std::int32_t p = s.matrix.row_start[i] - 1; p < s.matrix.row_start[i + 1] - 1; ++p) {
      irn.push_back(i + 1);
      jcn.push_back(s.matrix.col_index[p]);
    }
  }
  std::vector<cplx> solution(48 * static_cast<std::size_t>(n));
  std::vector<double> t, t_order, t_analyse, t_factor, t_solve;
  for (int r = 0; r < reps; ++r) {
    std::vector<cplx> a = s.matrix.kmat;
    const double t0 = now();
    std::vector<idx_t> xadj(static_cast<std::size_t>(n) + 1, 0), adj;
    for (std::size_t k = 0; k < irn.size(); ++k) {
      if (irn[k] != jcn[k]) { ++xadj[irn[k]]; ++xadj[jcn[k]]; }
    }
    for (std::int32_t i = 0; i < n; ++i) xadj[i + 1] += xadj[i];
    adj.resize(static_cast<std::size_t>(xadj[n]));
    std::vector<idx_t> fill(xadj.begin(), xadj.end() - 1);
    for (std::size_t k = 0; k < irn.size(); ++k) {
      if (irn[k] != jcn[k]) {
        adj[fill[irn[k] - 1]++] = jcn[k] - 1;
        adj[fill[jcn[k] - 1]++] = irn[k] - 1;
      }
    }
    idx_t nv = n, options[METIS_NOPTIONS];
    METIS_SetDefaultOptions(options);
    std::vector<idx_t> perm(static_cast<std::size_t>(n)), iperm(static_cast<std::size_t>(n));
    METIS_NodeND(&nv, xadj.data(), adj.data(), nullptr, options, perm.data(), iperm.data());
    std::vector<int> perm_in(static_cast<std::size_t>(n));
    for (std::int32_t i = 0; i < n; ++i) perm_in[i] = iperm[i] + 1;
    const double t1 = now();

    ZMUMPS_STRUC_C id;
    std::memset(&id, 0, sizeof id);
    id.sym = 2; id.par = 1; id.comm_fortran = -987654; id.job = -1;
    zmumps_c(&id);
    id.icntl[0] = id.icntl[1] = id.icntl[2] = -1; id.icntl[3] = 0;
    id.icntl[6] = 1; id.icntl[23] = 1; id.cntl[2] = 1e-12; id.icntl[13] = 30; id.icntl[21] = 0;
    id.n = n; id.nnz = static_cast<MUMPS_INT8>(irn.size());
    id.irn = irn.data(); id.jcn = jcn.data();
    id.a = reinterpret_cast<ZMUMPS_COMPLEX*>(a.data());
    id.perm_in = perm_in.data();
    id.job = 1; zmumps_c(&id);
    const double t2 = now();
    id.job = 2; zmumps_c(&id);
    const double t3 = now();
    std::vector<int> ptr(49), rows(48);
    std::vector<cplx> ones(48, 1.0);
    for (int k = 0; k <= 48; ++k) ptr[k] = k + 1;
    for (int k = 0; k < 48; ++k) rows[k] = s.electrodes.elec_node[k];
    id.icntl[9] = 2; id.icntl[19] = 1; id.nrhs = 48; id.lrhs = n; id.nz_rhs = 48;
    id.irhs_ptr = ptr.data(); id.irhs_sparse = rows.data();
    id.rhs_sparse = reinterpret_cast<ZMUMPS_COMPLEX*>(ones.data());
    id.rhs = reinterpret_cast<ZMUMPS_COMPLEX*>(solution.data());
    id.job = 3; zmumps_c(&id);
    const double t4 = now();
    if (id.infog[0] < 0) std::printf("  MUMPS error %d\n", id.infog[0]);
    id.job = -2; zmumps_c(&id);
    const double t5 = now();
    t.push_back(t5 - t0);
    t_order.push_back(t1 - t0); t_analyse.push_back(t2 - t1);
    t_factor.push_back(t3 - t2); t_solve.push_back(t4 - t3);
  }
  std::printf("    METIS %.3f s, analysis %.3f s, factorisation %.3f s, 48 solves %.3f s\n",
              median(t_order), median(t_analyse), median(t_factor), median(t_solve));
  return median(t);
}

// Runs one measurement in a child process; returns its time (or -1).
double measure(const char* mode, int nx, int nz, int reps) {
  int fds[2];
  if (pipe(fds) != 0) return -1.0;
  std::fflush(stdout);
  const pid_t pid = fork();
  if (pid == 0) {
    close(fds[0]);
    vorn::pin_single_thread();
    std::string sink;
    vorn::console().capture(&sink);
    Setup s;
    build(s, nx, nz);
    double t = 0.0;
    if (std::strcmp(mode, "bare") == 0) t = run_bare(s, reps);
    else t = run_forward(s, std::strncmp(mode, "forward+sr", 10) == 0,
                         std::strcmp(mode, "forward+sr+plain") == 0, reps);
    std::printf("  %-16s %9.3f s   peak %8.1f MiB\n", mode, t, peak_mib());
    std::fflush(stdout);
    if (write(fds[1], &t, sizeof t) != sizeof t) _exit(1);
    _exit(0);
  }
  close(fds[1]);
  double t = -1.0;
  if (read(fds[0], &t, sizeof t) != sizeof t) t = -1.0;
  close(fds[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  return t;
}

}  // namespace

int main(int argc, char** argv) {
  bool large = true;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--no-large") == 0) large = false;
  }
  struct Size { int nx, nz, reps; };
  std::vector<Size> sizes = {{14, 9, 3}, {30, 18, 3}};
  if (large) sizes.push_back({64, 40, 1});
  for (const Size& z : sizes) {
    const long elements = 6L * z.nx * z.nx * z.nz;
    const long nodes = static_cast<long>(z.nx + 1) * (z.nx + 1) * (z.nz + 1);
    std::printf("mesh %d x %d x %d cells: %ld tetrahedra, %ld nodes, 48 electrodes\n", z.nx, z.nx,
                z.nz, elements, nodes);
    const double forward = measure("forward", z.nx, z.nz, z.reps);
    const double sr = measure("forward+sr", z.nx, z.nz, z.reps);
    const double sr_plain = measure("forward+sr+plain", z.nx, z.nz, z.reps);
    const double bare = measure("bare", z.nx, z.nz, z.reps);
    std::printf("  ratio forward / bare: %.3f\n", forward / bare);
    std::printf("  ratio (forward+sr+plain) / (forward+sr): %.3f; plain set %.1f MiB\n", sr_plain / sr,
                16.0 * 48 * static_cast<double>(nodes) / (1024.0 * 1024.0));
  }
  return 0;
}
