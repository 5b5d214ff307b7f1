/*
 * Builds a box mesh from three sets of grid lines and writes a mesh as text. make_box_mesh checks
 * the lines through grid_of, numbers the grid points, in plain order or through Shuffle, and cuts
 * each cell into tetrahedra or prisms; the link lists come last because they are derived from the
 * finished element nodes. Node and element numbers stored in the mesh start at 1 while its arrays
 * are indexed from 0. grid_node works out the same numbering again from the spec, so the two must
 * change together. write_mesh_file sends its text through the buffer of TextOut.
 */
#include "support/box_mesh.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <stdexcept>
#include <vector>

namespace vorn::testing {

namespace {

// Corners of a hexahedral cell, numbered by bits: 1 = +x, 2 = +y, 4 = +z.
//
// Tetrahedra: the six tetrahedra around the cell diagonal from corner 0 to
// corner 7, one per path along the edges. With the same split in every cell
// the faces of neighbouring cells match. The node order of each gives a
// positive volume and also a positive product of the x-y area of nodes 1-3
// and z_4 - z_1 (half the cell volume for every tetrahedron).
constexpr int kTetraCorners[6][4] = {{0, 1, 3, 7}, {0, 1, 7, 5}, {0, 3, 2, 7},
                                     {0, 7, 2, 6}, {0, 5, 7, 4}, {0, 7, 6, 4}};
// Prisms: two bottom triangles, counterclockwise seen from above, and the
// corners straight above them.
constexpr int kPrismCorners[2][6] = {{0, 1, 3, 4, 5, 7}, {0, 3, 2, 4, 7, 6}};

// Local nodes of each face, per element kind (-1 pads a triangle).
constexpr int kTetraFaces[4][4] = {{1, 2, 3, -1}, {0, 2, 3, -1}, {0, 1, 3, -1}, {0, 1, 2, -1}};
// Node l + 3 of a prism lies above node l, so the side {0, 1, 4, 3} goes out along a bottom edge
// and back along the top one. The order within a face has no effect on the links, since
// fill_elem_links sorts the nodes.
constexpr int kPrismFaces[5][4] = {{0, 1, 2, -1}, {3, 4, 5, -1}, {0, 1, 4, 3}, {1, 2, 5, 4}, {2, 0, 3, 5}};

// A pseudo-random permutation of 0..n-1 that is evaluated one value at a
// time: a four-round Feistel network on the smallest even number of bits
// that covers n, walking the cycle until it lands below n.
class Shuffle {
 public:
  // half_bits_ is half the width of the permuted numbers. For n = 1000 the loop stops at 5,
  // because 2^10 = 1024 covers 1000, and mask_ becomes 31.
  Shuffle(std::uint32_t n, unsigned seed) : n_(n) {
    half_bits_ = 1;
    while ((std::uint64_t{1} << (2 * half_bits_)) < n) ++half_bits_;
    mask_ = (std::uint32_t{1} << half_bits_) - 1;
    std::uint64_t s = 0x9E3779B97F4A7C15ull ^ (static_cast<std::uint64_t>(seed) * 0xD1B54A32D192ED03ull);
    // Each key is mixed from the one before, so the seed alone fixes all four and a given n and
    // seed repeat the same order.
    for (auto& k : keys_) k = s = mix(s + 0x9E3779B97F4A7C15ull);
  }

  // x must be below n. encrypt permutes the whole power-of-two range, so repeating it from x leads
  // round a cycle back to x at the latest, which guarantees that the loop ends; two different
  // inputs cannot end on the same value. A start at or above n has no such guarantee.
  std::uint32_t operator()(std::uint32_t x) const {
    do {
      x = encrypt(x);
    } while (x >= n_);
    return x;
  }

 private:
  static std::uint64_t mix(std::uint64_t z) {
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
  }
  std::uint32_t encrypt(std::uint32_t x) const {
    std::uint32_t left = x >> half_bits_, right = x & mask_;
    for (std::uint64_t key : keys_) {
      // right passes unchanged into the next left, so the round can be undone whatever mix
      // returns. That makes encrypt one-to-one; the mask keeps both halves within half_bits_ bits.
      const std::uint32_t next = left ^ (static_cast<std::uint32_t>(mix(right ^ key)) & mask_);
      left = right;
      right = next;
    }
    return (left << half_bits_) | right;
  }

