// Free-format (list-directed) number reader.
//
// One call of read() is one read statement: it starts on a new line (the rest
// of the line where the previous read stopped is skipped), takes values
// separated by blanks, tabs or commas (a comma with blanks around it is one
// separator, a line end counts as a blank), runs on over following lines
// until every item has a value, and ignores surplus values on its last line.
// A slash ends the read and leaves the remaining items unchanged; an empty
// value (two commas with only blanks between them, or a comma before the
// first value) leaves its item unchanged; r*c repeats c r times and r* gives
// r empty values. Integers are an optional sign and digits. Reals take an
// optional sign, digits with or without a decimal point, and an exponent
// written with E, e, D or d (1.5d3), or as a signed number straight after the
// digits (1.5+3); Inf, Infinity and NaN are read too. A real item of single
// precision receives the double value rounded to single precision.
// Lines end in LF or CR LF; a CR before the LF is never part of a value or of
// a text; a last line without a line end is read like any other.
//
// Errors throw IoFailure with a message naming the error, the file and the
// line, and quoting the text that failed in printable ASCII (printable.hpp):
// a CR left in a line shows as \r, a byte-order mark as \xEF\xBB\xBF, and a
// byte-order mark at the start of the file is named as such (the mark is not
// skipped: it belongs to the first value, which is then not valid, or to the
// first text read). The statuses:
//   kEndOfFile      the file ends inside the read (also at its start, after
//                   blank lines): test `status == kEndOfFile` to tell the end
//                   of the data from a bad value;
//   kInvalidValue   text that is not a value ("1x5", "abc", "1.2.3", "--5");
//   kNotConvertible a number that does not fit its item: a real (1.5, 1e3)
//                   where an integer is expected, an integer outside the
//                   32-bit range, a real beyond the range of its item;
//   kReadFailed     any other failure of the read (an I/O error, a directory).
// Items assigned before the failure keep their new values, the others are
// unchanged. After a failed read the next read starts on the line after the
// line where the failure occurred, so a caller may catch the error and go on.
//
// The file is streamed through one large buffer; a line is parsed where it
// lies in the buffer, with no copy and no heap allocation per value.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

namespace vorn {

// The three bytes of a UTF-8 byte-order mark, which some editors put at the
// start of a text file.
inline constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";

// One item of a read: a reference to the variable that receives the value.
struct ReadItem {
  enum class Kind : std::uint8_t { Int32, Real64, Real32 };
  ReadItem(std::int32_t& v) : kind(Kind::Int32), ptr(&v) {}
  ReadItem(double& v) : kind(Kind::Real64), ptr(&v) {}
  ReadItem(float& v) : kind(Kind::Real32), ptr(&v) {}
  Kind kind;
  void* ptr;
};

class FreeFormatReader {
 public:
  FreeFormatReader() = default;
  // Opens the file; throws IoFailure(kOpenFailed) when it cannot be opened.
  explicit FreeFormatReader(const std::string& path) { open(path); }
  ~FreeFormatReader();
  FreeFormatReader(const FreeFormatReader&) = delete;
  FreeFormatReader& operator=(const FreeFormatReader&) = delete;

  void open(const std::string& path);
  void close();
  bool is_open() const { return file_ != nullptr; }
  const std::string& path() const { return path_; }

  // One read statement with the given items, in order.
  void read(std::initializer_list<ReadItem> items);
  void read(ReadItem* items, std::size_t count);
  template <class... T>
  void read_values(T&... items) {
    read({ReadItem(items)...});
  }

  // A text read: the first `width` characters of the next line, filled up
  // with blanks (a line end is never part of the text; a tab is kept).
  std::string read_text(std::size_t width);

  // 1-based number of the line the last read ended on (for messages).
  long line_number() const { return line_number_; }

  // Bytes of the file after the line the last read ended on: all that later
  // reads can still take (the whole file before the first read, 0 once the
  // last line has been read). A file whose size the system does not know (a
  // pipe, a terminal) gives the largest value.
  std::uint64_t bytes_left() const;

 private:
  // Loads the next line: [line_begin_, line_end_) without its line end;
  // false at end of file.
  bool next_line();
  void fill_buffer();  // appends file data behind buf_len_
  // Stores the value of `token` in `item`; throws on a bad value.
  void assign(const ReadItem& item, std::string_view token);
  [[noreturn]] void fail(int status, const std::string& what) const;
  // fail() for a token that is not a value of its item: the token quoted in
  // printable ASCII, then `what`; a byte-order mark at the start of the file
  // is named.
  [[noreturn]] void fail_value(int status, std::string_view token, std::string_view what) const;
  [[noreturn]] void fail_end_of_file() const;

  std::string path_;
  std::FILE* file_ = nullptr;
  std::vector<char> buffer_;
  std::size_t buf_pos_ = 0;  // start of the data not yet split into lines
  std::size_t buf_len_ = 0;  // end of the data in the buffer
  bool eof_ = false;         // the file holds nothing behind buf_len_
  std::uint64_t file_read_ = 0;  // bytes taken from the file into the buffer
  const char* line_begin_ = nullptr;
  const char* line_end_ = nullptr;
  long line_number_ = 0;
};

}  // namespace vorn
