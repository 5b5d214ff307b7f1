// End-to-end runs of the binary for the ends of a run that the start-up and
// the set-up decide: missing files, bad job lines, unreadable input and how
// its text is shown, the zone limit, settings that could give no result and
// the data-weight range check.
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
  const std::string msg = crlf(" ** FATAL: input file missing from folder: \"Vorn.in\"\n");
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
  const std::string msg = crlf(" ** FATAL: input file missing from folder: \"mesh3d.dat\"\n");
  EXPECT_EQ(r.out, msg);
  EXPECT_EQ(f.read("Vorn.out"), msg);
  EXPECT_EQ(r.err, "FATAL error\n");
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

// Runs the binary in `f`. With an empty `message` the run must end normally;
// otherwise it must stop with " FATAL: <message>" as the last record of the
// console and of the log, the log's record before it being `before`.
void expect_stop_after_line(const RunFolder& f, const std::string& message, const std::string& before) {
  const auto r = f.run();
  const std::string log = f.read("Vorn.out");
  if (message.empty()) {
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    EXPECT_NE(log.find(crlf(" >> Program ended normally\n")), std::string::npos) << log;
    return;
  }
  const std::string fatal = crlf(" FATAL: " + message + "\n");
  EXPECT_EQ(r.status, vorn::kFatalStopStatus);
  EXPECT_EQ(r.err, "FATAL error\n");
  ASSERT_GE(r.out.size(), fatal.size());
  EXPECT_EQ(r.out.substr(r.out.size() - fatal.size()), fatal);
  const std::string tail = crlf(before) + fatal;
  ASSERT_GE(log.size(), tail.size()) << log;
  EXPECT_EQ(log.substr(log.size() - tail.size()), tail) << log;
}

// Settings and mesh values that could only give NaN or sizes beyond any use
// stop the run right after their line, naming the file and the value; 0 is a
// valid alpha. The inverse job has two tetrahedra, each its own parameter and
// zone, and no readings, so an accepted set-up ends at the end of the data.
struct UnusableCase {
  const char* name;
  const char* alpha_aniso;
  const char* param2;       // parameter of element 2
  const char* zone_alphas;  // the two zone lines' alpha scalars
  const char* message;      // empty: the run ends normally
  const char* before;       // the log's record before the fatal message
  const char* z_ref = "0.0";  // reference level of the mesh header
};

class UnusableSetting : public ::testing::TestWithParam<UnusableCase> {};

TEST_P(UnusableSetting, StopsRightAfterItsLine) {
  const auto& c = GetParam();
  RunFolder f;
  f.write("Vorn.in", std::string("t\n1 0\n1\n100 0\n0 0.1\n1.0 10 0 ") + c.alpha_aniso +
                         "\n0.0 0.05 2 1 1e6\n-1e30 1e30\n0\n0\n");
  f.write("protocol.dat", "0\n");
  const std::string alphas = c.zone_alphas;
  const std::size_t blank = alphas.find(' ');
  f.write("mesh3d.dat", std::string("2 5 1 ") + c.z_ref + " 4 0\n" +
                            "1 1 2 3 4 1 1\n"
                            "2 1 3 2 5 " + c.param2 + " 2\n"
                            "1 0 0 0\n2 1 0 0\n3 0 1 0\n4 0 0 1\n5 0 0 -1\n"
                            "1\n"
                            "1 " + alphas.substr(0, blank) + "\n"
                            "2 " + alphas.substr(blank + 1) + "\n");
  expect_stop_after_line(f, c.message, c.before);
}

const char* const kRegularisation = " >> N o r m a l   R e g u l a r i s a t i o n <<\n";
const char* const kTetrahedra = " >> T e t r a h e d r a l   E l e m e n t   M e s h <<\n\n";
const char* const kTwoZones = "    Number of parameter regularisation zones:        2\n";
const char* const kZoneOne = "    Regularisation zone   1   alpha scalar:        1.0\n";

INSTANTIATE_TEST_SUITE_P(
    Cases, UnusableSetting,
    ::testing::Values(
        UnusableCase{"NegativeAlphaAniso", "-0.5", "2", "1 1",
                     "Vorn.in: alpha_aniso is -0.5; it must be a finite number, 0 or above",
                     kRegularisation},
        UnusableCase{"NaNAlphaAniso", "NaN", "2", "1 1",
                     "Vorn.in: alpha_aniso is NaN; it must be a finite number, 0 or above",
                     kRegularisation},
        UnusableCase{"InfiniteAlphaAniso", "-Inf", "2", "1 1",
                     "Vorn.in: alpha_aniso is -Infinity; it must be a finite number, 0 or above",
                     kRegularisation},
        UnusableCase{"ZeroAlphaAniso", "0", "2", "1 1", "", ""},
        UnusableCase{"NegativeZoneAlpha", "1.0", "2", "1 -2.5",
                     "mesh3d.dat: zone line 2 has alpha scalar -2.5; it must be a finite number, "
                     "0 or above",
                     kZoneOne},
        UnusableCase{"NaNZoneAlpha", "1.0", "2", "nan 1",
                     "mesh3d.dat: zone line 1 has alpha scalar NaN; it must be a finite number, "
                     "0 or above",
                     kTwoZones},
        UnusableCase{"ZeroZoneAlpha", "1.0", "2", "0 1", "", ""},
        UnusableCase{"ParameterOfInt32Max", "1.0", "2147483647", "1 1",
                     "mesh3d.dat: element line 2 has parameter 2147483647, outside 0 to 2",
                     kTetrahedra},
        UnusableCase{"ParameterOneAboveTheElements", "1.0", "3", "1 1",
                     "mesh3d.dat: element line 2 has parameter 3, outside 0 to 2", kTetrahedra},
        UnusableCase{"NaNReferenceLevel", "1.0", "2", "1 1",
                     "mesh3d.dat: reference level z_ref is NaN; it must be a finite number", kTetrahedra,
                     "NaN"},
        UnusableCase{"InfiniteReferenceLevel", "1.0", "2", "1 1",
                     "mesh3d.dat: reference level z_ref is Infinity; it must be a finite number",
                     kTetrahedra, "Infinity"}),
    [](const auto& info) { return std::string(info.param.name); });

