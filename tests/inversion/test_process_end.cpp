// How a run of the binary ends when the world around it intervenes: a
// cancel (SIGTERM) or Ctrl-C (SIGINT) at any moment ends it as the signal's
// default action does, unless the program was started with that signal
// ignored, and leaves on the console what the log holds; a console that
// cannot be written ends it with status 38 and a message, and a log that
// does not claim a normal end; a closed standard output loses the console
// alone; a watcher of cancels that cannot be started is a fatal stop.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <grp.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <sstream>
#include <string>
#include <thread>

#include "support/box_mesh.hpp"
#include "support/run_folder.hpp"

namespace vorn {
namespace {

using testing::RunFolder;

// A forward job of `electrodes` surface electrodes 1 m apart on a box of
// tetrahedra `depth` m deep (and twice as wide), with dipole-dipole readings.
// write_forward_job(f, 24, 7): about 37,000 tetrahedra, whose ordering,
// factorisation and solves take a good part of a second; (f, 8, 2): a few
// hundred, which end normally in a fraction of a second.
void write_forward_job(const RunFolder& f, int electrodes, int depth) {
  testing::BoxMeshSpec spec;
  spec.with_params = false;
  spec.xs = testing::even_lines(electrodes + 7, -3.0, 1.0);
  spec.ys = testing::even_lines(2 * depth, -depth, 1.0);
  spec.zs = testing::even_lines(2 * depth, -2.0 * depth, 1.0);
  const Mesh mesh = testing::make_box_mesh(spec);
  testing::write_mesh_file(mesh, (f.path() / "mesh3d.dat").string(), false);
  std::ostringstream in;
  in << "Forward job\n0 1\n1\n100.0 -20.0\n" << electrodes << '\n';
  for (int k = 0; k < electrodes; ++k) {
    in << "1 " << k + 1 << ' ' << testing::grid_node(spec, mesh, 3 + k, depth, 2 * depth) << '\n';
  }
  f.write("Vorn.in", in.str());
  std::ostringstream protocol;
  protocol << electrodes - 3 << '\n';
  for (int a = 1; a <= electrodes - 3; ++a) {
    protocol << a << " 1 " << a + 1 << " 1 " << a + 2 << " 1 " << a << " 1 " << a + 3 << " 0.5 -20\n";
  }
  f.write("protocol.dat", protocol.str());
}

// The log without the lines that report times (they differ from run to run).
std::string without_times(const std::string& log) {
  std::string kept;
  std::istringstream lines(log);
  for (std::string line; std::getline(lines, line);) {
    if (line.find("time taken") == std::string::npos) kept += line + '\n';
  }
  return kept;
}

// A signal that the program was started with ignored (a shell script's
// background job has SIGINT ignored) stays ignored for the whole run; the
// other one still ends the run by its default action.
TEST(Cancels, ASignalIgnoredAtTheStartStaysIgnored) {
  RunFolder f;
  write_forward_job(f, 24, 7);
  const auto begin = std::chrono::steady_clock::now();
  ASSERT_EQ(f.run(1).status, 0);
  const auto whole = std::chrono::steady_clock::now() - begin;
  for (const int ignored : {SIGINT, SIGTERM}) {
    const int other = ignored == SIGINT ? SIGTERM : SIGINT;
    SCOPED_TRACE(ignored == SIGINT ? "SIGINT ignored" : "SIGTERM ignored");
    testing::StartOptions options;
    options.threads = 1;
    options.ignored_signals = {ignored};
    {
      // Sent early in the run (while it reads and sets up) and later on.
      const testing::RunningProgram p = f.start(options);
      std::this_thread::sleep_for(whole / 16);
      ::kill(p.pid, ignored);
      std::this_thread::sleep_for(whole / 4);
      ::kill(p.pid, ignored);
      const testing::RunResult r = f.finish(p);
      EXPECT_EQ(r.signal, 0);
      EXPECT_EQ(r.status, 0) << r.err;
      EXPECT_NE(f.read("Vorn.out").find(">> Program ended normally"), std::string::npos);
    }
    {
      const testing::RunningProgram p = f.start(options);
      std::this_thread::sleep_for(whole / 4);
      ::kill(p.pid, ignored);
      ::kill(p.pid, other);
      const testing::RunResult r = f.finish(p);
      EXPECT_EQ(r.signal, other) << "exit status " << r.status;
    }
  }
}

// Started without standard output (vorn >&-), the run loses its console and
// nothing else: the log is opened on a descriptor of its own and is that of
// a run with a console, but for its times.
TEST(ClosedStandardStreams, LoseTheConsoleAlone) {
  RunFolder f;
  write_forward_job(f, 8, 2);
  const testing::RunResult normal = f.run(1);
  ASSERT_EQ(normal.status, 0) << normal.err;
  const std::string log = f.read("Vorn.out");
  const std::string data = f.read("Vorn_forward.dat");
  ASSERT_NE(log.find(">> Program ended normally"), std::string::npos);

  testing::StartOptions options;
  options.threads = 1;
  options.stdout_closed = true;
  const testing::RunResult closed = f.finish(f.start(options));
  EXPECT_EQ(closed.status, 0) << closed.err;
  EXPECT_EQ(closed.err, "");
  EXPECT_EQ(without_times(f.read("Vorn.out")), without_times(log));
  EXPECT_EQ(f.read("Vorn_forward.dat"), data);
}

// The last console record goes out before the log's: a console that cannot
// take it ends the run with status 38, and the log does not claim a normal
// end. The console is a non-blocking pipe that nobody reads, filled so that
// every record but the last fits.
TEST(ConsoleFailure, TheLogDoesNotClaimANormalEndTheConsoleCouldNotShow) {
  RunFolder f;
  write_forward_job(f, 8, 2);
  const testing::RunResult normal = f.run(1);
  ASSERT_EQ(normal.status, 0) << normal.err;
  const std::string last = "\r\n\r\n >> Program ended normally\r\n\r\n";
  ASSERT_GE(normal.out.size(), last.size());
  ASSERT_EQ(normal.out.substr(normal.out.size() - last.size()), last);
  const std::size_t before = normal.out.size() - last.size();

  int fds[2];
  ASSERT_EQ(::pipe2(fds, O_CLOEXEC | O_NONBLOCK), 0);
  const long page = ::sysconf(_SC_PAGESIZE);
  ::fcntl(fds[1], F_SETPIPE_SZ, static_cast<int>(page));
  const long capacity = ::fcntl(fds[1], F_GETPIPE_SZ);
  ASSERT_GE(capacity, page);
  ASSERT_LE(static_cast<long>(before + last.size()), page) << "the console must fit in one page";
  // Whole pages first, then the last page so full that the console's
  // records fit in it but for the last one, which needs one more byte.
  const std::string full_page(static_cast<std::size_t>(page), 'x');
  for (long k = 0; k + page < capacity; k += page) {
    ASSERT_EQ(::write(fds[1], full_page.data(), full_page.size()), page);
  }
  const std::string filler(static_cast<std::size_t>(page) - before - (last.size() - 1), 'x');
  ASSERT_EQ(::write(fds[1], filler.data(), filler.size()), static_cast<ssize_t>(filler.size()));

  testing::StartOptions options;
  options.threads = 1;
  options.stdout_fd = fds[1];
  const testing::RunningProgram p = f.start(options);
  ::close(fds[1]);
  const testing::RunResult r = f.finish(p);
  ::close(fds[0]);
  EXPECT_EQ(r.status, 38);
  EXPECT_EQ(r.err, "error 38: write error on standard output: Resource temporarily unavailable\n");
  const std::string log = f.read("Vorn.out");
  EXPECT_NE(log.find("Timing Summary"), std::string::npos) << log;
  EXPECT_EQ(log.find("Program ended normally"), std::string::npos) << log;
}

// A watcher of cancel requests that cannot be started (the user may start
// no further thread) is a fatal stop with its message, before any input
// file is read. The binary runs as a user of its own whose process limit
// leaves no room for a thread.
TEST(CancelWatcher, ThatCannotBeStartedIsAFatalStop) {
  RunFolder f;
  write_forward_job(f, 8, 2);
  // The folder, and a copy of the binary in it, are open to that user
  // wherever the build lies.
  namespace fs = std::filesystem;
  fs::permissions(f.path(), fs::perms::all);
  const fs::path binary = f.path() / "vorn";
  fs::copy_file(VORN_BINARY, binary);
  fs::permissions(binary, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                              fs::perms::others_read | fs::perms::others_exec);
  testing::StartOptions options;
  options.threads = 1;
  options.binary = binary.string();
  options.before_exec = [] {
    // One process, this one, and no further thread.
    const rlimit one{1, 1};
    ::setrlimit(RLIMIT_NPROC, &one);
    if (::geteuid() == 0) {
      // A user of no other process; root is never held to the limit.
      constexpr uid_t kUser = 54321;
      if (::setgroups(0, nullptr) != 0 || ::setgid(kUser) != 0 || ::setuid(kUser) != 0) ::_exit(126);
    }
    // The leak checker of a sanitizer build needs a thread of its own.
    ::setenv("ASAN_OPTIONS", "detect_leaks=0", 1);
  };
  const testing::RunResult r = f.finish(f.start(options));
  const std::string message =
      " FATAL: cannot start the thread that waits for cancel requests (SIGTERM, SIGINT): Resource temporarily "
      "unavailable\r\n";
  EXPECT_EQ(r.status, kFatalStopStatus) << r.err;
  EXPECT_EQ(r.err, "FATAL error\n");
  EXPECT_EQ(r.out, message);
  EXPECT_EQ(f.read("Vorn.out"), message);
}

class Cancelled : public ::testing::TestWithParam<int> {};

// Signals sent at moments spread over the first part of the run (reading,
// pattern, ordering, factorisation, solves) all end it by the signal.
TEST_P(Cancelled, AtAnyMomentTheRunEndsByTheSignal) {
  const int sig = GetParam();
  RunFolder f;
  write_forward_job(f, 24, 7);
  const auto begin = std::chrono::steady_clock::now();
  const testing::RunResult whole = f.run(1);
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count();
  ASSERT_EQ(whole.status, 0) << whole.err;

  const std::string banner = " >> V o r n     C o m p l e x";
  for (int k = 0; k < 8; ++k) {
    const auto delay = std::chrono::duration<double>(seconds * 0.5 * k / 8.0);
    SCOPED_TRACE("signal after " + std::to_string(delay.count()) + " s");
    std::remove((f.path() / "Vorn.out").c_str());
    const testing::RunningProgram p = f.start(1);
    std::this_thread::sleep_for(delay);
    ::kill(p.pid, sig);
    const testing::RunResult r = f.finish(p);
    EXPECT_EQ(r.signal, sig) << "exit status " << r.status << "\n" << r.out;
    // The console holds every record written before the end, as the log does.
    if (f.read("Vorn.out").find(banner) != std::string::npos) {
      EXPECT_NE(r.out.find(banner), std::string::npos) << r.out;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Signals, Cancelled, ::testing::Values(SIGTERM, SIGINT),
                         [](const auto& info) { return std::string(info.param == SIGTERM ? "Term" : "Int"); });

TEST(ConsoleFailure, FullConsoleEndsWithStatus38AndAMessage) {
  RunFolder f;
  f.write("Vorn.in", "t\n0 0\n");
  f.write("protocol.dat", "0\n");
  f.write("mesh3d.dat", "1 4 1 0.0 4 0\n1 1 2 3 4\n1 0 0 0\n2 1 0 0\n3 0 1 0\n4 0 0 1\n1\n");
  const testing::RunResult r = f.finish(f.start(0, "/dev/full"));
  EXPECT_EQ(r.status, 38);
  EXPECT_EQ(r.err, "error 38: write error on standard output: No space left on device\n");
  // The log was opened before the first console record and stops there.
  EXPECT_EQ(f.read("Vorn.out").find("Program ended normally"), std::string::npos);
}

}  // namespace
}  // namespace vorn
