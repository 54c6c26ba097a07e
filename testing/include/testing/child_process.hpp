#pragma once
// A program run as a child process: started in "/" (so it reads no `.env` file of the source
// tree) with exactly the given environment, its standard output and error on one pipe whose lines
// are handed to a callback as they come. The object going kills and reaps a child that finish()
// has not reaped.
#include <sys/resource.h>
#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace poller_testing {

class ChildProcess {
 public:
  // Called on the reading thread with each line (without its '\n') and the steady-clock time of
  // the read that completed it, in nanoseconds since the clock's epoch. An unterminated rest comes
  // as a last line once the output ends.
  using LineHandler = std::function<void(std::string_view line, std::int64_t at_ns)>;

  // Throws std::runtime_error when the pipe or the process cannot be made.
  ChildProcess(const std::string& program, const std::vector<std::string>& args, const std::vector<std::string>& env,
               LineHandler on_line);
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  pid_t pid() const noexcept { return pid_; }
  // Whether it still runs; leaves an ended child unreaped, so that finish() gets its usage.
  bool running() const;
  // Peak resident set of the live process, from /proc (kB).
  long peak_rss_kb() const;
  // Ends the process (a signal, or 0 to wait for its own exit), SIGKILL after `limit`, and returns
  // its usage once its output has been read to the end.
  rusage finish(int signal, std::chrono::seconds limit);
  // How it ended, once finished: "exit status N" or "signal N".
  std::string how_it_ended() const;
  // Whether it had ended before finish() was called.
  bool ended_early() const noexcept { return ended_early_; }

 private:
  pid_t pid_ = -1;
  bool reaped_ = false;
  bool ended_early_ = false;
  int status_ = 0;
  LineHandler on_line_;
  std::thread reader_;
};

}  // namespace poller_testing