  std::uint32_t n_;
  int half_bits_;
  std::uint32_t mask_;
  std::array<std::uint64_t, 4> keys_{};
};

// nx, ny and nz count cells, so the points along an axis run from 0 to nx inclusive.
struct Grid {
  int nx, ny, nz;
  std::size_t num_nodes;
  // Position with x running fastest, then y, then z. With nx = 2 and ny = 1 the point (1, 1, 1) is
  // 1 + 3 * (1 + 2 * 1) = 10. The casts keep the products out of int.
  std::size_t natural(int i, int j, int k) const {
    return static_cast<std::size_t>(i) +
           static_cast<std::size_t>(nx + 1) * (static_cast<std::size_t>(j) + static_cast<std::size_t>(ny + 1) * k);
  }
};

Grid grid_of(const BoxMeshSpec& spec) {
  auto cells = [](const std::vector<double>& lines, const char* axis) {
    if (lines.size() < 2) throw std::invalid_argument(std::string("box mesh: fewer than two grid lines along ") + axis);
    for (std::size_t i = 1; i < lines.size(); ++i) {
      // Written as a negated comparison so that a NaN is rejected along with equal or descending
      // lines.
      if (!(lines[i] > lines[i - 1])) throw std::invalid_argument(std::string("box mesh: grid lines not ascending along ") + axis);
    }
    return static_cast<int>(lines.size()) - 1;
  };
  Grid g{cells(spec.xs, "x"), cells(spec.ys, "y"), cells(spec.zs, "z"), 0};
  g.num_nodes = spec.xs.size() * spec.ys.size() * spec.zs.size();
  // Node numbers are stored as 32-bit signed integers, and the largest one equals the node count.
  if (g.num_nodes > 0x7fffffffu) throw std::invalid_argument("box mesh: too many nodes");
  return g;
}

// Distinct neighbours of every node (all of them, ascending) into node_links.
void fill_node_links(Mesh& mesh) {
  const std::size_t nn = static_cast<std::size_t>(mesh.num_nodes);
  const std::size_t npe = static_cast<std::size_t>(mesh.nodes_per_element);
  const std::size_t ne = static_cast<std::size_t>(mesh.num_elements);
  // Counting sort of elements by node. Counts go in one slot above the node number, so after the
  // running sum the elements of node n occupy start[n] up to start[n + 1]. If node 1 has 2
  // elements and node 2 has 3, start[2] is 2 and start[3] is 5.
  std::vector<std::size_t> start(nn + 2, 0);
  for (std::int32_t m : mesh.elem_nodes) ++start[static_cast<std::size_t>(m) + 1];
  for (std::size_t n = 1; n <= nn + 1; ++n) start[n] += start[n - 1];
  std::vector<std::int32_t> elements(start[nn + 1]);
  // Write positions that advance as elements are placed; start itself must stay intact for the
  // second pass.
  std::vector<std::size_t> next(start.begin(), start.end() - 1);
  for (std::size_t e = 0; e < ne; ++e) {
    for (std::size_t k = 0; k < npe; ++k) elements[next[static_cast<std::size_t>(mesh.elem_nodes[e * npe + k])]++] = static_cast<std::int32_t>(e);
  }
  mesh.node_links.assign(nn * kMaxLinks, 0);
  // stamp[m] is the last node that took m as a neighbour, which drops duplicates without clearing
  // the array for each node. Zero means none yet, as node numbers start at 1.
  std::vector<std::int32_t> stamp(nn + 1, 0);
  for (std::size_t n = 1; n <= nn; ++n) {
    std::int32_t* links = mesh.node_links.data() + (n - 1) * kMaxLinks;
    int count = 0;
    for (std::size_t s = start[n]; s < start[n + 1]; ++s) {
      for (std::size_t k = 0; k < npe; ++k) {
        const std::int32_t m = mesh.elem_nodes[static_cast<std::size_t>(elements[s]) * npe + k];
        if (static_cast<std::size_t>(m) != n && stamp[static_cast<std::size_t>(m)] != static_cast<std::int32_t>(n)) {
          if (count == kMaxLinks) throw std::logic_error("box mesh: a node with more than 60 neighbours");
          stamp[static_cast<std::size_t>(m)] = static_cast<std::int32_t>(n);
          links[count++] = m;
        }
      }
    }
    // Only the filled part is sorted; otherwise the padding zeros would move to the front.
    std::sort(links, links + count);
  }
}

// Face neighbours of every element (ascending element numbers, then zeros)
// into elem_links, by sorting the faces on their node numbers.
void fill_elem_links(Mesh& mesh) {
  const bool tetra = mesh.nodes_per_element == 4;
  const int faces = tetra ? 4 : 5;
  const std::size_t npe = static_cast<std::size_t>(mesh.nodes_per_element);
  const std::size_t ne = static_cast<std::size_t>(mesh.num_elements);
  struct Face {
    std::array<std::int32_t, 4> key;
    std::int32_t element;  // 1-based
  };
  std::vector<Face> all;
  all.reserve(ne * static_cast<std::size_t>(faces));
  for (std::size_t e = 0; e < ne; ++e) {
    for (int f = 0; f < faces; ++f) {
      Face face{{0, 0, 0, 0}, static_cast<std::int32_t>(e + 1)};
      for (int c = 0; c < 4; ++c) {
        const int local = tetra ? kTetraFaces[f][c] : kPrismFaces[f][c];
        // A padded corner keeps key value 0, which is no node number, so a triangle cannot match a
        // four-sided face. Nodes 7, 3, 9 give the key {0, 3, 7, 9}.
        if (local >= 0) face.key[static_cast<std::size_t>(c)] = mesh.elem_nodes[e * npe + static_cast<std::size_t>(local)];
      }
      std::sort(face.key.begin(), face.key.end());
      all.push_back(face);
    }
  }
  // Equal keys end up side by side, so the two elements of a shared face are neighbours in the
  // list.
  std::sort(all.begin(), all.end(), [](const Face& a, const Face& b) {
    return a.key != b.key ? a.key < b.key : a.element < b.element;
  });
  // The row length equals the number of faces of an element, 4 or 5. Each face adds at most one
  // link, so filled[e] stays within its row.
  const std::size_t width = static_cast<std::size_t>(mesh.rough_width - 1);
  mesh.elem_links.assign(ne * width, 0);
  std::vector<int> filled(ne, 0);
  auto link = [&](std::int32_t from, std::int32_t to) {
    const std::size_t e = static_cast<std::size_t>(from - 1);
    mesh.elem_links[e * width + static_cast<std::size_t>(filled[e]++)] = to;
  };
  for (std::size_t s = 0; s < all.size();) {
    // s to t is one run of equal faces. A run of one is a face on the outside of the box and gives
    // no link.
    std::size_t t = s + 1;
    while (t < all.size() && all[t].key == all[s].key) ++t;
    if (t - s > 2) throw std::logic_error("box mesh: a face shared by more than two elements");
    if (t - s == 2) {
      link(all[s].element, all[s + 1].element);
      link(all[s + 1].element, all[s].element);
    }
    s = t;
  }
  for (std::size_t e = 0; e < ne; ++e) {
    std::sort(mesh.elem_links.begin() + static_cast<std::ptrdiff_t>(e * width),
              mesh.elem_links.begin() + static_cast<std::ptrdiff_t>(e * width + static_cast<std::size_t>(filled[e])));
  }
}

// Buffered text output for large mesh files.
class TextOut {
 public:
  // Binary mode keeps the line ends as plain LF on every platform.
  explicit TextOut(const std::string& path) : path_(path), file_(std::fopen(path.c_str(), "wb")) {
    if (file_ == nullptr) throw std::runtime_error("cannot open " + path + " for writing");
    buffer_.resize(kSize);
  }
  // Closes the file when an exception skipped close(). Text still in the buffer is dropped here,
  // so a complete file needs the explicit close().
  ~TextOut() {
    if (file_ != nullptr) std::fclose(file_);
  }
  TextOut(const TextOut&) = delete;
  TextOut& operator=(const TextOut&) = delete;

