// Fixed-format record writer: layout parser, renderer and output sinks.
//
// Rendering rules of the edit descriptors:
//   Iw    the integer right-justified, '-' when negative; Iw.m pads with
//         leading zeros to at least m digits (Iw.0 of zero is w blanks).
//   Fw.d  the value correctly rounded to d decimals (std::to_chars),
//         right-justified; '-' when the value is below zero (so -0.001 in
//         F6.2 is "-0.00" while -0.0 has no sign); the 0 before the point of
//         a value below 1 only when the field has room for it.
//   Ew.d  mantissa 0.d...d (d significant digits, correctly rounded) and a
//         signed two-digit exponent E+03; a three-digit exponent drops the
//         letter (0.12345+100); the leading 0 only when the field has room
//         for it together with the sign; zero is 0.00...0E+00.
//   Ew.dEe  as Ew.d, with an exponent of exactly e digits that always keeps
//         its letter (E15.5E3 of 1e100 is "   0.10000E+101"); an exponent
//         with more than e digits fills the field with asterisks.
//   A     the text unchanged; Aw the text right-justified in w columns, or
//         its leftmost w characters when longer.
//   A value too wide for its field fills the field with asterisks.
//   Values that are not finite, in F and E fields: "NaN" right-justified;
//   an infinity as "Infinity" or "-Infinity" when the field holds it, else
//   "Inf" or "-Inf"; a field narrower than that gets asterisks.
#include "common/record_writer.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstring>
#include <stdexcept>

#include "common/errors.hpp"

namespace vorn {

namespace {

enum class Op : std::uint8_t {
  Literal,     // a = offset into the literal store, b = length
  Int,         // a = w, b = m (minimum digits, -1 for none)
  Fixed,       // a = w, b = d
  Expo,        // a = w, b = d, c = e (exponent digits, 0 for the plain Ew.d)
  Text,        // a = w (0: the text's own length)
  Skip,        // a = columns (X, TR)
  EndRecord,   // '/'
  Dollar,      // '$'
  GroupStart,  // a = repeat count, b = index of the matching GroupEnd
  GroupEnd,    // a = index of the matching GroupStart
};

struct Node {
  Op op;
  int a = 0;
  int b = 0;
  int c = 0;
};

constexpr int kMaxWidth = 255;
constexpr int kMaxDecimals = 100;
constexpr int kMaxDepth = 16;
constexpr int kMaxExponentDigits = 9;

}  // namespace

struct Layout::Impl {
  std::vector<Node> nodes;
  std::string literals;
  std::size_t reversion = 0;  // node where a longer value list starts again
  bool has_data = false;
};

namespace {

class Parser {
 public:
  Parser(std::string_view text, Layout::Impl& out) : s_(text), out_(out) {}

  void parse() {
    skip_blanks();
    expect('(');
    std::size_t last_top_group = SIZE_MAX;
    parse_list(0, &last_top_group);
    expect(')');
    skip_blanks();
    if (i_ != s_.size()) fail("text after the closing parenthesis");
    out_.reversion = last_top_group == SIZE_MAX ? 0 : last_top_group;
  }

 private:
  [[noreturn]] void fail(const char* what) const {
    throw std::invalid_argument(std::string("malformed record layout \"") + std::string(s_) +
                                "\": " + what + " at column " + std::to_string(i_ + 1));
  }
  void skip_blanks() {
    while (i_ < s_.size() && (s_[i_] == ' ' || s_[i_] == '\t')) ++i_;
  }
  char peek() {
    skip_blanks();
    return i_ < s_.size() ? upper(s_[i_]) : '\0';
  }
  static char upper(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c; }
  void expect(char c) {
    if (peek() != c) fail(c == ')' ? "expected ')'" : c == '(' ? "expected '('" : "unexpected character");
    ++i_;
  }
  bool is_digit() { return peek() >= '0' && peek() <= '9'; }
  int number() {
    if (!is_digit()) fail("expected a number");
    long v = 0;
    while (is_digit()) {
      v = v * 10 + (s_[i_] - '0');
      if (v > 1000000) fail("number too large");
      ++i_;
    }
    return static_cast<int>(v);
  }

