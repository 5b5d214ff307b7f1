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
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "support/box_mesh.hpp"
#include "support/child_signals.hpp"
#include "support/run_folder.hpp"

namespace vorn {
namespace {

using testing::RunFolder;

// A forward job on a box of tetrahedra `depth` m deep (and twice as wide),
// with `electrodes` electrodes 1 m apart along x on each of `lines` lines 1 m
// apart across y, in `layers` levels 1 m apart from the surface down, and
// dipole-dipole readings along the first line. Every electrode is a source
// of its own, one more solve with the factors of the one matrix.
// write_forward_job(f, 24, 7): about 37,000 tetrahedra, whose ordering,
// factorisation and solves take a good part of a second; (f, 8, 2): a few
// hundred, which end normally in a fraction of a second; (f, 24, 7, 13, 2):
// the first mesh with 624 electrodes, whose solves take about three
// quarters of the work after the ordering.
void write_forward_job(const RunFolder& f, int electrodes, int depth, int lines = 1, int layers = 1) {
  testing::BoxMeshSpec spec;
  spec.with_params = false;
  spec.xs = testing::even_lines(electrodes + 7, -3.0, 1.0);
  spec.ys = testing::even_lines(2 * depth, -depth, 1.0);
  spec.zs = testing::even_lines(2 * depth, -2.0 * depth, 1.0);
  const Mesh mesh = testing::make_box_mesh(spec);
  testing::write_mesh_file(mesh, (f.path() / "mesh3d.dat").string(), false);
  std::ostringstream in;
  in << "Forward job\n0 1\n1\n100.0 -20.0\n" << electrodes * lines * layers << '\n';
  int number = 0;
  for (int level = 0; level < layers; ++level) {
    for (int line = 0; line < lines; ++line) {
      for (int k = 0; k < electrodes; ++k) {
        in << "1 " << ++number << ' '
           << testing::grid_node(spec, mesh, 3 + k, depth - lines / 2 + line, 2 * depth - level) << '\n';
      }
    }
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

// What a running forward job has done so far, seen from outside: the
// records on its console, whether the graph library's SIGTERM handler is
// installed (the library installs it while it computes the fill-reducing
// ordering), and the CPU time of its main thread, which does all the work
// of a one-thread run.
class Progress {
 public:
  explicit Progress(const testing::RunningProgram& p) : p_(p), proc_("/proc/" + std::to_string(p.pid)) {}

  // Whether the program has ended; it is left for finish() to collect. A
  // program that cannot be waited for (reaped elsewhere) ends the test.
  bool ended() const {
    siginfo_t info{};
    while (::waitid(P_PID, static_cast<id_t>(p_.pid), &info, WEXITED | WNOHANG | WNOWAIT) != 0) {
      if (errno != EINTR) {
        throw std::runtime_error("cannot wait for the run (pid " + std::to_string(p_.pid) +
                                 "): " + std::strerror(errno));
      }
    }
    return info.si_pid == p_.pid;
  }
  bool console_has(const std::string& record) const {
    return testing::read_file(p_.out).find(record) != std::string::npos;
  }
  bool ordering() const { return testing::catches_signal(p_.pid, SIGTERM); }
  double cpu_seconds() const {
    const std::string name = proc_ + "/schedstat";
    std::ifstream schedstat(name);
    double nanoseconds = 0.0;
    if (!(schedstat >> nanoseconds)) throw std::runtime_error("cannot read the CPU time of the run from " + name);
    return 1e-9 * nanoseconds;
  }

 private:
  testing::RunningProgram p_;
  std::string proc_;
};

// Calls `step` until it returns true or the program has ended (false then).
template <class F>
bool poll_until(const Progress& progress, F step) {
  while (!progress.ended()) {
    if (step()) return true;
    std::this_thread::sleep_for(std::chrono::microseconds(100));
  }
  return false;
}

// The CPU time that a normal run of the job has used when its ordering
// ends, and in all.
struct Reference {
  double ordering_end = 0.0, total = 0.0;
};

constexpr int kTries = 6;

Reference measure_reference(const RunFolder& f, const testing::StartOptions& options) {
  for (int attempt = 0; attempt < kTries; ++attempt) {
    const testing::RunningProgram p = f.start(options);
    const Progress progress(p);
    bool seen = false;
    double ordering_end = -1.0;
    poll_until(progress, [&] {
      if (progress.ordering()) {
        seen = true;
      } else if (seen) {
        ordering_end = progress.cpu_seconds();
        return true;
      }
      return false;
    });
    const testing::RunResult r = f.finish(p);
    if (r.status != 0) ADD_FAILURE() << "exit status " << r.status << "\n" << r.err;
    if (r.status == 0 && ordering_end >= 0.0) return {ordering_end, r.cpu_seconds};
  }
  ADD_FAILURE() << "the ordering of no run of the job was seen";
  return {};
}

// A moment of the run at which a signal is sent: when the console shows a
// record, while the ordering runs, or once the ordering has ended and the
// main thread has done a fraction of the rest of the run's work
// (factorisation, then solves).
enum class Mark { Record, Ordering, AfterOrdering };
struct Moment {
  std::string name;
  Mark mark;
  std::string record;     // Mark::Record
  double fraction = 0.0;  // Mark::AfterOrdering
};

const Moment kReadingMesh{"reading the mesh", Mark::Record, " >> Reading mesh file", 0.0};
const Moment kOrdering{"the ordering", Mark::Ordering, "", 0.0};

// Signals sent one after the other at a moment.
struct Sending {
  Moment moment;
  std::vector<int> signals;
};

// How a run that was sent signals ended, and whether every signal reached
// it in time: while it ran, before it wrote its results.
struct SignalledRun {
  testing::RunResult result;
  std::string log;
  bool in_time = true;
  double ordering_end = -1.0;  // CPU time at the end of the ordering, when seen
  double cpu_at_signal = 0.0;  // CPU time of the main thread when the last signal was sent
};

// CPU time of the main thread within which a run that was sent a signal
// may still end normally: the watcher thread, woken by the signal, may not
// get a turn on a busy core before the last records and the exit. A run
// that ends normally after doing more work than this ignored the signal.
constexpr double kLastWorkSeconds = 0.05;

// What a test shows of a run that was sent signals.
std::string describe(const SignalledRun& s) {
  return "exit status " + std::to_string(s.result.status) + ", signal " + std::to_string(s.result.signal) +
         "; CPU time " + std::to_string(s.cpu_at_signal) + " s at the last signal, " +
         std::to_string(s.result.cpu_seconds) + " s in all\n" + s.result.out;
}

// Runs the job and sends the signals of each sending as soon as the run
// reaches its moment. A moment after the ordering lies its fraction (times
// `shift`) of the reference run's work after the ordering, counted from the
// end of this run's own ordering.
SignalledRun run_with_signals(const RunFolder& f, const testing::StartOptions& options,
                              const std::vector<Sending>& sendings, const Reference& reference = {},
                              double shift = 1.0) {
  for (const char* name : {"Vorn.out", "Vorn_forward.dat"}) std::remove((f.path() / name).c_str());
  const testing::RunningProgram p = f.start(options);
  const Progress progress(p);
  SignalledRun s;
  bool seen_ordering = false, missed = false;
  for (const Sending& sending : sendings) {
    const Moment& m = sending.moment;
    // CPU time from the end of this run's ordering.
    const double cpu_after = m.fraction * shift * (reference.total - reference.ordering_end);
    const bool reached = poll_until(progress, [&] {
      const bool ordering = progress.ordering();
      if (ordering) {
        seen_ordering = true;
      } else if (seen_ordering && s.ordering_end < 0.0) {
        s.ordering_end = progress.cpu_seconds();
      }
      switch (m.mark) {
        case Mark::Record:
          return progress.console_has(m.record);
        case Mark::Ordering:
          return ordering;
        case Mark::AfterOrdering:
          return s.ordering_end >= 0.0 && progress.cpu_seconds() >= s.ordering_end + cpu_after;
      }
      return false;
    });
    if (!reached) {
      // A run that ends normally before a moment was too fast for it; one
      // that ends otherwise (by an earlier signal) has its outcome.
      missed = true;
      break;
    }
    s.cpu_at_signal = progress.cpu_seconds();
    for (const int sig : sending.signals) ::kill(p.pid, sig);
    // The forward data file is written when the solution is done: a signal
    // sent after that may find the run at its normal end, and so may one
    // that the run outlived by less than kLastWorkSeconds of work.
    if (f.exists("Vorn_forward.dat")) s.in_time = false;
  }
  s.result = f.finish(p);
  s.log = f.read("Vorn.out");
  const bool normal_end = s.result.signal == 0 && s.result.status == 0;
  if (normal_end && (missed || s.result.cpu_seconds - s.cpu_at_signal < kLastWorkSeconds)) s.in_time = false;
  return s;
}

// Runs the job with its signals, again while they come too late (a run that
// ends before a signal reaches it shows nothing of how the program takes
// it), and hands the first run they reached in time to `expect`; false when
// none of kTries runs was reached in time. A run that ended normally before
// its moment is the reference of the next (the CPU time of the same work
// varies from run to run on a busy machine), whose moments also move
// earlier.
template <class Expect>
bool signalled_in_time(const RunFolder& f, const testing::StartOptions& options, const std::vector<Sending>& sendings,
                       Reference reference, Expect expect) {
  double shift = 1.0;
  for (int attempt = 0; attempt < kTries; ++attempt, shift *= 0.9) {
    const SignalledRun s = run_with_signals(f, options, sendings, reference, shift);
    if (s.in_time) {
      expect(s);
      return true;
    }
    if (s.result.status == 0 && s.result.signal == 0 && s.ordering_end >= 0.0) {
      reference = {s.ordering_end, s.result.cpu_seconds};
    }
  }
  return false;
}

// A signal that the program was started with ignored (a shell script's
// background job has SIGINT ignored) stays ignored for the whole run; the
// other one still ends the run by its default action.
TEST(Cancels, ASignalIgnoredAtTheStartStaysIgnored) {
  RunFolder f;
  write_forward_job(f, 24, 7);
  for (const int ignored : {SIGINT, SIGTERM}) {
    const int other = ignored == SIGINT ? SIGTERM : SIGINT;
    SCOPED_TRACE(ignored == SIGINT ? "SIGINT ignored" : "SIGTERM ignored");
    testing::StartOptions options;
    options.threads = 1;
    options.ignored_signals = {ignored};
    // Sent while the mesh is read and while the ordering runs.
    EXPECT_TRUE(signalled_in_time(f, options, {{kReadingMesh, {ignored}}, {kOrdering, {ignored}}}, {},
                                  [](const SignalledRun& s) {
                                    EXPECT_EQ(s.result.signal, 0);
                                    EXPECT_EQ(s.result.status, 0) << s.result.err;
                                    EXPECT_NE(s.log.find(">> Program ended normally"), std::string::npos);
                                  }))
        << "no run was reached in time";
    EXPECT_TRUE(signalled_in_time(f, options, {{kOrdering, {ignored, other}}}, {},
                                  [&](const SignalledRun& s) {
                                    EXPECT_EQ(s.result.signal, other) << describe(s);
                                  }))
        << "no run was reached in time";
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
  // That user needs the run folder and a copy of the binary in it, and no
  // folder above: the child enters the run folder before it becomes that
  // user and starts the copy by a path from there, wherever the temporary
  // folders and the build lie and whoever may enter them.
  namespace fs = std::filesystem;
  fs::permissions(f.path(), fs::perms::all);
  fs::copy_file(VORN_BINARY, f.path() / "vorn");
  fs::permissions(f.path() / "vorn", fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                         fs::perms::others_read | fs::perms::others_exec);
  testing::StartOptions options;
  options.threads = 1;
  options.binary = "./vorn";
  // The leak checker of a sanitizer build needs a thread of its own.
  options.environment = {"ASAN_OPTIONS=detect_leaks=0"};
  options.before_exec = [] {
    // One process, this one, and no further thread.
    const rlimit one{1, 1};
    ::setrlimit(RLIMIT_NPROC, &one);
    if (::geteuid() == 0) {
      // A user of no other process; root is never held to the limit.
      constexpr uid_t kUser = 54321;
      if (::setgroups(0, nullptr) != 0 || ::setgid(kUser) != 0 || ::setuid(kUser) != 0) ::_exit(126);
    }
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

// A signal sent at any moment of the run (reading, pattern, writing the
// model, ordering, factorisation, solves) ends it by the signal, once a
// library call that holds it (the ordering) has returned. A run that ends
// before the signal reaches it is run again with the signal sent earlier.
TEST_P(Cancelled, AtAnyMomentTheRunEndsByTheSignal) {
  const int sig = GetParam();
  testing::StartOptions options;
  options.threads = 1;
  const std::string banner = " >> V o r n     C o m p l e x";
  const auto expect_ended_by_signal = [&](const RunFolder& f, const Moment& m, const Reference& reference) {
    SCOPED_TRACE("signal at " + m.name);
    EXPECT_TRUE(signalled_in_time(f, options, {{m, {sig}}}, reference, [&](const SignalledRun& s) {
      EXPECT_EQ(s.result.signal, sig) << describe(s);
      // The console holds every record written before the end, as the log does.
      if (s.log.find(banner) != std::string::npos) {
        EXPECT_NE(s.result.out.find(banner), std::string::npos) << s.result.out;
      }
    })) << "the signal reached none of " << kTries << " runs in time";
  };

  RunFolder f;
  write_forward_job(f, 24, 7);
  const Reference reference = measure_reference(f, options);
  ASSERT_GT(reference.total, reference.ordering_end);
  const std::vector<Moment> moments = {
      kReadingMesh,
      {"forming the matrix pattern", Mark::Record, " >> Determining storage needed", 0.0},
      {"writing the start model", Mark::Record, " >> Memory estimates", 0.0},
      {"the forward solution's set-up", Mark::Record, " >> Total Memory required", 0.0},
      kOrdering,
      // The factorisation takes about the first two thirds of the work
      // after the ordering.
      {"a fifth of the work after the ordering (factorisation)", Mark::AfterOrdering, "", 0.2},
      {"half the work after the ordering (factorisation)", Mark::AfterOrdering, "", 0.5},
  };
  for (const Moment& m : moments) expect_ended_by_signal(f, m, reference);

  // The solves of 24 sources take less work than kLastWorkSeconds, so a
  // signal among them would count as late. With 624 sources on the same
  // mesh the solves run from about a fifth to 95 % of the work after the
  // ordering: a signal halfway leaves several times kLastWorkSeconds of
  // solves to do, and a run that then ends normally ignored it.
  RunFolder many;
  write_forward_job(many, 24, 7, 13, 2);
  const Reference many_reference = measure_reference(many, options);
  const Moment solves{"half the work after the ordering (solves of 624 sources)", Mark::AfterOrdering, "", 0.5};
  ASSERT_GT((1.0 - solves.fraction) * (many_reference.total - many_reference.ordering_end), 4 * kLastWorkSeconds)
      << "the solves are too short to be told from the end of the run";
  expect_ended_by_signal(many, solves, many_reference);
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
