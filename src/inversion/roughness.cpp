#include "inversion/roughness.hpp"

#include <algorithm>
#include <cmath>
#include <stdexcept>
#include <string>

#include "common/errors.hpp"
#include "common/record_writer.hpp"

namespace vorn {

namespace {

[[noreturn]] void out_of_range(const std::string& what) {
  throw std::out_of_range("roughness matrix: " + what);
}

// The parts of the mesh that the construction indexes with must be in range;
// the mesh reader rejects such input with its own messages, so a violation
// here is a fault of the caller.
void check_mesh(const Mesh& mesh) {
  const std::int64_t ne = mesh.num_elements;
  const std::int32_t npe = mesh.nodes_per_element;
  const std::int32_t rw = mesh.rough_width;
  if (ne < 0 || npe < 1 || rw < 2 || mesh.num_params < 0)
    out_of_range("bad mesh counts");
  if (static_cast<std::int64_t>(mesh.elem_nodes.size()) < ne * npe ||
      static_cast<std::int64_t>(mesh.elem_param.size()) < ne ||
      static_cast<std::int64_t>(mesh.elem_zone.size()) < ne ||
      static_cast<std::int64_t>(mesh.node_x.size()) < mesh.num_nodes ||
      static_cast<std::int64_t>(mesh.node_y.size()) < mesh.num_nodes ||
      static_cast<std::int64_t>(mesh.node_z.size()) < mesh.num_nodes)
    out_of_range("mesh arrays shorter than their counts");
  if (mesh.num_zones > static_cast<std::int32_t>(mesh.alpha_zone.size()))
    out_of_range("more zones than alpha scalars");
  for (std::int64_t k = 0; k < ne * npe; ++k) {
    const std::int32_t n = mesh.elem_nodes[k];
    if (n < 1 || n > mesh.num_nodes)
      out_of_range("element " + std::to_string(k / npe + 1) + " has node " + std::to_string(n));
  }
  for (std::int64_t e = 0; e < ne; ++e) {
    const std::int32_t p = mesh.elem_param[e];
    if (p < 0 || p > mesh.num_params)
      out_of_range("element " + std::to_string(e + 1) + " has parameter " + std::to_string(p));
    const std::int32_t z = mesh.elem_zone[e];
    if (p != 0 && (z < 1 || z > mesh.num_zones))
      out_of_range("element " + std::to_string(e + 1) + " has zone " + std::to_string(z));
  }
  if (mesh.advanced_mesh) {
    const std::int64_t nl = ne * (rw - 1);
    if (static_cast<std::int64_t>(mesh.elem_links.size()) < nl)
      out_of_range("face-neighbour lists shorter than their counts");
    for (std::int64_t k = 0; k < nl; ++k) {
      const std::int32_t j = mesh.elem_links[k];
      if (j < 0 || j > ne)
        out_of_range("element " + std::to_string(k / (rw - 1) + 1) + " lists neighbour " +
                     std::to_string(j));
    }
  }
}

// Centroid in single precision: each double co-ordinate is added in double
// to the single-precision running sum, which is rounded back after every
// addition; the sum is divided by the node count as a single.
void centroids(const Mesh& mesh, std::vector<float>& cx, std::vector<float>& cy,
               std::vector<float>& cz) {
  const std::int32_t ne = mesh.num_elements;
  const std::int32_t npe = mesh.nodes_per_element;
  cx.resize(ne);
  cy.resize(ne);
  cz.resize(ne);
  const float fn = static_cast<float>(npe);
  for (std::int32_t e = 0; e < ne; ++e) {
    float sx = 0.0f, sy = 0.0f, sz = 0.0f;
    for (std::int32_t k = 0; k < npe; ++k) {
      const std::size_t n = static_cast<std::size_t>(mesh.node_of(e, k) - 1);
      sx = static_cast<float>(static_cast<double>(sx) + mesh.node_x[n]);
      sy = static_cast<float>(static_cast<double>(sy) + mesh.node_y[n]);
      sz = static_cast<float>(static_cast<double>(sz) + mesh.node_z[n]);
    }
    cx[e] = sx / fn;
    cy[e] = sy / fn;
    cz[e] = sz / fn;
  }
}

void search_neighbours(const Mesh& mesh, std::vector<std::int32_t>& links) {
  const std::int32_t ne = mesh.num_elements;
  const std::int32_t npe = mesh.nodes_per_element;
  const std::int32_t nw = mesh.rough_width - 1;
  const std::int32_t nn = mesh.num_nodes;
  links.assign(static_cast<std::size_t>(ne) * nw, 0);

  // Node-to-element adjacency of the elements with a parameter (only they
  // can be neighbours). An element appears once per occurrence of the node
  // in its list, so that counting visits gives the number of pairs of equal
  // node numbers.
  std::vector<std::int32_t> start(static_cast<std::size_t>(nn) + 1, 0);
  for (std::int32_t e = 0; e < ne; ++e) {
    if (mesh.elem_param[e] == 0) continue;
    for (std::int32_t k = 0; k < npe; ++k) ++start[mesh.node_of(e, k) - 1];
  }
  for (std::int32_t n = 0; n < nn; ++n) start[n + 1] += start[n];
  std::vector<std::int32_t> adj(static_cast<std::size_t>(start[nn]));
  // Filling in descending element order with pre-decrement leaves each
  // node's list in ascending element order.
  for (std::int32_t e = ne - 1; e >= 0; --e) {
    if (mesh.elem_param[e] == 0) continue;
    for (std::int32_t k = npe - 1; k >= 0; --k) adj[--start[mesh.node_of(e, k) - 1]] = e;
  }
  // Node n (0-based) now spans adj[start[n] .. start[n + 1]).

  std::vector<std::int32_t> count(static_cast<std::size_t>(ne), 0);
  std::vector<std::int32_t> touched;
  std::vector<std::int32_t> found;
  touched.reserve(256);
  found.reserve(32);
  for (std::int32_t e = 0; e < ne; ++e) {
    if (mesh.elem_param[e] == 0) continue;
    touched.clear();
    for (std::int32_t k = 0; k < npe; ++k) {
      const std::int32_t n = mesh.node_of(e, k) - 1;
      for (std::int32_t a = start[n]; a < start[n + 1]; ++a) {
        const std::int32_t j = adj[a];
        if (count[j]++ == 0) touched.push_back(j);
      }
    }
    found.clear();
    const std::int32_t zone = mesh.elem_zone[e];
    for (const std::int32_t j : touched) {
      if (count[j] >= 3 && j != e && mesh.elem_zone[j] == zone) found.push_back(j);
      count[j] = 0;
    }
    std::sort(found.begin(), found.end());
    const std::size_t take = std::min<std::size_t>(found.size(), static_cast<std::size_t>(nw));
    std::int32_t* row = links.data() + static_cast<std::size_t>(e) * nw;
    for (std::size_t c = 0; c < take; ++c) row[c] = found[c] + 1;
  }
}

}  // namespace

void find_face_neighbours(const Mesh& mesh, std::vector<std::int32_t>& links) {
  check_mesh(mesh);
  search_neighbours(mesh, links);
}

void form_roughness(const Mesh& mesh, double alpha_aniso, Roughness& r) {
  check_mesh(mesh);
  const std::int32_t ne = mesh.num_elements;
  const std::int32_t np = mesh.num_params;
  const std::int32_t rw = mesh.rough_width;
  const std::int32_t nw = rw - 1;

  r.num_params = np;
  r.width = rw;
  r.rough_coef.assign(static_cast<std::size_t>(np) * rw, 0.0f);
  r.rough_index.assign(static_cast<std::size_t>(np) * rw, 0);
  for (std::int32_t p = 0; p < np; ++p) r.rough_index[static_cast<std::size_t>(p) * rw] = p + 1;

  std::vector<std::int32_t> search_links;
  const std::vector<std::int32_t>* links = &mesh.elem_links;
  if (!mesh.advanced_mesh) {
    search_neighbours(mesh, search_links);
    links = &search_links;
  }

  const bool aniso = alpha_aniso != 1.0;
  std::vector<float> cx, cy, cz;
  if (aniso) centroids(mesh, cx, cy, cz);

  const float width_f = static_cast<float>(nw);
  for (std::int32_t e = 0; e < ne; ++e) {
    const std::int32_t p = mesh.elem_param[e];
    if (p == 0) continue;
    const float s0 = static_cast<float>(mesh.alpha_zone[mesh.elem_zone[e] - 1]) / width_f;
    float* coef = r.rough_coef.data() + static_cast<std::size_t>(p - 1) * rw;
    std::int32_t* index = r.rough_index.data() + static_cast<std::size_t>(p - 1) * rw;
    const std::int32_t* nbr = links->data() + static_cast<std::size_t>(e) * nw;
    for (std::int32_t c = 0; c < nw; ++c) {
      const std::int32_t j1 = nbr[c];
      if (j1 == 0) continue;
      const std::int32_t j = j1 - 1;
      const std::int32_t q = mesh.elem_param[j];
      if (q == p) continue;

      float s = s0;
      if (aniso) {
        const float dx = cx[e] - cx[j];
        const float dy = cy[e] - cy[j];
        const float dz = cz[e] - cz[j];
        const float dh = std::sqrt(dx * dx + dy * dy);
        const float dv = std::fabs(dz);
        const double sum = static_cast<double>(dh) + static_cast<double>(dv);
        // Coincident centroids leave the direction undefined: factor 1.
        if (sum != 0.0) {
          s = static_cast<float>(
              static_cast<double>(s0) *
              (alpha_aniso * static_cast<double>(dh) + static_cast<double>(dv)) / sum);
        }
      }

      coef[0] += s;
      // A matching slot before an empty one. A neighbour of fixed resistivity
      // (q = 0) matches the first empty slot without claiming it, so its
      // coefficient is inert; with no empty slot left it raises the diagonal
      // only.
      bool placed = false;
      for (std::int32_t k = 1; k < rw; ++k) {
        if (index[k] == q) {
          coef[k] -= s;
          placed = true;
          break;
        }
        if (index[k] == 0) {
          index[k] = q;
          coef[k] = -s;
          placed = true;
          break;
        }
      }
      if (!placed && q != 0) {
        static const Layout kNoSlot(
            "(' ','Error forming roughness matrix for ','elements ',I5,' and ',I5,'  Parameters ',"
            "I5,' and ',I5)");
        say(Dest::LogThenConsole, kNoSlot, {e + 1, j1, p, q});
        throw FatalStop{"Abandon"};
      }
    }
  }
}

// Rows per piece of work of the roughness product, and the fewest rows
// worth waking the other threads for.
constexpr std::int32_t kRoughnessRowChunk = 1024;
constexpr std::int32_t kParallelRoughnessRows = 8192;

// out(k) = sum over the nonempty slots of row k of coef(k,c) * scale(n) * x(n),
// n = index(k,c); scale may be null (taken as 1). Rows are independent sums,
// formed in parallel; each keeps its slot order.
void roughness_times(const Roughness& r, const double* scale, const cplx* x, cplx* out) {
  const std::int32_t np = r.num_params;
  const std::int32_t rw = r.width;
#pragma omp parallel for schedule(dynamic, kRoughnessRowChunk) if (np >= kParallelRoughnessRows)
  for (std::int32_t k = 0; k < np; ++k) {
    const float* coef = r.rough_coef.data() + static_cast<std::size_t>(k) * rw;
    const std::int32_t* index = r.rough_index.data() + static_cast<std::size_t>(k) * rw;
    double re = 0.0, im = 0.0;
    for (std::int32_t c = 0; c < rw; ++c) {
      const std::int32_t n = index[c];
      if (n == 0) continue;
      double a = static_cast<double>(coef[c]);
      if (scale != nullptr) a *= scale[n - 1];
      re += a * x[n - 1].real();
      im += a * x[n - 1].imag();
    }
    out[k] = cplx(re, im);
  }
}

double roughness_product(const Roughness& r, const cplx* v, cplx* result) {
  roughness_times(r, nullptr, v, result);
  // The value is summed on one thread in row order.
  double value = 0.0;
  for (std::int32_t k = 0; k < r.num_params; ++k) {
    value += result[k].real() * v[k].real() - result[k].imag() * v[k].imag();
  }
  return value;
}

// ---------------------------------------------------------------------------

void ell_multiply(const double* coef, const std::int32_t* cols, std::int32_t ld,
                  std::int32_t n, std::int32_t width, const double* x, double* y) {
  for (std::int32_t k = 0; k < n; ++k) {
    double sum = coef[k] * x[k];
    for (std::int32_t c = 1; c < width; ++c) {
      const std::int32_t col = cols[static_cast<std::size_t>(c - 1) * ld + k];
      if (col != 0) sum += coef[static_cast<std::size_t>(c) * ld + k] * x[col - 1];
    }
    y[k] = sum;
  }
}

double norm2(const double* x, std::int32_t n) {
  double sum = 0.0;
  for (std::int32_t k = 0; k < n; ++k) sum += x[k] * x[k];
  return std::sqrt(sum);
}

void cg_solve_ell(double* coef, double* b, double* x, double* work1, double* work2,
                  double* scale, const std::int32_t* cols, std::int32_t ld, std::int32_t n,
                  std::int32_t width, std::int32_t& max_iterations, double& tolerance,
                  bool already_scaled, std::int32_t& not_converged) {
  if (!already_scaled) {
    for (std::int32_t k = 0; k < n; ++k) scale[k] = std::sqrt(coef[k]);
    for (std::int32_t k = 0; k < n; ++k) {
      coef[k] = 1.0;
      for (std::int32_t c = 1; c < width; ++c) {
        const std::int32_t col = cols[static_cast<std::size_t>(c - 1) * ld + k];
        if (col != 0) coef[static_cast<std::size_t>(c) * ld + k] /= scale[k] * scale[col - 1];
      }
    }
  }
  const double bound = tolerance * norm2(b, n);
  for (std::int32_t k = 0; k < n; ++k) {
    x[k] *= scale[k];
    b[k] /= scale[k];
  }

  double* r = b;
  double* p = work1;
  double* ap = work2;
  ell_multiply(coef, cols, ld, n, width, x, ap);
  double rho = 0.0;
  for (std::int32_t k = 0; k < n; ++k) {
    r[k] -= ap[k];
    p[k] = r[k];
    rho += r[k] * r[k];
  }
  double rnorm = std::sqrt(rho);
  const std::int32_t limit = max_iterations;
  std::int32_t it = 0;
  while (rnorm > bound && it < limit) {
    ell_multiply(coef, cols, ld, n, width, p, ap);
    double pap = 0.0;
    for (std::int32_t k = 0; k < n; ++k) pap += p[k] * ap[k];
    if (pap == 0.0) break;
    ++it;
    const double a = rho / pap;
    double rho_new = 0.0;
    for (std::int32_t k = 0; k < n; ++k) {
      x[k] += a * p[k];
      r[k] -= a * ap[k];
      rho_new += r[k] * r[k];
    }
    const double beta = rho_new / rho;
    for (std::int32_t k = 0; k < n; ++k) p[k] = r[k] + beta * p[k];
    rho = rho_new;
    rnorm = std::sqrt(rho);
  }
  for (std::int32_t k = 0; k < n; ++k) x[k] /= scale[k];
  max_iterations = it;
  tolerance = rnorm;
  not_converged = rnorm > bound ? it : 0;
}

}  // namespace vorn
