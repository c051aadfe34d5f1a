#include "util/test-port.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <random>
#include <string>
#include <utility>
#include <vector>

namespace orvex {
namespace {

// Below Linux's default ephemeral range (32768-60999), clear of the
// daemons' default ports (21000-26000, the resource manager's 15000 and its
// callback's 28000) that a local cluster or a daemon's default may hold.
constexpr int kRanges[][2] = {{10000, 15000}, {15001, 20000}, {27000, 28000}, {28001, 32768}};
constexpr const char* kLockDir = "/tmp/orvex-test-ports";

bool BindsOnAnyAddress(int port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_ANY);
  addr.sin_port = htons(static_cast<uint16_t>(port));
  bool ok = bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0;
  close(fd);
  return ok;
}

// The lock files this process holds, removed when it exits through exit()
// (a killed process, or one that ends with _exit(), leaves its empty files
// behind, which the next taker reuses).
std::vector<std::pair<int, std::string>>* held = nullptr;

void RemoveHeld() {
  for (const auto& entry : *held) {
    unlink(entry.second.c_str());
    close(entry.first);
  }
  held->clear();
}

// True when 'fd' is still the file at 'path': a holder unlinks its file
// before it lets go of the lock, so a lock won on an unlinked file is stale.
bool StillLinked(int fd, const std::string& path) {
  struct stat open_file, named;
  return fstat(fd, &open_file) == 0 && stat(path.c_str(), &named) == 0 &&
         open_file.st_ino == named.st_ino && open_file.st_dev == named.st_dev;
}

}  // namespace

int PickTestPort() {
  static std::mutex lock;
  std::lock_guard<std::mutex> l(lock);
  mkdir(kLockDir, 0777);
  // Sticky and writable by all, so runs under other users share it.
  chmod(kLockDir, 01777);
  int total = 0;
  for (const auto& r : kRanges) total += r[1] - r[0];
  std::random_device seed;
  std::mt19937 random(seed() ^ static_cast<unsigned>(getpid()));
  const int start = static_cast<int>(random() % static_cast<unsigned>(total));
  for (int i = 0; i < total; ++i) {
    int index = (start + i) % total;
    int port = 0;
    for (const auto& r : kRanges) {
      if (index < r[1] - r[0]) {
        port = r[0] + index;
        break;
      }
      index -= r[1] - r[0];
    }
    const std::string path = std::string(kLockDir) + "/" + std::to_string(port) + ".lock";
    int fd = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
    if (fd < 0) continue;
    // A lock is per open file: a second open of the same file in this
    // process does not get it either.
    if (flock(fd, LOCK_EX | LOCK_NB) != 0 || !StillLinked(fd, path)) {
      close(fd);
      continue;
    }
    if (!BindsOnAnyAddress(port)) {
      close(fd);
      continue;
    }
    // The descriptor stays open (and the lock held) until the process ends.
    if (held == nullptr) {
      held = new std::vector<std::pair<int, std::string>>();
      atexit(RemoveHeld);
    }
    held->emplace_back(fd, path);
    return port;
  }
  fprintf(stderr, "PickTestPort: no free port left in the test ranges\n");
  abort();
}

}  // namespace orvex
