#pragma once
// A loop-back engine server for the tests of external remotes: a bare
// repository served by `zarn test-serve` on 127.0.0.2 (127.0.0.1 counts as
// local by rule), stopped by its process id only.

#include "run_program.hpp"
#include "temp_dir.hpp"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

namespace corvane::testkit {

// A port on 127.0.0.2 that nothing listens on right now.
inline int free_loopback_port() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(0x7f000002);
  ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
  socklen_t length = sizeof address;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  int port = ntohs(address.sin_port);
  ::close(fd);
  return port;
}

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
    auto ran = run_program(built_program("zarn"), args, {"PATH=/usr/bin:/bin", "HOME=" + dir_.path().string()}, "");
    if (ran.exit_code == 0) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "zarn " << args.front() << " failed: " << ran.err;
  }

  TempDir dir_;
  int port_;
};

}  // namespace corvane::testkit
