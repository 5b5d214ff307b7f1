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
// each child. Every measurement runs once per thread count, and the
// speed-ups over the first count are printed. The bare factorisation runs
// its BLAS (the OpenMP build of OpenBLAS) on the measurement's threads, the
// other bare phases on one; the forward modes run the solver layer as the
// program does (its BLAS on one thread unless the build has threaded
// factorisations).
//
// Usage: bench_solver [--no-large] [--only-large] [--threads=1,8,...]
//                     [--modes=forward,forward+sr,forward+sr+plain,bare]
// Default thread counts: 1 and every core (OMP_NUM_THREADS when set).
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
#include "common/threads.hpp"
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
  vorn::build_pattern(s.mesh, s.matrix);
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

// Factorisation time of the last bare measurement and the measurement's
// thread count (in the child).
double g_factorisation = 0.0;
int g_threads = 1;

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
  const vorn::ThreadScope one_thread(1);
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
    if (r == 0) std::printf("    estimated factorisation flops %.3g\n", id.rinfog[0]);
    {
      // The factorisation on every thread of the measurement, the other
      // phases on one, as the solver layer runs large factorisations.
      const vorn::ThreadScope factorisation_threads(g_threads);
      id.job = 2; zmumps_c(&id);
    }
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
  g_factorisation = median(t_factor);
  return median(t);
}

struct Times {
  double total = -1.0, factorisation = -1.0;
};

// Runs one measurement in a child process on `threads` threads; returns its
// time and, for the bare mode, the factorisation's (or -1).
Times measure(const char* mode, int nx, int nz, int reps, int threads) {
  int fds[2];
  if (pipe(fds) != 0) return Times{};
  std::fflush(stdout);
  const pid_t pid = fork();
  if (pid == 0) {
    close(fds[0]);
    vorn::set_thread_count(threads);
    g_threads = threads;
    std::string sink;
    vorn::console().capture(&sink);
    Setup s;
    build(s, nx, nz);
    double t = 0.0;
    if (std::strcmp(mode, "bare") == 0) t = run_bare(s, reps);
    else t = run_forward(s, std::strncmp(mode, "forward+sr", 10) == 0,
                         std::strcmp(mode, "forward+sr+plain") == 0, reps);
    std::printf("  %-16s %2d thread%s %9.3f s   peak %8.1f MiB\n", mode, threads,
                threads == 1 ? " " : "s", t, peak_mib());
    std::fflush(stdout);
    const Times times{t, g_factorisation};
    if (write(fds[1], &times, sizeof times) != sizeof times) _exit(1);
    _exit(0);
  }
  close(fds[1]);
  Times times;
  if (read(fds[0], &times, sizeof times) != sizeof times) times = Times{};
  close(fds[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  return times;
}

std::vector<std::string> split(const std::string& list) {
  std::vector<std::string> out;
  std::size_t start = 0;
  while (start <= list.size()) {
    const std::size_t comma = list.find(',', start);
    const std::size_t end = comma == std::string::npos ? list.size() : comma;
    if (end > start) out.push_back(list.substr(start, end - start));
    start = end + 1;
  }
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  bool small = true, large = true;
  std::vector<int> threads = {1, vorn::thread_count()};
  std::vector<std::string> modes = {"forward", "forward+sr", "forward+sr+plain", "bare"};
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--no-large") large = false;
    else if (arg == "--only-large") small = false;
    else if (arg.rfind("--threads=", 0) == 0) {
      threads.clear();
      for (const std::string& t : split(arg.substr(10))) threads.push_back(std::max(1, std::atoi(t.c_str())));
    } else if (arg.rfind("--modes=", 0) == 0) {
      modes = split(arg.substr(8));
    }
  }
  if (threads.size() == 2 && threads[0] == threads[1]) threads.pop_back();
  std::printf("solver layer: BLAS of large factorisations on %s\n",
              vorn::threaded_factorisation() ? "every thread" : "one thread");
  struct Size { int nx, nz, reps; };
  std::vector<Size> sizes;
  if (small) sizes = {{14, 9, 3}, {30, 18, 3}};
  if (large) sizes.push_back({64, 40, 1});
  for (const Size& z : sizes) {
    const long elements = 6L * z.nx * z.nx * z.nz;
    const long nodes = static_cast<long>(z.nx + 1) * (z.nx + 1) * (z.nz + 1);
    std::printf("mesh %d x %d x %d cells: %ld tetrahedra, %ld nodes, 48 electrodes\n", z.nx, z.nx,
                z.nz, elements, nodes);
    std::vector<std::vector<Times>> t(modes.size());
    for (std::size_t m = 0; m < modes.size(); ++m) {
      for (const int n : threads) t[m].push_back(measure(modes[m].c_str(), z.nx, z.nz, z.reps, n));
    }
    auto find = [&](const char* mode) -> const std::vector<Times>* {
      for (std::size_t m = 0; m < modes.size(); ++m) {
        if (modes[m] == mode) return &t[m];
      }
      return nullptr;
    };
    for (std::size_t k = 0; k < threads.size(); ++k) {
      std::printf("  %d thread%s:", threads[k], threads[k] == 1 ? "" : "s");
      const std::vector<Times>* forward = find("forward");
      const std::vector<Times>* sr = find("forward+sr");
      const std::vector<Times>* sr_plain = find("forward+sr+plain");
      const std::vector<Times>* bare = find("bare");
      if (forward != nullptr && bare != nullptr)
        std::printf(" ratio forward / bare %.3f;", (*forward)[k].total / (*bare)[k].total);
      if (sr != nullptr && sr_plain != nullptr)
        std::printf(" ratio (forward+sr+plain) / (forward+sr) %.3f;", (*sr_plain)[k].total / (*sr)[k].total);
      std::printf("\n");
      if (k == 0) continue;
      std::printf("    speed-up over %d thread%s:", threads[0], threads[0] == 1 ? "" : "s");
      for (std::size_t m = 0; m < modes.size(); ++m)
        std::printf(" %s %.2f", modes[m].c_str(), t[m][0].total / t[m][k].total);
      if (bare != nullptr)
        std::printf(", factorisation alone %.2f", (*bare)[0].factorisation / (*bare)[k].factorisation);
      std::printf("\n");
    }
    std::printf("  plain set %.1f MiB\n", 16.0 * 48 * static_cast<double>(nodes) / (1024.0 * 1024.0));
  }
  return 0;
}