// Real settings of the inverse job and the output region that are not a
// number would pass every comparison as false and let the run go on without
// a word: each stops the run right after its line, naming the setting and
// its value. Infinities are refused but for the bounds of the resistivity
// window and of the depth range, which may be open.
struct NumberCase {
  const char* name;
  const char* row5;     // ignored option, min_misfit_decrease
  const char* row6;     // target_rms, max_iterations, update_weights, alpha_aniso
  const char* row7;     // a_wgt, b_wgt, c_wgt, rho_min, rho_max
  const char* row8;     // region_zmin, region_zmax
  const char* polyline; // count and points
  const char* message;  // empty: the run ends normally
  const char* before;   // the log's record before the fatal message
};

class SettingThatIsNotANumber : public ::testing::TestWithParam<NumberCase> {};

TEST_P(SettingThatIsNotANumber, StopsRightAfterItsLine) {
  const auto& c = GetParam();
  RunFolder f;
  f.write("Vorn.in", std::string("t\n1 0\n1\n100 0\n") + c.row5 + "\n" + c.row6 + "\n" + c.row7 + "\n" +
                         c.row8 + "\n" + c.polyline + "0\n");
  f.write("protocol.dat", "0\n");
  f.write("mesh3d.dat", one_tet_mesh());
  expect_stop_after_line(f, std::string(c.message).empty() ? "" : std::string("Vorn.in: ") + c.message, c.before);
}

const char* const kReportEnd = "      Max. allowable app. resistivity:                0.100E+07\n\n";

INSTANTIATE_TEST_SUITE_P(
    Cases, SettingThatIsNotANumber,
    ::testing::Values(
        NumberCase{"MinMisfitDecrease", "0 NaN", "1.0 10 0 1.0", "0.0 0.05 2 1 1e6", "-1e30 1e30", "0\n",
                   "min_misfit_decrease is NaN; it must be a finite number", kZoneOne},
        NumberCase{"InfiniteTargetRms", "0 0.1", "Infinity 10 0 1.0", "0.0 0.05 2 1 1e6", "-1e30 1e30", "0\n",
                   "target_rms is Infinity; it must be a finite number", kRegularisation},
        NumberCase{"AWgt", "0 0.1", "1.0 10 0 1.0", "NaN 0 0 1 1e6", "-1e30 1e30", "0\n",
                   "a_wgt is NaN; it must be a finite number", kRegularisation},
        NumberCase{"BWgt", "0 0.1", "1.0 10 0 1.0", "0.0 nan 2 1 1e6", "-1e30 1e30", "0\n",
                   "b_wgt is NaN; it must be a finite number", kRegularisation},
        NumberCase{"CWgt", "0 0.1", "1.0 10 0 1.0", "0.0 0.05 -Inf 1 1e6", "-1e30 1e30", "0\n",
                   "c_wgt is -Infinity; it must be a finite number", kRegularisation},
        NumberCase{"RhoMin", "0 0.1", "1.0 10 0 1.0", "0.0 0.05 2 NaN 1e6", "-1e30 1e30", "0\n",
                   "rho_min is NaN; it must be a number", kRegularisation},
        NumberCase{"RhoMax", "0 0.1", "1.0 10 0 1.0", "0.0 0.05 2 1 NaN", "-1e30 1e30", "0\n",
                   "rho_max is NaN; it must be a number", kRegularisation},
        NumberCase{"RegionZmin", "0 0.1", "1.0 10 0 1.0", "0.0 0.05 2 1 1e6", "NaN 1e30", "0\n",
                   "region_zmin is NaN; it must be a number", kReportEnd},
        NumberCase{"RegionZmax", "0 0.1", "1.0 10 0 1.0", "0.0 0.05 2 1 1e6", "-1e30 NaN", "0\n",
                   "region_zmax is NaN; it must be a number", kReportEnd},
        NumberCase{"PolylineCorner", "0 0.1", "1.0 10 0 1.0", "0.0 0.05 2 1 1e6", "-1e30 1e30",
                   "4\n0 0\n1 0\n1 -Inf\n0 0\n", "y of polyline point 3 is -Infinity; it must be a finite number",
                   kReportEnd},
        NumberCase{"PolylineCornerX", "0 0.1", "1.0 10 0 1.0", "0.0 0.05 2 1 1e6", "-1e30 1e30",
                   "4\n0 0\nNaN 0\n1 1\n0 0\n", "x of polyline point 2 is NaN; it must be a finite number",
                   kReportEnd},
        NumberCase{"OpenWindowAndDepthRange", "0 0.1", "1.0 10 0 1.0", "0.0 0.05 2 -Infinity Infinity",
                   "-Inf Inf", "0\n", "", ""}),
    [](const auto& info) { return std::string(info.param.name); });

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
