// Fixed-format record writer: exact bytes of the program's own records,
// the edge cases of every edit descriptor, format control with short and
// long value lists, open records, and the output-file opening rules.
#include "common/record_writer.hpp"
#include "support/run_folder.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <climits>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <limits>
#include <sstream>
#include <string>
#include <vector>

#include "common/errors.hpp"

namespace vorn {
namespace {

// Checks a fixed-format writer at two levels: render() turns a parsed Layout and a list of values
// into bytes, and the console, the log and OutputFile send such bytes to a destination. A large
// table and a sweep of magnitudes pin down the rendering, and the tests after them cover rejected
// layouts and values. The last tests follow state that outlives one call: a record left open by
// '$', a capture set on the shared console, and a file that is opened, written, closed and opened
// again. Expected texts spell out each CR LF pair, so a missing or extra line end fails like a
// wrong digit.
const double kNaN = std::numeric_limits<double>::quiet_NaN();
const double kInf = std::numeric_limits<double>::infinity();

// A negative n would become a huge size in the cast and make the string constructor throw, so the
// width arithmetic of callers must stay at zero or above.
std::string blanks(int n) { return std::string(static_cast<std::size_t>(n), ' '); }

// One row of the table: rendering layout with args must give expected, byte for byte.
struct Case {
  const char* name;
  // Kept as text and parsed inside the test loop, so each row exercises the parser as well as the
  // rendering.
  const char* layout;
  // May hold fewer or more values than the layout has fields. With too few, output stops at the
  // first field lacking a value: one value for (' ','a=',I3,' b=',I3,' end') gives " a=  1 b=".
  // With too many, a new record starts at the last top-level group, or at the start if there is
  // none: five values for ('hdr',2(I2,'x')) give "hdr 1x 2x", " 3x 4x", " 5x".
  std::vector<Arg> args;
  // Ends in CR LF unless the layout reached '$'. (I3,$) without values stops before the '$' and so
  // still ends its record, while with three values only the last record stays open.
  std::string expected;
};

// Texts viewed by Arg must outlive the table.
const std::string kTitle =
    "Two-layer test site, line 3 (survey of 5 March)" + blanks(80 - 47);
// All 80 blanks must come out again: blanks that belong to an A value are data, unlike those from
// X or TR, which are dropped when no text follows them in the record.
const std::string kBlankTitle = blanks(80);

// Numbers must fit their field or it fills with asterisks. The leading zero is given up first:
// -123.45 needs 12 characters as -0.12345E+03, fits E11.5 as -.12345E+03, and gives ten asterisks
// in E10.5. Rounding comes before the fit: 999.95 in F6.1 becomes 1000.0 and just fits, while
// 9999.96 becomes 10000.0 and does not. Infinity is shortened to Inf when the long word has no
// room, so -Infinity, nine characters, turns into -Inf in F8.1.
std::vector<Case> cases() {
  // Some rows look wrong but are meant. F6.2 of 2.675 gives 2.67 because the nearest double lies
  // just below 2.675. A small negative value keeps its sign when it rounds to zero (-0.001 gives
  // -0.00), yet negative zero itself prints none. Plain E has room for a two-digit exponent, so
  // 1.2345e99, which is 0.12345 times ten to the 100, drops the letter and prints 0.12345+100; the
  // Ee form keeps the letter and gives asterisks when the exponent has more than e digits.
  return {
      // Records of the program, rendered exactly.
      {"banner",
       "(/,/,' ','>> V o r n     C o m p l e x   ','R e s i s t i v i t y    M o d e l    v1.1 <<',/)",
       {},
       "\r\n\r\n >> V o r n     C o m p l e x   R e s i s t i v i t y    M o d e l    v1.1 <<\r\n\r\n"},
      {"date line", "(' ','>> Date: ',I2.2,'-',I2.2,'-',I4)", {5, 3, 2026}, " >> Date: 05-03-2026\r\n"},
      {"date line two-digit day", "(' ','>> Date: ',I2.2,'-',I2.2,'-',I4)", {31, 12, 2025},
       " >> Date: 31-12-2025\r\n"},
      {"title echo keeps trailing blanks", "(' ','>> ',A)", {kTitle}, " >> " + kTitle + "\r\n"},
      {"title echo of a blank title", "(' ','>> ',A)", {kBlankTitle}, " >> " + blanks(80) + "\r\n"},
      {"missing input", "(' ','** FATAL: input file missing from folder')", {},
       " ** FATAL: input file missing from folder\r\n"},
      {"weights from the data report",
       "(/,' ',TR3,'Data weight parameters:',/,' ',TR5,'Min. magnitude error:                          ',F10.3,/,' ',TR5,'Min. allowable app. resistivity:               ',E10.3,/,' ',TR5,'Max. allowable app. resistivity:               ',E10.3,/)",
       {0.001, 0.5, 1.0e5},
       "\r\n    Data weight parameters:\r\n"
       "      Min. magnitude error:                          " "     0.001" "\r\n"
       "      Min. allowable app. resistivity:               " " 0.500E+00" "\r\n"
       "      Max. allowable app. resistivity:               " " 0.100E+06" "\r\n\r\n"},
      {"weights from the command file report",
       "(/,' ',TR3,'Data weight parameters:',/,' ',TR5,'Relative error of magnitudes:                  ',F10.3,/,' ',TR5,'Absolute error of phases (mrad):               ',F10.3,/,' ',TR5,'Min. allowable app. resistivity:               ',E10.3,/,' ',TR5,'Max. allowable app. resistivity:               ',E10.3,/)",
       {0.0, 5.0, 1.0, 12345.0},
       "\r\n    Data weight parameters:\r\n"
       "      Relative error of magnitudes:                  " "     0.000" "\r\n"
       "      Absolute error of phases (mrad):               " "     5.000" "\r\n"
       "      Min. allowable app. resistivity:               " " 0.100E+01" "\r\n"
       "      Max. allowable app. resistivity:               " " 0.123E+05" "\r\n\r\n"},
      {"tetrahedra banner", "(' ','>> T e t r a h e d r a l   E l e m e n t   ','M e s h <<',/)", {},
       " >> T e t r a h e d r a l   E l e m e n t   M e s h <<\r\n\r\n"},
      {"prism banner", "(' ','>> T r i a n g u l a r   P r i s m   E l e m e n t','   M e s h <<',/)", {},
       " >> T r i a n g u l a r   P r i s m   E l e m e n t   M e s h <<\r\n\r\n"},
      {"parameterisation heading", "(/,' ','>> Parameterisation')", {}, "\r\n >> Parameterisation\r\n"},
      {"parameterisation report",
       "(' ',TR3,'Total number of parameters:',TR15,I8,/,TR4,'Number of elements with fixed resistivity:',I8,/,TR4,'Number of parameter regularisation zones:',TR5,I4)",
       {1234, 0, 3},
       "    Total number of parameters:" + blanks(15) + "    1234\r\n"
       "    Number of elements with fixed resistivity:       0\r\n"
       "    Number of parameter regularisation zones:" + blanks(5) + "   3\r\n"},
      {"zone line", "(' ',TR3,'Regularisation zone ',I3,'   alpha scalar: ',F10.1)", {1, 1.0},
       "    Regularisation zone   1   alpha scalar:        1.0\r\n"},
      {"timing summary: 3725.9 s is 1:2:5",
       "(/,/,' ',TR3,'Timing Summary',/,' ',TR3,'==============',/,TR4,'Total time taken (hh:mm:ss):         ',I11,':',I2,':',I2,/,TR4,'Percent time taken forming element equations: ',F6.1,' %',/,TR4,'Percent time taken solving forward  equations:',F6.1,' %',/,TR4,'Percent time taken forming Jacobian:          ',F6.1,' %',/,TR4,'Percent time taken solving inverse equations: ',F6.1,' %')",
       {1, 2, 5, 12.3f, 80.0f, 0.0f, 7.5f},
       "\r\n\r\n    Timing Summary\r\n    ==============\r\n"
       "    Total time taken (hh:mm:ss):         " "          1" ":" " 2" ":" " 5" "\r\n"
       "    Percent time taken forming element equations: " "  12.3" " %\r\n"
       "    Percent time taken solving forward  equations:" "  80.0" " %\r\n"
       "    Percent time taken forming Jacobian:          " "   0.0" " %\r\n"
       "    Percent time taken solving inverse equations: " "   7.5" " %\r\n"},
      {"timing summary of a run shorter than the clock",
       "(TR4,'Percent time taken forming element equations: ',F6.1,' %')", {kNaN},
       "    Percent time taken forming element equations: " "   NaN" " %\r\n"},
      {"timing details",
       "(/,' ',TR3,'Timing Details',/,' ',TR3,'==============',/,TR4,'Number of calls to form element equations:     ',I5,/,TR4,'Average time taken in call:          ',F15.1,' s',/,TR4,'Number of calls to solve forward equations:    ',I5,/,TR4,'Average time taken in call:          ',F15.1,' s',/,TR4,'Number of calls to form Jacobian:              ',I5,/,TR4,'Average time taken in call:          ',F15.1,' s',/,TR4,'Number of calls to solve inverse equations:    ',I5,/,TR4,'Average time taken in call:          ',F15.1,' s')",
       {1, 0.5f, 24, 1.75f, 0, 0.0f, 0, 0.0f},
       "\r\n    Timing Details\r\n    ==============\r\n"
       "    Number of calls to form element equations:     " "    1" "\r\n"
       "    Average time taken in call:          " "            0.5" " s\r\n"
       "    Number of calls to solve forward equations:    " "   24" "\r\n"
       "    Average time taken in call:          " "            1.8" " s\r\n"
       "    Number of calls to form Jacobian:              " "    0" "\r\n"
       "    Average time taken in call:          " "            0.0" " s\r\n"
       "    Number of calls to solve inverse equations:    " "    0" "\r\n"
       "    Average time taken in call:          " "            0.0" " s\r\n"},
      {"memory table line", "(' ',TR3,'For ',I6,' measurements the memory needed is:',F15.2,' Gb')",
       {1000, 1.23f}, "    For " "  1000" " measurements the memory needed is:" "           1.23" " Gb\r\n"},
      {"memory total", "(/,' ','>> Total Memory required:',F15.3,' Gb',/)", {0.00056f},
       "\r\n >> Total Memory required:" "          0.001" " Gb\r\n\r\n"},
      {"forward data record",
       "(I5,I7,I4,I7,I4,I7,I4,I7,I4,E20.10,F15.5,F15.5)",
       {1, 1, 1, 2, 1, 3, 1, 4, 1, 0.012345678912345, -1.5, -123.456789},
       "    1      1   1      2   1      3   1      4   1    0.1234567891E-01       -1.50000     -123.45679\r\n"},
      {"forward data record with a too wide resistivity",
       "(I5,I7,I4,I7,I4,I7,I4,I7,I4,E20.10,F15.5,F15.5)",
       {12, -5, 0, 17, 2, 100, 1, 123456, 9, 2.5e-7, 1570.796, 1.0e9},
       "   12     -5   0     17   2    100   1 123456   9    0.2500000000E-06     1570.79600" + std::string(15, '*') +
           "\r\n"},
      {"forward data count line", "(I12)", {25}, "          25\r\n"},
      {"model file line",
       "(3F15.5,E15.5,F15.5,3E15.5)", {10.0, -2.5, -0.125, 100.0, -10.0f, 2.0, -2.0000217188704883, -4.000007249749514},
       "       10.00000       -2.50000       -0.12500    0.10000E+03      -10.00000    0.20000E+01   -0.20000E+01   -0.40000E+01\r\n"},
      {"vtk header",
       "('# vtk DataFile Version 3.0',/,'Output from Kol',/,'ASCII',/,'DATASET UNSTRUCTURED_GRID',/,'POINTS ',I10,' double')",
       {8}, "# vtk DataFile Version 3.0\r\nOutput from Kol\r\nASCII\r\nDATASET UNSTRUCTURED_GRID\r\nPOINTS          8 double\r\n"},
      {"vtk cell counts", "(' ','CELLS ',2I10)", {6, 30}, " CELLS          6        30\r\n"},
      {"vtk cell line", "(7I10)", {6, 0, 1, 2, 3, 4, 5},
       "         6         0         1         2         3         4         5\r\n"},
      {"vtk points", "(3E15.5)", {0.0, -1.0, 12.5}, "    0.00000E+00   -0.10000E+01    0.12500E+02\r\n"},
      {"frame message shows a frame above 999 as asterisks", "(' ','Processing frame ',I3)", {1000},
       " Processing frame ***\r\n"},

      // Ew.d
      {"E12.5 of 123.45", "(E12.5)", {123.45}, " 0.12345E+03\r\n"},
      {"E no room for the leading zero", "(E11.5)", {-123.45}, "-.12345E+03\r\n"},
      {"E too narrow", "(E10.5)", {-123.45}, "**********\r\n"},
      {"E zero", "(E15.5)", {0.0}, "    0.00000E+00\r\n"},
      {"E negative zero", "(E10.3)", {-0.0}, " 0.000E+00\r\n"},
      {"E rounding carries into the exponent", "(E10.3)", {9.9996}, " 0.100E+02\r\n"},
      {"E negative exponent", "(E12.5)", {0.00012345}, " 0.12345E-03\r\n"},
      {"E three-digit exponent drops the letter", "(E12.5)", {1.2345e99}, " 0.12345+100\r\n"},
      {"E three-digit negative exponent", "(E12.5,E12.5)", {1.0e-100, 1.5e-101},
       " 0.10000E-99 0.15000-100\r\n"},
      {"E three-digit exponent of a negative value", "(E12.5,E11.5,E10.5)", {-1.2345e99, -1.2345e99, -1.2345e99},
       "-0.12345+100-.12345+100**********\r\n"},
      {"E largest double", "(E12.5)", {1.7976931348623157e308}, " 0.17977+309\r\n"},
      {"E from an integer value", "(E10.3)", {42}, " 0.420E+02\r\n"},

      // Ew.dEe
      {"Ee keeps the letter of a three-digit exponent", "(E15.5E3,E15.5E3)", {1.0e100, -1.2345e-100},
       "   0.10000E+101  -0.12345E-099\r\n"},
      {"Ee pads the exponent to e digits", "(E12.5E3,E12.5E3)", {123.45, 0.0}, "0.12345E+0030.00000E+000\r\n"},
      {"Ee no room for the leading zero", "(E12.5E3,E11.5E3)", {-123.45, -123.45}, "-.12345E+003***********\r\n"},
      {"Ee exponent wider than e digits", "(E10.3E1,E10.3E1,E10.3E1)", {5.0, 1.0e8, 1.0e9},
       "  0.500E+1  0.100E+9**********\r\n"},
      {"Ee rounding carries into the exponent", "(E11.3E2,E11.3E2)", {9.9996e97, 9.9996e98},
       "  0.100E+99***********\r\n"},
      {"Ee largest double", "(E15.5E3)", {1.7976931348623157e308}, "   0.17977E+309\r\n"},
      {"Ee repeated and open", "(2E15.5E3,$)", {1.0e50, 2.0}, "   0.10000E+051   0.20000E+001"},

      // Fw.d
      {"F rounds the binary value", "(F6.2)", {2.675}, "  2.67\r\n"},
      {"F small negative keeps its sign", "(F6.2)", {-0.001}, " -0.00\r\n"},
      {"F negative zero has no sign", "(F6.2)", {-0.0}, "  0.00\r\n"},
      {"F leading zero only with room", "(F5.3,F4.3,F5.3,F4.3)", {0.5, 0.5, -0.5, -0.5}, "0.500.500-.500****\r\n"},
      {"F exactly fills the field", "(F6.1)", {1234.5}, "1234.5\r\n"},
      {"F too wide", "(F6.1,F6.1)", {12345.6, -1234.5}, "************\r\n"},
      {"F without decimals", "(F5.0,F5.0)", {3.0, 0.3}, "   3.   0.\r\n"},
      {"F huge value", "(F15.5)", {1.0e300}, "***************\r\n"},
      {"F rounding adds a digit", "(F6.1,F6.1)", {999.95, 9999.96}, "1000.0******\r\n"},

      // Iw, Iw.m
      {"I negative", "(I3)", {-5}, " -5\r\n"},
      {"I too wide", "(I3,I2)", {1000, -12}, "*****\r\n"},
      {"I zero padding", "(I4.3,I4.3,I3.3)", {7, -7, -7}, " 007-007***\r\n"},
      {"I.0 of zero is blank", "(I3.0,I3.0)", {0, 4}, "     4\r\n"},
      {"I extreme values", "(I20,I20)", {LLONG_MIN, LLONG_MAX},
       "-9223372036854775808 9223372036854775807\r\n"},

      // Not-a-number and infinities
      {"F and E not-a-number", "(F6.1,E15.5,F2.0)", {kNaN, kNaN, kNaN}, "   NaN            NaN**\r\n"},
      {"F infinities in wide fields", "(F15.5,F15.5)", {kInf, -kInf}, "       Infinity      -Infinity\r\n"},
      {"F infinities in narrow fields", "(F6.1,F8.1,F3.1,F4.1)", {kInf, -kInf, -kInf, -kInf},
       "   Inf    -Inf***-Inf\r\n"},
      {"E infinity", "(E9.2,E8.2)", {-kInf, kInf}, "-InfinityInfinity\r\n"},
      {"Ee not-a-number and infinity", "(E15.5E3,E15.5E3)", {kNaN, -kInf}, "            NaN      -Infinity\r\n"},

      // A, Aw, literals
      {"A unchanged", "('[',A,']')", {"  x  "}, "[  x  ]\r\n"},
      {"Aw shorter text right-justified", "('[',A4,']')", {"ab"}, "[  ab]\r\n"},
      {"Aw longer text cut", "('[',A2,']')", {"abcd"}, "[ab]\r\n"},
      {"doubled quote in a literal", "(' ','it''s ','''q''')", {}, " it's 'q'\r\n"},
      {"lower-case descriptors and blanks", "( i3 , 2x , f5.1 )", {7, 2.26}, "  7    2.3\r\n"},

      // X and TR: blanks only when text follows in the record.
      {"trailing X not written", "(I2,3X)", {1}, " 1\r\n"},
      {"X between fields", "(I2,2X,'a',1X,A)", {1, "b"}, " 1  a b\r\n"},
      {"TR then literal", "(' ',TR3,'Timing Summary')", {}, "    Timing Summary\r\n"},
      {"pending blanks dropped at '/'", "('a',TR5,/,TR2,'b')", {}, "a\r\n  b\r\n"},

      // Record structure
      {"empty layout writes an empty record", "()", {}, "\r\n"},
      {"repeated slash", "(I1,2/,I1)", {1, 2}, "1\r\n\r\n2\r\n"},
      {"group repeat", "(2(I3,F5.1))", {1, 1.5, 2, 2.5}, "  1  1.5  2  2.5\r\n"},
      {"nested group repeat", "('<',2(I1,2('-')),'>')", {1, 2}, "<1--2-->\r\n"},

      // Short value lists stop at the first data descriptor without a value.
      {"short list writes the literals before the next field", "(' ','a=',I3,' b=',I3,' end')", {1},
       " a=  1 b=\r\n"},
      {"empty list writes up to the first field", "(' ','a=',I3,' b=',I3)", {}, " a=\r\n"},
      {"short list stops before '$'", "(I3,$)", {}, "\r\n"},
      {"short list inside a group", "(2(I2,'x'),'end')", {1}, " 1x\r\n"},

      // Long value lists re-use the layout.
      {"reversion to the start", "(2I3)", {1, 2, 3, 4, 5}, "  1  2\r\n  3  4\r\n  5\r\n"},
      {"reversion to the last group", "('hdr',2(I2,'x'))", {1, 2, 3, 4, 5},
       "hdr 1x 2x\r\n 3x 4x\r\n 5x\r\n"},
      {"reversion to the last of two groups", "((I1),'|',(I2,I3))", {1, 2, 3, 4, 5, 6, 7},
       "1| 2  3\r\n 4  5\r\n 6  7\r\n"},
      {"reversion leaves the record open with '$'", "(I3,$)", {1, 2, 3}, "  1\r\n  2\r\n  3"},

      // '$' and '/'
      {"'$' leaves the record open", "(F15.5,$)", {1.0}, "        1.00000"},
      {"'$' after a literal", "('POINTS',$)", {}, "POINTS"},
  };
}

TEST(RecordWriter, RendersEveryCaseExactly) {
  // The checks in the loop are non-fatal, so one wrong row does not hide the rows after it; the
  // trace puts the row's name into the failure message.
  for (const Case& c : cases()) {
    SCOPED_TRACE(c.name);
    // A row whose layout does not parse throws here and ends the whole test, leaving the later
    // rows unchecked.
    Layout layout(c.layout);
    EXPECT_EQ(render(layout, std::span<const Arg>(c.args)), c.expected);
  }
}

// Parsing once and rendering many times gives the same bytes each time, and
// an E field agrees with a naive mantissa/exponent construction over a sweep
// of magnitudes: E15.5 with its two-digit exponent, or three digits without
// the letter, and E15.5E3 with three digits and the letter always.
TEST(RecordWriter, EFieldMatchesNaiveConstruction) {
  // Static, so each layout is parsed once and then serves the whole sweep; state left behind by
  // one render would show up in the next.
  static const Layout kE("(E15.5)");
  static const Layout kE3("(E15.5E3)");
  // The steps run from -300 to 295, which keeps the values clear of overflow and of zero and
  // crosses both borders between two-digit and three-digit exponents. k = 99 is hit exactly.
  for (int k = -300; k <= 300; k += 7) {
    for (double m : {1.0, 1.23456789, 9.87654321, 5.555555}) {
      // Must not be zero: the construction below adds one to the exponent, which would give E+01,
      // while a zero field is written with E+00.
      double v = m * std::pow(10.0, k);
      // Naive: scientific digits from the stream library, shifted to 0.ddddd.
      std::ostringstream sci;
      // Four decimals plus the digit before the point make the same five significant digits as
      // E15.5, so both sides round at the same place.
      sci.precision(4);
      sci << std::scientific << v;  // d.dddde+XX
      std::string s = sci.str();
      // Skips the point at index 1: 1.2346e+99 gives the digits 12346.
      std::string digits = s.substr(0, 1) + s.substr(2, 4);
      // Moving the point one place left, from d.dddd to 0.ddddd, raises the exponent by one. The
      // stream's e+99 therefore becomes 100 here and takes the form without the letter.
      int e = std::stoi(s.substr(s.find('e') + 1)) + 1;
      std::string exp_text;
      char tmp[16];
      // Both forms are four characters long, E+04 or +100, so the blanks in front of the number
      // are the same for either.
      if (std::abs(e) <= 99) {
        std::snprintf(tmp, sizeof tmp, "E%c%02d", e < 0 ? '-' : '+', std::abs(e));
      } else {
        std::snprintf(tmp, sizeof tmp, "%c%03d", e < 0 ? '-' : '+', std::abs(e));
      }
      exp_text = tmp;
      // Overwrites tmp, which is allowed only because exp_text already holds its own copy of the
      // first form.
      std::snprintf(tmp, sizeof tmp, "E%c%03d", e < 0 ? '-' : '+', std::abs(e));
      const std::string exp3_text = tmp;
      SCOPED_TRACE(v);
      // The width of 15 is made of four blanks, "0.", five digits and a four-character exponent. A
      // minus sign takes the place of one blank, and the five-character exponent of E15.5E3 takes
      // another.
      EXPECT_EQ(render(kE, {v}), "    0." + digits + exp_text + "\r\n");
      EXPECT_EQ(render(kE, {-v}), "   -0." + digits + exp_text + "\r\n");
      EXPECT_EQ(render(kE3, {v}), "   0." + digits + exp3_text + "\r\n");
      EXPECT_EQ(render(kE3, {-v}), "  -0." + digits + exp3_text + "\r\n");
    }
  }
}

TEST(RecordWriter, MalformedLayoutsAreRejected) {
  // Several of these are close to accepted forms. Blanks around descriptors are allowed, but (I3
  // I4) lacks its comma; I4.3 is valid, but I3.4 asks for more digits than the field is wide; X
  // takes a repeat count, but 3TR2 does not; and an exponent width is accepted after E but not
  // after F. A repeat count of zero and an exponent width of 0 or 10 are refused too.
  for (const char* bad : {"I3", "(I3", "(I3))", "(Q3)", "(I3 I4)", "(F5)", "(F5.)", "('abc)", "(I0)",
                          "(I3.4)", "(E10.0)", "(3TR2)", "(T5)", "(,I3)", "(I3,)", "(0I3)", "(2(I3)",
                          "(E10.3E)", "(E10.3E0)", "(E10.3E10)", "(F10.3E2)", "(E10E3)"}) {
    SCOPED_TRACE(bad);
    // The braces matter: Layout(bad) as a statement would declare a new variable called bad
    // instead of parsing the text.
    EXPECT_THROW(Layout{bad}, std::invalid_argument);
  }
}

// The parser accepts these layouts; the error arises only in render(), when a value meets a
// descriptor of another kind or finds none at all.
TEST(RecordWriter, ValuesOfTheWrongKindAreRejected) {
  static const Layout kInt("(I3)");
  static const Layout kText("(A)");
  static const Layout kReal("(F5.1)");
  static const Layout kNoField("(' ','text')");
  static const Layout kGroupWithoutField("(I3,('x'))");
  // The rule works in one direction only: a real value is refused by I, while the table shows
  // E10.3 accepting the integer 42.
  EXPECT_THROW(render(kInt, {1.5}), std::invalid_argument);
  EXPECT_THROW(render(kText, {3}), std::invalid_argument);
  EXPECT_THROW(render(kReal, {"x"}), std::invalid_argument);
  // Without a data descriptor no pass over the layout could use up the value, so re-using the
  // layout would never come to an end.
  EXPECT_THROW(render(kNoField, {1}), std::invalid_argument);
  // The value 1 goes to I3, but for the value 2 the layout restarts at its last group, ('x'),
  // which takes no value. The layout does contain a field, so looking for one anywhere in it would
  // not be enough; it must lie in the part that is repeated.
  EXPECT_THROW(render(kGroupWithoutField, {1, 2}), std::invalid_argument);
}

// A value block of a VTK file: one value per record with '$', the next
// layout's '/' ends the line; with no values the '/' writes an empty line.
TEST(RecordWriter, OpenRecordsContinueOnTheSameLine) {
  static const Layout kType("(I3,$)");
  static const Layout kPointData("(/,'POINT_DATA',I10,/,'CELL_DATA',I10)");
  static const Layout kValue("(F15.5,$)");
  static const Layout kHeader("(/,'SCALARS Phase(mrad) double 1',/,'LOOKUP_TABLE default')");
  static const Layout kGap("('a',2X,$)");
  static const Layout kB("('b')");
  std::string out;
  // From here the console's bytes are appended to out, across several write calls, until capture
  // is called with null.
  console().capture(&out);
  console().write(kType, {10});
  EXPECT_TRUE(console().record_open());
  console().write(kType, {13});
  // The leading '/' ends the open line " 10 13" and adds no empty line, because a record was still
  // open.
  console().write(kPointData, {8, 2});
  // This layout has no '$', so its last record was ended and the next write begins on a fresh
  // line.
  EXPECT_FALSE(console().record_open());
  // The same leading '/' now meets no open record, so it ends an empty one and produces the blank
  // line in the expected text.
  console().write(kHeader);  // empty value block: an empty line
  console().write(kValue, {-10.0});
  console().write(kValue, {0.5});
  console().write(kHeader);
  // Blanks from 2X are normally dropped at the end of a record, but '$' keeps the record open, so
  // they stay pending across the two calls and the result is "a  b".
  console().write(kGap);  // blanks before the next record's text are kept
  console().write(kB);
  // The console holds a pointer to the local string, so it must be detached before out goes out of
  // scope.
  console().capture(nullptr);
  EXPECT_EQ(out,
            " 10 13\r\nPOINT_DATA         8\r\nCELL_DATA         2\r\n"
            "\r\nSCALARS Phase(mrad) double 1\r\nLOOKUP_TABLE default\r\n"
            "      -10.00000        0.50000\r\n"
            "SCALARS Phase(mrad) double 1\r\nLOOKUP_TABLE default\r\n"
            "a  b\r\n");
}

// Three messages go out, and each destination must receive exactly two of them: the console the
// first and second, the log the first and third.
TEST(RecordWriter, SayWritesToEachDestinationInItsOrder) {
  static const Layout kMsg("(' ','FATAL: rho_max is < rho_min ')");
  namespace fs = std::filesystem;
  // The process id in the name keeps test processes that run at the same time out of each other's
  // folder.
  fs::path dir = fs::temp_directory_path() / ("vorn_say_" + std::to_string(::getpid()));
  fs::create_directories(dir);
  std::string out;
  console().capture(&out);
  log_file().open((dir / "Vorn.out").string());
  say(Dest::LogThenConsole, kMsg);
  say(Dest::Console, kMsg);
  say(Dest::Log, kMsg);
  console().capture(nullptr);
  // Closed before the file is read back, so that records still held in memory have reached it.
  log_file().close();
  const std::string line = " FATAL: rho_max is < rho_min \r\n";
  EXPECT_EQ(out, line + line);
  // Binary mode keeps the CR LF pairs as they were written.
  std::ifstream in(dir / "Vorn.out", std::ios::binary);
  // The extra parentheses around the first iterator are needed; without them the line would
  // declare a function called log.
  std::string log((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(log, line + line);
  fs::remove_all(dir);
}

// Gives each test a folder of its own, named after the process and the test, so that file names
// can repeat between tests.
class OutputFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = std::filesystem::temp_directory_path() /
           ("vorn_writer_" + std::to_string(::getpid()) + "_" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::create_directories(dir_);
  }
  // Runs after the test body has returned, when its local OutputFile objects have already been
  // destroyed and can no longer write into the folder.
  void TearDown() override { std::filesystem::remove_all(dir_); }
  std::string path(const char* name) const { return (dir_ / name).string(); }
  // Inside vorn the plain name testing finds vorn::testing, which is why the GoogleTest names here
  // start with a double colon.
  static std::string slurp(const std::string& p) { return vorn::testing::read_file(p); }
  static void put(const std::string& p, const std::string& bytes) {
    // The temporary stream is destroyed at the end of the statement, so the bytes are in the file
    // before the caller opens it again.
    std::ofstream(p, std::ios::binary) << bytes;
  }
  std::filesystem::path dir_;
};

// The rule behind these steps is that opening creates a missing file but leaves an existing one
// alone; the old contents go only when the first record is written.
TEST_F(OutputFileTest, OpeningRules) {
  static const Layout kLine("(' ','new')");
  static const Layout kValue("(F15.5,$)");
  // Opened and closed with no record: the old contents stay.
  put(path("kept.dat"), "old contents\r\nsecond line\r\n");
  {
    OutputFile f(path("kept.dat"));
    f.close();
  }
  EXPECT_EQ(slurp(path("kept.dat")), "old contents\r\nsecond line\r\n");

  // A missing file is created empty by the opening alone.
  {
    OutputFile f(path("created.dat"));
    // Checked while f is still open, to show that the opening creates the file and not the close.
    EXPECT_TRUE(std::filesystem::exists(path("created.dat")));
  }
  EXPECT_EQ(slurp(path("created.dat")), "");

  // The first record replaces longer old contents.
  put(path("replaced.dat"), std::string(5000, 'x'));
  {
    // The old 5000 bytes are far longer than the six of the new record, so overwriting without
    // cutting the file would leave a visible tail of x.
    OutputFile f(path("replaced.dat"));
    f.write(kLine);
  }
  EXPECT_EQ(slurp(path("replaced.dat")), " new\r\n");

  // A file whose last record was left open ends without a line end.
  {
    OutputFile f(path("open.vtk"));
    f.write(kLine);
    f.write(kValue, {1.0});
    f.write(kValue, {2.0});
    // The first value starts a new line after kLine, the second continues it, and close() must not
    // add the missing line end.
    EXPECT_TRUE(f.record_open());
    f.close();
    EXPECT_FALSE(f.is_open());
  }
  EXPECT_EQ(slurp(path("open.vtk")), " new\r\n        1.00000        2.00000");

  // Records written after close go nowhere; re-opening starts again.
  OutputFile f(path("reopen.dat"));
  f.write(kLine);
  f.close();
  // Neither throws nor reaches the file. Had it been kept for the next opening, the file would
  // hold the line twice.
  f.write(kLine);
  // No record follows this opening, so the contents from before the first close stay as they are.
  f.open(path("reopen.dat"));
  f.close();
  EXPECT_EQ(slurp(path("reopen.dat")), " new\r\n");
}

// Compares the buffered path through a file with plain render() calls on about 2.9 MB, enough to
// show bytes lost or doubled where output is handed on in pieces.
TEST_F(OutputFileTest, LargeOutputMatchesRenderedBytes) {
  static const Layout kValue("(F15.5,$)");
  static const Layout kCellsHeader("(/,'CELLS')");
  static const Layout kCells("(7I10)");
  std::string expected;
  {
    OutputFile f(path("big.vtk"));
    // All 100000 values land on one line of 1.5 million characters, since each write leaves the
    // record open. They run from -1000 to 35999.63, so none overflows its field.
    for (int i = 0; i < 100000; ++i) {
      double v = i * 0.37 - 1000.0;
      f.write(kValue, {v});
      expected += render(kValue, {v});
    }
    std::vector<Arg> cells;
    // 140000 values at seven to a record make 20000 records of 72 bytes, line end included.
    for (int i = 0; i < 7 * 20000; ++i) cells.emplace_back(i);
    f.write(kCellsHeader);
    f.write(kCells, cells);  // one call, many records by reversion
    // The leading CR LF ends the long line of values, which is still open when kCellsHeader is
    // written.
    expected += "\r\nCELLS\r\n" + render(kCells, cells);
  }
  // Read only after the block above has destroyed the file object, which writes out what was still
  // buffered.
  std::string written = slurp(path("big.vtk"));
  // Compared on its own so that a failure at least reports both sizes, as the next check prints no
  // contents.
  EXPECT_EQ(written.size(), expected.size());
  EXPECT_TRUE(written == expected);  // no diff print of megabytes
}

TEST_F(OutputFileTest, OpenAndWriteFailuresEndWithTheirStatus) {
  static const Layout kLine("(' ','text')");
  // A try block takes the place of EXPECT_THROW because both the status and the file name in the
  // message have to be examined.
  try {
    OutputFile f(path("no_such_folder/file.dat"));
    FAIL() << "opening in a missing folder succeeded";
  } catch (const IoFailure& e) {
    EXPECT_EQ(e.status, kOpenFailed);
    EXPECT_NE(std::string(e.what()).find("no_such_folder/file.dat"), std::string::npos);
  }

  // /dev/full is a Linux device that opens normally but fails every write with "no space left"; on
  // systems without it the rest of the test is skipped.
  if (::access("/dev/full", W_OK) != 0) GTEST_SKIP() << "no /dev/full";
  OutputFile full("/dev/full");
  // Succeeds although the device accepts nothing: the record is only buffered, and the error comes
  // out at flush().
  full.write(kLine);
  try {
    full.flush();
    FAIL() << "writing to a full device succeeded";
  } catch (const IoFailure& e) {
    EXPECT_EQ(e.status, kWriteFailed);
    EXPECT_NE(std::string(e.what()).find("/dev/full"), std::string::npos);
  }
}

// Covers closing in bulk through a free function, which has to find the open files by itself, as
// no object is passed to it.
TEST_F(OutputFileTest, CloseAllOutputClosesEveryOpenFile) {
  static const Layout kLine("(I3,$)");
  OutputFile a(path("a.dat"));
  OutputFile b(path("b.dat"));
  OutputFile c(path("c.dat"));
  a.write(kLine, {1});
  b.write(kLine, {2});
  // One file is closed beforehand, so the bulk close must cope with an object that is no longer
  // open and still return 0.
  c.close();
  EXPECT_EQ(close_all_output(), 0);
  EXPECT_FALSE(a.is_open());
  EXPECT_FALSE(b.is_open());
  // The objects still exist at this point, so the bytes were written by close_all_output() and not
  // by a destructor.
  EXPECT_EQ(slurp(path("a.dat")), "  1");
  EXPECT_EQ(slurp(path("b.dat")), "  2");

  // A file whose last records cannot be written: reported, never thrown.
  if (::access("/dev/full", W_OK) != 0) GTEST_SKIP() << "no /dev/full";
  // The failing file is opened together with a working one to show that an error on one does not
  // keep the other from being written and closed.
  OutputFile full("/dev/full");
  OutputFile d(path("d.dat"));
  full.write(kLine, {3});
  d.write(kLine, {4});
  // Starts at a value other than 0, so a call that threw before the assignment could not pass for
  // success.
  int status = -1;
  EXPECT_NO_THROW(status = close_all_output());
  EXPECT_EQ(status, kWriteFailed);
  // A file counts as closed even when its last records could not be written.
  EXPECT_FALSE(full.is_open());
  EXPECT_FALSE(d.is_open());
  EXPECT_EQ(slurp(path("d.dat")), "  4");
}

}  // namespace
}  // namespace vorn