  // Items up to (not including) the closing parenthesis of the current level.
  void parse_list(int depth, std::size_t* last_top_group) {
    if (depth > kMaxDepth) fail("groups nested too deeply");
    bool need_separator = false;  // an item was read and no comma since
    bool after_slash = false;
    while (true) {
      char c = peek();
      if (c == '\0') fail("missing ')'");
      if (c == ')') {
        if (!need_separator && !after_slash && !out_.nodes.empty() &&
            out_.nodes.back().op != Op::GroupStart)
          fail("empty item before ')'");
        return;
      }
      if (c == ',') {
        if (!need_separator && !after_slash) fail("empty item");
        ++i_;
        need_separator = false;
        after_slash = false;
        continue;
      }
      // '/' and '$' need no comma around them; every other item does.
      bool slash_like = (c == '/' || c == '$');
      if (!slash_like && is_digit()) {
        std::size_t save = i_;
        number();
        slash_like = (peek() == '/');
        i_ = save;
      }
      if (need_separator && !slash_like && !after_slash) fail("expected ','");
      after_slash = parse_item(depth, last_top_group);
      need_separator = !after_slash;
    }
  }

  // Parses one item; returns true when it was '/' or '$'.
  bool parse_item(int depth, std::size_t* last_top_group) {
    char c = peek();
    if (c == '\'' || c == '"') {
      parse_literal(c);
      return false;
    }
    if (c == '$') {
      ++i_;
      out_.nodes.push_back({Op::Dollar});
      return true;
    }
    if (c == '/') {
      ++i_;
      out_.nodes.push_back({Op::EndRecord});
      return true;
    }
    int repeat = -1;
    if (is_digit()) {
      repeat = number();
      if (repeat < 1) fail("repeat count below 1");
    }
    c = peek();
    switch (c) {
      case '/': {
        ++i_;
        for (int k = 0; k < repeat; ++k) out_.nodes.push_back({Op::EndRecord});
        return true;
      }
      case '(': {
        ++i_;
        std::size_t start = out_.nodes.size();
        out_.nodes.push_back({Op::GroupStart, repeat < 0 ? 1 : repeat, 0});
        parse_list(depth + 1, nullptr);
        expect(')');
        out_.nodes[start].b = static_cast<int>(out_.nodes.size());
        out_.nodes.push_back({Op::GroupEnd, static_cast<int>(start), 0});
        if (depth == 0 && last_top_group) *last_top_group = start;
        return false;
      }
      case 'X': {
        ++i_;
        out_.nodes.push_back({Op::Skip, repeat < 0 ? 1 : repeat});
        return false;
      }
      case 'T': {
        if (repeat >= 0) fail("repeat count on TR");
        ++i_;
        if (peek() != 'R') fail("only TRn is supported of the tab descriptors");
        ++i_;
        int n = number();
        out_.nodes.push_back({Op::Skip, n});
        return false;
      }
      case 'I':
      case 'F':
      case 'E':
      case 'A': {
        ++i_;
        Node node = data_descriptor(c);
        int count = repeat < 0 ? 1 : repeat;
        for (int k = 0; k < count; ++k) out_.nodes.push_back(node);
        out_.has_data = true;
        return false;
      }
      default:
        fail("unknown edit descriptor");
    }
  }

  Node data_descriptor(char c) {
    if (c == 'A') {
      if (!is_digit()) return {Op::Text, 0};
      int w = number();
      if (w < 1 || w > kMaxWidth) fail("field width out of range");
      return {Op::Text, w};
    }
    int w = number();
    if (w < 1 || w > kMaxWidth) fail("field width out of range");
    if (c == 'I') {
      int m = -1;
      if (peek() == '.') {
        ++i_;
        m = number();
        if (m > w) fail("minimum digits wider than the field");
      }
      return {Op::Int, w, m};
    }
    if (peek() != '.') fail("expected '.' and the number of decimals");
    ++i_;
    int d = number();
    if (d > kMaxDecimals) fail("too many decimals");
    if (c == 'F') return {Op::Fixed, w, d};
    if (d < 1) fail("E needs at least one digit");
    int e = 0;
    if (peek() == 'E') {  // Ew.dEe
      ++i_;
      e = number();
      if (e < 1 || e > kMaxExponentDigits) fail("exponent digits out of range");
    }
    return {Op::Expo, w, d, e};
  }

