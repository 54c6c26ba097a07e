/*
 * Works out how many CPUs the process may use. It counts the affinity mask, falls back to the
 * hardware thread count, and lowers the result to the tightest CPU quota of the process's cgroup.
 * The group path comes from /proc/self/cgroup and the mount from /proc/self/mountinfo. The quota
 * files are read in every directory from the group up to the mount root, and the result is
 * computed once and cached.
 */
#include "platform/async/processors.hpp"

#include <sched.h>

#include <algorithm>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/numbers.hpp"

namespace platform::async {
namespace {

std::optional<std::string> read_first_line(const std::string& path) {
  std::ifstream in(path);
  std::string line;
  if (!in || !std::getline(in, line)) return std::nullopt;
  return line;
}

std::optional<long long> parse_number(std::string_view text) {
  if (auto v = parse_decimal<long long>(text)) return *v;
  return std::nullopt;
}

// Quota and period of one cgroup directory, when it sets a quota.
std::optional<std::size_t> limit_in(const std::string& dir, bool v2) {
  long long quota = -1;
  long long period = 0;
  if (v2) {
    auto line = read_first_line(dir + "/cpu.max");
    if (!line) return std::nullopt;
    std::istringstream fields(*line);
    std::string q;
    std::string p;
    fields >> q >> p;
    // cpu.max holds "quota period", such as "150000 100000"; a quota of "max" means no limit.
    if (q == "max") return std::nullopt;
    auto qv = parse_number(q);
    auto pv = parse_number(p);
    if (!qv || !pv) return std::nullopt;
    quota = *qv;
    period = *pv;
  } else {
    auto q = read_first_line(dir + "/cpu.cfs_quota_us");
    auto p = read_first_line(dir + "/cpu.cfs_period_us");
    if (!q || !p) return std::nullopt;
    auto qv = parse_number(*q);
    auto pv = parse_number(*p);
    if (!qv || !pv) return std::nullopt;
    quota = *qv;
    period = *pv;
  }
  // A v1 quota of -1, meaning unlimited, is caught here, as is any zero period.
  if (quota <= 0 || period <= 0) return std::nullopt;
  // Rounds down to whole CPUs with a floor of 1. 250000/100000 gives 2, and 50000/100000 gives 0,
  // which is raised to 1.
  return std::max<std::size_t>(1, static_cast<std::size_t>(quota / period));
}

struct Mount {
  std::string root;
  std::string point;
};

// The cgroup2 mount, or the cgroup v1 mount that carries the cpu controller.
std::optional<Mount> find_mount(bool v2) {
  std::ifstream in("/proc/self/mountinfo");
  std::string line;
  while (std::getline(in, line)) {
    // The number of optional fields in a mountinfo line varies, so the line is split at the " - "
    // separator. The fourth and fifth fields before it are the root and the mount point; the type,
    // source and options follow it.
    const auto dash = line.find(" - ");
    if (dash == std::string::npos) continue;
    std::istringstream head(line.substr(0, dash));
    std::istringstream tail(line.substr(dash + 3));
    std::string id, parent, devno, root, point;
    head >> id >> parent >> devno >> root >> point;
    std::string fstype, source, options;
    tail >> fstype >> source >> options;
    if (v2 && fstype == "cgroup2") return Mount{root, point};
    if (!v2 && fstype == "cgroup") {
      std::istringstream opts(options);
      std::string opt;
      while (std::getline(opts, opt, ',')) {
        // A v1 hierarchy can combine controllers, as in the options rw,cpu,cpuacct; an option
        // named exactly cpu selects it.
        if (opt == "cpu") return Mount{root, point};
      }
    }
  }
  return std::nullopt;
}

std::optional<std::size_t> cgroup_limit() {
  std::ifstream in("/proc/self/cgroup");
  std::string line;
  std::optional<std::string> v1_path;
  std::optional<std::string> v2_path;
  while (std::getline(in, line)) {
    const auto first = line.find(':');
    const auto second = line.find(':', first + 1);
    if (first == std::string::npos || second == std::string::npos) continue;
    const std::string controllers = line.substr(first + 1, second - first - 1);
    const std::string path = line.substr(second + 1);
    // A line of the form 0::path is the cgroup2 entry. A line listing cpu among its controllers
    // sets v1_path, and v1 is chosen whenever that is found.
    if (line.compare(0, first, "0") == 0 && controllers.empty()) {
      v2_path = path;
      continue;
    }
    std::istringstream names(controllers);
    std::string name;
    while (std::getline(names, name, ',')) {
      if (name == "cpu") v1_path = path;
    }
  }
  const bool v2 = !v1_path.has_value();
  const std::optional<std::string>& own = v2 ? v2_path : v1_path;
  if (!own) return std::nullopt;
  auto mount = find_mount(v2);
  if (!mount) return std::nullopt;
  std::string relative = *own;
  // Inside a container the group path can start with the mount's root; stripping that prefix makes
  // the path relative to the mount point.
  if (mount->root != "/" && relative.rfind(mount->root, 0) == 0) relative = relative.substr(mount->root.size());
  // The tightest quota on the way from the process's group up to the mount's root.
  std::optional<std::size_t> best;
  for (;;) {
    if (auto limit = limit_in(mount->point + relative, v2)) best = best ? std::min(*best, *limit) : *limit;
    // Goes up one level per pass, for example /a/b, then /a, then the empty path for the mount
    // point itself, and stops after that one.
    if (relative.empty() || relative == "/") break;
    const auto slash = relative.rfind('/');
    relative = slash == std::string::npos ? std::string() : relative.substr(0, slash);
  }
  return best;
}

}  // namespace

std::size_t count_available_processors() {
  std::size_t count = 0;
  cpu_set_t set;
  CPU_ZERO(&set);
  // Pid 0 asks for the calling thread's affinity mask.
  if (sched_getaffinity(0, sizeof(set), &set) == 0) count = static_cast<std::size_t>(CPU_COUNT(&set));
  // hardware_concurrency may return 0, hence the floor of 1.
  if (count == 0) count = std::max(1u, std::thread::hardware_concurrency());
  if (auto limit = cgroup_limit()) count = std::min(count, *limit);
  return count;
}

std::size_t available_processors() {
  // The function-local static is computed once, with thread-safe initialisation, so quota changes
  // made later are not seen.
  static const std::size_t count = count_available_processors();
  return count;
}

}  // namespace platform::async
