#include "common/free_format.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <system_error>

#include "common/errors.hpp"
#include "common/printable.hpp"

namespace vorn {

namespace {

constexpr std::size_t kBufferSize = std::size_t{1} << 20;

inline bool is_blank(char c) { return c == ' ' || c == '\t'; }
inline bool ends_value(char c) { return c == ' ' || c == '\t' || c == ',' || c == '/'; }
inline bool is_digit(char c) { return c >= '0' && c <= '9'; }

enum class Parse { Ok, Invalid, OutOfRange };

// Optional sign and digits only.
Parse parse_int(std::string_view s, std::int32_t& out) {
  std::size_t i = 0;
  bool negative = false;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) negative = s[i++] == '-';
  if (i == s.size()) return Parse::Invalid;
  std::uint64_t magnitude = 0;
  constexpr std::uint64_t kLimit = std::uint64_t{1} << 31;  // |INT32_MIN|
  bool too_big = false;
  for (; i < s.size(); ++i) {
    if (!is_digit(s[i])) return Parse::Invalid;
    if (!too_big) {
      magnitude = magnitude * 10 + static_cast<std::uint64_t>(s[i] - '0');
      too_big = magnitude > kLimit;
    }
  }
  if (too_big || (!negative && magnitude == kLimit)) return Parse::OutOfRange;
  out = negative ? static_cast<std::int32_t>(-static_cast<std::int64_t>(magnitude))
                 : static_cast<std::int32_t>(magnitude);
  return Parse::Ok;
}

bool equals_nocase(std::string_view s, std::string_view lower) {
  if (s.size() != lower.size()) return false;
  for (std::size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != lower[i]) return false;
  }
  return true;
}

// A real value: optional sign; digits with or without a decimal point (at
// least one digit); an optional exponent written as E/e/D/d with an optional
// sign, or as a sign straight after the digits; or Inf, Infinity, NaN.
// The text is rewritten into the form std::from_chars reads (no '+' before
// the number, 'e' for the exponent) in a buffer on the stack.
Parse parse_real(std::string_view s, double& out) {
  char local[128];
  std::string long_text;  // only for tokens longer than the local buffer
  char* buf = local;
  if (s.size() + 2 > sizeof local) {
    long_text.resize(s.size() + 2);
    buf = long_text.data();
  }
  std::size_t n = 0, i = 0;
  bool negative = false;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) {
    negative = s[i] == '-';
    ++i;
  }
  std::string_view rest = s.substr(i);
  if (equals_nocase(rest, "inf") || equals_nocase(rest, "infinity")) {
    out = negative ? -std::numeric_limits<double>::infinity()
                   : std::numeric_limits<double>::infinity();
    return Parse::Ok;
  }
  if (equals_nocase(rest, "nan")) {
    out = std::numeric_limits<double>::quiet_NaN();
    return Parse::Ok;
  }
  if (negative) buf[n++] = '-';
  std::size_t digits = 0;
  while (i < s.size() && is_digit(s[i])) buf[n++] = s[i++], ++digits;
  if (i < s.size() && s[i] == '.') {
    buf[n++] = s[i++];
    while (i < s.size() && is_digit(s[i])) buf[n++] = s[i++], ++digits;
  }
  if (digits == 0) return Parse::Invalid;
  if (i < s.size()) {
    const char c = s[i];
    if (c == 'e' || c == 'E' || c == 'd' || c == 'D') {
      ++i;
      buf[n++] = 'e';
      if (i < s.size() && (s[i] == '+' || s[i] == '-')) buf[n++] = s[i++];
    } else if (c == '+' || c == '-') {
      buf[n++] = 'e';
      buf[n++] = s[i++];
    } else {
      return Parse::Invalid;
    }
    if (i == s.size()) return Parse::Invalid;  // an exponent without digits
    for (; i < s.size(); ++i) {
      if (!is_digit(s[i])) return Parse::Invalid;
      buf[n++] = s[i];
    }
  }
  double value = 0.0;
  const auto result = std::from_chars(buf, buf + n, value);
  if (result.ec == std::errc() && result.ptr == buf + n) {
    out = value;
    return Parse::Ok;
  }
  if (result.ec != std::errc::result_out_of_range) return Parse::Invalid;
  // Out of range: an overflow is not convertible; an underflow reads as the
  // nearest representable value (0 or a denormal).
  buf[n] = '\0';
  value = std::strtod(buf, nullptr);
  if (std::isinf(value)) return Parse::OutOfRange;
  out = value;
  return Parse::Ok;
}