  void parse_literal(char quote) {
    ++i_;
    std::size_t offset = out_.literals.size();
    while (true) {
      if (i_ >= s_.size()) fail("unterminated literal");
      char ch = s_[i_++];
      if (ch == quote) {
        if (i_ < s_.size() && s_[i_] == quote) {
          out_.literals.push_back(quote);
          ++i_;
          continue;
        }
        break;
      }
      out_.literals.push_back(ch);
    }
    out_.nodes.push_back(
        {Op::Literal, static_cast<int>(offset), static_cast<int>(out_.literals.size() - offset)});
  }

  std::string_view s_;
  std::size_t i_ = 0;
  Layout::Impl& out_;
};

// Number formatting into a small stack buffer; the result is appended to the
// record buffer, right-justified in its field.

void put_stars(std::string& out, int w) { out.append(static_cast<std::size_t>(w), '*'); }

void put_right(std::string& out, int w, std::string_view text) {
  if (static_cast<int>(text.size()) > w) {
    put_stars(out, w);
    return;
  }
  out.append(static_cast<std::size_t>(w) - text.size(), ' ');
  out.append(text);
}

void put_int(std::string& out, std::int64_t v, int w, int m) {
  char digits[24];
  std::uint64_t mag = v < 0 ? 0 - static_cast<std::uint64_t>(v) : static_cast<std::uint64_t>(v);
  int n = 0;
  if (!(mag == 0 && m == 0)) {
    auto r = std::to_chars(digits, digits + sizeof digits, mag);
    n = static_cast<int>(r.ptr - digits);
  }
  int zeros = m > n ? m - n : 0;
  int need = (v < 0 ? 1 : 0) + zeros + n;
  if (need > w) {
    put_stars(out, w);
    return;
  }
  out.append(static_cast<std::size_t>(w - need), ' ');
  if (v < 0) out.push_back('-');
  out.append(static_cast<std::size_t>(zeros), '0');
  out.append(digits, static_cast<std::size_t>(n));
}

void put_nonfinite(std::string& out, double v, int w) {
  if (std::isnan(v)) {
    put_right(out, w, "NaN");
    return;
  }
  bool neg = v < 0;
  std::string_view longer = neg ? "-Infinity" : "Infinity";
  std::string_view shorter = neg ? "-Inf" : "Inf";
  put_right(out, w, static_cast<int>(longer.size()) <= w ? longer : shorter);
}

void put_fixed(std::string& out, double v, int w, int d) {
  if (!std::isfinite(v)) {
    put_nonfinite(out, v, w);
    return;
  }
  bool neg = v < 0;
  double a = std::fabs(v);
  if (a >= 1e250) {  // wider than any field (w <= 255)
    put_stars(out, w);
    return;
  }
  char buf[400];
  auto r = std::to_chars(buf, buf + sizeof buf, a, std::chars_format::fixed, d);
  char* end = r.ptr;
  if (d == 0) *end++ = '.';
  const char* body = buf;
  int len = static_cast<int>(end - buf);
  int need = len + (neg ? 1 : 0);
  if (need > w && d > 0 && buf[0] == '0') {  // drop the optional 0 before the point
    ++body;
    --len;
    --need;
  }
  if (need > w) {
    put_stars(out, w);
    return;
  }
  out.append(static_cast<std::size_t>(w - need), ' ');
  if (neg) out.push_back('-');
  out.append(body, static_cast<std::size_t>(len));
}

// e = 0: Ew.d; e > 0: Ew.dEe.
void put_expo(std::string& out, double v, int w, int d, int e_digits) {
  if (!std::isfinite(v)) {
    put_nonfinite(out, v, w);
    return;
  }
  bool neg = v < 0;
  double a = std::fabs(v);
  char digits[kMaxDecimals + 2];
  int exponent = 0;
  if (a == 0.0) {
    std::memset(digits, '0', static_cast<std::size_t>(d));
  } else {
    char buf[kMaxDecimals + 16];
    auto r = std::to_chars(buf, buf + sizeof buf, a, std::chars_format::scientific, d - 1);
    // buf holds D[.DDD]e[+-]XX: d significant digits, exponent of the first.
    int n = 0;
    const char* p = buf;
    for (; *p != 'e'; ++p)
      if (*p != '.') digits[n++] = *p;
    ++p;
    int e = 0;
    std::from_chars(*p == '+' ? p + 1 : p, r.ptr, e);
    exponent = e + 1;  // mantissa 0.DDD
  }
  int mag = exponent < 0 ? -exponent : exponent;
  // Exponent digits: e of them for Ew.dEe; for Ew.d two, or three without
  // the letter.
  int n_digits = e_digits;
  if (e_digits == 0) n_digits = mag <= 99 ? 2 : 3;
  char mag_digits[kMaxExponentDigits];
  for (int k = n_digits - 1, rest = mag; k >= 0; --k, rest /= 10) {
    mag_digits[k] = static_cast<char>('0' + rest % 10);
    if (k == 0 && rest >= 10) {  // more digits than the exponent field has
      put_stars(out, w);
      return;
    }
  }
  char exp_text[kMaxExponentDigits + 2];
  int exp_len = 0;
  if (e_digits > 0 || mag <= 99) exp_text[exp_len++] = 'E';
  exp_text[exp_len++] = exponent < 0 ? '-' : '+';
  for (int k = 0; k < n_digits; ++k) exp_text[exp_len++] = mag_digits[k];
  int need = (neg ? 1 : 0) + 1 + d + exp_len;  // sign, point, digits, exponent
  if (need > w) {
    put_stars(out, w);
    return;
  }
  bool zero = need < w;
  out.append(static_cast<std::size_t>(w - need - (zero ? 1 : 0)), ' ');
  if (neg) out.push_back('-');
  if (zero) out.push_back('0');
  out.push_back('.');
  out.append(digits, static_cast<std::size_t>(d));
  out.append(exp_text, static_cast<std::size_t>(exp_len));
}

void put_text(std::string& out, std::string_view s, int w) {
  if (w == 0) {
    out.append(s);
  } else if (static_cast<int>(s.size()) >= w) {
    out.append(s.substr(0, static_cast<std::size_t>(w)));
  } else {
    out.append(static_cast<std::size_t>(w) - s.size(), ' ');
    out.append(s);
  }
}

[[noreturn]] void wrong_kind(const Layout& layout, const char* what) {
  throw std::invalid_argument(std::string("record layout \"") + std::string(layout.text()) +
                              "\": " + what);
}

constexpr std::size_t kEmitChunk = 1 << 16;

}  // namespace

Layout::Layout(std::string_view format) : text_(format), impl_(std::make_unique<Impl>()) {
  Parser(text_, *impl_).parse();
}

Layout::~Layout() = default;

struct RecordRenderer {
  static void run(RecordSink& sink, const Layout& layout, std::span<const Arg> args) {
    const Layout::Impl& impl = layout.impl();
    const std::vector<Node>& nodes = impl.nodes;
    std::string& out = sink.buf_;
    out.clear();

    struct Level {
      std::size_t start;
      int left;
    };
    Level stack[kMaxDepth + 2];
    int depth = 0;
    std::size_t next = 0;      // next value of the list
    std::size_t pos = 0;       // next node
    bool dollar = false;
    bool used_since_reversion = false;

    auto flush_pending = [&] {
      if (sink.pending_blanks_) {
        out.append(sink.pending_blanks_, ' ');
        sink.pending_blanks_ = 0;
      }
    };
    auto end_record = [&] {
      out.append("\r\n");
      sink.pending_blanks_ = 0;
      sink.open_ = false;
      if (out.size() >= kEmitChunk) {
        sink.emit(out);
        out.clear();
      }
    };

    while (true) {
      if (pos == nodes.size()) {  // final right parenthesis
        if (next == args.size()) break;
        if (!impl.has_data || !used_since_reversion)
          wrong_kind(layout, "more values than the layout can take");
        end_record();
        used_since_reversion = false;
        pos = impl.reversion;
        depth = 0;
        continue;
      }
      const Node& node = nodes[pos];
      switch (node.op) {
        case Op::Literal:
          flush_pending();
          out.append(impl.literals, static_cast<std::size_t>(node.a), static_cast<std::size_t>(node.b));
          sink.open_ = true;
          ++pos;
          break;
        case Op::Skip:
          sink.pending_blanks_ += static_cast<std::size_t>(node.a);
          sink.open_ = true;
          ++pos;
          break;
        case Op::EndRecord:
          end_record();
          ++pos;
          break;
        case Op::Dollar:
          dollar = true;
          ++pos;
          break;
        case Op::GroupStart:
          stack[depth++] = {pos, node.a};
          ++pos;
          break;
        case Op::GroupEnd: {
          Level& level = stack[depth - 1];
          if (--level.left > 0) {
            pos = level.start + 1;
          } else {
            --depth;
            ++pos;
          }
          break;
        }
        case Op::Int:
        case Op::Fixed:
        case Op::Expo:
        case Op::Text: {
          if (next == args.size()) goto done;
          const Arg& arg = args[next++];
          used_since_reversion = true;
          flush_pending();
          sink.open_ = true;
          switch (node.op) {
            case Op::Int:
              if (arg.kind != Arg::Kind::Int) wrong_kind(layout, "I needs an integer value");
              put_int(out, arg.i, node.a, node.b);
              break;
            case Op::Fixed:
            case Op::Expo: {
              double v;
              if (arg.kind == Arg::Kind::Real)
                v = arg.r;
              else if (arg.kind == Arg::Kind::Int)
                v = static_cast<double>(arg.i);
              else
                wrong_kind(layout, "F and E need a numeric value");
              if (node.op == Op::Fixed)
                put_fixed(out, v, node.a, node.b);
              else
                put_expo(out, v, node.a, node.b, node.c);
              break;
            }
            default:
              if (arg.kind != Arg::Kind::Text) wrong_kind(layout, "A needs a text value");
              put_text(out, arg.s, node.a);
              break;
          }
          ++pos;
          break;
        }
      }
    }
  done:
    if (dollar) {
      sink.open_ = true;
    } else {
      end_record();
    }
    sink.emit(out);
    out.clear();
  }
};

RecordSink::~RecordSink() = default;

void RecordSink::write(const Layout& layout, std::initializer_list<Arg> args) {
  RecordRenderer::run(*this, layout, std::span<const Arg>(args.begin(), args.size()));
}

void RecordSink::write(const Layout& layout, std::span<const Arg> args) {
  RecordRenderer::run(*this, layout, args);
}

namespace {

class StringSink : public RecordSink {
 public:
  std::string bytes;

