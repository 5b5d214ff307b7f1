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
  const testing::ChildEnding e = testing::in_watching_child([sig](int fd) {
    ::kill(::getpid(), sig);
    testing::wait_for_the_end(fd);
  });
  EXPECT_EQ(e.signal, sig);
  EXPECT_EQ(e.report, "");
}

TEST_P(TerminationRequest, SentToTheProcessFromAnotherThreadAlsoEndsIt) {
  const int sig = GetParam();
  const testing::ChildEnding e = testing::in_watching_child([sig](int fd) {
    // A thread created after the watcher blocks the signal too: the
    // request still reaches the watcher, not a handler in this thread.
    std::thread([sig] { ::kill(::getpid(), sig); }).join();
    testing::wait_for_the_end(fd);
  });
  EXPECT_EQ(e.signal, sig);
  EXPECT_EQ(e.report, "");
}

TEST_P(TerminationRequest, WaitsForTheEndOfAHold) {
  const int sig = GetParam();
  const testing::ChildEnding e = testing::in_watching_child([sig](int fd) {
    {
      const TerminationHold hold;
      ::kill(::getpid(), sig);
      wait_until_taken_and_held(sig);
      testing::say(fd, "held work done");
    }
    testing::wait_for_the_end(fd);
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
