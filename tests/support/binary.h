// The real executable started as a child process, for the tests that run it end to end.
#pragma once

#include <sys/types.h>

#include <functional>
#include <string>
#include <vector>

namespace corvane::testing {

class Binary {
 public:
  // Starts the executable with `args`, standard output on a pipe. `inChild` runs in the
  // child before the program starts (only async-signal-safe calls there).
  explicit Binary(const std::vector<std::string>& args, const std::function<void()>& inChild = {});
  // Kills the process if it still runs.
  ~Binary();
  Binary(const Binary&) = delete;
  Binary& operator=(const Binary&) = delete;

  pid_t pid() const { return pid_; }
  // The next line printed on standard output (without its line feed).
  std::string firstLine();
  // Sends the signal and waits for the end; see wait().
  int stop(int sig);
  // Waits for the end: the exit status, or -1 when a signal ended the process.
  int wait();

 private:
  pid_t pid_ = -1;
  int out_ = -1;
  bool exited_ = false;
  int status_ = 0;  // as waitpid reported it
};

// A loopback port that was free a moment ago.
int freePort();
// The port of the first "127.0.0.1:<port>" in a line; -1 when there is none.
int portOf(const std::string& line);

}  // namespace corvane::testing
