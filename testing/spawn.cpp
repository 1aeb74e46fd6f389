#include "testing/spawn.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>

extern char** environ;

namespace tw::testbed {

Result<pid_t> SpawnGroup(const std::vector<std::string>& argv, const SpawnIo& io) {
  std::vector<std::string> args = argv;
  std::vector<char*> cargv;
  for (auto& a : args) cargv.push_back(a.data());
  cargv.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  if (io.out_fd >= 0) {
    posix_spawn_file_actions_adddup2(&fa, io.out_fd, 1);
  } else {
    std::string out = io.out_path.empty() ? "/dev/null" : io.out_path;
    posix_spawn_file_actions_addopen(&fa, 1, out.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
  }
  if (io.err_with_out) {
    posix_spawn_file_actions_adddup2(&fa, 1, 2);
  } else if (!io.err_path.empty()) {
    posix_spawn_file_actions_addopen(&fa, 2, io.err_path.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
  }
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawnattr_t at;
  posix_spawnattr_init(&at);
  posix_spawnattr_setpgroup(&at, 0);
  sigset_t none;
  sigemptyset(&none);
  posix_spawnattr_setsigmask(&at, &none);
  posix_spawnattr_setflags(&at, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK);
  pid_t pid = -1;
  int rc = ::posix_spawnp(&pid, cargv[0], &fa, &at, cargv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&at);
  if (rc != 0) return Error::FromErrno(rc, "start", argv[0]);
  return pid;
}

}  // namespace tw::testbed
