#pragma once
// A loop-back engine server for the tests of external remotes: a bare
// repository served by `zarn test-serve` on 127.0.0.2 (127.0.0.1 counts as
// local by rule), stopped by its process id only.

#include "run_program.hpp"
#include "temp_dir.hpp"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <poll.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

namespace corvane::testkit {

// A socket bound to a free port of 127.0.0.2, not yet listening.
inline int bound_loopback_socket(int& port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(0x7f000002);
  ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
  socklen_t length = sizeof address;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  port = ntohs(address.sin_port);
  return fd;
}

// A port on 127.0.0.2 that nothing listens on right now.
inline int free_loopback_port() {
  int port = 0;
  ::close(bound_loopback_socket(port));
  return port;
}

// A misbehaving server on 127.0.0.2: it takes every connection and hands it to
// `answer` on its own thread, one at a time, until it goes out of scope, when
// it closes them all (`answer` hangs up with shutdown, or says nothing).
class ScriptedListener {
 public:
  explicit ScriptedListener(std::function<void(int)> answer) {
    fd_ = bound_loopback_socket(port_);
    EXPECT_EQ(::listen(fd_, 16), 0);
    thread_ = std::thread([this, answer = std::move(answer)] {
      while (!stopping_) {
        pollfd waiting{fd_, POLLIN, 0};
        if (::poll(&waiting, 1, 50) != 1) continue;
        answering_ = true;
        taken_.push_back(::accept(fd_, nullptr, nullptr));
        answer(taken_.back());
        answering_ = false;
      }
    });
  }
  ~ScriptedListener() {
    stopping_ = true;
    thread_.join();
    for (int connection : taken_) ::close(connection);
    ::close(fd_);
  }
  ScriptedListener(const ScriptedListener&) = delete;
  ScriptedListener& operator=(const ScriptedListener&) = delete;

  std::uint16_t port() const { return static_cast<std::uint16_t>(port_); }
  std::string url(const std::string& name) const { return fmt::format("grpc://127.0.0.2:{}/{}", port_, name); }

  // Until every connection made so far has been taken and answered: a
  // client's connect on loopback returns once the connection waits in the
  // listener's queue, before this thread has seen it. The queue's length is
  // read first, so a connection taken in between is still being answered.
  void wait_until_answered() const {
    for (int i = 0; i < 1000; ++i) {
      tcp_info info{};
      socklen_t size = sizeof info;
      ASSERT_EQ(::getsockopt(fd_, IPPROTO_TCP, TCP_INFO, &info, &size), 0);
      if (info.tcpi_unacked == 0 && !answering_) return;  // a listener's unacked: its queue's length
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    FAIL() << "connections still waiting for the listener after 10 s";
  }

 private:
  int fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stopping_{false};
  std::atomic<bool> answering_{false};
  std::vector<int> taken_;
  std::thread thread_;
};

class TestServer {
 public:
  TestServer() : port_(free_loopback_port()) {}
  ~TestServer() { stop(); }
  TestServer(const TestServer&) = delete;
  TestServer& operator=(const TestServer&) = delete;

  // An empty repository of that name on the server.
  ::testing::AssertionResult add_repository(const std::string& name) {
    std::filesystem::create_directories(dir_ / "repos");
    return zarn({"test-server-repo", (dir_ / "repos").string(), name});
  }

  ::testing::AssertionResult start() {
    return zarn({"test-serve", "--root", (dir_ / "repos").string(), "--listen", "127.0.0.2", "--port",
                 std::to_string(port_), "--pid-file", pid_file().string()});
  }

  void stop() {
    std::ifstream in(pid_file());
    pid_t pid = 0;
    if (!(in >> pid) || pid <= 0) return;
    in.close();
    ::kill(pid, SIGTERM);
    for (int i = 0; i < 250 && ::kill(pid, 0) == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    std::filesystem::remove(pid_file());
  }

  const std::string host() const { return "127.0.0.2"; }
  std::uint16_t port() const { return static_cast<std::uint16_t>(port_); }
  std::string url(const std::string& name) const { return fmt::format("grpc://127.0.0.2:{}/{}", port_, name); }

 private:
  std::filesystem::path pid_file() const { return dir_ / "daemon.pid"; }

  ::testing::AssertionResult zarn(const std::vector<std::string>& args) {
    auto ran = run_program(built_program("zarn-test"), args, {"PATH=/usr/bin:/bin", "HOME=" + dir_.path().string()}, "");
    if (ran.exit_code == 0) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "zarn " << args.front() << " failed: " << ran.err;
  }

  TempDir dir_;
  int port_;
};

}  // namespace corvane::testkit
