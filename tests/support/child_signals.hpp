// Child processes for tests of how SIGTERM and SIGINT end a process: the
// signal state of a freshly started command, whatever the test process
// inherited (a script's background job starts with SIGINT ignored, and a
// process may start with SIGTERM ignored too); a child that watches for
// termination requests as the program does; and what a process can be
// seen to catch from outside.
#pragma once

#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <stdexcept>
#include <string>

#include "common/termination.hpp"

namespace vorn::testing {

// SIGTERM and SIGINT at their default actions and no signal blocked, as a
// shell starts a foreground command. Uses system calls only, so the child
// of a fork may call it.
void default_termination_signals();

// Whether process `pid` has a handler installed for `sig` (its SigCgt mask
// in /proc/<pid>/status); false when that cannot be read.
bool catches_signal(int pid, int sig);

// Writes `text` to the file descriptor `fd` (a child's report).
void say(int fd, const char* text);

// Waits until the process ends; a handler that caught the request would
// wake it and report "survived", and the alarm of in_watching_child ends a
// child that nothing else ends.
[[noreturn]] void wait_for_the_end(int fd);

struct ChildEnding {
  int signal = 0;      // the signal that killed the child, 0 if it exited
  int status = -1;     // its exit status when it exited
  std::string report;  // what it wrote to the pipe before it ended
};

// Runs `body` in a child process that starts with default_termination_signals
// and watches for termination requests; `body` may write to the file
// descriptor it is given. A child that nothing ends is ended after two
// minutes by SIGALRM, which no test expects.
template <class F>
ChildEnding in_watching_child(F&& body) {
  int fds[2];
  if (::pipe(fds) != 0) throw std::runtime_error("pipe");
  const pid_t pid = ::fork();
  if (pid < 0) throw std::runtime_error("fork");
  if (pid == 0) {
    ::close(fds[0]);
    ::alarm(120);
    default_termination_signals();
    watch_termination_requests();
    body(fds[1]);
    ::_exit(0);
  }
  ::close(fds[1]);
  ChildEnding e;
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

}  // namespace vorn::testing
