#include "common/termination.hpp"

#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <mutex>
#include <thread>

namespace vorn {

namespace {

// Held while a library call must not be disturbed by a termination request.
std::mutex g_hold;

sigset_t termination_signals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGINT);
  return set;
}

// Ends the process by the default action of `sig`, as if it had never been
// blocked: the parent sees the process killed by that signal.
[[noreturn]] void end_by_default_action(int sig) {
  ::signal(sig, SIG_DFL);
  sigset_t one;
  sigemptyset(&one);
  sigaddset(&one, sig);
  ::pthread_sigmask(SIG_UNBLOCK, &one, nullptr);
  ::raise(sig);
  ::_exit(128 + sig);  // not reached: the default action ends the process
}

void watch(sigset_t set) {
  int sig = 0;
  while (::sigwait(&set, &sig) != 0) {
  }
  // Waits for a held library call to return; the process ends while the
  // lock is held, so no later hold can begin.
  g_hold.lock();
  end_by_default_action(sig);
}

}  // namespace

void watch_termination_requests() {
  // The signals whose inherited action is not "ignore" are the ones the
  // watcher takes; read before anything is blocked or changed.
  sigset_t watched;
  sigemptyset(&watched);
  for (const int sig : {SIGTERM, SIGINT}) {
    struct sigaction inherited {};
    if (::sigaction(sig, nullptr, &inherited) == 0 &&
        !((inherited.sa_flags & SA_SIGINFO) == 0 && inherited.sa_handler == SIG_IGN)) {
      sigaddset(&watched, sig);
    }
  }
  const sigset_t set = termination_signals();
  sigset_t previous;
  ::pthread_sigmask(SIG_BLOCK, &set, &previous);
  if (sigisemptyset(&watched)) return;
  try {
    std::thread(watch, watched).detach();
  } catch (...) {
    ::pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    throw;
  }
}

TerminationHold::TerminationHold() {
  g_hold.lock();
  const sigset_t set = termination_signals();
  ::pthread_sigmask(SIG_BLOCK, &set, &previous_);
}

TerminationHold::~TerminationHold() {
  // A request that arrived meanwhile is delivered here, by the watcher or,
  // in a process without one, as soon as the mask is restored.
  ::pthread_sigmask(SIG_SETMASK, &previous_, nullptr);
  g_hold.unlock();
}

}  // namespace vorn
