#include "forward/solver_layer.hpp"

#include "common/call_injection.hpp"
#include "common/termination.hpp"
#include "common/threads.hpp"

#include <metis.h>
#include <zmumps_c.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <new>
#include <utility>
#include <vector>

namespace vorn {

static_assert(sizeof(ZMUMPS_COMPLEX) == sizeof(cplx), "MUMPS complex layout");
static_assert(sizeof(MUMPS_INT) == sizeof(std::int32_t), "32-bit MUMPS integers");
static_assert(sizeof(idx_t) == sizeof(std::int32_t), "32-bit METIS integers");

void set_solver_settings(SolverSettings& iparm) {
  iparm.fill(0);
  static constexpr std::int32_t kFirst20[20] = {1, 2, 0, 0, 0, 0, 6, 0, 0, 8,
                                                1, 0, 0, 0, 0, 0, 0, -1, 0, 0};
  std::copy(std::begin(kFirst20), std::end(kFirst20), iparm.begin());
}

namespace {

// MUMPS control and report entries are numbered from 1 in its manual.
constexpr int icntl(int k) { return k - 1; }
constexpr int cntl(int k) { return k - 1; }
constexpr int infog(int k) { return k - 1; }

constexpr MUMPS_INT kJobInit = -1, kJobEnd = -2, kJobAnalyse = 1, kJobFactorise = 2,
                    kJobSolve = 3;
constexpr MUMPS_INT kUseFortranComm = -987654;
constexpr MUMPS_INT kComplexSymmetric = 2;

// A pivot whose remaining row is below this fraction of the (scaled)
// matrix norm counts as null. Only a matrix without a fixed-potential node
// has one (its rows sum to zero, leaving a pivot of rounding size); genuine
// pivots of a scaled conductance matrix lie many orders of magnitude above.
constexpr double kNullPivotThreshold = 1e-12;

// Memory relaxation (percent) and how often it is doubled when the
// factorisation finds its workspace too small.
constexpr MUMPS_INT kWorkspaceRelaxation = 30;
constexpr int kWorkspaceRetries = 3;

// The BLAS under MUMPS (the OpenMP build of OpenBLAS, whose threads are the
// program's) runs on one thread in every phase unless the build enables
// threaded factorisations (CMake option VORN_THREADED_FACTORISATION). Then
// a factorisation whose estimated operation count reaches the threshold
// runs its BLAS on the program's threads; smaller ones stay on one thread,
// their dense blocks being too small to gain (waking threads for them costs
// more than they save, much more on a machine whose cores are busy), and so
// do the analysis and the solves. The threaded BLAS splits its blocks by
// the thread count, which changes the rounding of the factors: a threaded
// factorisation makes the results depend on the number of threads in the
// last bits, which is why it is not the default.
#ifdef VORN_THREADED_FACTORISATION
constexpr bool kThreadedFactorisation = true;
#else
constexpr bool kThreadedFactorisation = false;
#endif
constexpr double kThreadedFactorisationFlops = 1e10;

// The layer refines several right-hand sides in blocks of at most this
// many columns (the block bounds the extra memory).
constexpr std::int32_t kRefineBlock = 32;

// A failure to inject: the phase it fails, the code it returns, and the
// calls of that phase it lets pass and fails.
struct Injection {
  std::int32_t phase = 0;
  std::int32_t code = 0;
  CallInjection calls;
};
Injection g_injection;
// Solves that succeed and then leave a value that is not a number.
CallInjection g_not_a_number;

// Orderings computed by the graph library in this process, and the test
// hook called while termination requests are held around that call.
std::int64_t g_orderings_computed = 0;
void (*g_ordering_hook)() = nullptr;

// Takes a pending injection for this call of `phase`: its code, or 0.
std::int32_t take_injection(std::int32_t phase) {
  if (g_injection.code == 0 || g_injection.phase != phase) return 0;
  return g_injection.calls.take() ? g_injection.code : 0;
}

// INFOG(1) of MUMPS onto the layer's codes.
std::int32_t map_failure(MUMPS_INT info) {
  switch (info) {
    case -5: case -7:    // allocation failure in the analysis
    case -13:            // allocation failure in the factorisation or solve
    case -19:            // memory cap too small
    case -8: case -9:    // factorisation workspace too small (after retries)
    case -11: case -12:  // solve or refinement workspace too small
    case -14: case -15:
    case -17: case -20:  // internal buffers too small
      return kSolverNoMemory;
    case -6:   // structurally singular
    case -10:  // numerically singular
      return kSolverZeroPivot;
    default:
      return kSolverInputError;
  }
}

std::int32_t saturate(long long v) {
  return static_cast<std::int32_t>(
      std::clamp<long long>(v, 0, std::numeric_limits<std::int32_t>::max()));
}

// Counts reported by MUMPS as negative values are millions.
long long mumps_count(MUMPS_INT v) { return v < 0 ? -1000000LL * v : v; }

}  // namespace

struct SolverHandle::Impl {
  ZMUMPS_STRUC_C id;
  bool live = false;  // an instance exists (initialised, not yet ended)
  enum class Stage { Empty, Analysed, Factorised } stage = Stage::Empty;
  std::int32_t n = 0;
  std::int32_t nnz_in = 0;             // stored entries of the caller's rows
  std::vector<MUMPS_INT> irn, jcn;     // sorted, without repeats, upper triangle
  std::vector<cplx> a;                 // their values
  std::vector<std::int32_t> slot;      // slot[p]: entry of stored position p
  std::vector<MUMPS_INT> perm_in;      // pivot order, from 1
  std::vector<MUMPS_INT> irhs_ptr, irhs_sparse;
  std::vector<cplx> rhs_sparse;
  std::vector<MUMPS_INT> block_ptr;   // column pointers of a block of sparse columns
  std::vector<std::int32_t> row_first;  // entries of row i: row_first[i] .. row_first[i+1] - 1
  std::vector<double> bound;          // componentwise bound of a residual
  double refine_target = 0.0;         // backward error at rounding level

