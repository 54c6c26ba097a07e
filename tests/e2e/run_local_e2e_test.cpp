// scripts/run-local under a terminal of its own, stopped each way an operator stops it: a SIGTERM
// to the script, Ctrl-C, the terminal closed, and kill -9 followed by the stop command the script
// printed. Each must leave no process, no listening port and no file behind, and every port it
// listened on must have been on loopback.
#include <gtest/gtest.h>
#include <pty.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <map>
#include <mutex>
#include <optional>
#include <poll.h>
#include <random>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#ifndef TOLM_POLLER_BIN
#error "TOLM_POLLER_BIN must name the program"
#endif
#ifndef LOCAL_CHAIN_BIN
#error "LOCAL_CHAIN_BIN must name the stand-in nodes"
#endif
#ifndef SOURCE_DIR
#error "SOURCE_DIR must name the source tree"
#endif

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Live processes (zombies left out) whose environment holds `mark`.
std::vector<int> marked_processes(const std::string& mark) {
  std::vector<int> out;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator("/proc", ec)) {
    const std::string name = entry.path().filename();
    if (name.empty() || !std::all_of(name.begin(), name.end(), ::isdigit)) continue;
    const std::string environ = read_file(entry.path() / "environ");
    if (environ.find(mark) == std::string::npos) continue;
    const std::string stat = read_file(entry.path() / "stat");
    const auto close = stat.rfind(')');
    if (close == std::string::npos || close + 2 >= stat.size() || stat[close + 2] == 'Z') continue;
    out.push_back(std::stoi(name));
  }
  return out;
}

std::string command_of(int pid) { return read_file("/proc/" + std::to_string(pid) + "/comm"); }

struct Listener {
  std::string address;  // as /proc/net/tcp writes it, in hex
  int port = 0;
  bool loopback = false;
};

// The listening TCP sockets by inode.
std::map<std::string, Listener> listeners() {
  std::map<std::string, Listener> out;
  for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
    std::istringstream lines(read_file(table));
    std::string line;
    std::getline(lines, line);  // the header
    while (std::getline(lines, line)) {
      std::istringstream f(line);
      std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
      f >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >> timeout >> inode;
      if (state != "0A") continue;
      const auto colon = local.find(':');
      Listener l;
      l.address = local.substr(0, colon);
      l.port = std::stoi(local.substr(colon + 1), nullptr, 16);
      // 127.0.0.0/8 (the first byte of the address is last in the host-order hex), or ::1.
      l.loopback =
          (l.address.size() == 8 && l.address.substr(6) == "7F") || l.address == "00000000000000000000000001000000";
      out[inode] = l;
    }
  }
  return out;
}

// The listening sockets of `pids`.
std::vector<Listener> listeners_of(const std::vector<int>& pids) {
  const auto all = listeners();
  std::vector<Listener> out;
  for (int pid : pids) {
    std::error_code ec;
    for (const auto& fd : fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec)) {
      std::error_code link_ec;
      const std::string target = fs::read_symlink(fd.path(), link_ec);
      if (link_ec || !target.starts_with("socket:[")) continue;
      const auto found = all.find(target.substr(8, target.size() - 9));
      if (found != all.end()) out.push_back(found->second);
    }
  }
  return out;
}

bool eventually(const std::function<bool()>& done, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (done()) return true;
    std::this_thread::sleep_for(50ms);
  }
  return done();
}

