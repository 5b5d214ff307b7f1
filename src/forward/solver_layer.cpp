#include "forward/solver_layer.hpp"

#include <metis.h>
#include <zmumps_c.h>

#include <algorithm>
#include <cstring>
#include <limits>
#include <new>
#include <utility>
#include <vector>

extern "C" void openblas_set_num_threads(int num_threads);

namespace vorn {

static_assert(sizeof(ZMUMPS_COMPLEX) == sizeof(cplx), "MUMPS complex layout");
static_assert(sizeof(MUMPS_INT) == sizeof(std::int32_t), "32-bit MUMPS integers");
static_assert(sizeof(idx_t) == sizeof(std::int32_t), "32-bit METIS integers");

void pin_single_thread() { openblas_set_num_threads(1); }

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

struct Injection {
  std::int32_t phase = 0;
  std::int32_t code = 0;
};
Injection g_injection;

// Takes a pending injected error of `phase`, or 0.
std::int32_t take_injection(std::int32_t phase) {
  if (g_injection.code == 0 || g_injection.phase != phase) return 0;
  const std::int32_t code = g_injection.code;
  g_injection = Injection{};
  return code;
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

  void drop_arrays() {
    irn = {}; jcn = {}; a = {}; slot = {}; perm_in = {};
    irhs_ptr = {}; irhs_sparse = {}; rhs_sparse = {};
  }

  // Adds the caller's values into the private copy (repeated positions summed).
  void copy_values(const cplx* values) {
    std::fill(a.begin(), a.end(), cplx(0.0, 0.0));
    for (std::int32_t p = 0; p < nnz_in; ++p) a[slot[p]] += values[p];
  }

  std::int32_t analyse(std::int32_t n_, const cplx* values, const std::int32_t* row_start,
                       const std::int32_t* col_index, std::int32_t* perm,
                       const SolverSettings& iparm);
  std::int32_t order(const SolverSettings& iparm, MUMPS_INT& ordering);
  std::int32_t factorise(const cplx* values, SolverSettings& iparm);
  std::int32_t solve(std::int32_t nrhs, SolverSettings& iparm, const cplx* rhs, cplx* solution,
                     const SparseColumns* sparse);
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

  MUMPS_INT ordering = 0;
  if (const std::int32_t error = order(iparm, ordering); error != 0) return error;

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

  id.n = n;
  id.nnz = static_cast<MUMPS_INT8>(irn.size());
  id.irn = irn.data();
  id.jcn = jcn.data();
  id.a = reinterpret_cast<ZMUMPS_COMPLEX*>(a.data());
  id.perm_in = perm_in.empty() ? nullptr : perm_in.data();
  run(kJobAnalyse);
  if (id.infog[infog(1)] < 0) return map_failure(id.infog[infog(1)]);

  for (std::int32_t i = 0; i < n; ++i) {
    perm[i] = id.sym_perm != nullptr ? id.sym_perm[i] : (perm_in.empty() ? i + 1 : perm_in[i]);
  }
  stage = Stage::Analysed;
  return 0;
}

// Chooses the ordering; for nested dissection computes it with METIS on the
// node graph of the copy. METIS returns iperm[i] = position of node i in the
// elimination order, which is what MUMPS takes as its pivot order (perm,
// the inverse, would be a poor ordering with several times the fill).
std::int32_t SolverHandle::Impl::order(const SolverSettings& iparm, MUMPS_INT& ordering) {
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
  const int status = METIS_NodeND(&nvtxs, xadj.data(), adjncy.data(), nullptr, options,
                                  metis_perm.data(), metis_iperm.data());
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

std::int32_t SolverHandle::Impl::solve(std::int32_t nrhs, SolverSettings& iparm, const cplx* rhs,
                                       cplx* solution, const SparseColumns* sparse) {
  if (stage != Stage::Factorised || nrhs < 1 || solution == nullptr) return kSolverInputError;
  const std::size_t total = static_cast<std::size_t>(n) * static_cast<std::size_t>(nrhs);
  id.icntl[icntl(10)] = iparm[0] == 0 ? 2 : std::max(iparm[7], 0);
  id.nrhs = nrhs;
  id.lrhs = n;
  id.rhs = reinterpret_cast<ZMUMPS_COMPLEX*>(solution);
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
    id.icntl[icntl(20)] = 1;
    id.nz_rhs = nz;
    id.irhs_ptr = irhs_ptr.data();
    id.irhs_sparse = irhs_sparse.data();
    id.rhs_sparse = reinterpret_cast<ZMUMPS_COMPLEX*>(rhs_sparse.data());
  } else {
    if (rhs == nullptr) return kSolverInputError;
    if (rhs != solution) std::copy(rhs, rhs + total, solution);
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
  const MUMPS_INT info = id.infog[infog(1)];
  if (info < 0) return map_failure(info);
  iparm[6] = saturate(id.infog[infog(15)]);
  return 0;
}

std::int32_t solver_call(SolverHandle& handle, std::int32_t phase, std::int32_t n,
                         const cplx* values, const std::int32_t* row_start,
                         const std::int32_t* col_index, std::int32_t* perm, std::int32_t nrhs,
                         SolverSettings& iparm, const cplx* rhs, cplx* solution,
                         const SparseColumns* sparse) {
  SolverHandle::Impl& h = *handle.impl_;
  try {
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
        return h.solve(nrhs, iparm, rhs, solution, sparse);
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

void inject_solver_error(std::int32_t phase, std::int32_t code) {
  g_injection = Injection{phase, code};
}

}  // namespace vorn
