// Timings of the roughness-matrix construction (mesh search for face
// neighbours) on box meshes of growing size, and of the model-update solve
// on one thread and on more.
//
// The model update runs on a box of cells^3 cubes of six tetrahedra, one
// parameter per element (default 26: 105,456 parameters, a Jacobian of
// 1,000 x 105,456 complex values, 1.7 GB). For each thread count it
// measures:
//   stream x2     the time to read the whole Jacobian twice (a parallel sum
//                 over every value, twice), the least one CG iteration can
//                 take, since each iteration reads it once for J (D p) and
//                 once for J^H W^2 (J D p)
//   iteration     one CG iteration: (time of a solve capped at 12 iterations
//                 - time of one capped at 2) / 10, so the set-up drops out
//   ratio         iteration / stream x2
//   roughness     one roughness product R v
// and checks that every thread count gives the same dm bits (status 1 if
// not). With --full it also times whole solves as the alpha search runs
// them (num_params / 2 cap, converged at 1e-4).
//
// Usage: bench_inversion [--cells=N] [--readings=M] [--threads=1,8,...]
//                        [--full] [--no-roughness-build]
//   default thread counts: 1 and every core (OMP_NUM_THREADS when set)
#include <omp.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "common/threads.hpp"
#include "inversion/model_update.hpp"
#include "inversion/roughness.hpp"
#include "support/box_mesh.hpp"

#include "bench_clock.hpp"

namespace {

using vorn::bench::parse_counts;
using vorn::bench::seconds_since;
using vorn::cplx;

vorn::Mesh cube_of_tets(int cells) {
  vorn::testing::BoxMeshSpec spec;
  spec.xs = vorn::testing::even_lines(cells, 0.0, 1.0);
  spec.ys = vorn::testing::even_lines(cells, 0.0, 1.0);
  spec.zs = vorn::testing::even_lines(cells, -static_cast<double>(cells), 1.0);
  return vorn::testing::make_box_mesh(spec);
}


// A value in [-1, 1) from a 64-bit index (splitmix64): the same numbers
// whatever the thread that draws them.
double draw(std::uint64_t k) {
  std::uint64_t z = k + 0x9E3779B97F4A7C15ull;
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
  z ^= z >> 31;
  return static_cast<double>(z >> 11) * (2.0 / 9007199254740992.0) - 1.0;
}

// Reads every value of jac twice; returns the time (the sum keeps the
// reads from being optimised away).
double stream_twice(const std::vector<cplx>& jac, double& sink) {
  const double* x = reinterpret_cast<const double*>(jac.data());
  const std::int64_t n = static_cast<std::int64_t>(2 * jac.size());
  const auto t0 = std::chrono::steady_clock::now();
  for (int pass = 0; pass < 2; ++pass) {
    double sum = 0.0;
#pragma omp parallel reduction(+ : sum)
    {
      // A contiguous share per thread, summed in vector registers.
      const std::int64_t threads = omp_get_num_threads(), t = omp_get_thread_num();
      const std::int64_t k0 = n * t / threads, k1 = n * (t + 1) / threads;
      double s = 0.0;
#pragma omp simd reduction(+ : s)
      for (std::int64_t k = k0; k < k1; ++k) s += x[k];
      sum += s;
    }
    sink += sum;
  }
  return seconds_since(t0);
}

}  // namespace