// A token in double quotes, in printable ASCII, cut after 60 bytes.
std::string quoted(std::string_view token) {
  constexpr std::size_t kShown = 60;
  std::string q = "\"";
  q += printable(token.substr(0, kShown));
  if (token.size() > kShown) q += "...";
  q += '"';
  return q;
}

// Head of a read error: the error number and the file, its name in printable
// ASCII (the name of a start-model file is read from the command file).
std::string reading_error(int status, const std::string& path) {
  return "error " + std::to_string(status) + " reading \"" + printable(path) + "\"";
}

}  // namespace

FreeFormatReader::~FreeFormatReader() { close(); }

void FreeFormatReader::open(const std::string& path) {
  close();
  path_ = path;
  file_ = std::fopen(path.c_str(), "rb");
  if (file_ == nullptr) {
    const int err = errno;
    throw IoFailure(kOpenFailed, "error " + std::to_string(kOpenFailed) + " opening \"" +
                                     printable(path) + "\": " + std::strerror(err));
  }
  if (buffer_.size() < kBufferSize) buffer_.assign(kBufferSize, '\0');
  buf_pos_ = buf_len_ = 0;
  eof_ = false;
  file_read_ = 0;
  line_begin_ = line_end_ = nullptr;
  line_number_ = 0;
}

void FreeFormatReader::close() {
  if (file_ != nullptr) std::fclose(file_);
  file_ = nullptr;
  buf_pos_ = buf_len_ = 0;
  eof_ = false;
  file_read_ = 0;
  line_begin_ = line_end_ = nullptr;
}

void FreeFormatReader::fail(int status, const std::string& what) const {
  throw IoFailure(status, reading_error(status, path_) + " line " + std::to_string(line_number_) +
                              ": " + what);
}

void FreeFormatReader::fail_value(int status, std::string_view token,
                                  std::string_view what) const {
  std::string message = quoted(token);
  message += what;
  // The mark is invisible in most editors: name it, so that the user does not
  // look for a fault in a number that seems valid.
  if (line_number_ == 1 && token.data() == line_begin_ && token.starts_with(kByteOrderMark)) {
    message += " (the file starts with a UTF-8 byte-order mark)";
  }
  fail(status, message);
}

void FreeFormatReader::fail_end_of_file() const {
  std::string where = line_number_ == 0 ? "the file holds no line"
                                        : "the file ends after line " + std::to_string(line_number_);
  throw IoFailure(kEndOfFile, reading_error(kEndOfFile, path_) + ": end of file inside a read (" +
                                  where + ")");
}

void FreeFormatReader::fill_buffer() {
  const std::size_t wanted = buffer_.size() - buf_len_;
  errno = 0;
  const std::size_t got = std::fread(buffer_.data() + buf_len_, 1, wanted, file_);
  buf_len_ += got;
  file_read_ += got;
  if (got < wanted) {
    if (std::ferror(file_)) {
      const int err = errno;
      std::clearerr(file_);
      throw IoFailure(kReadFailed, reading_error(kReadFailed, path_) + " after line " +
                                       std::to_string(line_number_) + ": " +
                                       (err != 0 ? std::strerror(err) : "read error"));
    }
    eof_ = true;
  }
}

std::uint64_t FreeFormatReader::bytes_left() const {
  if (file_ == nullptr) return 0;
  const std::uint64_t in_buffer = buf_len_ - buf_pos_;
  if (eof_) return in_buffer;
  struct stat info {};
  if (::fstat(::fileno(file_), &info) != 0 || !S_ISREG(info.st_mode)) {
    return std::numeric_limits<std::uint64_t>::max();
  }
  const std::uint64_t size = static_cast<std::uint64_t>(info.st_size);
  return in_buffer + (size > file_read_ ? size - file_read_ : 0);
}

bool FreeFormatReader::next_line() {
  if (file_ == nullptr) {
    throw IoFailure(kReadFailed, reading_error(kReadFailed, path_) + ": the file is not open");
  }
  std::size_t scanned = buf_pos_;  // no line end in [buf_pos_, scanned)
  for (;;) {
    char* data = buffer_.data();
    const void* lf = std::memchr(data + scanned, '\n', buf_len_ - scanned);
    const char* begin = data + buf_pos_;
    const char* end = nullptr;
    if (lf != nullptr) {
      end = static_cast<const char*>(lf);
      buf_pos_ = static_cast<std::size_t>(end - data) + 1;
    } else if (eof_) {
      if (buf_pos_ == buf_len_) return false;
      end = data + buf_len_;  // a last line without a line end
      buf_pos_ = buf_len_;
    } else {
      // Move the started line to the front (or grow the buffer for a line
      // longer than the buffer) and read on.
      const std::size_t rest = buf_len_ - buf_pos_;
      if (buf_pos_ > 0) {
        std::memmove(data, data + buf_pos_, rest);
        buf_pos_ = 0;
        buf_len_ = rest;
      } else if (buf_len_ == buffer_.size()) {
        buffer_.resize(buffer_.size() * 2);
      }
      scanned = buf_len_;
      fill_buffer();
      continue;
    }
    if (end > begin && end[-1] == '\r') --end;
    line_begin_ = begin;
    line_end_ = end;
    ++line_number_;
    return true;
  }
}

