/*
 * Tests three steps of start-up: filling one complex value per element from the start-model group,
 * turning those values into start parameters, and checking that the input files are present. A
 * group that begins with 0 names a model file with one record per element; the other numbers tried
 * (1, -1 and 7) give one magnitude and phase for the whole mesh. The real part stored is minus the
 * logarithm of the magnitude, the imaginary part minus the scaled phase. The fixture keeps
 * settings and log_sigma as members, so a test can examine them after read returns. Unreadable
 * text in the command file comes back as a status, whereas an unreadable model file ends in a
 * stop.
 */
#include "input/start_model.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <numbers>
#include <string>
#include <vector>

#include "common/errors.hpp"
#include "common/record_writer.hpp"
#include "input/startup.hpp"
#include "support/run_folder.hpp"

namespace vorn {
namespace {

namespace fs = std::filesystem;

// Replaces any file of that name, which lets a test rewrite it between reads. Binary mode passes
// the bytes through unchanged, and the stream closes on return, before a reader opens the file.
void write_file(const std::string& name, const std::string& text) {
  std::ofstream out(name, std::ios::binary);
  out << text;
}

using Outcome = vorn::testing::CapturedRun;

template <class F>
Outcome capture(F&& body) {
  return vorn::testing::capture_run(std::forward<F>(body));
}

// Only the element count is set. With no nodes in the mesh, the centroid columns of a model file
// cannot be compared with any geometry.
Mesh mesh_of(int num_elements) {
  Mesh m;
  m.num_elements = num_elements;
  return m;
}

class StartModel : public ::testing::Test {
 protected:
  // Reads the start-model group from a command file holding `command_text`.
  Outcome read(const std::string& command_text, int num_elements) {
    write_file("Vorn.in", command_text);
    FreeFormatReader command_file("Vorn.in");
    const Mesh mesh = mesh_of(num_elements);
    // Prefilled with a value that no case expects, so an element that is never written fails the
    // comparison.
    log_sigma.assign(static_cast<std::size_t>(num_elements), cplx(99.0, 99.0));
    return capture([&] { read_start_model(command_file, mesh, settings, log_sigma); });
  }

