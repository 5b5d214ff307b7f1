// Input text shown in messages: every byte outside blank to tilde escaped,
// the backslash doubled, bytes above 127 kept only when asked.
#include "common/printable.hpp"

#include <gtest/gtest.h>

#include <string>

namespace vorn {
namespace {

TEST(Printable, EscapesEveryByteThatIsNotPrintableAscii) {
  struct Case {
    std::string text, escaped, keeping_high;
  };
  const Case cases[] = {
      {"", "", ""},
      {"4416 12.5e-3, /*'\"~", "4416 12.5e-3, /*'\"~", "4416 12.5e-3, /*'\"~"},
      {"0\r", "0\\r", "0\\r"},
      {"a\tb", "a\\tb", "a\\tb"},
      {"C:\\runs\\t1", "C:\\\\runs\\\\t1", "C:\\\\runs\\\\t1"},
      {"\xEF\xBB\xBF" "4416", "\\xEF\\xBB\\xBF4416", "\xEF\xBB\xBF" "4416"},
      {"R\xC3\xA9sum\xC3\xA9", "R\\xC3\\xA9sum\\xC3\\xA9", "R\xC3\xA9sum\xC3\xA9"},
      {std::string("1\0" "2", 3), "1\\x002", "1\\x002"},
      {"\n\x01\x1B[2J\x1F", "\\x0A\\x01\\x1B[2J\\x1F", "\\x0A\\x01\\x1B[2J\\x1F"},
      {"\x7F\x80\xFF", "\\x7F\\x80\\xFF", "\\x7F\x80\xFF"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.escaped);
    EXPECT_EQ(printable(c.text), c.escaped);
    EXPECT_EQ(printable(c.text, HighBytes::Keep), c.keeping_high);
  }
}

}  // namespace
}  // namespace vorn