 protected:
  void emit(std::string_view b) override { bytes.append(b); }
};

}  // namespace

std::string render(const Layout& layout, std::initializer_list<Arg> args) {
  return render(layout, std::span<const Arg>(args.begin(), args.size()));
}

std::string render(const Layout& layout, std::span<const Arg> args) {
  StringSink sink;
  sink.write(layout, args);
  return std::move(sink.bytes);
}

// ---------------------------------------------------------------------------
// Output files

namespace {

OutputFile* g_open_files = nullptr;  // head of the list of open files

constexpr std::size_t kFileBuffer = 1 << 20;

[[noreturn]] void write_failed(const std::string& path, int err) {
  throw IoFailure(kWriteFailed, "error 38: write error on file " + path + ": " + std::strerror(err));
}

}  // namespace

OutputFile::~OutputFile() {
  try {
    close();
  } catch (...) {
    // The destructor cannot report; close_all_output() and explicit close()
    // calls are where write failures surface.
  }
}

void OutputFile::open(std::string path) {
  if (is_open_) close();
  path_ = std::move(path);
  // Create a missing file; an existing one keeps its contents until the
  // first record is written.
  int fd = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0666);
  if (fd < 0) {
    int err = errno;
    throw IoFailure(kOpenFailed, "error 43: cannot open file " + path_ + " for writing: " + std::strerror(err));
  }
  fd_ = fd;
  is_open_ = true;
  started_ = false;
  used_ = 0;
  if (buffer_.size() != kFileBuffer) buffer_.assign(kFileBuffer, '\0');
  prev_open_ = nullptr;
  next_open_ = g_open_files;
  if (g_open_files) g_open_files->prev_open_ = this;
  g_open_files = this;
}

