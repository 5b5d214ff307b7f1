/*
 * Tests the free-format reader against small files whose exact bytes are given in the tests. In
 * most tests a table of cases goes through run_case, which writes the bytes to a temporary file,
 * opens a reader on it and performs the steps in turn. After an item read it compares the status
 * and the listed slots, so a case also shows which items a read left alone and where the next read
 * begins. Messages, open failures, buffering and the count of bytes left are tested by calling the
 * reader directly.
 */
#include "common/free_format.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cfloat>
#include <cmath>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <limits>
#include <string>
#include <utility>
#include <vector>

#include "common/errors.hpp"

namespace vorn {
namespace {

namespace fs = std::filesystem;

// The value is exact as an integer, a float and a double, so one constant serves the three stores
// and can be compared with ==.
constexpr double kUnset = -7.0;  // value of every item before the first read
const double kInf = std::numeric_limits<double>::infinity();

// One read of a case. `kinds` has one letter per item: i (32-bit integer),
// d (double), f (single precision); the items are the first slots of a store
// that lives for the whole case, so a later read sees what earlier reads left.
// A text read is written with `width` >= 0 and compared with `text`.
struct Step {
  Step(std::string kinds_, std::vector<double> values_, int status_ = 0)
      : kinds(std::move(kinds_)), values(std::move(values_)), status(status_) {}
  // kinds and values stay empty here; a width of 0 or more is what makes run_case treat the step
  // as a text read.
  static Step text_read(int width, std::string text, int status = 0) {
    Step s("", {}, status);
    s.width = width;
    s.text = std::move(text);
    return s;
  }
  std::string kinds;
  // Values are held as double whatever the kind, since a double represents each 32-bit integer
  // exactly; run_case converts them back before comparing.
  std::vector<double> values;  // every item after the read (also after a failure)
  int status = 0;              // IoFailure status expected, 0 for none
  int width = -1;
  std::string text;
};

struct Case {
  const char* name;
  std::string file;
  std::vector<Step> steps;
};

class FreeFormatTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    // The test name and the process number keep tests that run at the same time in separate
    // processes out of each other's folders.
    dir_ = fs::path(::testing::TempDir()) /
           ("free_format_" + std::string(info->name()) + "_" + std::to_string(::getpid()));
    // Clears what an earlier run with the same process number may have left behind.
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }

  std::string write_file(const std::string& name, const std::string& bytes) {
    const fs::path path = dir_ / name;
    // Binary mode keeps CR, LF and a missing final line end exactly as given. The stream is closed
    // on return, so the bytes are in the file before a reader opens it, and a file of the same
    // name is replaced.
    std::ofstream out(path, std::ios::binary);
    out << bytes;
    return path.string();
  }

