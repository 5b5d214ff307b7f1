#include "forward/matrix_pattern.hpp"

#include <algorithm>
#include <cstddef>
#include <limits>
#include <stdexcept>
#include <string_view>
#include <vector>

#include "common/errors.hpp"
#include "common/record_writer.hpp"

namespace vorn {

namespace {

// Contact address of the system, fixed when it is built.
constexpr std::string_view support_contact = VORN_SUPPORT_CONTACT;

[[noreturn]] void too_many_connected_nodes() {
  static const Layout kTooMany(
      "(' ','FATAL:  Too many connected nodes - ',' reduce size of mesh or ','contact ',A)");
  say(Dest::Log, kTooMany, {support_contact});
  throw FatalStop{"FATAL error"};
}

[[noreturn]] void element_node_out_of_range(std::int32_t element, std::int32_t node, std::int32_t num_nodes) {
  static const Layout kBadNode(
      "(' ','FATAL: element ',I10,' of mesh3d.dat has node number ',I11,"
      "' outside 1 to ',I10)");
  say(Dest::ConsoleThenLog, kBadNode, {element, node, num_nodes});
  throw FatalStop{"FATAL error"};
}

[[noreturn]] void linked_node_out_of_range(std::int32_t node, std::int32_t link, std::int32_t num_nodes) {
  static const Layout kBadLink(
      "(' ','FATAL: node ',I10,' of mesh3d.dat lists connected node ',I11,"
      "' beyond the last node ',I10)");
  say(Dest::ConsoleThenLog, kBadLink, {node, link, num_nodes});
  throw FatalStop{"FATAL error"};
}

[[noreturn]] void too_many_entries() {
  static const Layout kTooLarge(
      "(' ','FATAL:  Conductance matrix needs more than 2147483647 entries - ',"
      "' reduce size of mesh')");
  say(Dest::ConsoleThenLog, kTooLarge);
  throw FatalStop{"FATAL error"};
}

// Connected-node list of node n (1-based) in the advanced format.
const std::int32_t* links_of(const Mesh& mesh, std::int32_t n) {
  return mesh.node_links.data() + static_cast<std::size_t>(n - 1) * kMaxLinks;
}

void require_links(const Mesh& mesh) {
  if (mesh.node_links.size() < static_cast<std::size_t>(mesh.num_nodes) * kMaxLinks) {
    throw std::invalid_argument("matrix pattern: node_links holds fewer than num_nodes x 60 entries");
  }
}

// Number of entries of node n's connected-node list that make entries of
// row n: those greater than n. An entry beyond the last node stops the run.
int count_higher_links(const Mesh& mesh, std::int32_t n) {
  const std::int32_t* links = links_of(mesh, n);
  int count = 0;
  for (int c = 0; c < kMaxLinks; ++c) {
    if (links[c] > n) {
      if (links[c] > mesh.num_nodes) linked_node_out_of_range(n, links[c], mesh.num_nodes);
      ++count;
    }
  }
  return count;
}

// Higher neighbours of each node in the plain format, found through the
// elements that hold the node: a node-to-element index (compressed rows)
// built once, and a stamp per node that marks the neighbours already taken
// for the current node. Memory: one entry per element corner plus two per
// node.
class PlainNeighbours {
 public:
  explicit PlainNeighbours(const Mesh& mesh)
      : mesh_(mesh), npe_(static_cast<std::size_t>(mesh.nodes_per_element)) {
    const std::size_t num_nodes = static_cast<std::size_t>(mesh.num_nodes);
    const std::size_t num_elements = static_cast<std::size_t>(mesh.num_elements);
    if (mesh.elem_nodes.size() < num_elements * npe_) {
      throw std::invalid_argument("matrix pattern: elem_nodes holds fewer than num_elements x nodes_per_element entries");
    }
    start_.assign(num_nodes + 2, 0);
    for (std::size_t e = 0; e < num_elements; ++e) {
      for (std::size_t k = 0; k < npe_; ++k) {
        const std::int32_t m = mesh.elem_nodes[e * npe_ + k];
        if (m < 1 || m > mesh.num_nodes) {
          element_node_out_of_range(static_cast<std::int32_t>(e + 1), m, mesh.num_nodes);
        }
        ++start_[static_cast<std::size_t>(m) + 1];
      }
    }
    // start_[n] .. start_[n + 1] - 1 become the slots of node n (1-based).
    for (std::size_t n = 1; n <= num_nodes + 1; ++n) start_[n] += start_[n - 1];
    elements_.resize(start_[num_nodes + 1]);
    std::vector<std::size_t> next(start_.begin(), start_.end() - 1);
    for (std::size_t e = 0; e < num_elements; ++e) {
      for (std::size_t k = 0; k < npe_; ++k) {
        const std::size_t m = static_cast<std::size_t>(mesh.elem_nodes[e * npe_ + k]);
        elements_[next[m]++] = static_cast<std::int32_t>(e);
      }
    }
    stamp_.assign(num_nodes + 1, 0);
  }

