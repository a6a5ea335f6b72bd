/*
 * Reads /proc/<pid>/fd, status and stat to fill a ProcessSample; a file that cannot be read leaves
 * its fields at -1. Descriptors are counted as directory entries, threads and memory come from
 * status lines, and CPU ticks are utime plus stime from stat.
 */
#include "host/sys/procfs.h"

#include <dirent.h>
#include <unistd.h>

#include <fstream>
#include <iterator>
#include <sstream>
#include <string>

namespace ptyrelay::host {

int countOpenFds(pid_t pid) {
  const std::string path = "/proc/" + std::to_string(pid) + "/fd";
  DIR* d = ::opendir(path.c_str());
  if (d == nullptr) return -1;
  int n = 0;
  while (const dirent* e = ::readdir(d)) {
    // Skips "." and ".."; descriptor entries are numbers.
    if (e->d_name[0] != '.') ++n;
  }
  ::closedir(d);
  return n;
}

ProcessSample sampleProcess(pid_t pid) {
  ProcessSample s;
  s.fds = countOpenFds(pid);
  const std::string dir = "/proc/" + std::to_string(pid);
  std::ifstream status(dir + "/status");
  std::string line;
  while (std::getline(status, line)) {
    std::istringstream in(line);
    std::string key;
    std::int64_t value = 0;
    in >> key >> value;
    if (key == "Threads:") s.threads = static_cast<int>(value);
    if (key == "VmRSS:") s.rssKib = value;
    if (key == "VmHWM:") s.hwmKib = value;
  }
  std::ifstream stat(dir + "/stat");
  const std::string all((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  // The fields after the command name, which is in parentheses and may hold anything.
  const std::size_t close = all.rfind(')');
  // rfind takes the last ')', so a ')' inside the name cannot shift the fields; close + 2 skips ")
  // ".
  if (close != std::string::npos && close + 2 <= all.size()) {
    std::istringstream in(all.substr(close + 2));
    std::string field;
    std::int64_t utime = -1;
    std::int64_t stime = -1;
    // Numbered as in proc(5): state is field 3, utime 14, stime 15.
    for (int i = 3; i <= 15 && in >> field; ++i) {
      if (i == 14) utime = std::stoll(field);
      if (i == 15) stime = std::stoll(field);
    }
    // For example, utime 120 and stime 30 give 150 ticks; if either is missing, cpuTicks stays -1.
    if (utime >= 0 && stime >= 0) s.cpuTicks = utime + stime;
  }
  return s;
}

long clockTicksPerSecond() {
  return ::sysconf(_SC_CLK_TCK);
}

}  // namespace ptyrelay::host