void FreeFormatReader::assign(const ReadItem& item, std::string_view token) {
  if (item.kind == ReadItem::Kind::Int32) {
    std::int32_t value = 0;
    if (parse_int(token, value) == Parse::Ok) {
      *static_cast<std::int32_t*>(item.ptr) = value;
      return;
    }
    // An integer outside the 32-bit range, and a real, are numbers that do
    // not fit the item; anything else is not a value at all.
    double as_real = 0.0;
    if (parse_real(token, as_real) != Parse::Invalid) {
      fail_value(kNotConvertible, token, " is not convertible to a 32-bit integer");
    }
    fail_value(kInvalidValue, token, " is not a valid value");
  }
  double value = 0.0;
  const Parse p = parse_real(token, value);
  if (p == Parse::Invalid) fail_value(kInvalidValue, token, " is not a valid value");
  if (p == Parse::OutOfRange) fail_value(kNotConvertible, token, " is not convertible to a real");
  if (item.kind == ReadItem::Kind::Real64) {
    *static_cast<double*>(item.ptr) = value;
    return;
  }
  // Finite doubles from half an ulp above the largest float on round to
  // infinity in single precision: they do not fit the item.
  if (std::isfinite(value) && std::fabs(value) >= 0x1.ffffffp+127) {
    fail_value(kNotConvertible, token, " is not convertible to a single-precision real");
  }
  *static_cast<float*>(item.ptr) = static_cast<float>(value);
}

void FreeFormatReader::read(std::initializer_list<ReadItem> items) {
  read(const_cast<ReadItem*>(items.begin()), items.size());
}

void FreeFormatReader::read(ReadItem* items, std::size_t count) {
  if (!next_line()) fail_end_of_file();
  const char* p = line_begin_;
  std::size_t i = 0;
  // True after a value that has not yet met a comma: the next comma belongs
  // to the separator that ends it. A comma met otherwise is an empty value.
  bool comma_ends_value = false;
  while (i < count) {
    while (p < line_end_ && is_blank(*p)) ++p;
    if (p == line_end_) {  // a line end is a blank: the read runs on
      if (!next_line()) fail_end_of_file();
      p = line_begin_;
      continue;
    }
    if (*p == ',') {
      ++p;
      if (comma_ends_value) {
        comma_ends_value = false;
      } else {
        ++i;  // empty value: the item keeps its value
      }
      continue;
    }
    if (*p == '/') return;  // the remaining items keep their values
    const char* start = p;
    while (p < line_end_ && !ends_value(*p)) ++p;
    const std::string_view token(start, static_cast<std::size_t>(p - start));
    comma_ends_value = true;
    const std::size_t star = token.find('*');
    if (star == std::string_view::npos) {
      assign(items[i++], token);
      continue;
    }
    // Repeat count r*c or r*: a positive integer before the asterisk.
    std::size_t repeat = 0;
    const std::string_view count_text = token.substr(0, star);
    if (count_text.empty()) fail_value(kInvalidValue, token, " is not a valid value");
    for (char c : count_text) {
      if (!is_digit(c)) fail_value(kInvalidValue, token, " is not a valid value");
      repeat = std::min<std::size_t>(repeat * 10 + static_cast<std::size_t>(c - '0'), count);
    }
    if (repeat == 0) fail_value(kInvalidValue, token, " has a repeat count of 0");
    const std::size_t copies = std::min(repeat, count - i);
    const std::string_view value = token.substr(star + 1);
    if (value.empty()) {
      i += copies;  // r empty values
    } else {
      for (std::size_t k = 0; k < copies; ++k) assign(items[i++], value);
    }
  }
}

std::string FreeFormatReader::read_text(std::size_t width) {
  if (!next_line()) fail_end_of_file();
  const std::size_t length = static_cast<std::size_t>(line_end_ - line_begin_);
  std::string text(line_begin_, std::min(width, length));
  text.resize(width, ' ');
  return text;
}

}  // namespace vorn