  // Writes the distinct higher neighbours of node n into list (room for
  // kMaxLinks), in no particular order, and returns their number; more than
  // kMaxLinks stops the run.
  int gather(std::int32_t n, std::int32_t* list) {
    int count = 0;
    const std::size_t nn = static_cast<std::size_t>(n);
    for (std::size_t s = start_[nn]; s < start_[nn + 1]; ++s) {
      const std::int32_t* nodes = mesh_.elem_nodes.data() + static_cast<std::size_t>(elements_[s]) * npe_;
      for (std::size_t k = 0; k < npe_; ++k) {
        const std::int32_t m = nodes[k];
        if (m > n && stamp_[static_cast<std::size_t>(m)] != n) {
          if (count == kMaxLinks) too_many_connected_nodes();
          stamp_[static_cast<std::size_t>(m)] = n;
          list[count++] = m;
        }
      }
    }
    return count;
  }

 private:
  const Mesh& mesh_;
  std::size_t npe_;
  std::vector<std::size_t> start_;       // num_nodes + 2
  std::vector<std::int32_t> elements_;   // 0-based element of each slot
  std::vector<std::int32_t> stamp_;      // last node whose list took node m
};

}  // namespace

void sort_ints(std::int32_t* list, int n) {
  for (int pass = 1; pass <= n - 1; ++pass) {
    for (int j = 0; j < n - pass; ++j) {
      if (list[j] > list[j + 1]) std::swap(list[j], list[j + 1]);
    }
  }
}

std::int32_t count_storage(const Mesh& mesh) {
  static const Layout kCounting(
      "(' ','>> Determining storage needed for finite element ','conductance matrix')");
  say(Dest::Console, kCounting);

  std::int64_t nnz = 0;
  if (mesh.advanced_mesh) {
    require_links(mesh);
    for (std::int32_t n = 1; n <= mesh.num_nodes; ++n) nnz += 1 + count_higher_links(mesh, n);
  } else {
    PlainNeighbours neighbours(mesh);
    std::int32_t upper_list[kMaxLinks];
    for (std::int32_t n = 1; n <= mesh.num_nodes; ++n) nnz += 1 + neighbours.gather(n, upper_list);
  }
  if (nnz > std::numeric_limits<std::int32_t>::max()) too_many_entries();
  return static_cast<std::int32_t>(nnz);
}

void build_index(const Mesh& mesh, SparseMatrix& a) {
  static const Layout kIndexing(
      "(' ','>> Generating index array for finite element ','conductance matrix')");
  say(Dest::Console, kIndexing);

  const std::size_t nnz = static_cast<std::size_t>(std::max<std::int32_t>(a.nnz, 0));
  if (a.row_start.size() != static_cast<std::size_t>(mesh.num_nodes) + 1 || a.col_index.size() != nnz) {
    throw std::invalid_argument("build_index: row_start or col_index not allocated at the counted size");
  }

  std::int32_t upper_list[kMaxLinks];
  std::size_t p = 0;  // entries written so far
  auto put_row = [&](std::int32_t n, int length) {
    if (p + 1 + static_cast<std::size_t>(length) > nnz) {
      throw std::invalid_argument("build_index: the pattern holds more entries than nnz");
    }
    a.row_start[static_cast<std::size_t>(n - 1)] = static_cast<std::int32_t>(p + 1);
    a.col_index[p++] = n;
    std::copy(upper_list, upper_list + length, a.col_index.begin() + static_cast<std::ptrdiff_t>(p));
    p += static_cast<std::size_t>(length);
  };

  if (mesh.advanced_mesh) {
    require_links(mesh);
    for (std::int32_t n = 1; n <= mesh.num_nodes; ++n) {
      const std::int32_t* links = links_of(mesh, n);
      int length = 0;
      for (int c = 0; c < kMaxLinks; ++c) {
        if (links[c] > n) {
          if (links[c] > mesh.num_nodes) linked_node_out_of_range(n, links[c], mesh.num_nodes);
          upper_list[length++] = links[c];
        }
      }
      put_row(n, length);
    }
  } else {
    PlainNeighbours neighbours(mesh);
    for (std::int32_t n = 1; n <= mesh.num_nodes; ++n) {
      const int length = neighbours.gather(n, upper_list);
      std::sort(upper_list, upper_list + length);
      put_row(n, length);
    }
  }
  if (p != nnz) throw std::invalid_argument("build_index: the pattern holds fewer entries than nnz");
  a.row_start[static_cast<std::size_t>(mesh.num_nodes)] = static_cast<std::int32_t>(nnz + 1);
}

void build_pattern(const Mesh& mesh, SparseMatrix& a) {
  a.nnz = count_storage(mesh);
  a.row_start.assign(static_cast<std::size_t>(mesh.num_nodes) + 1, 0);
  a.col_index.assign(static_cast<std::size_t>(a.nnz), 0);
  a.kmat.assign(static_cast<std::size_t>(a.nnz), cplx(0.0, 0.0));
  build_index(mesh, a);
}

}  // namespace vorn
