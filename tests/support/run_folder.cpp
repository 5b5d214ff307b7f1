/*
 * Runs the program in a folder of its own and collects what it left. RunFolder::start forks and
 * executes the binary with its streams sent to files; finish() waits for that child, reads the
 * files back and deletes them. run_in_process calls run_program inside the test process instead.
 * That call, ScopedCurrentDir and MessageCapture switch the current folder or the console of the
 * whole process, so their uses must nest and not overlap.
 */
#include "support/run_folder.hpp"

#include "inversion/main_program.hpp"
#include "support/child_signals.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <ctime>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace vorn::testing {

namespace fs = std::filesystem;

namespace {

// The environment of a run: the test's own, with the "NAME=value" entries
// of `extra` in place of those of the same name.
std::vector<std::string> run_environment(const std::vector<std::string>& extra) {
  const auto name_of = [](const std::string& entry) { return entry.substr(0, entry.find('=')); };
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string entry = *e;
    const bool replaced = std::any_of(extra.begin(), extra.end(),
                                      [&](const std::string& x) { return name_of(x) == name_of(entry); });
    if (!replaced) env.push_back(entry);
  }
  env.insert(env.end(), extra.begin(), extra.end());
  return env;
}

// The process id keeps concurrent test processes apart, the counter the calls within one process.
// create_directory returns false without an error when the name exists, for example left by an
// earlier process of the same id, and the loop then takes the next number.
fs::path fresh_temp_dir() {
  static std::atomic<int> counter{0};
  for (;;) {
    fs::path p = fs::temp_directory_path() /
                 ("vorn-test-" + std::to_string(::getpid()) + "-" + std::to_string(counter++));
    std::error_code ec;
    if (fs::create_directory(p, ec)) return p;
    if (ec) throw std::runtime_error("cannot create " + p.string());
  }
}

}  // namespace

std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

RunFolder::RunFolder() : path_(fresh_temp_dir()) {}

RunFolder::~RunFolder() {
  std::error_code ec;
  fs::remove_all(path_, ec);
}

void RunFolder::write(const std::string& name, const std::string& text) const {
  std::ofstream out(path_ / name, std::ios::binary);
  out << text;
}

std::string RunFolder::read(const std::string& name) const { return read_file(path_ / name); }

bool RunFolder::exists(const std::string& name) const { return fs::exists(path_ / name); }

RunResult RunFolder::run(int threads) const { return finish(start(threads)); }

RunningProgram RunFolder::start(int threads, const std::string& stdout_path) const {
  StartOptions options;
  options.threads = threads;
  options.stdout_path = stdout_path;
  return start(options);
}