  void integer(long long v) {
    // One blank and at most 20 characters of a 64-bit integer fit in this room, so the result of
    // to_chars needs no error check.
    room(24);
    buffer_[used_++] = ' ';
    used_ = static_cast<std::size_t>(std::to_chars(&buffer_[used_], &buffer_[used_] + 22, v).ptr - buffer_.data());
  }
  // Shortest text that reads back as exactly the same double.
  void real(double v) {
    // The shortest form of a double takes at most 24 characters, well within the 38 offered.
    room(40);
    buffer_[used_++] = ' ';
    used_ = static_cast<std::size_t>(std::to_chars(&buffer_[used_], &buffer_[used_] + 38, v).ptr - buffer_.data());
  }
  void end_line() {
    room(1);
    buffer_[used_++] = '\n';
  }
  void close() {
    drain();
    const int rc = std::fclose(file_);
    // Cleared before the error is thrown, so that the destructor does not close the same file
    // twice.
    file_ = nullptr;
    if (rc != 0) throw std::runtime_error("cannot write " + path_);
  }

 private:
  static constexpr std::size_t kSize = std::size_t{1} << 22;
  // Makes room for n more characters; n must not exceed kSize, because draining frees no more than
  // that.
  void room(std::size_t n) {
    if (used_ + n > kSize) drain();
  }
  void drain() {
    if (used_ > 0 && std::fwrite(buffer_.data(), 1, used_, file_) != used_) throw std::runtime_error("cannot write " + path_);
    used_ = 0;
  }
  std::string path_;
  std::FILE* file_;
  std::vector<char> buffer_;
  std::size_t used_ = 0;
};

}  // namespace

std::vector<double> even_lines(int n, double x0, double h) {
  std::vector<double> lines(static_cast<std::size_t>(n) + 1);
  // Each line is computed from x0 rather than from the line before, so rounding errors do not add
  // up.
  for (int i = 0; i <= n; ++i) lines[static_cast<std::size_t>(i)] = x0 + i * h;
  return lines;
}

std::vector<double> graded_lines(double lo, double hi, double centre, double h, double ratio) {
  // The negated comparisons also turn away NaN arguments.
  if (!(lo < hi) || !(centre >= lo && centre <= hi) || !(h > 0.0) || !(ratio >= 1.0)) {
    throw std::invalid_argument("graded_lines: need lo < hi, lo <= centre <= hi, h > 0, ratio >= 1");
  }
  // Lines from the centre towards one end; a last gap shorter than half a
  // step is merged into the previous one.
  auto walk = [&](double end, double sign) {
    std::vector<double> out;
    double x = centre, step = h;
    // From centre 0 to end 10 with h = 1 and ratio = 2, the steps 1, 2 and 4 give 1, 3 and 7. The
    // next step would be 8, but only 3 remain, so the loop stops and 10 closes the row.
    while (sign * (end - x) > 1.5 * step) {
      x += sign * step;
      out.push_back(x);
      step *= ratio;
    }
    // When the centre is itself the end, nothing is added; the caller inserts the centre once, and
    // a second copy would break the ascending order.
    if (sign * (end - centre) > 0.0) out.push_back(end);
    return out;
  };
  std::vector<double> below = walk(lo, -1.0), above = walk(hi, 1.0);
  std::vector<double> lines(below.rbegin(), below.rend());
  lines.push_back(centre);
  lines.insert(lines.end(), above.begin(), above.end());
  return lines;
}

std::vector<double> survey_lines(double lo, double hi, double h, double pad, double ratio) {
  if (!(lo <= hi) || !(h > 0.0) || !(ratio >= 1.0)) {
    throw std::invalid_argument("survey_lines: need lo <= hi, h > 0, ratio >= 1");
  }
  std::vector<double> left;
  // The first outer cell is already h * ratio wide. With lo = 0, hi = 10, h = 5, pad = 20 and
  // ratio = 2 the lines are -30, -10, 0, 5, 10, 20, 40.
  for (double x = lo, step = h * ratio; pad > 0.0 && x > lo - pad; step *= ratio) {
    x -= step;
    left.push_back(x);
  }
  std::vector<double> lines(left.rbegin(), left.rend());
  // The cell count is rounded and h is kept, so the last line can differ from hi: a span of 10
  // with h = 3 gives 3 cells ending at 9. The padding on the right therefore starts from the last
  // line, not from hi.
  const int n = static_cast<int>(std::lround((hi - lo) / h));
  for (int i = 0; i <= n; ++i) lines.push_back(lo + i * h);
  for (double x = lines.back(), step = h * ratio; pad > 0.0 && x < hi + pad; step *= ratio) {
    x += step;
    lines.push_back(x);
  }
  return lines;
}

int grid_node(const BoxMeshSpec& spec, const Mesh& mesh, int i, int j, int k) {
  const Grid g = grid_of(spec);
  if (i < 0 || i > g.nx || j < 0 || j > g.ny || k < 0 || k > g.nz) throw std::out_of_range("grid_node: outside the grid");
  // Only the node count is compared; the caller must pass the spec that built the mesh, with the
  // same seed and shuffle setting.
  if (static_cast<std::size_t>(mesh.num_nodes) != g.num_nodes) throw std::invalid_argument("grid_node: mesh not built from this spec");
  const std::size_t natural = g.natural(i, j, k);
  if (!spec.shuffle_nodes) return static_cast<int>(natural) + 1;
  return static_cast<int>(Shuffle(static_cast<std::uint32_t>(g.num_nodes), spec.seed)(static_cast<std::uint32_t>(natural))) + 1;
}

Mesh make_box_mesh(const BoxMeshSpec& spec) {
  const Grid g = grid_of(spec);
  const std::size_t cells = static_cast<std::size_t>(g.nx) * g.ny * g.nz;
  const int per_cell = spec.prisms ? 2 : 6;
  // There are fewer cells than nodes, and those are already limited, so the product cannot
  // overflow 64 bits before this test.
  if (cells * per_cell > 0x7fffffffu) throw std::invalid_argument("box mesh: too many elements");

  Mesh mesh;
  mesh.num_nodes = static_cast<std::int32_t>(g.num_nodes);
  mesh.num_elements = static_cast<std::int32_t>(cells * per_cell);
  mesh.nodes_per_element = spec.prisms ? 6 : 4;
  // One more than the faces of an element; the link code takes rough_width - 1 as its row length.
  mesh.rough_width = spec.prisms ? 6 : 5;
  mesh.z_ref = spec.zs.back();
  mesh.advanced_mesh = spec.advanced;

  // Node numbers of the grid points.
  std::vector<std::int32_t> number(g.num_nodes);
  const Shuffle shuffle(static_cast<std::uint32_t>(g.num_nodes), spec.seed);
  for (std::size_t idx = 0; idx < g.num_nodes; ++idx) {
    number[idx] = static_cast<std::int32_t>(spec.shuffle_nodes ? shuffle(static_cast<std::uint32_t>(idx)) : idx) + 1;
  }

  mesh.node_x.resize(g.num_nodes);
  mesh.node_y.resize(g.num_nodes);
  mesh.node_z.resize(g.num_nodes);
  mesh.node_bc.assign(g.num_nodes, 0);
  for (int k = 0; k <= g.nz; ++k) {
    for (int j = 0; j <= g.ny; ++j) {
      for (int i = 0; i <= g.nx; ++i) {
        const std::size_t n = static_cast<std::size_t>(number[g.natural(i, j, k)] - 1);
        mesh.node_x[n] = spec.xs[static_cast<std::size_t>(i)];
        mesh.node_y[n] = spec.ys[static_cast<std::size_t>(j)];
        mesh.node_z[n] = spec.zs[static_cast<std::size_t>(k)];
        // The top is not tested, but its rim belongs to the sides and is fixed. In a grid of 2 x 2
        // x 2 cells, 25 of the 27 nodes are fixed; the free ones are the centre and the middle of
        // the top.
        if (spec.fix_boundary && (i == 0 || i == g.nx || j == 0 || j == g.ny || k == 0)) {
          mesh.node_bc[n] = 1;
          ++mesh.num_bc_nodes;
        }
      }
    }
  }

  const std::size_t npe = static_cast<std::size_t>(mesh.nodes_per_element);
  mesh.elem_nodes.resize(static_cast<std::size_t>(mesh.num_elements) * npe);
  std::size_t e = 0;
  for (int k = 0; k < g.nz; ++k) {
    for (int j = 0; j < g.ny; ++j) {
      for (int i = 0; i < g.nx; ++i) {
        std::int32_t corner[8];
        // The bits of c choose the step along each axis: corner 5 is (i + 1, j, k + 1).
        for (int c = 0; c < 8; ++c) corner[c] = number[g.natural(i + (c & 1), j + ((c >> 1) & 1), k + ((c >> 2) & 1))];
        for (int t = 0; t < per_cell; ++t, ++e) {
          for (std::size_t l = 0; l < npe; ++l) {
            mesh.elem_nodes[e * npe + l] = corner[spec.prisms ? kPrismCorners[t][l] : kTetraCorners[t][l]];
          }
        }
      }
    }
  }

  mesh.elem_param.assign(static_cast<std::size_t>(mesh.num_elements), 0);
  mesh.elem_zone.assign(static_cast<std::size_t>(mesh.num_elements), 0);
  // Without parameters the zeros assigned above remain; with them every element is its own
  // parameter in a single zone of weight 1.
  if (spec.with_params) {
    for (std::int32_t el = 0; el < mesh.num_elements; ++el) {
      mesh.elem_param[static_cast<std::size_t>(el)] = el + 1;
      mesh.elem_zone[static_cast<std::size_t>(el)] = 1;
    }
    mesh.num_params = mesh.num_elements;
    mesh.num_zones = 1;
    mesh.num_fixed = 0;
    mesh.alpha_zone[0] = 1.0;
  }
  mesh.elem_active.assign(static_cast<std::size_t>(mesh.num_elements), 1);
  mesh.node_active.assign(g.num_nodes, 1);

  if (spec.advanced) {
    fill_node_links(mesh);
    fill_elem_links(mesh);
  }
  return mesh;
}

void write_mesh_file(const Mesh& mesh, const std::string& path, bool inverse) {
  const std::size_t npe = static_cast<std::size_t>(mesh.nodes_per_element);
  const std::size_t width = static_cast<std::size_t>(mesh.rough_width - 1);
  const bool links = mesh.advanced_mesh;
  // These checks come before TextOut opens the path, since opening empties a file that is already
  // there.
  if (links && (mesh.node_links.size() < static_cast<std::size_t>(mesh.num_nodes) * kMaxLinks ||
                (inverse && mesh.elem_links.size() < static_cast<std::size_t>(mesh.num_elements) * width))) {
    throw std::invalid_argument("write_mesh_file: advanced mesh without its link lists");
  }
  if (inverse && (mesh.elem_param.size() < static_cast<std::size_t>(mesh.num_elements) ||
                  mesh.elem_zone.size() < static_cast<std::size_t>(mesh.num_elements))) {
    throw std::invalid_argument("write_mesh_file: inverse mesh without parameters and zones");
  }
  // Counted from node_bc with the same test as the fixed-node lines below, so the header agrees
  // with the number of lines that follow.
  const std::int64_t fixed = std::count(mesh.node_bc.begin(), mesh.node_bc.end(), 1);

  TextOut out(path);
  out.integer(mesh.num_elements);
  out.integer(mesh.num_nodes);
  out.integer(fixed);
  out.real(mesh.z_ref);
  out.integer(mesh.nodes_per_element);
  out.integer(links ? 1 : 0);
  out.end_line();

  for (std::size_t e = 0; e < static_cast<std::size_t>(mesh.num_elements); ++e) {
    out.integer(static_cast<long long>(e + 1));
    for (std::size_t k = 0; k < npe; ++k) out.integer(mesh.elem_nodes[e * npe + k]);
    if (inverse) {
      out.integer(mesh.elem_param[e]);
      out.integer(mesh.elem_zone[e]);
      if (links) {
        for (std::size_t c = 0; c < width; ++c) out.integer(mesh.elem_links[e * width + c]);
      }
    }
    out.end_line();
  }
  for (std::size_t n = 0; n < static_cast<std::size_t>(mesh.num_nodes); ++n) {
    out.integer(static_cast<long long>(n + 1));
    out.real(mesh.node_x[n]);
    out.real(mesh.node_y[n]);
    out.real(mesh.node_z[n]);
    if (links) {
      for (std::size_t c = 0; c < static_cast<std::size_t>(kMaxLinks); ++c) out.integer(mesh.node_links[n * kMaxLinks + c]);
    }
    out.end_line();
  }
  for (std::size_t n = 0; n < static_cast<std::size_t>(mesh.num_nodes); ++n) {
    if (mesh.node_bc[n] == 1) {
      out.integer(static_cast<long long>(n + 1));
      out.end_line();
    }
  }
  if (inverse && mesh.num_zones >= 2) {
    for (std::int32_t z = 0; z < mesh.num_zones; ++z) {
      out.integer(z + 1);
      out.real(mesh.alpha_zone[static_cast<std::size_t>(z)]);
      out.end_line();
    }
  }
  // Writes out the rest of the buffer and reports a failed write.
  out.close();
}

}  // namespace vorn::testing
