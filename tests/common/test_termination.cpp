// Termination requests (SIGTERM, SIGINT) in a process that watches for them:
// each ends the process by the signal's default action, at once, or - when
// it arrives during a hold - as soon as the hold ends, after the held work
// is done. Each case runs in a child process.
#include "common/termination.hpp"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "support/child_signals.hpp"

namespace vorn {
namespace {

struct Ending {
  int signal = 0;      // the signal that killed the child, 0 if it exited
  int status = -1;     // its exit status when it exited
  std::string report;  // what it wrote to the pipe before it ended
};

// Runs `body` in a child process that watches for termination requests;
// `body` may write to the file descriptor it is given.
template <class F>
Ending in_child(F&& body) {
  int fds[2];
  if (::pipe(fds) != 0) throw std::runtime_error("pipe");
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(fds[0]);
    // A child that nothing ends is ended by SIGALRM, which no case expects.
    ::alarm(120);
    // Each case tests requests that the process watches, whatever dispositions
    // the test process inherited.
    testing::default_termination_signals();
    watch_termination_requests();
    body(fds[1]);
    ::_exit(0);
  }
  ::close(fds[1]);
  Ending e;
  char buf[256];
  for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) != 0;) {
    if (n > 0) e.report.append(buf, static_cast<std::size_t>(n));
    else if (errno != EINTR) break;
  }
  ::close(fds[0]);
  int raw = 0;
  while (::waitpid(pid, &raw, 0) < 0 && errno == EINTR) {
  }
  if (WIFSIGNALED(raw)) e.signal = WTERMSIG(raw);
  if (WIFEXITED(raw)) e.status = WEXITSTATUS(raw);
  return e;
}

void say(int fd, const char* text) {
  const ssize_t n = ::write(fd, text, std::char_traits<char>::length(text));
  (void)n;
}

// Waits until the process ends; a handler that caught the request would
// wake it with a report, and the alarm of in_child ends a child that
// nothing else ends.
[[noreturn]] void wait_for_the_end(int fd) {
  for (;;) {
    ::pause();
    say(fd, "survived");
  }
}

// Waits until the watcher thread (the child's only other thread) has taken
// the pending request `sig` and waits for the hold to end: it is back in a
// system call, the futex wait of the lock that the hold keeps, not the
// signal wait it took the request from.
void wait_until_taken_and_held(int sig) {
  const std::string own = std::to_string(::gettid());
  std::string watcher;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    if (task.path().filename() != own) watcher = task.path() / "syscall";
  }
  for (;;) {
    sigset_t pending;
    ::sigpending(&pending);
    if (!sigismember(&pending, sig)) {
      std::ifstream in(watcher);
      long call = -1;
      if (in >> call && call == SYS_futex) return;
    }
    std::this_thread::yield();
  }
}

class TerminationRequest : public ::testing::TestWithParam<int> {};

TEST_P(TerminationRequest, EndsTheProcessByItsDefaultAction) {
  const int sig = GetParam();
  const Ending e = in_child([sig](int fd) {
    ::kill(::getpid(), sig);
    wait_for_the_end(fd);
  });
  EXPECT_EQ(e.signal, sig);
  EXPECT_EQ(e.report, "");
}

TEST_P(TerminationRequest, SentToTheProcessFromAnotherThreadAlsoEndsIt) {
  const int sig = GetParam();
  const Ending e = in_child([sig](int fd) {
    // A thread created after the watcher blocks the signal too: the
    // request still reaches the watcher, not a handler in this thread.
    std::thread([sig] { ::kill(::getpid(), sig); }).join();
    wait_for_the_end(fd);
  });
  EXPECT_EQ(e.signal, sig);
  EXPECT_EQ(e.report, "");
}

TEST_P(TerminationRequest, WaitsForTheEndOfAHold) {
  const int sig = GetParam();
  const Ending e = in_child([sig](int fd) {
    {
      const TerminationHold hold;
      ::kill(::getpid(), sig);
      wait_until_taken_and_held(sig);
      say(fd, "held work done");
    }
    wait_for_the_end(fd);
  });
  EXPECT_EQ(e.signal, sig);
  EXPECT_EQ(e.report, "held work done");
}

INSTANTIATE_TEST_SUITE_P(Signals, TerminationRequest, ::testing::Values(SIGTERM, SIGINT),
                         [](const auto& info) { return std::string(info.param == SIGTERM ? "Term" : "Int"); });

TEST(TerminationHold, RestoresTheMaskOfTheThread) {
  sigset_t before, during, after;
  ::pthread_sigmask(SIG_BLOCK, nullptr, &before);
  {
    const TerminationHold hold;
    ::pthread_sigmask(SIG_BLOCK, nullptr, &during);
  }
  ::pthread_sigmask(SIG_BLOCK, nullptr, &after);
  EXPECT_TRUE(sigismember(&during, SIGTERM));
  EXPECT_TRUE(sigismember(&during, SIGINT));
  EXPECT_EQ(sigismember(&after, SIGTERM), sigismember(&before, SIGTERM));
  EXPECT_EQ(sigismember(&after, SIGINT), sigismember(&before, SIGINT));
}

}  // namespace
}  // namespace vorn
