// A control channel served on a thread of the test, and a raw client for it.
#pragma once

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>

#include "core/ipc/ipc.h"

namespace tw::ipc::testing {

class Channel : public ::testing::Test {
 protected:
  void Start(Handler h, PeerCheck check = nullptr, ServeLimits limits = {}) {
    path_ = ::testing::TempDir() + "tw-ipc-" + std::to_string(::getpid()) + "/" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name() + ".sock";
    auto l = Listen(path_);
    ASSERT_TRUE(l) << l.error().message();
    listener_ = std::move(*l);
    server_ = std::thread([this, h, check, limits] { (void)Serve(*listener_, h, check, limits); });
  }
  void TearDown() override {
    if (listener_) listener_->Close();
    if (server_.joinable()) server_.join();
    std::error_code ec;
    std::filesystem::remove_all(std::filesystem::path(path_).parent_path(), ec);
  }
  // A raw connection to the channel (-1 when it cannot be made).
  int Connect() {
    int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::strcpy(a.sun_path, path_.c_str());
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
      ::close(fd);
      return -1;
    }
    return fd;
  }
  // Sends raw bytes and reads until the server closes or `lines` lines arrived.
  std::string Raw(const std::string& bytes, int lines) {
    int fd = Connect();
    EXPECT_GE(fd, 0);
    std::size_t off = 0;
    while (off < bytes.size()) {
      ssize_t n = ::send(fd, bytes.data() + off, bytes.size() - off, MSG_NOSIGNAL);
      if (n <= 0) break;
      off += static_cast<std::size_t>(n);
    }
    ::shutdown(fd, SHUT_WR);  // the last line may end without a newline: the end of stream ends it
    std::string got;
    char buf[4096];
    while (std::count(got.begin(), got.end(), '\n') < lines) {
      ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n <= 0) break;
      got.append(buf, static_cast<std::size_t>(n));
    }
    ::close(fd);
    return got;
  }
  std::string path_;
  std::unique_ptr<Listener> listener_;
  std::thread server_;
};

}  // namespace tw::ipc::testing