  Impl() { std::memset(&id, 0, sizeof id); }
  ~Impl() { end(); }

  void run(MUMPS_INT job) {
    id.job = job;
    zmumps_c(&id);
  }

  // Ends the MUMPS instance; returns INFOG(1) of the call (0 when none).
  MUMPS_INT end() {
    MUMPS_INT info = 0;
    if (live) {
      id.irn = id.jcn = nullptr;
      id.a = nullptr;
      id.rhs = nullptr;
      run(kJobEnd);
      info = id.infog[infog(1)];
      live = false;
    }
    stage = Stage::Empty;
    return info;
  }

  // Gives the memory of the matrix copy and the work arrays back.
  void drop_arrays() {
    release(irn); release(jcn); release(a); release(slot); release(perm_in);
    release(irhs_ptr); release(irhs_sparse); release(rhs_sparse); release(block_ptr); release(bound);
    release(row_first);
  }

  // Adds the caller's values into the private copy (repeated positions summed).
  void copy_values(const cplx* values) {
    std::fill(a.begin(), a.end(), cplx(0.0, 0.0));
    for (std::int32_t p = 0; p < nnz_in; ++p) a[slot[p]] += values[p];
  }

  std::int32_t analyse(std::int32_t n_, const cplx* values, const std::int32_t* row_start,
                       const std::int32_t* col_index, std::int32_t* perm,
                       const SolverSettings& iparm);
  std::int32_t order(const SolverSettings& iparm, const std::int32_t* given, MUMPS_INT& ordering);
  std::int32_t factorise(const cplx* values, SolverSettings& iparm);
  std::int32_t solve(std::int32_t nrhs, SolverSettings& iparm, const cplx* rhs, cplx* solution,
                     const SparseColumns* sparse);
  // One MUMPS solve of nb columns in x (n by nb): dense right-hand sides
  // already in x, or sparse columns first .. first + nb - 1 of the copy.
  MUMPS_INT run_solve(cplx* x, std::int32_t nb, std::int32_t first, bool sparse_rhs);
  double residual(const cplx* x, const cplx* b_dense, const SparseColumns* sparse,
                  std::int32_t column, cplx* r);
};

SolverHandle::SolverHandle() : impl_(std::make_unique<Impl>()) {}
SolverHandle::~SolverHandle() = default;
SolverHandle::SolverHandle(SolverHandle&&) noexcept = default;
SolverHandle& SolverHandle::operator=(SolverHandle&&) noexcept = default;

void SolverHandle::clear() {
  impl_->end();
  impl_->drop_arrays();
}

std::int32_t SolverHandle::Impl::analyse(std::int32_t n_, const cplx* values,
                                         const std::int32_t* row_start,
                                         const std::int32_t* col_index, std::int32_t* perm,
                                         const SolverSettings& iparm) {
  end();
  drop_arrays();
  if (n_ < 1 || row_start == nullptr || col_index == nullptr || values == nullptr ||
      perm == nullptr || row_start[0] != 1) {
    return kSolverInputError;
  }
  for (std::int32_t i = 0; i < n_; ++i) {
    if (row_start[i + 1] < row_start[i]) return kSolverInputError;
  }
  n = n_;
  nnz_in = row_start[n] - 1;
  for (std::int32_t p = 0; p < nnz_in; ++p) {
    if (col_index[p] < 1 || col_index[p] > n) return kSolverInputError;
  }

  // Sorted copy of every row without repeated columns; slot[] maps each
  // stored position to its entry of the copy.
  slot.assign(static_cast<std::size_t>(nnz_in), 0);
  irn.reserve(static_cast<std::size_t>(nnz_in));
  jcn.reserve(static_cast<std::size_t>(nnz_in));
  std::vector<std::pair<std::int32_t, std::int32_t>> row;  // (column, position)
  for (std::int32_t i = 0; i < n; ++i) {
    row.clear();
    for (std::int32_t p = row_start[i] - 1; p < row_start[i + 1] - 1; ++p) {
      if (col_index[p] < i + 1) return kSolverInputError;  // below the diagonal
      row.emplace_back(col_index[p], p);
    }
    std::sort(row.begin(), row.end());
    for (std::size_t k = 0; k < row.size(); ++k) {
      if (k == 0 || row[k].first != row[k - 1].first) {
        irn.push_back(i + 1);
        jcn.push_back(row[k].first);
      }
      slot[row[k].second] = static_cast<std::int32_t>(irn.size() - 1);
    }
  }
  a.assign(irn.size(), cplx(0.0, 0.0));
  copy_values(values);

  // Iterative refinement stops once a column's componentwise backward error
  // is at the level of the rounding in computing its residual, about
  // (entries of a row of the full matrix) units of rounding: below that
  // the residual is rounding noise and a step cannot improve the solution.
  // The same target holds for MUMPS's refinement of a single right-hand
  // side and the layer's of several.
  row_first.assign(static_cast<std::size_t>(n) + 1, 0);
  {
    std::vector<std::int32_t> full_row(static_cast<std::size_t>(n), 0);
    for (std::size_t k = 0; k < irn.size(); ++k) {
      ++row_first[irn[k]];
      ++full_row[irn[k] - 1];
      if (irn[k] != jcn[k]) ++full_row[jcn[k] - 1];
    }
    for (std::int32_t i = 0; i < n; ++i) row_first[i + 1] += row_first[i];
    const std::int32_t widest = *std::max_element(full_row.begin(), full_row.end());
    refine_target = (widest + 2) * std::numeric_limits<double>::epsilon();
  }

  MUMPS_INT ordering = 0;
  if (const std::int32_t error = order(iparm, perm, ordering); error != 0) return error;

  id.sym = kComplexSymmetric;
  id.par = 1;
  id.comm_fortran = kUseFortranComm;
  run(kJobInit);
  live = true;
  if (id.infog[infog(1)] < 0) return map_failure(id.infog[infog(1)]);
  // The initialisation resets the controls: messages off from here on.
  id.icntl[icntl(1)] = -1;
  id.icntl[icntl(2)] = -1;
  id.icntl[icntl(3)] = -1;
  id.icntl[icntl(4)] = 0;
  id.icntl[icntl(7)] = ordering;
  id.icntl[icntl(14)] = kWorkspaceRelaxation;
  id.icntl[icntl(22)] = 0;  // in-core
  id.icntl[icntl(24)] = 1;  // null-pivot detection
  id.cntl[cntl(3)] = kNullPivotThreshold;
  id.cntl[cntl(2)] = refine_target;  // refinement of a single right-hand side

  id.n = n;
  id.nnz = static_cast<MUMPS_INT8>(irn.size());
  id.irn = irn.data();
  id.jcn = jcn.data();
  id.a = reinterpret_cast<ZMUMPS_COMPLEX*>(a.data());
  id.perm_in = perm_in.empty() ? nullptr : perm_in.data();
  run(kJobAnalyse);
  if (id.infog[infog(1)] < 0) return map_failure(id.infog[infog(1)]);

  // The pivot order, for the caller to give to later analyses of the same
  // pattern: the one handed to MUMPS, or the one MUMPS chose itself.
  if (!perm_in.empty()) {
    std::copy(perm_in.begin(), perm_in.end(), perm);
  } else {
    for (std::int32_t i = 0; i < n; ++i) perm[i] = id.sym_perm != nullptr ? id.sym_perm[i] : i + 1;
  }
  stage = Stage::Analysed;
  return 0;
}

// Chooses the ordering: the caller's (entry 5 = 1), which must be a
// permutation of 1..n, or for nested dissection one computed with METIS on
// the node graph of the copy. METIS returns iperm[i] = position of node i in
// the elimination order, which is what MUMPS takes as its pivot order (perm,
// the inverse, would be a poor ordering with several times the fill).
std::int32_t SolverHandle::Impl::order(const SolverSettings& iparm, const std::int32_t* given,
                                       MUMPS_INT& ordering) {
  if (iparm[0] != 0 && iparm[4] == 1) {
    std::vector<char> seen(static_cast<std::size_t>(n), 0);
    for (std::int32_t i = 0; i < n; ++i) {
      const std::int32_t p = given[i];
      if (p < 1 || p > n || seen[p - 1] != 0) return kSolverInputError;
      seen[p - 1] = 1;
    }
    perm_in.assign(given, given + n);
    ordering = 1;  // given pivot order
    return 0;
  }
  const std::int32_t choice = iparm[0] == 0 ? 2 : iparm[1];
  if (choice == 0) {
    ordering = 0;  // approximate minimum degree
    return 0;
  }
  if (choice != 2) {
    ordering = 7;  // the solver's own choice
    return 0;
  }
  ordering = 1;  // given pivot order
  std::vector<idx_t> xadj(static_cast<std::size_t>(n) + 1, 0);
  long long edges = 0;
  for (std::size_t k = 0; k < irn.size(); ++k) {
    if (irn[k] != jcn[k]) {
      ++xadj[irn[k]];
      ++xadj[jcn[k]];
      edges += 2;
    }
  }
  if (edges > std::numeric_limits<idx_t>::max()) return kSolverInputError;
  perm_in.resize(static_cast<std::size_t>(n));
  if (edges == 0) {
    for (std::int32_t i = 0; i < n; ++i) perm_in[i] = i + 1;
    return 0;
  }
  for (std::int32_t i = 0; i < n; ++i) xadj[i + 1] += xadj[i];
  std::vector<idx_t> adjncy(static_cast<std::size_t>(edges));
  std::vector<idx_t> fill(xadj.begin(), xadj.end() - 1);
  for (std::size_t k = 0; k < irn.size(); ++k) {
    if (irn[k] != jcn[k]) {
      adjncy[fill[irn[k] - 1]++] = jcn[k] - 1;
      adjncy[fill[jcn[k] - 1]++] = irn[k] - 1;
    }
  }
  fill = {};
  idx_t options[METIS_NOPTIONS];
  METIS_SetDefaultOptions(options);
  options[METIS_OPTION_NUMBERING] = 0;
  idx_t nvtxs = n;
  std::vector<idx_t> metis_perm(static_cast<std::size_t>(n)), metis_iperm(static_cast<std::size_t>(n));
  int status = METIS_OK;
  {
    // METIS catches SIGTERM while it runs and then fails: a cancel that
    // arrives now waits until the ordering is done, and ends the run then.
    const TerminationHold hold;
    if (g_ordering_hook != nullptr) g_ordering_hook();
    ++g_orderings_computed;
    status = METIS_NodeND(&nvtxs, xadj.data(), adjncy.data(), nullptr, options, metis_perm.data(),
                          metis_iperm.data());
  }
  if (status == METIS_ERROR_MEMORY) return kSolverNoMemory;
  if (status != METIS_OK) {
    perm_in.clear();
    ordering = 0;  // fall back on minimum degree
    return 0;
  }
  for (std::int32_t i = 0; i < n; ++i) perm_in[i] = metis_iperm[i] + 1;
  return 0;
}

std::int32_t SolverHandle::Impl::factorise(const cplx* values, SolverSettings& iparm) {
  if (stage == Stage::Empty || values == nullptr) return kSolverInputError;
  copy_values(values);
  id.a = reinterpret_cast<ZMUMPS_COMPLEX*>(a.data());
  for (int attempt = 0;; ++attempt) {
    run(kJobFactorise);
    const MUMPS_INT info = id.infog[infog(1)];
    if (info >= 0) break;
    if ((info == -8 || info == -9) && attempt < kWorkspaceRetries) {
      id.icntl[icntl(14)] *= 2;
      continue;
    }
    stage = Stage::Analysed;
    return map_failure(info);
  }
  iparm[13] = saturate(id.infog[infog(28)]);
  iparm[17] = saturate(mumps_count(id.infog[infog(29)]));
  stage = Stage::Factorised;
  return 0;
}

MUMPS_INT SolverHandle::Impl::run_solve(cplx* x, std::int32_t nb, std::int32_t first,
                                         bool sparse_rhs) {
  id.nrhs = nb;
  id.lrhs = n;
  id.rhs = reinterpret_cast<ZMUMPS_COMPLEX*>(x);
  if (sparse_rhs) {
    // Columns first .. first + nb - 1 of the sparse right-hand sides, their
    // pointers renumbered to start at 1.
    const MUMPS_INT offset = irhs_ptr[first] - 1;
    block_ptr.resize(static_cast<std::size_t>(nb) + 1);
    for (std::int32_t k = 0; k <= nb; ++k) block_ptr[k] = irhs_ptr[first + k] - offset;
    const MUMPS_INT nz = block_ptr[nb] - 1;
    if (nz == 0) {  // only empty columns: the solution is zero
      std::fill(x, x + static_cast<std::size_t>(n) * nb, cplx(0.0, 0.0));
      id.rhs = nullptr;
      return 0;
    }
    id.icntl[icntl(20)] = 1;
    id.nz_rhs = nz;
    id.irhs_ptr = block_ptr.data();
    id.irhs_sparse = irhs_sparse.data() + offset;
    id.rhs_sparse = reinterpret_cast<ZMUMPS_COMPLEX*>(rhs_sparse.data() + offset);
  } else {
    id.icntl[icntl(20)] = 0;
    id.nz_rhs = 0;
    id.irhs_ptr = nullptr;
    id.irhs_sparse = nullptr;
    id.rhs_sparse = nullptr;
  }
  run(kJobSolve);
  id.rhs = nullptr;
  id.irhs_ptr = nullptr;
  id.irhs_sparse = nullptr;
  id.rhs_sparse = nullptr;
  return id.infog[infog(1)];
}

// r = b - K x for one column, K the full symmetric matrix of the upper
// triangle held in the copy; returns the componentwise backward error
//   max_i |r_i| / (|b_i| + sum_j |K_ij| |x_j|)
// with |z| = |Re z| + |Im z| (rows whose bound is zero have r_i = 0).
// b comes either dense (b_dense) or as the sparse column `column`.
double SolverHandle::Impl::residual(const cplx* x, const cplx* b_dense,
                                    const SparseColumns* sparse, std::int32_t column, cplx* r) {
  const auto mag = [](const cplx& z) { return std::abs(z.real()) + std::abs(z.imag()); };
  if (b_dense != nullptr) {
    std::copy(b_dense, b_dense + n, r);
    for (std::int32_t i = 0; i < n; ++i) bound[i] = mag(b_dense[i]);
  } else {
    std::fill(r, r + n, cplx(0.0, 0.0));
    std::fill(bound.begin(), bound.end(), 0.0);
    for (std::int32_t p = sparse->col_start[column] - 1; p < sparse->col_start[column + 1] - 1;
         ++p) {
      const std::int32_t i = sparse->rows[p] - 1;
      r[i] += sparse->values[p];
      bound[i] += mag(sparse->values[p]);
    }
  }
  // Row by row of the upper triangle: row i gathers a_ij x_j, the entries
  // below the diagonal (j > i) receive a_ij x_i. The products are written
  // out: the library's complex product checks for infinities on every call.
  for (std::int32_t i = 0; i < n; ++i) {
    const double xr = x[i].real(), xi = x[i].imag(), xm = mag(x[i]);
    double rr = 0.0, ri = 0.0, bi = 0.0;
    for (std::int32_t e = row_first[i]; e < row_first[i + 1]; ++e) {
      const std::int32_t j = jcn[e] - 1;
      const double ar = a[e].real(), ai = a[e].imag(), am = std::abs(ar) + std::abs(ai);
      const double yr = x[j].real(), yi = x[j].imag();
      rr += ar * yr - ai * yi;
      ri += ar * yi + ai * yr;
      bi += am * (std::abs(yr) + std::abs(yi));
      if (j != i) {
        r[j] -= cplx(ar * xr - ai * xi, ar * xi + ai * xr);
        bound[j] += am * xm;
      }
    }
    r[i] -= cplx(rr, ri);
    bound[i] += bi;
  }
  double omega = 0.0;
  for (std::int32_t i = 0; i < n; ++i) {
    const double ri = mag(r[i]);
    if (ri == 0.0) continue;
    if (!(bound[i] > 0.0)) return std::numeric_limits<double>::infinity();
    omega = std::max(omega, ri / bound[i]);
  }
  return std::isnan(omega) ? std::numeric_limits<double>::infinity() : omega;
}

std::int32_t SolverHandle::Impl::solve(std::int32_t nrhs, SolverSettings& iparm, const cplx* rhs,
                                       cplx* solution, const SparseColumns* sparse) {
  if (stage != Stage::Factorised || nrhs < 1 || solution == nullptr) return kSolverInputError;
  const std::size_t column = static_cast<std::size_t>(n);
  const std::size_t total = column * static_cast<std::size_t>(nrhs);
  const std::int32_t limit = iparm[0] == 0 ? 2 : std::max(iparm[7], 0);
  if (sparse != nullptr) {
    if (sparse->col_start == nullptr || sparse->col_start[0] != 1) return kSolverInputError;
    const std::int32_t nz = sparse->col_start[nrhs] - 1;
    irhs_ptr.assign(sparse->col_start, sparse->col_start + nrhs + 1);
    for (std::int32_t j = 0; j < nrhs; ++j) {
      if (irhs_ptr[j + 1] < irhs_ptr[j]) return kSolverInputError;
    }
    irhs_sparse.assign(sparse->rows, sparse->rows + nz);
    for (const MUMPS_INT r : irhs_sparse) {
      if (r < 1 || r > n) return kSolverInputError;
    }
    rhs_sparse.assign(sparse->values, sparse->values + nz);
  } else if (rhs == nullptr) {
    return kSolverInputError;
  }

  if (nrhs == 1 || limit == 0) {
    // One call; MUMPS refines a single right-hand side itself.
    if (sparse == nullptr && rhs != solution) std::copy(rhs, rhs + total, solution);
    id.icntl[icntl(10)] = limit;
    const MUMPS_INT info = run_solve(solution, nrhs, 0, sparse != nullptr);
    if (info < 0) return map_failure(info);
    const bool solved = sparse == nullptr || irhs_ptr[nrhs] > irhs_ptr[0];
    iparm[6] = nrhs == 1 && solved ? saturate(id.infog[infog(15)]) : 0;
    return 0;
  }

  // Several right-hand sides: MUMPS refines none of them, so the layer
  // does, a block of columns at a time (the block bounds the extra memory).
  // Each step solves K d = b - K x for the columns still above rounding
  // level whose backward error fell at least by half in the last step.
  id.icntl[icntl(10)] = 0;
  const std::int32_t block = std::min(nrhs, kRefineBlock);
  const bool in_place = sparse == nullptr && rhs == solution;
  std::vector<cplx> saved_b(in_place ? column * block : 0);
  std::vector<cplx> r(column * block);
  std::vector<double> last(static_cast<std::size_t>(block));
  std::vector<char> active(static_cast<std::size_t>(block));
  bound.assign(column, 0.0);
  std::int32_t most_steps = 0;
  for (std::int32_t first = 0; first < nrhs; first += block) {
    const std::int32_t nb = std::min(block, nrhs - first);
    cplx* x = solution + column * first;
    const cplx* b = nullptr;
    if (sparse == nullptr) {
      if (in_place) {
        std::copy(x, x + column * nb, saved_b.begin());
        b = saved_b.data();
      } else {
        b = rhs + column * first;
        std::copy(b, b + column * nb, x);
      }
    }
    MUMPS_INT info = run_solve(x, nb, first, sparse != nullptr);
    if (info < 0) return map_failure(info);

    std::fill(last.begin(), last.end(), std::numeric_limits<double>::infinity());
    std::fill(active.begin(), active.end(), char{1});
    std::int32_t steps = 0;
    while (steps < limit) {
      bool any = false;
      for (std::int32_t k = 0; k < nb; ++k) {
        cplx* rk = r.data() + column * k;
        if (active[k] != 0) {
          const double omega = residual(x + column * k, b != nullptr ? b + column * k : nullptr,
                                        sparse, first + k, rk);
          if (omega <= refine_target || !(omega <= 0.5 * last[k])) {
            active[k] = 0;
          } else {
            last[k] = omega;
            any = true;
          }
        }
        if (active[k] == 0) std::fill(rk, rk + column, cplx(0.0, 0.0));
      }
      if (!any) break;
      info = run_solve(r.data(), nb, 0, false);
      if (info < 0) return map_failure(info);
      for (std::int32_t k = 0; k < nb; ++k) {
        if (active[k] == 0) continue;
        cplx* xk = x + column * k;
        const cplx* dk = r.data() + column * k;
        for (std::size_t i = 0; i < column; ++i) xk[i] += dk[i];
      }
      ++steps;
    }
    most_steps = std::max(most_steps, steps);
  }
  release(bound);
  iparm[6] = most_steps;
  return 0;
}


bool threaded_factorisation() { return kThreadedFactorisation; }

std::int32_t solver_call(SolverHandle& handle, std::int32_t phase, std::int32_t n,
                         const cplx* values, const std::int32_t* row_start,
                         const std::int32_t* col_index, std::int32_t* perm, std::int32_t nrhs,
                         SolverSettings& iparm, const cplx* rhs, cplx* solution,
                         const SparseColumns* sparse) {
  SolverHandle::Impl& h = *handle.impl_;
  try {
    const bool large_factorisation = kThreadedFactorisation && phase == kPhaseFactorise &&
                                     h.stage != SolverHandle::Impl::Stage::Empty &&
                                     h.id.rinfog[0] >= kThreadedFactorisationFlops;
    const ThreadScope blas_threads(large_factorisation ? thread_count() : 1);
    switch (phase) {
      case kPhaseAnalyse:
        if (const std::int32_t code = take_injection(phase); code != 0) return code;
        return h.analyse(n, values, row_start, col_index, perm, iparm);
      case kPhaseFactorise:
        if (const std::int32_t code = take_injection(phase); code != 0) return code;
        if (n != h.n) return kSolverInputError;
        return h.factorise(values, iparm);
      case kPhaseSolve:
        if (const std::int32_t code = take_injection(phase); code != 0) return code;
        if (n != h.n) return kSolverInputError;
        if (const std::int32_t code = h.solve(nrhs, iparm, rhs, solution, sparse); code != 0) return code;
        if (g_not_a_number.take()) solution[0] = cplx(std::nan(""), 0.0);
        return 0;
      case kPhaseRelease: {
        const MUMPS_INT info = h.end();
        h.drop_arrays();
        if (const std::int32_t code = take_injection(phase); code != 0) return code;
        return info < 0 ? map_failure(info) : 0;
      }
      default:
        return kSolverInputError;
    }
  } catch (const std::bad_alloc&) {
    return kSolverNoMemory;
  }
}

std::int64_t orderings_computed() { return g_orderings_computed; }

void set_ordering_hook(void (*hook)()) { g_ordering_hook = hook; }

void inject_solver_error(std::int32_t phase, std::int32_t code, std::int32_t skip, std::int32_t times) {
  g_injection = Injection{phase, code, CallInjection{skip, times}};
}

void inject_not_a_number(std::int32_t skip, std::int32_t times) {
  g_not_a_number = CallInjection{skip, times};
}

}  // namespace vorn