  // Item k of a step uses slot k of the array for its kind, so a step can have at most 16 items.
  // An 'i' and a 'd' at the same position are different slots and do not overwrite each other.
  void run_case(const Case& c) {
    SCOPED_TRACE(c.name);
    FreeFormatReader reader(write_file("case.txt", c.file));
    std::int32_t ints[16];
    double doubles[16];
    float floats[16];
    // Done once per case and not per step: a later step must still see the values of earlier ones,
    // as in "slash keeps the earlier value", where the 2 of the first read survives the second.
    for (int k = 0; k < 16; ++k) {
      ints[k] = static_cast<std::int32_t>(kUnset);
      doubles[k] = kUnset;
      floats[k] = static_cast<float>(kUnset);
    }
    for (std::size_t s = 0; s < c.steps.size(); ++s) {
      const Step& step = c.steps[s];
      SCOPED_TRACE("read " + std::to_string(s + 1));
      int status = 0;
      std::string text;
      try {
        if (step.width >= 0) {
          text = reader.read_text(static_cast<std::size_t>(step.width));
        } else {
          std::vector<ReadItem> items;
          for (std::size_t k = 0; k < step.kinds.size(); ++k) {
            switch (step.kinds[k]) {
              case 'i': items.emplace_back(ints[k]); break;
              case 'd': items.emplace_back(doubles[k]); break;
              // Any letter other than i and d is taken as single precision.
              default: items.emplace_back(floats[k]); break;
            }
          }
          // A step without items still makes the call, with a count of 0, because such a read must
          // use up a line.
          reader.read(items.data(), items.size());
        }
      } catch (const IoFailure& e) {
        // The loop goes on with the same reader after a failure, which is how the cases check
        // where reading resumes. An exception of another type is not caught here and fails the
        // test.
        status = e.status;
      }
      EXPECT_EQ(status, step.status);
      if (step.width >= 0) {
        // After a failed text read the local text is still empty and tells nothing, so only the
        // status is compared.
        if (step.status == 0) {
          EXPECT_EQ(text, step.text);
        }
        continue;
      }
      // The loop below indexes values by the position in kinds. A mismatch leaves run_case, and
      // the calling test goes on with its next case.
      ASSERT_EQ(step.values.size(), step.kinds.size());
      for (std::size_t k = 0; k < step.kinds.size(); ++k) {
        const double want = step.values[k];
        switch (step.kinds[k]) {
          case 'i': EXPECT_EQ(ints[k], static_cast<std::int32_t>(want)) << "item " << k + 1; break;
          case 'd':
            // Not-a-number differs from itself, so EXPECT_EQ could not pass. Only d items have
            // this branch, so a case can expect NaN only from them.
            if (std::isnan(want)) {
              EXPECT_TRUE(std::isnan(doubles[k])) << "item " << k + 1;
            } else {
              EXPECT_EQ(doubles[k], want) << "item " << k + 1;
            }
            break;
          default: EXPECT_EQ(floats[k], static_cast<float>(want)) << "item " << k + 1; break;
        }
      }
    }
  }

  fs::path dir_;
};

// A read runs on over as many lines as its items need, then drops the rest of its last line. In "1
// 2 / 3" the slash ends a read of four items after two, leaving the others unset, and the next
// read returns the 4 of the following line, not the 3. A comma absorbs the blanks and line end
// around it, so "1," followed by "2" gives two values, while a second comma makes an empty item
// that is counted but not stored.
TEST_F(FreeFormatTest, SeparatorsLinesAndSlash) {
  const Case cases[] = {
      {"blanks", "1 2.5 3\n", {{"idf", {1, 2.5, 3}}}},
      {"tabs and commas", "1,\t2 , 3\n", {{"iii", {1, 2, 3}}}},
      {"read runs over blank and following lines", "1\n\n  \n  2\n3 4\n", {{"iii", {1, 2, 3}}}},
      {"surplus values ignored, next read on the next line", "1 2 3\n4 5\n6\n",
       {{"i", {1}}, {"ii", {4, 5}}, {"i", {6}}}},
      {"a read that ends a line leaves the next line whole", "1 2\n3 4\n",
       {{"ii", {1, 2}}, {"ii", {3, 4}}}},
      {"slash ends the read", "1 2 / 3\n4\n", {{"iiii", {1, 2, kUnset, kUnset}}, {"i", {4}}}},
      {"slash straight after a value", "1/2\n", {{"ii", {1, kUnset}}}},
      {"slash on a continuation line", "1\n/ 5\n7\n", {{"iii", {1, kUnset, kUnset}}, {"i", {7}}}},
      {"slash alone", "/\n", {{"dd", {kUnset, kUnset}}}},
      {"slash keeps the earlier value", "1 2\n5 /\n",
       {{"ii", {1, 2}}, {"ii", {5, 2}}}},
      {"empty value between commas", "1,,3\n", {{"iii", {1, kUnset, 3}}}},
      {"empty value with blanks around commas", "1 , , 3\n", {{"iii", {1, kUnset, 3}}}},
      {"leading comma", ",2\n", {{"ii", {kUnset, 2}}}},
      {"comma at the line end joins the next value", "1,\n2\n", {{"ii", {1, 2}}}},
      {"comma opening a continuation line separates", "1\n,3\n", {{"ii", {1, 3}}}},
      {"comma after a comma across a line end is empty", "1,\n,3\n", {{"iii", {1, kUnset, 3}}}},
      {"final line without a line end", "1 2\n3 4", {{"ii", {1, 2}}, {"ii", {3, 4}}}},
      {"CR LF line ends", "1\r\n2.5 3\r\n\r\n4\r\n", {{"idf", {1, 2.5, 3}}, {"d", {4}}}},
      {"CR LF with a final line without a line end", "7\r\n8", {{"i", {7}}, {"d", {8}}}},
      {"count of zero items consumes a line", "1\n2\n", {{"", {}}, {"i", {2}}}},
  };
  for (const Case& c : cases) run_case(c);
}

