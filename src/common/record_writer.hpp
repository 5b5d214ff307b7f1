// Fixed-format record writer.
//
// A record layout is written in Fortran edit-descriptor notation, exactly as
// the program's messages and files are documented, e.g.
//     static const Layout kDate("(' ','>> Date: ',I2.2,'-',I2.2,'-',I4)");
//     say(Dest::ConsoleThenLog, kDate, {day, month, year});
// A Layout is parsed once (keep it in a function-local static) and rendered
// without heap allocation per value.
//
// Descriptors: quoted literals ('' inside a literal is one quote), Iw, Iw.m,
// Fw.d, Ew.d, Ew.dEe, A, Aw, TRn, nX, '/', '$', repeat counts on descriptors
// and on parenthesised groups. Every record ends with CR LF; '$' leaves the
// record open so that the next record continues the same line.
//
// Format control follows Fortran: a value list shorter than the layout stops
// at the first data descriptor that has no value left (literals, '/', X, TR
// and '$' before it are still written); a longer list ends the record at the
// final right parenthesis and starts again at the last top-level group
// (with its repeat count), or at the start of the layout when it has none.
// Blank columns from X and TR are written only when a character follows them
// in the same record.
//
// Rendering: see record_writer.cpp for the exact rules of each descriptor,
// including not-a-number and infinite values in F and E fields.
#pragma once

#include <cstdint>
#include <cstdio>
#include <initializer_list>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace vorn {

// One value of a record's list.
struct Arg {
  enum class Kind : std::uint8_t { Int, Real, Text };
  Arg(int v) : kind(Kind::Int), i(v) {}
  Arg(long v) : kind(Kind::Int), i(v) {}
  Arg(long long v) : kind(Kind::Int), i(v) {}
  Arg(unsigned v) : kind(Kind::Int), i(v) {}
  Arg(unsigned long v) : kind(Kind::Int), i(static_cast<std::int64_t>(v)) {}
  Arg(unsigned long long v) : kind(Kind::Int), i(static_cast<std::int64_t>(v)) {}
  Arg(double v) : kind(Kind::Real), r(v) {}
  Arg(float v) : kind(Kind::Real), r(v) {}
  Arg(std::string_view v) : kind(Kind::Text), s(v) {}
  Arg(const char* v) : kind(Kind::Text), s(v) {}
  Arg(const std::string& v) : kind(Kind::Text), s(v) {}
  Kind kind;
  std::int64_t i = 0;
  double r = 0.0;
  std::string_view s;
};

// A parsed record layout.
class Layout {
 public:
  explicit Layout(std::string_view format);  // throws std::invalid_argument on a malformed layout
  ~Layout();
  Layout(const Layout&) = delete;
  Layout& operator=(const Layout&) = delete;
  struct Impl;
  const Impl& impl() const { return *impl_; }
  std::string_view text() const { return text_; }

 private:
  std::string text_;
  std::unique_ptr<Impl> impl_;
};

// Renders records into bytes. Output keeps the state of an open record ('$')
// between records. Subclasses decide where complete bytes go.
//
// A value of the wrong kind for its descriptor (text for I, F or E; a number
// for A; a real for I) is a programming error: std::invalid_argument. So is a
// value list that is longer than a layout can ever take (no data descriptor
// in the part of the layout that format reversion repeats).
class RecordSink {
 public:
  virtual ~RecordSink();
  // Writes one record (or several, for '/' and format reversion).
  void write(const Layout& layout, std::initializer_list<Arg> args = {});
  void write(const Layout& layout, std::span<const Arg> args);
  // True while the last record was left open by '$'.
  bool record_open() const { return open_; }

 protected:
  // Receives rendered bytes (line ends included) in order. Called once at
  // the end of every write(), also with no bytes, and in between for long
  // outputs.
  virtual void emit(std::string_view bytes) = 0;

 private:
  std::string buf_;                 // bytes rendered and not yet emitted
  std::size_t pending_blanks_ = 0;  // X/TR columns not yet followed by text
  bool open_ = false;
  friend struct RecordRenderer;
};

// Renders a record list into a string (CR LF line ends included); for tests
// and for callers that want the bytes.
std::string render(const Layout& layout, std::initializer_list<Arg> args = {});
std::string render(const Layout& layout, std::span<const Arg> args);

// A text output file with the program's opening rules: opening creates a
// missing file but does not empty an existing one; the first record written
// replaces the old contents; a file opened and closed without a record keeps
// what it held. A failed open or write throws IoFailure(kWriteFailed) naming
// the file. Records written while the file is not open are discarded.
class OutputFile : public RecordSink {
 public:
  OutputFile() = default;
  explicit OutputFile(std::string path) { open(std::move(path)); }
  ~OutputFile() override;  // closes without throwing
  OutputFile(const OutputFile&) = delete;
  OutputFile& operator=(const OutputFile&) = delete;
  void open(std::string path);  // closes a file already open first
  void flush();
  void close();  // flushes; an open last record ends without a line end
  // Empties the file now, as the first record would, so that it holds this
  // run's records alone even when none follows. Nothing when a record has
  // already been written.
  void start_contents();
  bool is_open() const { return is_open_; }
  const std::string& path() const { return path_; }

 protected:
  void emit(std::string_view bytes) override;

 private:
  void write_out(const char* data, std::size_t size);
  void unlink_from_registry();
  std::string path_;
  int fd_ = -1;
  bool is_open_ = false;
  bool started_ = false;  // the first record has emptied the file
  std::vector<char> buffer_;
  std::size_t used_ = 0;
  OutputFile* prev_open_ = nullptr;  // registry of open files
  OutputFile* next_open_ = nullptr;
  friend int close_all_output();
};

// Standard output with the same record rules.
class Console : public RecordSink {
 public:
  void flush();
  // Test aid: while `to` is not null, the console's bytes are appended to
  // *to instead of going to standard output.
  void capture(std::string* to) { capture_ = to; }

 protected:
  void emit(std::string_view bytes) override;

 private:
  std::string* capture_ = nullptr;
};

// The two process-wide destinations: the console and the log "Vorn.out".
Console& console();
OutputFile& log_file();

enum class Dest { Console, Log, ConsoleThenLog, LogThenConsole };

// Writes a message to its fixed destinations in their fixed order; the log
// is written out to its file at once.
void say(Dest dest, const Layout& layout, std::initializer_list<Arg> args = {});

// Flushes the console and closes the log and every other file still open
// (called by main() at every end of the process). Never throws: a failure to
// write out a file's last records is reported on standard error, and the
// result is then kWriteFailed (else 0) so that main() can exit with it.
int close_all_output();

}  // namespace vorn
