// Termination requests: SIGTERM (a batch system's cancel) and SIGINT (Ctrl-C).
//
// They must always end the run as their default action does (killed by the
// signal: status 143 or 130 in a shell). A library may get in the way: the
// graph library that computes the fill-reducing ordering installs its own
// SIGTERM handler while it runs, and a SIGTERM caught by that handler makes
// the ordering fail instead of ending the process - the run then went on
// with another ordering and ended normally. A signal sent to the process
// goes to any thread that does not block it, so blocking it only in the
// thread that calls the library is not enough.
//
// So the program blocks both signals in every thread and takes them in one
// watcher thread, which ends the process with the signal's default action -
// after any library call that holds termination requests has returned.
//
// A signal that the program inherits as ignored stays ignored: a shell
// starts a script's background job with SIGINT ignored, so that a Ctrl-C
// meant for the foreground job leaves it running. Such a signal is still
// blocked in every thread (a library's handler never sees it), but the
// watcher does not take it.
#pragma once

#include <signal.h>

namespace vorn {

// Blocks SIGTERM and SIGINT in the calling thread (and so in every thread it
// creates later) and starts the watcher thread for those of them that were
// not ignored when the program started. Call it once, before any other
// thread exists. A termination request that arrives while a
// TerminationHold is alive waits for its end; any other ends the process at
// once, by the signal's default action. When the watcher thread cannot be
// started, the calling thread's signal mask is restored and
// std::system_error is thrown.
void watch_termination_requests();

// For its life, termination requests wait: SIGTERM and SIGINT are blocked
// in the calling thread, and the watcher does not act on one that arrives.
// Wrap library calls that install their own handlers for these signals.
// Holds may not nest.
class TerminationHold {
 public:
  TerminationHold();
  ~TerminationHold();
  TerminationHold(const TerminationHold&) = delete;
  TerminationHold& operator=(const TerminationHold&) = delete;

 private:
  sigset_t previous_;  // the calling thread's mask before the hold
};

}  // namespace vorn
