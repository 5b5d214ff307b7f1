// The signal state of a freshly started command: a test that forks a child
// to see how SIGTERM and SIGINT end it sets that state up itself, whatever
// the test process inherited (a script's background job starts with SIGINT
// ignored, and a process may start with SIGTERM ignored too).
#pragma once

namespace vorn::testing {

// SIGTERM and SIGINT at their default actions and no signal blocked, as a
// shell starts a foreground command. Uses system calls only, so the child
// of a fork may call it.
void default_termination_signals();

}  // namespace vorn::testing