RunningProgram RunFolder::start(const StartOptions& options) const {
  RunningProgram p;
  p.out = path_ / ".stdout";
  p.err = path_ / ".stderr";
  const std::string dir = path_.string(), err_name = p.err.string();
  // A relative stdout_path is opened before the chdir, so it counts from the test's current
  // folder, while a relative binary counts from the run folder. p.out keeps naming the folder's
  // file, so after a redirection finish() finds nothing there and returns an empty `out`.
  const std::string out_name = options.stdout_path.empty() ? p.out.string() : options.stdout_path;
  // Everything the child needs is made before the fork: the child of a
  // fork may not allocate.
  std::vector<std::string> extra;
  if (options.threads >= 1) extra.push_back("OMP_NUM_THREADS=" + std::to_string(options.threads));
  extra.insert(extra.end(), options.environment.begin(), options.environment.end());
  const std::vector<std::string> env = run_environment(extra);
  std::vector<char*> envp;
  for (const std::string& entry : env) envp.push_back(const_cast<char*>(entry.c_str()));
  envp.push_back(nullptr);
  const char* const binary = options.binary.c_str();
  char* const argv[] = {const_cast<char*>(binary), nullptr};
  p.pid = ::fork();
  if (p.pid < 0) throw std::runtime_error("cannot start " + options.binary);
  if (p.pid == 0) {
    // The child runs the binary directly, so that wait4 reports its own peak memory.
    const int in_fd = ::open("/dev/null", O_RDONLY);
    const int out_fd =
        options.stdout_fd >= 0 ? options.stdout_fd : ::open(out_name.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    const int err_fd = ::open(err_name.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (in_fd < 0 || out_fd < 0 || err_fd < 0 || ::chdir(dir.c_str()) != 0 ||
        ::dup2(in_fd, 0) < 0 || ::dup2(out_fd, 1) < 0 || ::dup2(err_fd, 2) < 0) {
      ::_exit(127);
    }
    // After dup2 the descriptors above 2 are surplus copies. One that is already 0, 1 or 2 serves
    // as a standard stream and must stay open.
    for (const int fd : {in_fd, out_fd, err_fd}) {
      if (fd > 2) ::close(fd);
    }
    if (options.stdout_closed) ::close(1);
    // The program starts with the signal mask and dispositions of a shell's
    // child, whatever the test process has.
    default_termination_signals();
    // This comes after the reset above, which could otherwise undo it. An ignored signal stays
    // ignored across execve.
    for (const int sig : options.ignored_signals) ::signal(sig, SIG_IGN);
    if (options.before_exec != nullptr) options.before_exec();
    ::execve(binary, argv, envp.data());
    ::_exit(127);
  }
  // The parent does not learn here whether the program started: a failed open, chdir or exec in
  // the child shows up in finish() as exit status 127.
  return p;
}

// Call it once per start(): wait4 reaps the child, and both output files are gone afterwards.
RunResult RunFolder::finish(const RunningProgram& p) const {
  int raw = 0;
  rusage usage{};
  while (::wait4(p.pid, &raw, 0, &usage) < 0) {
    if (errno != EINTR) throw std::runtime_error("cannot wait for " + std::string(VORN_BINARY));
  }
  RunResult r;
  // An exit with code 3 gives status 3 and signal 0; a death by SIGKILL gives status -1 and signal
  // 9.
  r.status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
  r.signal = WIFSIGNALED(raw) ? WTERMSIG(raw) : 0;
  r.peak_kib = usage.ru_maxrss;
  r.cpu_seconds = static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
                  1e-6 * static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec);
  r.out = read_file(p.out);
  r.err = read_file(p.err);
  fs::remove(p.out);
  fs::remove(p.err);
  return r;
}

std::string banner_and_date() {
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  char date[64];
  std::snprintf(date, sizeof date, " >> Date: %02d-%02d-%04d\n", local.tm_mday, local.tm_mon + 1,
                local.tm_year + 1900);
  return "\n\n >> V o r n     C o m p l e x   R e s i s t i v i t y    M o d e l    v1.1 <<\n\n" +
         std::string(date);
}

// A "\r\n" already in the text would become "\r\r\n", so pass text with plain LF ends.
std::string crlf(const std::string& text) {
  std::string s;
  s.reserve(text.size() + text.size() / 16);
  for (char c : text) {
    if (c == '\n') s += '\r';
    s += c;
  }
  return s;
}

ScopedCurrentDir::ScopedCurrentDir() : previous_(fs::current_path()), path_(fresh_temp_dir()) {
  fs::current_path(path_);
}

// Leaves the folder before deleting it, so that the process does not stay in a directory that is
// gone; the error_code forms keep the destructor from throwing.
ScopedCurrentDir::~ScopedCurrentDir() {
  std::error_code ec;
  fs::current_path(previous_, ec);
  fs::remove_all(path_, ec);
}

// dir_ is the first member, so the current folder is already the temporary one when the log opens
// here, and it is still there when the destructor calls finish(). log_text() stays empty until
// finish() has read the log.
MessageCapture::MessageCapture() {
  log_file().open("Vorn.out");
  console().capture(&console_);
}

MessageCapture::~MessageCapture() {
  if (!finished_) finish();
}

void MessageCapture::finish() {
  console().capture(nullptr);
  log_file().close();
  log_ = read_file("Vorn.out");
  finished_ = true;
}

InProcessRun run_in_process(const fs::path& folder) {
  InProcessRun r;
  const fs::path previous = fs::current_path();
  fs::current_path(folder);
  console().capture(&r.console);
  r.status = run_program(r.err);
  console().capture(nullptr);
  r.log = read_file(folder / "Vorn.out");
  fs::current_path(previous);
  return r;
}

}  // namespace vorn::testing