int main(int argc, char** argv) {
  int cells = 26, nm = 1000;
  bool full = false, build = true;
  std::vector<int> threads = {1, vorn::thread_count()};
  for (int i = 1; i < argc; ++i) {
    if (std::strncmp(argv[i], "--cells=", 8) == 0) cells = std::max(2, std::atoi(argv[i] + 8));
    else if (std::strncmp(argv[i], "--readings=", 11) == 0) nm = std::max(1, std::atoi(argv[i] + 11));
    else if (std::strncmp(argv[i], "--threads=", 10) == 0) threads = parse_counts(argv[i] + 10);
    else if (std::strcmp(argv[i], "--full") == 0) full = true;
    else if (std::strcmp(argv[i], "--no-roughness-build") == 0) build = false;
  }
  if (threads.size() == 2 && threads[0] == threads[1]) threads.pop_back();

  if (build) {
    std::printf("Roughness matrix by mesh search (tetrahedra, one parameter per element)\n");
    for (int c : {26, 37, 55}) {
      const vorn::Mesh mesh = cube_of_tets(c);
      for (double aniso : {1.0, 2.0}) {
        vorn::Roughness r;
        const auto t0 = std::chrono::steady_clock::now();
        vorn::form_roughness(mesh, aniso, r);
        const double s = seconds_since(t0);
        std::printf("  %9d elements  alpha_aniso %.1f  %8.3f s  %6.3f us/element\n",
                    mesh.num_elements, aniso, s, 1e6 * s / mesh.num_elements);
      }
    }
  }

  const vorn::Mesh mesh = cube_of_tets(cells);
  vorn::Roughness r;
  vorn::form_roughness(mesh, 1.0, r);
  const std::int32_t np = r.num_params;
  const std::size_t entries = static_cast<std::size_t>(np) * static_cast<std::size_t>(nm);
  std::printf("Model-update solve: %d parameters x %d readings (Jacobian %.0f MiB)\n", np, nm,
              static_cast<double>(entries * sizeof(cplx)) / (1024.0 * 1024.0));
  std::vector<cplx> jac(entries);
#pragma omp parallel for schedule(static)
  for (std::int64_t k = 0; k < static_cast<std::int64_t>(entries); ++k) {
    jac[static_cast<std::size_t>(k)] = cplx(draw(2 * static_cast<std::uint64_t>(k)),
                                            0.1 * draw(2 * static_cast<std::uint64_t>(k) + 1));
  }
  std::vector<cplx> d(static_cast<std::size_t>(nm)), v(static_cast<std::size_t>(np)), dm(static_cast<std::size_t>(np));
  std::vector<double> w(static_cast<std::size_t>(nm));
  const std::uint64_t base = 2 * entries;
  for (std::size_t i = 0; i < d.size(); ++i) {
    d[i] = cplx(draw(base + 3 * i), 0.1 * draw(base + 3 * i + 1));
    w[i] = 1.25 + 0.25 * draw(base + 3 * i + 2);
  }
  for (std::size_t p = 0; p < v.size(); ++p) v[p] = cplx(draw(base + 4 * d.size() + p), 0.01 * draw(base + 5 * d.size() + p));
  vorn::CgWork work;
  work.resize(np, nm);

  std::vector<cplx> reference;
  std::vector<double> per_iteration(threads.size()), streaming(threads.size());
  double sink = 0.0;
  for (std::size_t t = 0; t < threads.size(); ++t) {
    vorn::set_thread_count(threads[t]);
    const double alpha = vorn::max_column_norm(jac, w.data(), nm, np);
    // Best of three for the streaming time and the capped solves.
    double stream = 1e300, t2 = 1e300, t12 = 1e300;
    for (int rep = 0; rep < 3; ++rep) stream = std::min(stream, stream_twice(jac, sink));
    double tol = 0.0;
    std::int32_t flag = 0;
    vorn::Stopwatch timing;
    for (int rep = 0; rep < 3; ++rep) {
      for (const std::int32_t cap : {2, 12}) {
        const auto t0 = std::chrono::steady_clock::now();
        vorn::solve_inverse_capped(jac, v.data(), dm.data(), work, d.data(), w.data(), r, alpha, np, nm, cap, tol,
                                   flag, timing);
        const double s = seconds_since(t0);
        double& best = cap == 2 ? t2 : t12;
        best = std::min(best, s);
      }
    }
    if (reference.empty()) {
      reference = dm;
    } else if (std::memcmp(reference.data(), dm.data(), dm.size() * sizeof(cplx)) != 0) {
      std::printf("dm on %d threads differs from the first count's\n", threads[t]);
      return 1;
    }
    std::vector<cplx> rv(static_cast<std::size_t>(np));
    auto t0 = std::chrono::steady_clock::now();
    const double roughness = vorn::roughness_product(r, v.data(), rv.data());
    const double t_rough = seconds_since(t0);
    per_iteration[t] = (t12 - t2) / 10.0;
    streaming[t] = stream;
    std::printf("  %2d thread%s: stream x2 %7.4f s (%5.1f GB/s), iteration %7.4f s, ratio %.2f; set-up and 2 "
                "iterations %.3f s; roughness product %.4f s (%.4g)\n",
                threads[t], threads[t] == 1 ? " " : "s", stream,
                2.0 * static_cast<double>(entries * sizeof(cplx)) / stream / 1e9, per_iteration[t],
                per_iteration[t] / stream, t2, t_rough, roughness);
    std::fflush(stdout);
    if (full) {
      for (const double a : {alpha, alpha / 100.0}) {
        t0 = std::chrono::steady_clock::now();
        vorn::solve_inverse(jac, v.data(), dm.data(), work, d.data(), w.data(), r, a, np, nm, tol, flag, timing);
        std::printf("      whole solve, alpha %.4g: flag %d, cg_tolerance %.6g, %8.3f s\n", a, flag, tol,
                    seconds_since(t0));
        std::fflush(stdout);
      }
    }
  }
  for (std::size_t t = 1; t < threads.size(); ++t) {
    std::printf("speed-up of %d threads over %d: iteration %.2f, streaming %.2f\n", threads[t], threads[0],
                per_iteration[0] / per_iteration[t], streaming[0] / streaming[t]);
  }
  if (threads.size() > 1) std::printf("dm is the same bits on every thread count\n");
  std::printf("(%g)\n", sink);
  return 0;
}