// A repeat r*c fills r items and r* skips r items, whatever their kinds: "2*7 2*" stores 7 as an
// integer and as a float, then leaves two items alone. Copies beyond the item list are dropped
// with the rest of the line, so "5*1 9" read into two items is followed by the 2 of the next line.
// A count must be plain digits and above 0.
TEST_F(FreeFormatTest, RepeatCounts) {
  const Case cases[] = {
      {"r*c", "3*2.5 1\n", {{"dddd", {2.5, 2.5, 2.5, 1}}}},
      {"r* gives empty values", "2* 5\n", {{"iii", {kUnset, kUnset, 5}}}},
      {"r* then a comma is one separator", "2*,5\n", {{"iii", {kUnset, kUnset, 5}}}},
      {"more copies than items", "5*1 9\n2\n", {{"ii", {1, 1}}, {"i", {2}}}},
      {"mixed kinds", "2*7 2*\n", {{"ifdi", {7, 7, kUnset, kUnset}}}},
      {"repeat across a line end", "2*3\n4\n", {{"iii", {3, 3, 4}}}},
      {"zero repeat count", "0*5\n", {{"i", {kUnset}, kInvalidValue}}},
      {"no repeat count", "*5\n", {{"i", {kUnset}, kInvalidValue}}},
      {"letters as repeat count", "x*5\n", {{"i", {kUnset}, kInvalidValue}}},
      {"signed repeat count", "+2*5\n", {{"i", {kUnset}, kInvalidValue}}},
      {"bad repeated value", "2*x\n", {{"ii", {kUnset, kUnset}, kInvalidValue}}},
      {"repeated real into an integer", "2*1.5\n", {{"ii", {kUnset, kUnset}, kNotConvertible}}},
  };
  for (const Case& c : cases) run_case(c);
}

// D and E mean the same, and a sign alone may start the exponent: 1.5+3 is 1500 and 2.5-1 is 0.25.
// A number too small for its kind becomes 0 without an error, unlike one that is too large, which
// the next test covers.
TEST_F(FreeFormatTest, NumberForms) {
  const Case cases[] = {
      {"d and e exponents", "1.5d3 -2.5D-2 1e2 1E+2 2.5e-1\n",
       {{"ddddd", {1500, -0.025, 100, 100, 0.25}}}},
      {"exponent as a bare sign", "1.5+3 2.5-1\n", {{"dd", {1500, 0.25}}}},
      {"reals without a point or digits on one side", "100 .5 5. +7 -.5e1\n",
       {{"ddddd", {100, 0.5, 5, 7, -5}}}},
      {"negative zero", "-0.0\n", {{"d", {-0.0}}}},
      {"integers with signs and leading zeros", "+5 -12 007\n", {{"iii", {5, -12, 7}}}},
      {"32-bit integer limits", "2147483647 -2147483648\n",
       {{"ii", {2147483647.0, -2147483648.0}}}},
      {"single precision rounds the double", "0.1 3.4028235e38 1e-50\n",
       {{"fff", {0.1, static_cast<double>(FLT_MAX), 0}}}},
      {"double underflow reads as zero", "1e-400\n", {{"d", {0}}}},
      {"long mantissa", "3.14159265358979323846264338327950288419716939937510582097494459\n",
       {{"d", {3.141592653589793}}}},
      {"infinities and not-a-number", "Inf -infinity NaN\n", {{"ddd", {kInf, -kInf, NAN}}}},
  };
  for (const Case& c : cases) run_case(c);
}

