// Resident memory of the control channel's server (in this process, default limits) while local
// clients flood it: N connections that each send a megabyte without a line end, then the same
// number holding a request line just under the limit; and after they have all gone. Talks only to
// a socket in the temporary folder.
//
//   ipc_bench [connections] [rounds]
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "core/ipc/ipc.h"

namespace {

using namespace tw;

long RssKiB() {
  std::ifstream in("/proc/self/status");
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("VmRSS:", 0) == 0) return std::strtol(line.c_str() + 6, nullptr, 10);
  }
  return -1;
}

int Connect(const std::string& path) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  std::strncpy(a.sun_path, path.c_str(), sizeof a.sun_path - 1);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Opens n connections that each send `bytes` (non-blocking: what the server does not read stays
// unsent) and keeps them open.
std::vector<int> Flood(const std::string& path, int n, const std::string& bytes) {
  std::vector<int> fds;
  for (int i = 0; i < n; ++i) {
    int fd = Connect(path);
    if (fd < 0) continue;
    std::size_t off = 0;
    for (int tries = 0; off < bytes.size() && tries < 200; ++tries) {
      ssize_t w = ::send(fd, bytes.data() + off, bytes.size() - off, MSG_NOSIGNAL | MSG_DONTWAIT);
      if (w > 0) {
        off += static_cast<std::size_t>(w);
      } else if (errno == EAGAIN) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      } else {
        break;
      }
    }
    fds.push_back(fd);
  }
  return fds;
}

void Settle() { std::this_thread::sleep_for(std::chrono::milliseconds(500)); }

}  // namespace

int main(int argc, char** argv) {
  int n = argc > 1 ? std::atoi(argv[1]) : 300;
  int rounds = argc > 2 ? std::atoi(argv[2]) : 3;
  std::string path = "/tmp/tw-ipc-bench-" + std::to_string(::getpid()) + ".sock";
  auto l = ipc::Listen(path);
  if (!l) {
    std::fprintf(stderr, "listen: %s\n", l.error().message().c_str());
    return 1;
  }
  std::thread server([&] {
    (void)ipc::Serve(**l, [](const ipc::Request&) { return ipc::Response{true, "", std::nullopt}; }, nullptr);
  });
  Settle();
  std::printf("idle                                                  rss %6ld KiB\n", RssKiB());

  // Rounds show whether what stays after a flood grows with more floods or is held once.
  for (int round = 1; round <= rounds; ++round) {
    auto fds = Flood(path, n, std::string(1 << 20, 'x'));
    Settle();
    std::printf("round %d: %4d connections, 1 MiB without a newline   rss %6ld KiB\n", round, n, RssKiB());
    for (int fd : fds) ::close(fd);

    fds = Flood(path, n, "{\"cmd\":\"ping\",\"pad\":\"" + std::string(ipc::kMaxRequestLine - 40, 'x'));
    Settle();
    std::printf("round %d: %4d connections, a line just under the limit rss %6ld KiB\n", round, n, RssKiB());
    for (int fd : fds) ::close(fd);

    // One more connection joins the threads that have ended.
    Settle();
    (void)ipc::Call(path, ipc::Request{"ping"});
    Settle();
    std::printf("round %d: after they closed                          rss %6ld KiB\n", round, RssKiB());
  }
  (*l)->Close();
  server.join();
  ::unlink(path.c_str());
  return 0;
}
