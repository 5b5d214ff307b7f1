// End-to-end runs of the binary for the ends of a run that the start-up and
// the set-up decide: missing files, bad job lines, unreadable input and how
// its text is shown, the zone limit and the data-weight range check.
#include <gtest/gtest.h>

#include <ctime>
#include <string>

#include "forward/solver_layer.hpp"
#include "support/run_folder.hpp"

namespace {

using vorn::testing::banner_and_date;
using vorn::testing::crlf;
using vorn::testing::RunFolder;

std::string title80(const std::string& t) { return t + std::string(80 - t.size(), ' '); }

// One tetrahedron; an inverse job's element line carries parameter and zone.
std::string one_tet_mesh(int zone = 1) {
  return "1 4 1 0.0 4 0\n"
         "1 1 2 3 4 1 " + std::to_string(zone) + "\n"
         "1 0 0 0\n2 1 0 0\n3 0 1 0\n4 0 0 1\n"
         "1\n";
}

TEST(RunDriver, AllInputsMissingReportsOnceAndStops) {
  RunFolder f;
  const auto r = f.run();
  EXPECT_EQ(r.status, vorn::kFatalStopStatus);
  const std::string msg = crlf(" ** FATAL: input file missing from folder\n");
  EXPECT_EQ(r.out, msg);
  EXPECT_EQ(f.read("Vorn.out"), msg);
  EXPECT_EQ(r.err, "FATAL error\n");
}

TEST(RunDriver, MissingMeshAfterOthersPresent) {
  RunFolder f;
  f.write("Vorn.in", "t\n0 0\n");
  f.write("protocol.dat", "0\n");
  const auto r = f.run();
  EXPECT_EQ(r.status, vorn::kFatalStopStatus);
  EXPECT_EQ(r.out, crlf(" ** FATAL: input file missing from folder\n"));
}

TEST(RunDriver, BadJobTypeStopsBeforeTheMesh) {
  RunFolder f;
  f.write("Vorn.in", "My survey\n2 0\n");
  f.write("protocol.dat", "0\n");
  f.write("mesh3d.dat", "this is not read\n");
  const auto r = f.run();
  const std::string expected = crlf(banner_and_date() + " >> " + title80("My survey") + "\n" +
                                    " FATAL: Incorrect job type specified - must be 0/1\n");
  EXPECT_EQ(r.status, vorn::kFatalStopStatus);
  EXPECT_EQ(r.out, expected);
  EXPECT_EQ(f.read("Vorn.out"), expected);
  EXPECT_EQ(r.err, "FATAL error\n");
}

TEST(RunDriver, BadSingularTypeGoesToTheLogOnly) {
  RunFolder f;
  f.write("Vorn.in", "Title\r\n1 2\r\n");
  f.write("protocol.dat", "0\n");
  f.write("mesh3d.dat", one_tet_mesh());
  const auto r = f.run();
  const std::string head = banner_and_date() + " >> " + title80("Title") + "\n";
  EXPECT_EQ(r.status, vorn::kFatalStopStatus);
  EXPECT_EQ(r.out, crlf(head + " >> I n v e r s e   S o l u t i o n   S e l e c t e d <<\n"));
  EXPECT_EQ(f.read("Vorn.out"), crlf(head + " FATAL: Singular_type must be 0/1\n"));
  EXPECT_EQ(r.err, "FATAL error\n");
}

struct UnreadableCase {
  const char* name;
  const char* vorn_in;
  const char* mesh;
  int status;
  const char* file_named;
};

class UnreadableInput : public ::testing::TestWithParam<UnreadableCase> {};

TEST_P(UnreadableInput, EndsWithTheErrorNumber) {
  const auto& c = GetParam();
  RunFolder f;
  f.write("Vorn.in", c.vorn_in);
  f.write("protocol.dat", "0\n");
  f.write("mesh3d.dat", c.mesh);
  const auto r = f.run();
  EXPECT_EQ(r.status, c.status) << r.err;
  EXPECT_NE(r.err.find(c.file_named), std::string::npos) << r.err;
  EXPECT_EQ(r.err.find("FATAL"), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, UnreadableInput,
    ::testing::Values(
        UnreadableCase{"LetterInJobLine", "t\n1x 0\n", "1 4 1 0 4 0\n", 59, "Vorn.in"},
        UnreadableCase{"TruncatedMesh", "t\n0 0\n1\n100 0\n0\n",
                       "2 4 1 0.0 4 0\n1 1 2 3 4\n", 24, "mesh3d.dat"},
        UnreadableCase{"RealForNodeCount", "t\n0 0\n", "1 4.5 1 0.0 4 0\n", 64, "mesh3d.dat"},
        UnreadableCase{"CommandFileEndsEarly", "t\n", "1 4 1 0 4 0\n", 24, "Vorn.in"}),
    [](const auto& info) { return std::string(info.param.name); });

// Text quoted from an input file shows in printable ASCII; the title echo
// escapes control bytes only and keeps a UTF-8 title as written.
TEST(RunDriver, InputTextInMessagesIsPrintable) {
  {
    SCOPED_TRACE("byte-order mark before the mesh header");
    RunFolder f;
    f.write("Vorn.in", "t\n0 0\n");
    f.write("protocol.dat", "0\n");
    f.write("mesh3d.dat", "\xEF\xBB\xBF" "4416 812 1 0.0 4 0\n");
    const auto r = f.run();
    EXPECT_EQ(r.status, 59);
    EXPECT_EQ(r.err,
              "error 59 reading \"mesh3d.dat\" line 1: \"\\xEF\\xBB\\xBF4416\" is not a valid "
              "value (the file starts with a UTF-8 byte-order mark)\n");
  }
  {
    SCOPED_TRACE("CR CR LF line ends in the mesh file");
    RunFolder f;
    f.write("Vorn.in", "t\n0 0\n");
    f.write("protocol.dat", "0\n");
    f.write("mesh3d.dat", "1 4 1 0.0 4 0\r\r\n1 1 2 3 4\r\r\n");
    const auto r = f.run();
    EXPECT_EQ(r.status, 59);
    EXPECT_EQ(r.err, "error 59 reading \"mesh3d.dat\" line 1: \"0\\r\" is not a valid value\n");
  }
  {
    SCOPED_TRACE("title with a tab, a backslash, UTF-8 and a CR CR LF line end");
    RunFolder f;
    f.write("Vorn.in", "R\xC3\xA9sistivit\xC3\xA9\tA\\B\r\r\n2 0\r\n");
    f.write("protocol.dat", "0\n");
    f.write("mesh3d.dat", "this is not read\n");
    const auto r = f.run();
    // 80 bytes of title: 17 written, the CR, 62 blanks.
    const std::string echo =
        " >> R\xC3\xA9sistivit\xC3\xA9\\tA\\\\B\\r" + std::string(62, ' ') + "\n";
    const std::string expected =
        crlf(banner_and_date() + echo + " FATAL: Incorrect job type specified - must be 0/1\n");
    EXPECT_EQ(r.status, vorn::kFatalStopStatus);
    EXPECT_EQ(r.out, expected);
    EXPECT_EQ(f.read("Vorn.out"), expected);
  }
}

TEST(RunDriver, TooManyZonesStopsBeforeTheReport) {
  RunFolder f;
  f.write("Vorn.in", "t\n1 0\n");
  f.write("protocol.dat", "0\n");
  f.write("mesh3d.dat", one_tet_mesh(101));
  const auto r = f.run();
  EXPECT_EQ(r.status, vorn::kFatalStopStatus);
  const std::string log = f.read("Vorn.out");
  EXPECT_NE(log.find(" FATAL:  Too many regularisation zones \r\n"), std::string::npos);
  EXPECT_EQ(log.find("Parameterisation"), std::string::npos);
  EXPECT_EQ(r.err, "FATAL error\n");
}

TEST(RunDriver, OutOfRangeNodeInMeshStopsWithItsValue) {
  RunFolder f;
  f.write("Vorn.in", "t\n0 0\n");
  f.write("protocol.dat", "0\n");
  f.write("mesh3d.dat", "1 4 1 0.0 4 0\n1 1 2 3 9\n1 0 0 0\n2 1 0 0\n3 0 1 0\n4 0 0 1\n1\n");
  const auto r = f.run();
  EXPECT_EQ(r.status, vorn::kFatalStopStatus);
  EXPECT_NE(r.out.find("mesh3d.dat: element line 1 has node 9"), std::string::npos) << r.out;
  EXPECT_EQ(r.err, "FATAL error\n");
}

TEST(RunDriver, EqualResistivityBoundsStop) {
  RunFolder f;
  f.write("Vorn.in",
          "t\n1 0\n1\n100 0\n0 0.1\n1.0 10 0 1.0\n0.0 0.05 2 50 50\n-1e30 1e30\n0\n0\n");
  f.write("protocol.dat", "0\n");
  f.write("mesh3d.dat", one_tet_mesh());
  const auto r = f.run();
  EXPECT_EQ(r.status, vorn::kFatalStopStatus);
  const std::string log = f.read("Vorn.out");
  const std::string report =
      "\n    Data weight parameters:\n"
      "      Relative error of magnitudes:                       0.050\n"
      "      Absolute error of phases (mrad):                    2.000\n"
      "      Min. allowable app. resistivity:                0.500E+02\n"
      "      Max. allowable app. resistivity:                0.500E+02\n"
      "\n";
  EXPECT_NE(log.find(crlf(report + " FATAL: rho_max is < rho_min \n")), std::string::npos) << log;
  EXPECT_NE(r.out.find(crlf(" FATAL: rho_max is < rho_min \n")), std::string::npos);
  EXPECT_EQ(r.err, "FATAL error\n");
}

// A forward job on one tetrahedron with an electrode on each node.
void write_one_tet_forward_job(const RunFolder& f, const std::string& start_model) {
  f.write("Vorn.in", "t\n0 0\n" + start_model + "4\n1 1 1\n1 2 2\n1 3 3\n1 4 4\n");
  f.write("protocol.dat", "1\n1 1 1 1 2 1 3 1 4 1.0 0.0\n");
  f.write("mesh3d.dat", "1 4 1 0.0 4 0\n1 1 2 3 4\n1 0 0 0\n2 1 0 0\n3 0 1 0\n4 0 0 1\n1\n");
}

// Every fatal stop ends with status 1 so that a script does not go on as if
// the results were there; its stop text is unchanged.
TEST(RunDriver, FatalStopsEndWithStatusOne) {
  {
    SCOPED_TRACE("start model that cannot be read");
    RunFolder f;
    write_one_tet_forward_job(f, "0\nmodel.dat\n");
    f.write("model.dat", "0 0 0 abc 0\n");
    const auto r = f.run();
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "FATAL ERROR\n");
    EXPECT_NE(r.out.find(" FATAL: error reading file model.dat"), std::string::npos) << r.out;
  }
  {
    SCOPED_TRACE("failed forward solution of a forward job");
    RunFolder f;
    write_one_tet_forward_job(f, "1\n100 0\n");
    vorn::inject_solver_error(vorn::kPhaseFactorise, -4);
    const auto r = vorn::testing::run_in_process(f.path());
    vorn::inject_solver_error(vorn::kPhaseFactorise, 0);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "FATAL error\n");
    EXPECT_NE(r.log.find("FATAL ERROR:  Unable to create forward solution"), std::string::npos)
        << r.log;
    EXPECT_EQ(r.log.find(">> Program ended normally"), std::string::npos);
  }
}

}  // namespace