// Two failures are kept apart. kInvalidValue means the text has no accepted number form;
// kNotConvertible means a well-formed number that the item cannot hold, such as 1.5 or 2147483648
// for an integer, or 1e39 for a float although a double would take it. Items before the bad one
// keep their new values.
TEST_F(FreeFormatTest, BadValues) {
  const Case cases[] = {
      {"letter in a number", "1x5\n", {{"d", {kUnset}, kInvalidValue}}},
      {"letter in an integer", "1x5\n", {{"i", {kUnset}, kInvalidValue}}},
      {"word", "abc\n", {{"i", {kUnset}, kInvalidValue}}},
      {"two points", "1.2.3\n", {{"d", {kUnset}, kInvalidValue}}},
      {"two signs", "--5\n", {{"i", {kUnset}, kInvalidValue}}},
      {"exponent without digits", "1e\n", {{"d", {kUnset}, kInvalidValue}}},
      {"exponent sign without digits", "1.5e+\n", {{"d", {kUnset}, kInvalidValue}}},
      {"point alone", ".\n", {{"d", {kUnset}, kInvalidValue}}},
      {"sign alone", "+\n", {{"i", {kUnset}, kInvalidValue}}},
      {"quoted number", "'5'\n", {{"d", {kUnset}, kInvalidValue}}},
      {"asterisks of a too-wide field", "****\n", {{"f", {kUnset}, kInvalidValue}}},
      {"lone CR inside a line", "1\r2\n", {{"i", {kUnset}, kInvalidValue}}},
      {"real into an integer", "1.5\n", {{"i", {kUnset}, kNotConvertible}}},
      {"exponent into an integer", "1e3\n", {{"i", {kUnset}, kNotConvertible}}},
      {"integer above the 32-bit range", "2147483648\n", {{"i", {kUnset}, kNotConvertible}}},
      {"integer below the 32-bit range", "-2147483649\n", {{"i", {kUnset}, kNotConvertible}}},
      {"huge integer", "99999999999999999999999\n", {{"i", {kUnset}, kNotConvertible}}},
      {"double overflow", "1e400\n", {{"d", {kUnset}, kNotConvertible}}},
      {"finite double beyond single precision", "1e39\n", {{"f", {kUnset}, kNotConvertible}}},
      {"negative double beyond single precision", "-3.5e38\n",
       {{"f", {kUnset}, kNotConvertible}}},
      {"items before the bad value are set", "1 2 x 4\n", {{"iiii", {1, 2, kUnset, kUnset},
                                                           kInvalidValue}}},
  };
  for (const Case& c : cases) run_case(c);
}

// A read that meets the end keeps the items it has already set and reports kEndOfFile for the
// rest. In "1 2" read as one item twice, the 2 was dropped by the first read, so the second finds
// no value; the 1 in its expected list is what the first read stored.
TEST_F(FreeFormatTest, EndOfFile) {
  const Case cases[] = {
      {"empty file", "", {{"i", {kUnset}, kEndOfFile}}},
      {"blank lines only", "\n   \n\t\r\n", {{"i", {kUnset}, kEndOfFile}}},
      {"file ends inside a read", "1 2\n", {{"iii", {1, 2, kUnset}, kEndOfFile}}},
      {"file ends after a comma", "1,", {{"ii", {1, kUnset}, kEndOfFile}}},
      {"read after the last line", "1\n", {{"i", {1}}, {"i", {1}, kEndOfFile}}},
      {"surplus of the last line is not a further read", "1 2\n", {{"i", {1}}, {"i", {1}, kEndOfFile}}},
      {"end of file stays the end", "", {{"i", {kUnset}, kEndOfFile}, {"i", {kUnset}, kEndOfFile}}},
      {"text read at the end", "1\n", {{"i", {1}}, Step::text_read(4, "", kEndOfFile)}},
  };
  for (const Case& c : cases) run_case(c);
}

