/*
 * Makes one pass over the electrodes and sends each node's co-ordinates to both files through the
 * same layout, so record i of the table and point i of the VTK data describe the same electrode.
 */
#include "output/electrode_files.hpp"

#include <stdexcept>

#include "common/record_writer.hpp"

namespace vorn {

void write_electrode_files(const Mesh& mesh, const Electrodes& electrodes) {
  static const Layout kVtkHead(
      "('# vtk DataFile Version 3.0',/,'Output from Vorn',/,'ASCII',/,'DATASET POLYDATA',/,"
      "'POINTS',I8,' double')");
  static const Layout kPoint("(3E15.5)");

  OutputFile table("electrodes.dat");
  OutputFile vtk("electrodes.vtk");
  vtk.write(kVtkHead, {electrodes.num_electrodes});
  for (std::int32_t i = 0; i < electrodes.num_electrodes; ++i) {
    const std::int32_t node = electrodes.elec_node[static_cast<std::size_t>(i)];
    if (node < 1 || node > mesh.num_nodes) {
      throw std::invalid_argument("write_electrode_files: electrode node outside the mesh");
    }
    // Node numbers are 1-based, so node 1 reads entry 0; the range check must come first, since
    // node 0 would wrap to a huge index.
    const auto n = static_cast<std::size_t>(node) - 1;
    const double x = mesh.node_x[n], y = mesh.node_y[n], z = mesh.node_z[n];
    table.write(kPoint, {x, y, z});
    vtk.write(kPoint, {x, y, z});
  }
  table.close();
  vtk.close();
}

}  // namespace vorn