void OutputFile::unlink_from_registry() {
  if (prev_open_)
    prev_open_->next_open_ = next_open_;
  else if (g_open_files == this)
    g_open_files = next_open_;
  if (next_open_) next_open_->prev_open_ = prev_open_;
  prev_open_ = next_open_ = nullptr;
}

void OutputFile::write_out(const char* data, std::size_t size) {
  while (size > 0) {
    ssize_t n = ::write(fd_, data, size);
    if (n < 0) {
      if (errno == EINTR) continue;
      write_failed(path_, errno);
    }
    if (n == 0) write_failed(path_, ENOSPC);
    data += n;
    size -= static_cast<std::size_t>(n);
  }
}

void OutputFile::start_contents() {
  if (!is_open_ || started_) return;
  // The first record ends the file after itself: drop the old contents.
  struct stat st;
  if (::fstat(fd_, &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0) {
    if (::ftruncate(fd_, 0) != 0) write_failed(path_, errno);
  }
  started_ = true;
}

void OutputFile::emit(std::string_view bytes) {
  if (!is_open_) return;
  start_contents();
  if (used_ + bytes.size() > buffer_.size()) {
    flush();
    if (bytes.size() >= buffer_.size()) {
      write_out(bytes.data(), bytes.size());
      return;
    }
  }
  std::memcpy(buffer_.data() + used_, bytes.data(), bytes.size());
  used_ += bytes.size();
}

void OutputFile::flush() {
  if (!is_open_ || used_ == 0) return;
  std::size_t n = used_;
  used_ = 0;  // a failed write is not retried
  write_out(buffer_.data(), n);
}

void OutputFile::close() {
  if (!is_open_) return;
  int fd = fd_;
  try {
    flush();
  } catch (...) {
    is_open_ = false;
    fd_ = -1;
    unlink_from_registry();
    ::close(fd);
    throw;
  }
  is_open_ = false;
  fd_ = -1;
  unlink_from_registry();
  if (::close(fd) != 0) write_failed(path_, errno);
}

// ---------------------------------------------------------------------------
// Console and the process-wide destinations

namespace {

[[noreturn]] void console_write_failed(int err) {
  throw IoFailure(kWriteFailed, "error 38: write error on standard output: " + std::string(std::strerror(err)));
}

}  // namespace

// Console records are few: each goes out at once, unbuffered, so that the
// console of a run that is killed holds every record written before.
void Console::emit(std::string_view bytes) {
  if (capture_) {
    capture_->append(bytes);
    return;
  }
  const char* data = bytes.data();
  std::size_t size = bytes.size();
  while (size > 0) {
    const ssize_t n = ::write(STDOUT_FILENO, data, size);
    if (n < 0) {
      if (errno == EINTR) continue;
      console_write_failed(errno);
    }
    if (n == 0) console_write_failed(ENOSPC);
    data += n;
    size -= static_cast<std::size_t>(n);
  }
}

void Console::flush() {
  if (std::fflush(stdout) != 0) console_write_failed(errno);
}

Console& console() {
  static Console instance;
  return instance;
}

OutputFile& log_file() {
  static OutputFile instance;
  return instance;
}

// Messages are few; the log is written out after each one so that it shows
// the progress of a long run and keeps every message up to a crash.
void say(Dest dest, const Layout& layout, std::initializer_list<Arg> args) {
  auto to_log = [&] {
    log_file().write(layout, args);
    log_file().flush();
  };
  switch (dest) {
    case Dest::Console:
      console().write(layout, args);
      break;
    case Dest::Log:
      to_log();
      break;
    case Dest::ConsoleThenLog:
      console().write(layout, args);
      to_log();
      break;
    case Dest::LogThenConsole:
      to_log();
      console().write(layout, args);
      break;
  }
}

int close_all_output() {
  int status = 0;
  try {
    console().flush();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s\n", e.what());
    status = kWriteFailed;
  }
  while (g_open_files) {
    OutputFile* file = g_open_files;
    try {
      file->close();
    } catch (const std::exception& e) {
      std::fprintf(stderr, "%s\n", e.what());
      status = kWriteFailed;
    }
    if (g_open_files == file) file->unlink_from_registry();  // never loop on one file
  }
  return status;
}

}  // namespace vorn