// A failure uses up the line it happened on, including a continuation line. In the first case the
// second read stores 3 and fails at x, so slot 2 still holds the 2 of the first read, slot 3 stays
// unset, and the next read starts at 6.
TEST_F(FreeFormatTest, NextReadAfterAFailureStartsOnTheNextLine) {
  const Case cases[] = {
      {"bad value on the first line of a read", "1 2\n3 x 5\n6 7\n",
       {{"ii", {1, 2}}, {"iii", {3, 2, kUnset}, kInvalidValue}, {"ii", {6, 7}}}},
      {"bad value on a continuation line", "1\n2 x 8\n9 9\n",
       {{"iii", {1, 2, kUnset}, kInvalidValue}, {"ii", {9, 9}}}},
      {"number not convertible", "1.5 2\n3\n", {{"ii", {kUnset, kUnset}, kNotConvertible},
                                                {"i", {3}}}},
      {"several bad lines in a row", "a\nb\n4\n",
       {{"i", {kUnset}, kInvalidValue}, {"i", {kUnset}, kInvalidValue}, {"i", {4}}}},
  };
  for (const Case& c : cases) run_case(c);
}

// A text read takes one whole line and returns exactly width characters, cut or filled with
// blanks. The CR of the line end is removed before filling, so "ab" with CR LF and width 3 gives
// "ab" and one blank; tabs and leading blanks count as text.
TEST_F(FreeFormatTest, TextReads) {
  const Case cases[] = {
      {"short line filled up with blanks", "Title\n1 0\n",
       {Step::text_read(8, "Title   "), {"ii", {1, 0}}}},
      {"long line cut", "abcdefgh 1\n2\n", {Step::text_read(5, "abcde"), {"i", {2}}}},
      {"CR never part of the text", "ab\r\n", {Step::text_read(3, "ab ")}},
      {"CR of a cut line", "abc\r\n", {Step::text_read(4, "abc ")}},
      {"CR of a last line without LF", "abc\r", {Step::text_read(4, "abc ")}},
      {"tab kept", "a\tb\r\n", {Step::text_read(4, "a\tb ")}},
      {"empty line gives blanks", "\n5\n", {Step::text_read(3, "   "), {"i", {5}}}},
      {"text after a read that stopped inside a line", "1 2 3\nmodel.dat\n",
       {{"i", {1}}, Step::text_read(12, "model.dat   ")}},
      {"leading blanks kept", "  x\n", {Step::text_read(4, "  x ")}},
  };
  for (const Case& c : cases) run_case(c);
}

TEST_F(FreeFormatTest, ErrorMessagesNameErrorFileAndLine) {
  const std::string path = write_file("Vorn.in", "title\n1 0\n1x5\n");
  FreeFormatReader reader(path);
  std::int32_t a = 0, b = 0;
  reader.read_text(80);
  reader.read_values(a, b);
  // Lines count from 1, and the number is that of the last line taken, here the one with both
  // integers.
  EXPECT_EQ(reader.line_number(), 2);
  try {
    reader.read_values(a);
    FAIL() << "no error";
  } catch (const IoFailure& e) {
    EXPECT_EQ(e.status, kInvalidValue);
    EXPECT_EQ(std::string(e.what()),
              "error 59 reading \"" + path + "\" line 3: \"1x5\" is not a valid value");
  }
  try {
    reader.read_values(a);
    FAIL() << "no error";
  } catch (const IoFailure& e) {
    EXPECT_EQ(e.status, kEndOfFile);
    const std::string what = e.what();
    EXPECT_NE(what.find("error 24"), std::string::npos) << what;
    EXPECT_NE(what.find(path), std::string::npos) << what;
    EXPECT_NE(what.find("line 3"), std::string::npos) << what;
  }
}