// run-local on a pseudo-terminal, its output collected; the terminal's side is ours.
class Terminal {
 public:
  // `extra_env` is added to the script's environment; with `hangup_ignored` the script and its
  // children start with SIGHUP ignored.
  Terminal(const std::string& mark, const fs::path& tmp, const std::vector<std::string>& extra_env,
           bool hangup_ignored) {
    std::vector<std::string> env = {"PATH=" + std::string(std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin"),
                                    "TMPDIR=" + tmp.string(),
                                    "TOLM_POLLER_BIN=" TOLM_POLLER_BIN,
                                    "LOCAL_CHAIN_BIN=" LOCAL_CHAIN_BIN,
                                    "HOME=" + std::string(std::getenv("HOME") ? std::getenv("HOME") : "/"),
                                    "NO_COLOR=1",
                                    "TOLM_RUN_LOCAL_MARK=" + mark};
    env.insert(env.end(), extra_env.begin(), extra_env.end());
    std::vector<char*> envp;
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    std::string bash = "/bin/bash", script = SOURCE_DIR "/scripts/run-local";
    std::vector<char*> argv = {bash.data(), script.data(), nullptr};

    pid_ = forkpty(&master_, nullptr, nullptr, nullptr);
    if (pid_ < 0) throw std::runtime_error("forkpty failed");
    if (pid_ == 0) {
      sigset_t none;
      sigemptyset(&none);
      sigprocmask(SIG_SETMASK, &none, nullptr);
      for (int s : {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGPIPE}) signal(s, SIG_DFL);
      if (hangup_ignored) signal(SIGHUP, SIG_IGN);
      execve(argv[0], argv.data(), envp.data());
      _exit(127);
    }
    reader_ = std::thread([this] { read_output(); });
  }
  ~Terminal() {
    if (pid_ > 0 && !reaped_) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    hang_up();
  }

  pid_t pid() const { return pid_; }
  std::string output() const {
    std::lock_guard lock(mutex_);
    return output_;
  }
  // Ctrl-C typed at the terminal: the line discipline signals the foreground process group.
  void type_interrupt() { (void)!write(master_, "\x03", 1); }
  // The terminal closed: the kernel hangs up the session.
  void hang_up() {
    stop_reading_ = true;
    if (reader_.joinable()) reader_.join();
    if (master_ >= 0) close(master_);
    master_ = -1;
  }
  // Whether the script has ended, reaping it.
  bool ended() {
    int status = 0;
    if (!reaped_ && waitpid(pid_, &status, WNOHANG) == pid_) {
      reaped_ = true;
      status_ = status;
    }
    return reaped_;
  }
  // The script's wait status once it has ended within `limit`.
  std::optional<int> wait_for_exit(std::chrono::seconds limit) {
    if (!eventually([&] { return ended(); }, limit)) return std::nullopt;
    return status_;
  }

 private:
  void read_output() {
    char buffer[4096];
    while (!stop_reading_) {
      pollfd p{master_, POLLIN, 0};
      if (poll(&p, 1, 50) <= 0) continue;
      const ssize_t n = read(master_, buffer, sizeof buffer);
      if (n <= 0) break;  // EIO once every process has closed the terminal
      std::lock_guard lock(mutex_);
      output_.append(buffer, static_cast<std::size_t>(n));
    }
  }

  int master_ = -1;
  pid_t pid_ = -1;
  bool reaped_ = false;
  int status_ = 0;
  std::atomic<bool> stop_reading_{false};
  mutable std::mutex mutex_;
  std::string output_;
  std::thread reader_;
};

// The text after `prefix` up to the end of its line.
std::string line_after(const std::string& text, const std::string& prefix) {
  const auto at = text.find(prefix);
  if (at == std::string::npos) return "";
  const auto start = at + prefix.size();
  return text.substr(start, text.find_first_of("\r\n", start) - start);
}

// The values of `name` in the environment of `pid`.
std::vector<std::string> environment_values(int pid, const std::string& name) {
  std::vector<std::string> out;
  std::istringstream entries(read_file("/proc/" + std::to_string(pid) + "/environ"));
  for (std::string entry; std::getline(entries, entry, '\0');) {
    if (entry.starts_with(name + "=")) out.push_back(entry.substr(name.size() + 1));
  }
  return out;
}

// Runs `command` with /bin/sh; its wait status.
int run_shell(const std::string& command) {
  std::string sh = "/bin/sh", c = "-c", text = command;
  std::vector<char*> argv = {sh.data(), c.data(), text.data(), nullptr};
  pid_t pid = 0;
  if (posix_spawn(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0) return -1;
  int status = 0;
  waitpid(pid, &status, 0);
  return status;
}

const std::string kStopCommand = "after a kill -9 of this script, stop what it started with: ";

struct Stop {
  const char* name;
  std::vector<std::string> env;  // added to the script's environment
  bool hangup_ignored;
  std::function<void(Terminal&)> act;
  int status;  // of the script: its exit status, or 128 + the signal that ended it
};

// One run, stopped by `stop`; what went wrong, one entry per fault.
std::vector<std::string> run_and_stop(const Stop& stop) {
  std::vector<std::string> faults;
  const std::string mark =
      std::string(stop.name) + "." + std::to_string(getpid()) + "." + std::to_string(std::random_device{}());
  fs::path tmp = fs::temp_directory_path() / ("run-local-test." + mark);
  fs::create_directories(tmp);

  std::vector<int> pids;
  std::vector<Listener> ports;
  std::string broker_dir;
  {
    Terminal terminal(mark, tmp, stop.env, stop.hangup_ignored);
    // A broker boots in seconds, or minutes on a machine that is busy with builds.
    const auto started = [&] { return terminal.output().find("Poller Started") != std::string::npos; };
    if (!eventually([&] { return started() || terminal.ended(); }, 300s) || !started()) {
      faults.push_back("the service did not start: " + terminal.output());
    }
    const std::string out = terminal.output();
    broker_dir = line_after(out, "rabbitmqctl for this broker: ");
    if (broker_dir.ends_with("/rabbitmqctl")) broker_dir.resize(broker_dir.size() - 12);
    if (broker_dir.empty() || !fs::exists(broker_dir)) faults.push_back("no broker directory in: " + out);
    if (line_after(out, "broker: ").find("amqp://guest:***@127.0.0.1:") != 0) {
      faults.push_back("the broker's URL, its password hidden, is not shown: " + out);
    }
    // A variable set to the empty value reaches the service as it is.
    const bool event_queue_empty = std::count(stop.env.begin(), stop.env.end(), "EVENT_QUEUE=") > 0;
    const char* spans_text = event_queue_empty ? "EVENT_QUEUE or EVENT_EXCHANGE is empty" : "amqp-get --port=";
    if (out.find(spans_text) == std::string::npos) faults.push_back(std::string("no '") + spans_text + "' in: " + out);
    if (line_after(out, kStopCommand).empty()) faults.push_back("no stop command in: " + out);

    pids = marked_processes(mark);
    std::set<std::string> commands;
    for (int pid : pids) {
      commands.insert(command_of(pid));
      if (command_of(pid) != "tolm-poller\n") continue;
      const auto values = environment_values(pid, "EVENT_QUEUE");
      const std::vector<std::string> expected = {event_queue_empty ? "" : "events"};
      if (values != expected) faults.push_back("the service's EVENT_QUEUE: " + ::testing::PrintToString(values));
    }
    for (const char* needed : {"tolm-poller\n", "local-chain\n", "beam.smp\n", "epmd\n"}) {
      if (!commands.contains(needed)) faults.push_back(std::string("no process ") + needed);
    }
    ports = listeners_of(pids);
    if (ports.size() < 5) faults.push_back("expected the broker's, epmd's and the nodes' ports");
    for (const auto& l : ports) {
      if (!l.loopback) faults.push_back("port " + std::to_string(l.port) + " listens on " + l.address);
    }

    stop.act(terminal);
    const auto status = terminal.wait_for_exit(60s);
    if (!status) {
      faults.push_back("the script did not end");
    } else if ((WIFEXITED(*status) ? WEXITSTATUS(*status) : 128 + WTERMSIG(*status)) != stop.status) {
      faults.push_back("the script ended with wait status " + std::to_string(*status));
    }
  }

  // A process sent TERM a moment ago may still be on its way out.
  eventually([&] { return marked_processes(mark).empty(); }, 30s);
  const auto left = marked_processes(mark);
  for (int pid : left) faults.push_back("process left: " + std::to_string(pid) + " " + command_of(pid));
  for (int pid : left) kill(pid, SIGKILL);
  std::set<int> open;
  for (const auto& [inode, l] : listeners()) open.insert(l.port);
  for (const auto& l : ports) {
    if (open.contains(l.port)) faults.push_back("port left listening: " + std::to_string(l.port));
  }
  if (!broker_dir.empty() && fs::exists(broker_dir)) faults.push_back("broker directory left: " + broker_dir);
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(tmp, ec)) faults.push_back("file left: " + entry.path().string());
  fs::remove_all(tmp, ec);
  return faults;
}

TEST(RunLocal, EachWayOfStoppingItLeavesNothingAndEveryPortWasOnLoopback) {
  // The script leads the terminal's session here, and the end of a session's leader hangs up its
  // terminal: with SIGHUP ignored, its children outlive a kill -9 as under a shell's terminal.
  const auto kill_and_stop = [](Terminal& t) {
    kill(t.pid(), SIGKILL);
    const int status = run_shell(line_after(t.output(), kStopCommand));
    EXPECT_TRUE(WIFEXITED(status)) << status;
  };
  const std::vector<Stop> stops = {
      {"term", {}, false, [](Terminal& t) { kill(t.pid(), SIGTERM); }, 143},
      {"int", {}, false, [](Terminal& t) { t.type_interrupt(); }, 130},
      {"hup", {}, false, [](Terminal& t) { t.hang_up(); }, 129},
      {"kill", {"EVENT_QUEUE="}, true, kill_and_stop, 137},
  };
  // Side by side: each run boots its own broker, which takes seconds.
  std::vector<std::future<std::vector<std::string>>> runs;
  for (const auto& stop : stops) runs.push_back(std::async(std::launch::async, run_and_stop, stop));
  for (std::size_t i = 0; i < stops.size(); ++i) {
    const auto faults = runs[i].get();
    EXPECT_TRUE(faults.empty()) << stops[i].name << ":\n" << ::testing::PrintToString(faults);
  }
}

}  // namespace
