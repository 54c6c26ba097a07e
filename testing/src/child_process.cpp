/*
 * Runs a program as a child with an exact environment and / as its working directory, merging its
 * stdout and stderr into a pipe. A reader thread passes each complete output line, with a
 * steady-clock timestamp, to the line callback. finish signals the child, reaps it within a time
 * limit and returns its resource usage. If finish never ran, the destructor kills and reaps the
 * child. running and peak_rss_kb inspect the child without reaping it.
 */
#include "testing/child_process.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <stdexcept>
#include <utility>

namespace poller_testing {
namespace {

std::int64_t mono_ns() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

}  // namespace

ChildProcess::ChildProcess(const std::string& program, const std::vector<std::string>& args,
                           const std::vector<std::string>& env, LineHandler on_line)
    : on_line_(std::move(on_line)) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
  std::vector<std::string> argv_s = {program};
  argv_s.insert(argv_s.end(), args.begin(), args.end());
  // Every argument array is built before fork, so the child runs only dup2, chdir, execve and
  // _exit, with no allocation.
  std::vector<std::string> env_s = env;
  std::vector<char*> argv, envp;
  for (auto& a : argv_s) argv.push_back(a.data());
  argv.push_back(nullptr);
  for (auto& e : env_s) envp.push_back(e.data());
  envp.push_back(nullptr);
  pid_ = ::fork();
  if (pid_ < 0) {
    ::close(fds[0]);
    ::close(fds[1]);
    throw std::runtime_error("fork");
  }
  if (pid_ == 0) {
    ::dup2(fds[1], 1);
    ::dup2(fds[1], 2);
    // Exit code 126 means chdir failed and 127 means execve failed; how_it_ended reports both as
    // exit statuses.
    if (::chdir("/") != 0) ::_exit(126);
    ::execve(argv[0], argv.data(), envp.data());
    ::_exit(127);
  }
  ::close(fds[1]);
  // Each read takes one timestamp, so all lines from that read share it; a partial line waits in
  // pending for its newline.
  reader_ = std::thread([this, fd = fds[0]] {
    std::string pending;
    char buf[65536];
    for (;;) {
      const ssize_t n = ::read(fd, buf, sizeof buf);
      if (n <= 0) break;
      const std::int64_t now = mono_ns();
      pending.append(buf, static_cast<std::size_t>(n));
      std::size_t start = 0;
      // For example, pending "a\nb\nc" gives calls for "a" and "b" and leaves "c".
      for (std::size_t nl; (nl = pending.find('\n', start)) != std::string::npos; start = nl + 1) {
        on_line_(std::string_view(pending).substr(start, nl - start), now);
      }
      pending.erase(0, start);
    }
    // At end of file, an unterminated last line is still delivered.
    if (!pending.empty()) on_line_(pending, mono_ns());
    ::close(fd);
  });
}

ChildProcess::~ChildProcess() {
  // The child is killed before the join, so the pipe's write end closes and the reader sees end of
  // file.
  if (pid_ > 0 && !reaped_) {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  if (reader_.joinable()) reader_.join();
}

bool ChildProcess::running() const {
  if (reaped_) return false;
  siginfo_t info{};
  // WNOWAIT leaves the child unreaped, so finish can still collect its status and usage; a zero
  // si_pid means the child has not ended yet.
  if (::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT) != 0) return false;
  return info.si_pid == 0;
}

long ChildProcess::peak_rss_kb() const {
  // VmHWM is the peak resident set in kB; call this before finish, while /proc still has the
  // entry. It returns 0 when the line is not found.
  std::ifstream status("/proc/" + std::to_string(pid_) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    // The 6 skips "VmHWM:"; strtol skips the spaces before the number.
    if (line.rfind("VmHWM:", 0) == 0) return std::strtol(line.c_str() + 6, nullptr, 10);
  }
  return 0;
}

// A signal of 0 sends nothing and only waits. The child is polled every 5 ms, and past the limit
// it gets SIGKILL and a blocking wait.
rusage ChildProcess::finish(int signal, std::chrono::seconds limit) {
  if (!running()) {
    ended_early_ = true;
  } else if (signal != 0) {
    ::kill(pid_, signal);
  }
  rusage usage{};
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    int status = 0;
    const pid_t got = ::wait4(pid_, &status, WNOHANG, &usage);
    if (got == pid_) {
      status_ = status;
      break;
    }
    if (std::chrono::steady_clock::now() > deadline) {
      ::kill(pid_, SIGKILL);
      ::wait4(pid_, &status, 0, &usage);
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  reaped_ = true;
  // The reader is joined only after reaping, so every line has been delivered when finish returns.
  if (reader_.joinable()) reader_.join();
  return usage;
}

std::string ChildProcess::how_it_ended() const {
  if (WIFSIGNALED(status_)) return "signal " + std::to_string(WTERMSIG(status_));
  return "exit status " + std::to_string(WEXITSTATUS(status_));
}

}  // namespace poller_testing