// The text of a failed read is quoted in printable ASCII, and a byte-order
// mark is named only where it stands at the very start of the file.
TEST_F(FreeFormatTest, QuotedTextIsPrintableAndAByteOrderMarkIsNamed) {
  const std::string kMark = " (the file starts with a UTF-8 byte-order mark)";
  // Hides the Case of the enclosing namespace: these rows expect a message in place of steps.
  struct Case {
    const char* name;
    std::string file;
    const char* kinds;
    std::string message;  // after "error NN reading "<path>" "
  };
  // Some literals are split after \xBF because a hex escape takes in every hex digit that follows;
  // joined, the 4416 would become part of the escape.
  const Case cases[] = {
      {"mark before the first value", "\xEF\xBB\xBF" "4416 3\n", "ii",
       "line 1: \"\\xEF\\xBB\\xBF4416\" is not a valid value" + kMark},
      {"mark alone before a blank", "\xEF\xBB\xBF 5\n", "i",
       "line 1: \"\\xEF\\xBB\\xBF\" is not a valid value" + kMark},
      {"mark with a repeat count", "\xEF\xBB\xBF" "2*5\n", "ii",
       "line 1: \"\\xEF\\xBB\\xBF2*5\" is not a valid value" + kMark},
      {"mark after a blank", " \xEF\xBB\xBF" "5\n", "i",
       "line 1: \"\\xEF\\xBB\\xBF5\" is not a valid value"},
      {"mark on the second line", "1\n\xEF\xBB\xBF" "7\n", "ii",
       "line 2: \"\\xEF\\xBB\\xBF7\" is not a valid value"},
      {"CR of a CR CR LF line end", "1 2\r\r\n", "ii", "line 1: \"2\\r\" is not a valid value"},
      {"control byte", "1\x01\n", "i", "line 1: \"1\\x01\" is not a valid value"},
      {"UTF-8 letter", "1.5\xC3\xA9\n", "d", "line 1: \"1.5\\xC3\\xA9\" is not a valid value"},
      {"backslash", "1\\5\n", "i", "line 1: \"1\\\\5\" is not a valid value"},
      {"repeat count of 0", "0*\x01\n", "i", "line 1: \"0*\\x01\" has a repeat count of 0"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = write_file("case.txt", c.file);
    FreeFormatReader reader(path);
    std::int32_t ints[2] = {};
    double d = 0.0;
    try {
      if (std::string(c.kinds) == "d") {
        reader.read_values(d);
      } else if (std::string(c.kinds) == "i") {
        reader.read_values(ints[0]);
      } else {
        reader.read_values(ints[0], ints[1]);
      }
      // ADD_FAILURE lets the remaining rows run, where FAIL would leave the test.
      ADD_FAILURE() << "no error";
    } catch (const IoFailure& e) {
      EXPECT_EQ(e.status, kInvalidValue);
      EXPECT_EQ(std::string(e.what()), "error 59 reading \"" + path + "\" " + c.message);
    }
  }
}

TEST_F(FreeFormatTest, OpenAndReadFailures) {
  const std::string missing = (dir_ / "missing.dat").string();
  try {
    FreeFormatReader reader(missing);
    FAIL() << "opened a missing file";
  } catch (const IoFailure& e) {
    EXPECT_EQ(e.status, kOpenFailed);
    // The checks look for the path inside the message and do not fix the rest of the wording.
    EXPECT_NE(std::string(e.what()).find(missing), std::string::npos) << e.what();
  }
  // A name read from a file (a start-model file) is shown escaped too.
  const std::string odd = (dir_ / "m\xC3\xB6" "del\t1.dat").string();
  try {
    FreeFormatReader reader(odd);
    FAIL() << "opened a missing file";
  } catch (const IoFailure& e) {
    const std::string shown = (dir_ / "m\\xC3\\xB6del\\t1.dat").string();
    EXPECT_NE(std::string(e.what()).find("error 43 opening \"" + shown + "\": "), std::string::npos)
        << e.what();
  }

  // A directory opens for reading but cannot be read.
  const fs::path folder = dir_ / "folder";
  fs::create_directories(folder);
  // The constructor stands outside the try block because opening the folder must succeed; the
  // error is expected from the first read.
  FreeFormatReader reader(folder.string());
  std::int32_t v = 3;
  try {
    reader.read_values(v);
    FAIL() << "read a directory";
  } catch (const IoFailure& e) {
    EXPECT_EQ(e.status, kReadFailed);
    EXPECT_NE(std::string(e.what()).find(folder.string()), std::string::npos) << e.what();
  }
  // A failed read must leave the item as it was.
  EXPECT_EQ(v, 3);

  // A reader made without a path has no file open, and reading from it must throw too.
  FreeFormatReader closed;
  EXPECT_THROW(closed.read_values(v), IoFailure);
}

// Lines that cross the buffer boundary many times, and one line longer than
// the whole buffer, read value for value; the bytes left are those after the
// line each read ended on, wherever the buffer stands.
TEST_F(FreeFormatTest, LargeFilesStreamThroughTheBuffer) {
  std::string text;
  constexpr int kLines = 150000;
  for (int k = 1; k <= kLines; ++k) {
    text += std::to_string(k) + " " + std::to_string(k) + ".25 -" + std::to_string(k % 97) + "d-1\r\n";
  }
  constexpr int kLongValues = 700000;  // 2.1 MB on one line
  for (int k = 0; k < kLongValues; ++k) text += "12 ";
  text += "\n42\n";
  FreeFormatReader reader(write_file("big.dat", text));
  EXPECT_EQ(reader.bytes_left(), text.size());
  std::size_t line_end = 0;  // offset after the line end of the last line read
  for (int k = 1; k <= kLines; ++k) {
    std::int32_t n = 0;
    double x = 0, y = 0;
    reader.read_values(n, x, y);
    // ASSERT stops at the first wrong line instead of reporting a failure for each line after it.
    ASSERT_EQ(n, k);
    ASSERT_EQ(x, k + 0.25);
    ASSERT_EQ(y, -(k % 97) / 10.0) << "line " << k;
    // The search starts at the end of the previous line, so the expected offset is found
    // independently of the reader without rescanning the text.
    line_end = text.find('\n', line_end) + 1;
    ASSERT_EQ(reader.bytes_left(), text.size() - line_end) << "line " << k;
  }
  std::int32_t a = 0, b = 0;
  // Takes two values of the long line and must skip the remaining 2.1 MB to its end, which leaves
  // the three bytes of "42" and its line end.
  reader.read_values(a, b);
  EXPECT_EQ(a, 12);
  EXPECT_EQ(b, 12);
  EXPECT_EQ(reader.bytes_left(), 3u);
  reader.read_values(a);
  EXPECT_EQ(a, 42);
  EXPECT_EQ(reader.line_number(), kLines + 2);
  EXPECT_EQ(reader.bytes_left(), 0u);
}

// A read that runs over several lines leaves the bytes after its last line;
// a last line without a line end leaves none.
TEST_F(FreeFormatTest, BytesLeftAfterReadsOverSeveralLines) {
  const std::string text = "1\r\n\n  2\r\n3 4\n5";
  FreeFormatReader reader(write_file("short.dat", text));
  std::int32_t a = 0, b = 0, c = 0;
  reader.read_values(a, b);  // lines 1 to 3
  EXPECT_EQ(reader.bytes_left(), 5u);
  reader.read_values(c);  // line 4, the rest of it skipped
  EXPECT_EQ(reader.bytes_left(), 1u);
  reader.read_values(c);
  EXPECT_EQ(reader.bytes_left(), 0u);
  // A closed reader reports 0 bytes left and does not throw.
  reader.close();
  EXPECT_EQ(reader.bytes_left(), 0u);
}

}  // namespace
}  // namespace vorn
