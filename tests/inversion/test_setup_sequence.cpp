// End-to-end runs through the whole set-up of a forward and an inverse job on
// generated meshes, checking every record of the console and the log.
#include <gtest/gtest.h>

#include <ctime>
#include <string>

#include "support/box_mesh.hpp"
#include "support/run_folder.hpp"

namespace {

using vorn::testing::banner_and_date;
using vorn::testing::crlf;
using vorn::testing::RunFolder;

// Pads the title with blanks to 80 characters: "Set-up check" has 12, so 68 blanks follow it. A
// title longer than 80 would wrap the unsigned difference to a huge count, and the string
// constructor would throw.
std::string title_echo(const std::string& t) { return " >> " + t + std::string(80 - t.size(), ' ') + "\n"; }

// Both tests expect this table on the console and in the log alike. With meshes this small the
// estimates show as 0.00 at two decimals, even for 10000 measurements.
const char* const kMemoryTable =
    " >> Memory estimates:\n"
    "    For   1000 measurements the memory needed is:           0.00 Gb\n"
    "    For   2000 measurements the memory needed is:           0.00 Gb\n"
    "    For   5000 measurements the memory needed is:           0.00 Gb\n"
    "    For  10000 measurements the memory needed is:           0.00 Gb\n";

// Expected on the console only; the expected logs of both tests leave these two lines out.
const char* const kPattern =
    " >> Determining storage needed for finite element conductance matrix\n"
    " >> Generating index array for finite element conductance matrix\n";

// Everything after "End of data" in the log: the timing report's first lines
// vary with the clock, so the log is compared up to the report.
std::string before_timing(const std::string& log) { return log.substr(0, log.find("\r\n\r\n    Timing Summary")); }

// One combination of element shape and mesh input style. Both flags go into the mesh spec and also
// pick the expected echo lines, so the input and the expected text stay in step.
struct Job {
  bool prisms;
  bool advanced;
};

class SetupSequence : public ::testing::TestWithParam<Job> {};

// The job has a mesh, a resistivity and two electrodes but no readings, so it must pass through
// the whole set-up and then end normally with status 0.
TEST_P(SetupSequence, ForwardJobWithNoReadingsEndsAtTheEndOfData) {
  const Job job = GetParam();
  vorn::testing::BoxMeshSpec spec;
  spec.xs = vorn::testing::even_lines(2, 0.0, 1.0);
  spec.ys = vorn::testing::even_lines(2, 0.0, 1.0);
  spec.zs = vorn::testing::even_lines(2, -2.0, 1.0);
  spec.prisms = job.prisms;
  spec.advanced = job.advanced;
  const vorn::Mesh mesh = vorn::testing::make_box_mesh(spec);
  RunFolder f;
  vorn::testing::write_mesh_file(mesh, (f.path() / "mesh3d.dat").string(), false);
  // The first 0 on the second line selects the forward job. An electrode line holds two labels and
  // a node number; the nodes are looked up with grid_node because their numbers depend on the mesh
  // generated for this job.
  f.write("Vorn.in", "Set-up check\n0 0\n1\n100 -20\n2\n1 1 " +
                         std::to_string(vorn::testing::grid_node(spec, mesh, 0, 0, 2)) + "\n1 2 " +
                         std::to_string(vorn::testing::grid_node(spec, mesh, 1, 0, 2)) + "\n");
  // States a count of zero readings. The inverse test leaves the file empty instead, and both
  // forms must lead to "End of data".
  f.write("protocol.dat", "0\n");
  const auto r = f.run();
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");

  const std::string kind = job.prisms
                               ? " >> T r i a n g u l a r   P r i s m   E l e m e n t   M e s h <<\n\n"
                               : " >> T e t r a h e d r a l   E l e m e n t   M e s h <<\n\n";
  const std::string advanced = job.advanced ? " >> A d v a n c e d   M e s h   I n p u t <<\n" : "";
  const std::string head = banner_and_date() + title_echo("Set-up check");
  EXPECT_EQ(r.out, crlf(head + " >> F o r w a r d   S o l u t i o n   S e l e c t e d <<\n" + advanced +
                        kind + " >> Reading mesh file \n" + kPattern + kMemoryTable +
                        "\n End of data:  Terminating\n\n\n >> Program ended normally\n\n"));
  const std::string log = f.read("Vorn.out");
  // The log lacks the console's lines on the selected solution, the mesh reading and the index
  // array. If the timing heading were missing, before_timing would return the whole log, and the
  // program's closing lines would then make this comparison fail.
  EXPECT_EQ(before_timing(log), crlf(head + advanced + kind + kMemoryTable + "\n End of data:  Terminating\n"));
  // This count lies in the part that before_timing cuts off, so it is looked for separately;
  // without readings no forward equations are solved.
  EXPECT_NE(log.find("    Number of calls to solve forward equations:        0\r\n"), std::string::npos);
  const std::string ended = crlf("\n\n >> Program ended normally\n\n");
  EXPECT_EQ(log.substr(log.size() - ended.size()), ended);
  // The model and electrode files must exist even without readings, whereas the file of computed
  // readings must not.
  EXPECT_TRUE(f.exists("forward_model.dat"));
  EXPECT_TRUE(f.exists("electrodes.vtk"));
  EXPECT_FALSE(f.exists("Vorn_forward.dat"));
}

TEST_P(SetupSequence, InverseJobGoesThroughTheSetUp) {
  const Job job = GetParam();
  vorn::testing::BoxMeshSpec spec;
  spec.xs = vorn::testing::even_lines(2, 0.0, 1.0);
  spec.ys = vorn::testing::even_lines(1, 0.0, 1.0);
  spec.zs = vorn::testing::even_lines(1, -1.0, 1.0);
  spec.prisms = job.prisms;
  spec.advanced = job.advanced;
  const vorn::Mesh mesh = vorn::testing::make_box_mesh(spec);
  RunFolder f;
  vorn::testing::write_mesh_file(mesh, (f.path() / "mesh3d.dat").string(), true);
  // The first 1 on the second line selects the inverse job. From the line starting with 0.004, the
  // values 0.004, 1 and 1000 come back in the log as the minimum magnitude error and the apparent
  // resistivity limits 0.100E+01 and 0.100E+04.
  f.write("Vorn.in",
          "Inverse set-up\n1 1\n1\n50 0\n0 0.1\n1.0 10 1 1.0\n0.004 0 0 1 1000\n-1e30 1e30\n0\n1\n7 8 1\n");
  f.write("protocol.dat", "");
  const auto r = f.run();
  ASSERT_EQ(r.status, 0) << r.err;

  const std::string kind = job.prisms
                               ? " >> T r i a n g u l a r   P r i s m   E l e m e n t   M e s h <<\n\n"
                               : " >> T e t r a h e d r a l   E l e m e n t   M e s h <<\n\n";
  const std::string advanced = job.advanced ? " >> A d v a n c e d   M e s h   I n p u t <<\n" : "";
  const std::string head = banner_and_date() + title_echo("Inverse set-up");
  const std::string regularisation = " >> N o r m a l   R e g u l a r i s a t i o n <<\n";
  const std::string from_data =
      " >> D a t a   w e i g h t s   t o   b e   r e a d   f r o m   d a t a   f i l e <<\n";
  EXPECT_EQ(r.out, crlf(head + " >> I n v e r s e   S o l u t i o n   S e l e c t e d <<\n" + advanced + kind +
                        " >> Reading mesh file \n" + kPattern + regularisation + from_data + kMemoryTable +
                        "\n End of data:  Terminating\n\n\n >> Program ended normally\n\n"));
  // The log must report as many parameters as the mesh has elements, with none fixed. The number
  // is right-aligned in 8 columns, so a two-digit count gets 6 blanks in front.
  const std::string params = std::to_string(mesh.num_elements);
  const std::string log_expected =
      head + advanced + kind + "\n >> Parameterisation\n" +
      "    Total number of parameters:               " + std::string(8 - params.size(), ' ') + params + "\n" +
      "    Number of elements with fixed resistivity:       0\n" +
      "    Number of parameter regularisation zones:        1\n" +
      "    Regularisation zone   1   alpha scalar:        1.0\n" + regularisation + from_data +
      "\n    Data weight parameters:\n"
      "      Min. magnitude error:                               0.004\n"
      "      Min. allowable app. resistivity:                0.100E+01\n"
      "      Max. allowable app. resistivity:                0.100E+04\n\n" +
      kMemoryTable + "\n End of data:  Terminating\n";
  EXPECT_EQ(before_timing(f.read("Vorn.out")), crlf(log_expected));
}

INSTANTIATE_TEST_SUITE_P(Kinds, SetupSequence,
                         ::testing::Values(Job{false, false}, Job{false, true}, Job{true, false}, Job{true, true}),
                         [](const auto& info) {
                           // Job{false, true} becomes TetrahedraAdvanced. GoogleTest requires
                           // these suffixes to be unique and free of blanks and punctuation.
                           return std::string(info.param.prisms ? "Prisms" : "Tetrahedra") +
                                  (info.param.advanced ? "Advanced" : "Plain");
                         });

}  // namespace
