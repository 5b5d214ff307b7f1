#include "input/mesh_file.hpp"

#include <algorithm>
#include <cmath>
#include <string>

#include "common/count_limits.hpp"
#include "common/errors.hpp"
#include "common/fatal.hpp"
#include "common/record_writer.hpp"

namespace vorn {

namespace {

const char* const kMeshName = "mesh3d.dat";

std::string str(long long v) { return std::to_string(v); }

[[noreturn]] void bad_number(const std::string& where, const char* what, long long value,
                             long long lo, long long hi) {
  fatal_input(std::string(kMeshName) + ": " + where + " has " + what + " " + str(value) +
              ", outside " + str(lo) + " to " + str(hi));
}

}  // namespace

void read_mesh_header(FreeFormatReader& mesh_file, Mesh& mesh) {
  std::int32_t advanced = 0;
  mesh_file.read_values(mesh.num_elements, mesh.num_nodes, mesh.num_bc_nodes, mesh.z_ref,
                        mesh.nodes_per_element, advanced);
  mesh.advanced_mesh = (advanced == 1);
  if (mesh.advanced_mesh) {
    static const Layout kAdvanced("(' ','>> A d v a n c e d   M e s h   I n p u t <<')");
    say(Dest::ConsoleThenLog, kAdvanced);
  }
  if (mesh.nodes_per_element == 4) {
    mesh.rough_width = 5;
    static const Layout kTetra("(' ','>> T e t r a h e d r a l   E l e m e n t   ','M e s h <<',/)");
    say(Dest::ConsoleThenLog, kTetra);
  } else {
    mesh.rough_width = 6;
    static const Layout kPrism(
        "(' ','>> T r i a n g u l a r   P r i s m   E l e m e n t','   M e s h <<',/)");
    say(Dest::ConsoleThenLog, kPrism);
  }

  // The element matrices exist for four-node tetrahedra and six-node prisms only.
  if (mesh.nodes_per_element != 4 && mesh.nodes_per_element != 6) {
    fatal_input(std::string(kMeshName) + ": nodes per element is " +
                str(mesh.nodes_per_element) + "; it must be 4 (tetrahedra) or 6 (prisms)");
  }
  if (mesh.num_elements < 0 || mesh.num_nodes < 0 || mesh.num_bc_nodes < 0) {
    fatal_input(std::string(kMeshName) + ": negative count in the header (elements " +
                str(mesh.num_elements) + ", nodes " + str(mesh.num_nodes) + ", fixed nodes " +
                str(mesh.num_bc_nodes) + ")");
  }
  // The reference level mirrors the electrodes of every geometric factor: a
  // level that is not a finite number makes every apparent resistivity NaN.
  require_setting(kMeshName, "reference level z_ref", mesh.z_ref, SettingRange::Finite);

  // Each element, node and fixed-node line is one read: a header whose
  // counts the rest of the file cannot hold ends the run before the arrays
  // are sized from it. The message names the largest count when it alone is
  // too large, else all three.
  const std::int64_t ne = mesh.num_elements, nn = mesh.num_nodes, nb = mesh.num_bc_nodes;
  const std::uint64_t left = mesh_file.bytes_left();
  if (fewest_bytes_for(ne + nn + nb) > left) {
    const std::int64_t largest = std::max({nn, ne, nb});
    std::string declaration;
    if (fewest_bytes_for(largest) > left) {
      declaration = str(largest) + (largest == nn ? " nodes" : largest == ne ? " elements" : " fixed nodes");
    } else {
      declaration = str(ne) + " elements, " + str(nn) + " nodes and " + str(nb) + " fixed nodes";
    }
    require_records_fit(mesh_file, ne + nn + nb, "the header declares " + declaration);
  }
}

std::uint64_t mesh_array_bytes(const Mesh& mesh, bool is_inverse) {
  const std::uint64_t nn = static_cast<std::uint64_t>(std::max(mesh.num_nodes, 0));
  const std::uint64_t ne = static_cast<std::uint64_t>(std::max(mesh.num_elements, 0));
  const std::uint64_t npe = static_cast<std::uint64_t>(std::max(mesh.nodes_per_element, 0));
  // node_x, node_y, node_z, node_bc, node_active.
  std::uint64_t per_node = 3 * sizeof(double) + sizeof(std::int32_t) + sizeof(std::uint8_t);
  // elem_nodes, elem_param, elem_zone, elem_active.
  std::uint64_t per_element = (npe + 2) * sizeof(std::int32_t) + sizeof(std::uint8_t);
  if (mesh.advanced_mesh) {
    per_node += kMaxLinks * sizeof(std::int32_t);
    if (is_inverse) {
      per_element += static_cast<std::uint64_t>(mesh.rough_width - 1) * sizeof(std::int32_t);
    }
  }
  return nn * per_node + ne * per_element;
}

void allocate_mesh_arrays(Mesh& mesh, bool is_inverse) {
  require_memory_for(kMeshName, mesh_array_bytes(mesh, is_inverse),
                     "the header declares " + str(mesh.num_elements) + " elements and " +
                         str(mesh.num_nodes) + " nodes");
  const std::size_t nn = static_cast<std::size_t>(mesh.num_nodes);
  const std::size_t ne = static_cast<std::size_t>(mesh.num_elements);
  mesh.node_x.assign(nn, 0.0);
  mesh.node_y.assign(nn, 0.0);
  mesh.node_z.assign(nn, 0.0);
  mesh.node_bc.assign(nn, 0);
  mesh.elem_nodes.assign(ne * static_cast<std::size_t>(mesh.nodes_per_element), 0);
  mesh.elem_param.assign(ne, 0);
  mesh.elem_zone.assign(ne, 0);
  mesh.elem_active.assign(ne, 0);
  mesh.node_active.assign(nn, 0);
  mesh.node_links.clear();
  mesh.elem_links.clear();
  if (mesh.advanced_mesh) {
    mesh.node_links.assign(nn * kMaxLinks, 0);
    if (is_inverse) mesh.elem_links.assign(ne * static_cast<std::size_t>(mesh.rough_width - 1), 0);
  }
}

void read_mesh(FreeFormatReader& mesh_file, Mesh& mesh, bool is_inverse) {
  static const Layout kReading("(' ','>> Reading mesh file ')");
  say(Dest::Console, kReading);

  const int npe = mesh.nodes_per_element;
  const int nlinks = mesh.rough_width - 1;
  const bool read_links = is_inverse && mesh.advanced_mesh;

  // Element lines: number, nodes [, parameter, zone [, face neighbours]].
  std::int32_t values[1 + 6 + 2 + 5] = {};
  ReadItem items[1 + 6 + 2 + 5] = {
      values[0], values[1], values[2], values[3],  values[4],  values[5],  values[6],
      values[7], values[8], values[9], values[10], values[11], values[12], values[13]};
  const std::size_t element_items = 1 + npe + (is_inverse ? 2 : 0) + (read_links ? nlinks : 0);
  for (std::int32_t e = 0; e < mesh.num_elements; ++e) {
    // Items a slash leaves unset keep the value of the fresh arrays: 0.
    std::fill(std::begin(values), std::end(values), 0);
    mesh_file.read(items, element_items);
    const std::string where = "element line " + str(e + 1);
    for (int k = 0; k < npe; ++k) {
      const std::int32_t node = values[1 + k];
      if (node < 1 || node > mesh.num_nodes) bad_number(where, "node", node, 1, mesh.num_nodes);
      mesh.elem_nodes[static_cast<std::size_t>(e) * npe + k] = node;
    }
    if (is_inverse) {
      const std::int32_t param = values[1 + npe];
      const std::int32_t zone = values[2 + npe];
      // There can be no more useful parameters than elements, and the
      // largest parameter number sizes the parameter arrays (2147483647
      // would ask for 32 GiB of them): a number above the element count
      // stops the run here, before anything is sized from it.
      if (param < 0 || param > mesh.num_elements) {
        bad_number(where, "parameter", param, 0, mesh.num_elements);
      }
      // Zones above the table size are reported after the body (too many zones).
      if (param != 0 && zone < 1) bad_number(where, "zone", zone, 1, kMaxZones);
      mesh.elem_param[e] = param;
      mesh.elem_zone[e] = zone;
      if (read_links) {
        for (int c = 0; c < nlinks; ++c) {
          const std::int32_t link = values[3 + npe + c];
          if (link < 0 || link > mesh.num_elements) {
            bad_number(where, "face neighbour", link, 0, mesh.num_elements);
          }
          mesh.elem_links[static_cast<std::size_t>(e) * nlinks + c] = link;
        }
      }
    }
  }

  // Node lines: number, x, y, z [, 60 connected nodes].
  std::int32_t node_number = 0;
  double xyz[3] = {};
  std::int32_t links[kMaxLinks] = {};
  std::vector<ReadItem> node_items;
  node_items.reserve(4 + kMaxLinks);
  node_items.emplace_back(node_number);
  for (double& v : xyz) node_items.emplace_back(v);
  if (mesh.advanced_mesh) {
    for (std::int32_t& v : links) node_items.emplace_back(v);
  }
  for (std::int32_t n = 0; n < mesh.num_nodes; ++n) {
    std::fill(std::begin(xyz), std::end(xyz), 0.0);
    if (mesh.advanced_mesh) std::fill(std::begin(links), std::end(links), 0);
    mesh_file.read(node_items.data(), node_items.size());
    mesh.node_x[n] = xyz[0];
    mesh.node_y[n] = xyz[1];
    mesh.node_z[n] = xyz[2];
    if (mesh.advanced_mesh) {
      for (int c = 0; c < kMaxLinks; ++c) {
        // Entries not above the node (0, negative, lower) are never used.
        if (links[c] > mesh.num_nodes) {
          bad_number("node line " + str(n + 1), "connected node", links[c], 1, mesh.num_nodes);
        }
        mesh.node_links[static_cast<std::size_t>(n) * kMaxLinks + c] = links[c];
      }
    }
  }

  // Fixed-potential nodes.
  std::fill(mesh.node_bc.begin(), mesh.node_bc.end(), 0);
  for (std::int32_t b = 0; b < mesh.num_bc_nodes; ++b) {
    std::int32_t node = 0;
    mesh_file.read_values(node);
    if (node < 1 || node > mesh.num_nodes) {
      bad_number("fixed-node line " + str(b + 1), "node", node, 1, mesh.num_nodes);
    }
    mesh.node_bc[node - 1] = 1;
  }
  if (!is_inverse) return;

  // Parameterisation of an inverse job.
  mesh.num_params = mesh.num_elements > 0 ? mesh.elem_param[0] : 0;
  mesh.num_zones = mesh.num_elements > 0 ? mesh.elem_zone[0] : 0;
  mesh.num_fixed = 0;
  for (std::int32_t e = 0; e < mesh.num_elements; ++e) {
    mesh.num_params = std::max(mesh.num_params, mesh.elem_param[e]);
    mesh.num_zones = std::max(mesh.num_zones, mesh.elem_zone[e]);
    if (mesh.elem_param[e] == 0) ++mesh.num_fixed;
  }
  if (mesh.num_zones > kMaxZones) {
    static const Layout kTooMany("(' ','FATAL:  Too many regularisation zones ')");
    say(Dest::Log, kTooMany);
    throw FatalStop{"FATAL error"};
  }
  static const Layout kHeading("(/,' ','>> Parameterisation')");
  say(Dest::Log, kHeading);
  static const Layout kReport(
      "(' ',TR3,'Total number of parameters:',TR15,I8,/,"
      "TR4,'Number of elements with fixed resistivity:',I8,/,"
      "TR4,'Number of parameter regularisation zones:',TR5,I4)");
  say(Dest::Log, kReport, {mesh.num_params, mesh.num_fixed, mesh.num_zones});

  static const Layout kZone("(' ',TR3,'Regularisation zone ',I3,'   alpha scalar: ',F10.1)");
  if (mesh.num_zones < 2) {
    mesh.alpha_zone[0] = 1.0;
    say(Dest::Log, kZone, {1, mesh.alpha_zone[0]});
  } else {
    for (std::int32_t k = 0; k < mesh.num_zones; ++k) {
      std::int32_t zone_number = 0;
      double alpha = 0.0;
      mesh_file.read_values(zone_number, alpha);
      // A negative alpha scalar makes the roughness indefinite and a NaN or
      // an infinite one makes every misfit NaN. 0 (no smoothing in the zone)
      // is valid.
      if (!(std::isfinite(alpha) && alpha >= 0.0)) {
        fatal_input(std::string(kMeshName) + ": zone line " + str(k + 1) + " has alpha scalar " +
                    number_text(alpha) + "; it must be a finite number, 0 or above");
      }
      mesh.alpha_zone[k] = alpha;
      say(Dest::Log, kZone, {k + 1, alpha});
    }
  }
}

}  // namespace vorn
