// A scratch folder for a run of the vorn binary: write the input files, run
// the program there, read what it wrote.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "common/errors.hpp"
#include "common/record_writer.hpp"

namespace vorn::testing {

struct RunResult {
  int status = -1;  // exit status, -1 when the process was killed
  int signal = 0;   // the signal that killed it, 0 when it exited
  std::string out;  // standard output
  std::string err;  // standard error
  long peak_kib = 0;  // peak resident memory of the run, KiB
  double cpu_seconds = 0.0;  // user and system CPU time of the run
};

// A run of the binary started by RunFolder::start and not yet finished.
struct RunningProgram {
  int pid = -1;
  std::filesystem::path out, err;  // files that receive its standard output and error
};

// How RunFolder::start starts the binary: by default as a shell starts a
// command, standard input from /dev/null, standard output and error to files
// of the folder, SIGTERM and SIGINT at their default actions.
struct StartOptions {
  int threads = 0;          // >= 1: OMP_NUM_THREADS=threads
  std::string stdout_path;  // standard output to this file instead (e.g. /dev/full)
  int stdout_fd = -1;       // >= 0: standard output to this descriptor instead
  bool stdout_closed = false;     // started with standard output closed (vorn >&-)
  std::vector<int> ignored_signals;  // started with these signals ignored
  // "NAME=value" entries that the program's environment has besides (or in
  // place of) those of the test's own.
  std::vector<std::string> environment;
  // Called in the child, in the run folder, right before the binary starts
  // (system calls only: the child of a fork may not allocate).
  void (*before_exec)() = nullptr;
  // The program to start; a relative path is taken from the run folder.
  std::string binary = VORN_BINARY;
};

class RunFolder {
 public:
  RunFolder();   // a fresh temporary folder
  ~RunFolder();  // removes it
  RunFolder(const RunFolder&) = delete;
  RunFolder& operator=(const RunFolder&) = delete;

  const std::filesystem::path& path() const { return path_; }
  // Writes a file; "\n" in `text` is written as is.
  void write(const std::string& name, const std::string& text) const;
  std::string read(const std::string& name) const;
  bool exists(const std::string& name) const;
  // Runs the vorn binary in the folder, standard input from /dev/null; with
  // `threads` >= 1 as it runs with OMP_NUM_THREADS=threads, otherwise with
  // the environment as it is.
  RunResult run(int threads = 0) const;
  // The same in two steps: start() returns at once with the running
  // program (standard output to `stdout_path` when given, e.g. /dev/full,
  // else to a file of the folder), finish() waits for its end.
  RunningProgram start(int threads = 0, const std::string& stdout_path = "") const;
  RunningProgram start(const StartOptions& options) const;
  RunResult finish(const RunningProgram& program) const;

 private:
  std::filesystem::path path_;
};

// Whole contents of a file ("" when it cannot be read).
std::string read_file(const std::filesystem::path& path);

// The bytes that `write` puts into a fresh output file (a writer's test).
template <class F>
std::string bytes_written(F&& write) {
  const RunFolder folder;
  {
    OutputFile out((folder.path() / "out.dat").string());
    write(out);
    out.close();
  }
  return folder.read("out.dat");
}

// What a piece of the program left on the console and in the log
// "Vorn.out" of the current folder, and how it ended.
struct CapturedRun {
  std::string console, log;
  std::string stop;   // text of a fatal stop, empty when none
  int io_status = 0;  // status of an input or output failure, 0 when none
};

// Runs `body` with a fresh log in the current folder and the console
// captured; a fatal stop or an input/output failure is caught and recorded.
template <class F>
CapturedRun capture_run(F&& body) {
  CapturedRun o;
  std::error_code ec;
  std::filesystem::remove("Vorn.out", ec);
  log_file().open("Vorn.out");
  console().capture(&o.console);
  try {
    body();
  } catch (const FatalStop& s) {
    o.stop = s.stop_text;
  } catch (const IoFailure& e) {
    o.io_status = e.status;
  }
  console().capture(nullptr);
  log_file().close();
  o.log = read_file("Vorn.out");
  return o;
}

// Makes the current directory a fresh temporary folder for the life of the
// object (for tests that call writers which use the current folder).
class ScopedCurrentDir {
 public:
  ScopedCurrentDir();
  ~ScopedCurrentDir();
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path previous_, path_;
};

// Captures the console and a fresh log "Vorn.out" in a temporary current
// folder for the life of the object; finish() ends the capture.
class MessageCapture {
 public:
  MessageCapture();
  ~MessageCapture();
  MessageCapture(const MessageCapture&) = delete;
  MessageCapture& operator=(const MessageCapture&) = delete;
  void finish();
  const std::string& console_text() const { return console_; }
  const std::string& log_text() const { return log_; }

 private:
  ScopedCurrentDir dir_;
  std::string console_, log_;
  bool finished_ = false;
};

// A whole run of the program inside this process, in `folder` (made the
// current folder for the run): the console captured, every end turned into
// the exit status and standard-error text that main() would give. For tests
// that use the in-process hooks (solver failures) on a run.
struct InProcessRun {
  int status = -1;
  std::string console, log, err;
};
InProcessRun run_in_process(const std::filesystem::path& folder);

// The banner and today's date line as a run writes them (LF line ends).
std::string banner_and_date();

// Text with every "\n" turned into "\r\n" (records as the program writes them).
std::string crlf(const std::string& text);


}  // namespace vorn::testing