  // Shared by all reads within one test; settings is not reset between them, whereas log_sigma is
  // refilled each time.
  testing::ScopedCurrentDir dir;
  Settings settings;
  std::vector<cplx> log_sigma;
};

TEST_F(StartModel, HomogeneousModelFillsEveryElementSilently) {
  const double q20 = -20.0 * static_cast<double>(0.001f);
  // A phase of 4000 gives an imaginary part of about -4.0000002, which is below -pi; adding 2 pi
  // brings it back to about 2.2831851.
  const double q4000 = 4000.0 * static_cast<double>(0.001f);
  struct Case {
    const char* text;
    double real, imag;
  } cases[] = {
      {"1\n100 0\n", -4.605170185988092, 0.0},
      // The phase is scaled by the single-precision 0.001: +0.02000000095, not 0.02.
      {"-1\n100 -20\n", -4.605170185988092, -q20},
      {"7\n100, -20\n", -4.605170185988092, -q20},
      // A phase beyond pi comes back through the principal logarithm.
      {"1\n2.5 4000\n", -std::log(2.5), 2.0 * std::numbers::pi - q4000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const Outcome o = read(c.text, 3);
    EXPECT_EQ(o.stop, "");
    EXPECT_EQ(o.console, "");
    EXPECT_EQ(o.log, "");
    for (const cplx& v : log_sigma) {
      EXPECT_NEAR(v.real(), c.real, 1e-14);
      EXPECT_NEAR(v.imag(), c.imag, 1e-14);
    }
  }
  read("-1\n100 -20\n", 1);
  EXPECT_NEAR(log_sigma[0].imag(), 0.02000000095, 1e-11);
  // The single-precision 0.001 is too large by about 4.75e-11, and twenty times that is 9.5e-10.
  // The limit of 9e-10 therefore fails if the factor is ever changed to double precision.
  EXPECT_GT(std::fabs(log_sigma[0].imag() - 0.02), 9e-10);
}

TEST_F(StartModel, ModelFileIsReadElementByElement) {
  // Surplus records are not read; a record with four values on its line
  // takes its phase from the next line, and the next record starts after it.
  write_file("model.dat",
             "0 0 0 100\n"
             "10 1 1 1 200 20\n"
             "2 2 2 300 -30\n"
             "3 3 3 400, 40\n"
             "not even read\n");
  const Outcome o = read("0\nmodel.dat   \n", 3);
  ASSERT_EQ(o.stop, "");
  // The stored name is filled with blanks to 20 characters, and the message shows those blanks
  // before its line end.
  EXPECT_EQ(settings.start_model_file, "model.dat           ");
  const std::string message = " >> Reading resistivity model from model.dat           \r\n";
  EXPECT_EQ(o.console, message);
  EXPECT_EQ(o.log, message);
  const double s = static_cast<double>(0.001f);
  // Element 1 takes its phase, 10, from the start of the second line and the rest of that line is
  // dropped, which is why 200 and 20 do not appear here.
  const double expect[3][2] = {{100, 10}, {300, -30}, {400, 40}};
  for (int e = 0; e < 3; ++e) {
    EXPECT_NEAR(log_sigma[e].real(), -std::log(expect[e][0]), 1e-14) << e;
    EXPECT_NEAR(log_sigma[e].imag(), -expect[e][1] * s, 1e-15) << e;
  }
}

TEST_F(StartModel, NameIsCutToTwentyCharacters) {
  // The only file present has the 20-character name, so the read succeeds only if the cut name is
  // the one opened.
  write_file("abcdefghijklmnopqrst", "0 0 0 5 0\n");
  const Outcome o = read("0\nabcdefghijklmnopqrstuvwxyz.dat\n", 1);
  ASSERT_EQ(o.stop, "");
  EXPECT_EQ(o.console, " >> Reading resistivity model from abcdefghijklmnopqrst\r\n");
  EXPECT_NEAR(log_sigma[0].real(), -std::log(5.0), 1e-15);
}

// The missing model file is named in double quotes, without the blanks
// that fill the name's 20 characters and in printable ASCII.
TEST_F(StartModel, MissingModelFileStops) {
  // An empty name line is a name of no characters and is reported as a missing file; a command
  // file that ends before the name line gives an end-of-file status instead.
  const struct {
    const char* text;
    const char* shown;
  } cases[] = {
      {"0\nnothere.dat\n", "\"nothere.dat\""},
      {"0\nnot here.dat    \n", "\"not here.dat\""},
      {"0\n\n", "\"\""},
      {"0\nno\tmodel.dat\n", "\"no\\tmodel.dat\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const Outcome o = read(c.text, 2);
    EXPECT_EQ(o.stop, "FATAL error");
    const std::string message = std::string(" ** FATAL: input file missing from folder: ") + c.shown + "\r\n";
    // The message stands alone: the line announcing the read is not written when the file is
    // missing.
    EXPECT_EQ(o.console, message);
    EXPECT_EQ(o.log, message);
  }
}

// The start-up test of the three input files names the first one missing,
// in the order Vorn.in, protocol.dat, mesh3d.dat, and tests no later one.
TEST(MissingInputFiles, FirstMissingFileIsNamed) {
  const struct {
    std::vector<const char*> present;
    const char* missing;
  } cases[] = {
      {{}, "Vorn.in"},
      {{"protocol.dat", "mesh3d.dat"}, "Vorn.in"},
      {{"Vorn.in"}, "protocol.dat"},
      {{"Vorn.in", "mesh3d.dat"}, "protocol.dat"},
      {{"Vorn.in", "protocol.dat"}, "mesh3d.dat"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.missing);
    // A new directory for each case, so files written for an earlier case cannot count as present.
    testing::ScopedCurrentDir dir;
    for (const char* name : c.present) write_file(name, "0\n");
    const Outcome o = capture([] { check_input_files(); });
    EXPECT_EQ(o.stop, "FATAL error");
    const std::string message =
        std::string(" ** FATAL: input file missing from folder: \"") + c.missing + "\"\r\n";
    EXPECT_EQ(o.console, message);
    EXPECT_EQ(o.log, message);
  }
  // With all three files present the check returns without a stop; their content, a mere "0",
  // plays no part.
  testing::ScopedCurrentDir dir;
  for (const char* name : {"Vorn.in", "protocol.dat", "mesh3d.dat"}) write_file(name, "0\n");
  EXPECT_EQ(capture([] { check_input_files(); }).stop, "");
}

TEST_F(StartModel, UnreadableModelFileStopsWithUpperCaseText) {
  const std::string message =
      " FATAL: error reading file model.dat           \r\n"
      " Check file has correct number of entries (one line for each element) and is correct "
      "format\r\n";
  // Three records are expected. In the short-record case element 1 takes its phase from the second
  // line, element 2 uses the third, and the file ends before element 3. In the last case 1e300 is
  // beyond the single-precision limit of about 3.4e38.
  const char* files[] = {
      "0 0 0 100 0\n0 0 0 abc 0\n0 0 0 100 0\n",  // bad value
      "0 0 0 100 0\n0 0 0 100 0\n",               // one record short
      "0 0 0 100\n0 0 0 100 0\n0 0 0 100 0\n",    // short record: shows at the end
      "0 0 0 1e300 0\n",                          // centroid beyond single precision
  };
  for (const char* file : files) {
    SCOPED_TRACE(file);
    write_file("model.dat", file);
    const Outcome o = read("0\nmodel.dat\n", 3);
    // An unreadable model file is told apart by the upper-case "ERROR"; missing files and bad
    // magnitudes stop with "FATAL error". The status stays 0 because the reader's failure has been
    // turned into a stop.
    EXPECT_EQ(o.stop, "FATAL ERROR");
    EXPECT_EQ(o.io_status, 0);
    const std::string reading = " >> Reading resistivity model from model.dat           \r\n";
    EXPECT_EQ(o.console, reading + message);
    EXPECT_EQ(o.log, reading + message);
  }
}

// A model file that starts with a UTF-8 byte-order mark cannot be read (the
// mark joins the first value): the unreadable-file message is followed by a
// line that names the mark. A mark further on in the file is only a bad
// value, and the message stands alone.
TEST_F(StartModel, ByteOrderMarkAtTheStartIsNamed) {
  const std::string reading = " >> Reading resistivity model from model.dat           \r\n";
  const std::string message =
      " FATAL: error reading file model.dat           \r\n"
      " Check file has correct number of entries (one line for each element) and is correct "
      "format\r\n";
  const std::string mark = " The file starts with a UTF-8 byte-order mark\r\n";
  // The mark is a literal of its own because a hex escape takes in every hex digit that follows:
  // written as one literal, the 0 of the first value would become part of the escape.
  const struct {
    const char* name;
    const char* file;
    bool named;
  } cases[] = {
      {"mark at the start", "\xEF\xBB\xBF" "0 0 0 100 0\n0 0 0 100 0\n", true},
      {"mark alone on the first line", "\xEF\xBB\xBF\n0 0 0 100 0\n0 0 0 100 0\n", true},
      {"mark on the second line", "0 0 0 100 0\n\xEF\xBB\xBF" "0 0 0 100 0\n", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    write_file("model.dat", c.file);
    const Outcome o = read("0\nmodel.dat\n", 2);
    EXPECT_EQ(o.stop, "FATAL ERROR");
    const std::string expected = reading + message + (c.named ? mark : "");
    EXPECT_EQ(o.console, expected);
    EXPECT_EQ(o.log, expected);
  }
}

// The name read from the command file is shown in printable ASCII in every
// message that quotes it.
TEST_F(StartModel, NameInMessagesIsPrintable) {
  // The literal is split after \xB6 because the "d" of "del" is a hex digit and would extend the
  // escape.
  const std::string name = "m\xC3\xB6" "del\t1.dat";  // 12 bytes
  // The fill is counted in raw bytes, 12 + 8 = 20, and escapes are put in afterwards, so the shown
  // name is longer than 20 characters.
  const std::string shown = "m\\xC3\\xB6del\\t1.dat" + std::string(8, ' ');
  write_file(name, "0 0 0 100 0\n0 0 0 abc 0\n");
  const Outcome o = read("0\n" + name + "\n", 2);
  EXPECT_EQ(o.stop, "FATAL ERROR");
  const std::string expected =
      " >> Reading resistivity model from " + shown + "\r\n" +
      " FATAL: error reading file " + shown + "\r\n" +
      " Check file has correct number of entries (one line for each element) and is correct "
      "format\r\n";
  EXPECT_EQ(o.console, expected);
  EXPECT_EQ(o.log, expected);

  // Now the record can be read but its magnitude is negative. This message quotes the same escaped
  // name without the trailing blanks.
  write_file(name, "0 0 0 -1 0\n");
  const Outcome bad = read("0\n" + name + "\n", 1);
  EXPECT_EQ(bad.stop, "FATAL error");
  EXPECT_NE(bad.log.find(" in file m\\xC3\\xB6del\\t1.dat has resistivity magnitude"),
            std::string::npos)
      << bad.log;
}

TEST_F(StartModel, MagnitudeThatIsNotPositiveStops) {
  // Inf and NaN are accepted by the reader as numbers, so it is the check on the values that stops
  // them. An infinite phase is reported under the same message as a bad magnitude.
  for (const char* text : {"1\n0 0\n", "1\n-100 0\n", "1\nInf 0\n", "1\nNaN 0\n", "1\n100 Inf\n"}) {
    SCOPED_TRACE(text);
    const Outcome o = read(text, 2);
    EXPECT_EQ(o.stop, "FATAL error");
    EXPECT_NE(o.console.find("FATAL: start resistivity magnitude"), std::string::npos);
    EXPECT_NE(o.console.find("Vorn.in"), std::string::npos);
    EXPECT_EQ(o.console, o.log);
  }

  // The second record has magnitude 0. Elements are numbered from 1 in the message, so it names
  // element 2, and it names the model file rather than Vorn.in.
  write_file("model.dat", "0 0 0 100 0\n1 1 1 0 0\n2 2 2 100 0\n");
  const Outcome o = read("0\nmodel.dat\n", 3);
  EXPECT_EQ(o.stop, "FATAL error");
  EXPECT_NE(o.log.find("FATAL: element          2 in file model.dat has resistivity magnitude"),
            std::string::npos)
      << o.log;
}

// In turn: a word instead of the first number, a magnitude without its phase, and a 0 with no name
// line after it.
TEST_F(StartModel, UnreadableCommandFilePropagates) {
  EXPECT_EQ(read("x\n", 1).io_status, kInvalidValue);
  EXPECT_EQ(read("1\n100\n", 1).io_status, kEndOfFile);
  EXPECT_EQ(read("0\n", 1).io_status, kEndOfFile);
}

TEST(BuildStartParams, LastElementOfAParameterWinsAndOrphansStartAtZero) {
  testing::ScopedCurrentDir dir;
  Mesh mesh;
  mesh.num_elements = 5;
  mesh.num_params = 4;
  // Elements 1 and 3 share parameter 1, so element 3 supplies its value; element 5 does the same
  // for parameter 4. Element 2 has parameter 0 and supplies none, which leaves 2 and 3 as orphans.
  mesh.elem_param = {1, 0, 1, 4, 4};
  const std::vector<cplx> log_sigma = {{1, 1}, {2, 2}, {3, 3}, {4, 4}, {5, 5}};
  // The old value 7 shows that orphans are really set to 0 and not just left alone.
  std::vector<cplx> m_start(4, cplx(7, 7));
  const Outcome o = capture([&] { build_start_params(mesh, log_sigma, m_start); });
  EXPECT_EQ(o.stop, "");
  ASSERT_EQ(m_start.size(), 4u);
  EXPECT_EQ(m_start[0], cplx(3, 3));
  EXPECT_EQ(m_start[1], cplx(0, 0));
  EXPECT_EQ(m_start[2], cplx(0, 0));
  EXPECT_EQ(m_start[3], cplx(5, 5));
  // The warning goes to the log only; the console stays empty.
  EXPECT_EQ(o.log, " WARNING:        2 parameters belong to no element and start at 0\r\n");
  EXPECT_EQ(o.console, "");

  mesh.elem_param = {1, 2, 3, 4, 4};
  const Outcome all = capture([&] { build_start_params(mesh, log_sigma, m_start); });
  EXPECT_EQ(all.log, "");
  EXPECT_EQ(m_start[1], cplx(2, 2));

  // Element 4 refers to parameter 5 while num_params is 4, which is a stop and not a warning.
  mesh.elem_param = {1, 2, 3, 5, 4};
  const Outcome bad = capture([&] { build_start_params(mesh, log_sigma, m_start); });
  EXPECT_EQ(bad.stop, "FATAL error");
  EXPECT_NE(bad.log.find("element          4"), std::string::npos) << bad.log;
}

}  // namespace
}  // namespace vorn
