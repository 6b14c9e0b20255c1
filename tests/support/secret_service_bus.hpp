#pragma once
// Keyrings of a test's own: a session bus on which nothing starts on demand,
// and on it gnome-keyring with a login keyring that stays locked, as on a
// desktop whose keyring was not unlocked at login and whose unlock prompt
// nobody answers (no prompter runs on the bus: the prompt is dismissed).

#include "temp_dir.hpp"

#include <gio/gio.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <optional>
#include <spawn.h>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace corvane::testkit {

// Its configuration names no service folder: the system's would start an
// installed keyring on the first call.
class PrivateSessionBus {
 public:
  PrivateSessionBus() {
    const std::string command = "dbus-daemon --config-file=" CORVANE_SOURCE_DIR
                                "/tests/support/session_bus.conf --fork --print-address=1 --print-pid=1 2>/dev/null";
    FILE* out = ::popen(command.c_str(), "r");
    if (!out) return;
    char address[512] = {}, pid[32] = {};
    bool read = std::fgets(address, sizeof address, out) && std::fgets(pid, sizeof pid, out);
    ::pclose(out);
    if (!read) return;
    address_ = std::string(address);
    while (!address_->empty() && address_->back() == '\n') address_->pop_back();
    pid_ = static_cast<pid_t>(std::atol(pid));
  }
  ~PrivateSessionBus() {
    if (pid_ > 0) ::kill(pid_, SIGTERM);
  }
  PrivateSessionBus(const PrivateSessionBus&) = delete;
  PrivateSessionBus& operator=(const PrivateSessionBus&) = delete;
  const std::optional<std::string>& address() const { return address_; }

  // Whether a program owns the name, asked on a connection of its own (the
  // process's shared session connection would outlive the bus).
  bool name_has_owner(const char* name) const {
    if (!address_) return false;
    GDBusConnection* connection = g_dbus_connection_new_for_address_sync(
        address_->c_str(),
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, nullptr);
    if (!connection) return false;
    GVariant* reply = g_dbus_connection_call_sync(connection, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                  "org.freedesktop.DBus", "NameHasOwner", g_variant_new("(s)", name),
                                                  G_VARIANT_TYPE("(b)"), G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr);
    gboolean owned = FALSE;
    if (reply) {
      g_variant_get(reply, "(b)", &owned);
      g_variant_unref(reply);
    }
    g_object_unref(connection);
    return owned;
  }

 private:
  std::optional<std::string> address_;
  pid_t pid_ = -1;
};

inline bool gnome_keyring_installed() { return ::access("/usr/bin/gnome-keyring-daemon", X_OK) == 0; }

// gnome-keyring's Secret Service on the bus, its files below `home`. The
// login keyring is made with a password by a first daemon that is told it,
// which then ends; the daemon that stays was told nothing, so the keyring
// stays locked. `ready()` is false (with `problem()`) when that failed.
class LockedGnomeKeyring {
 public:
  LockedGnomeKeyring(const PrivateSessionBus& bus, const TempDir& home) : bus_(bus) {
    std::filesystem::create_directories(home / "run");
    std::filesystem::permissions(home / "run", std::filesystem::perms::owner_all);
    env_ = {"HOME=" + home.path().string(), "XDG_DATA_HOME=" + (home / "data").string(),
            "XDG_RUNTIME_DIR=" + (home / "run").string(), "DBUS_SESSION_BUS_ADDRESS=" + bus.address().value_or(""),
            "PATH=/usr/bin:/bin"};
    const auto keyring = home / "data" / "keyrings" / "login.keyring";
    pid_t maker = start({"--unlock"}, "login password");
    if (!until([&] { return file_size_or_zero(keyring) > 0; })) {
      problem_ = "the first daemon made no login keyring";
      stop(maker);
      return;
    }
    stop(maker);
    if (!until([&] { return !bus_.name_has_owner("org.freedesktop.secrets"); })) {
      problem_ = "the first daemon kept its name on the bus";
      return;
    }
    daemon_ = start({}, std::nullopt);
    if (!until([&] { return bus_.name_has_owner("org.freedesktop.secrets"); })) problem_ = "the locked daemon never came up";
  }
  ~LockedGnomeKeyring() { stop(daemon_); }
  LockedGnomeKeyring(const LockedGnomeKeyring&) = delete;
  LockedGnomeKeyring& operator=(const LockedGnomeKeyring&) = delete;

  bool ready() const { return problem_.empty(); }
  const std::string& problem() const { return problem_; }

 private:
  static std::uintmax_t file_size_or_zero(const std::filesystem::path& path) {
    std::error_code ec;
    auto size = std::filesystem::file_size(path, ec);
    return ec ? 0 : size;
  }

  // Waits for the state, with a backstop far beyond what a loaded machine takes.
  template <typename Probe>
  static bool until(Probe probe) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (std::chrono::steady_clock::now() < deadline) {
      if (probe()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
  }

  pid_t start(const std::vector<std::string>& options, const std::optional<std::string>& password) {
    int input[2];
    if (::pipe2(input, O_CLOEXEC) != 0) return -1;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, input[0], 0);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    std::vector<std::string> args{"gnome-keyring-daemon", "--foreground", "--components=secrets"};
    args.insert(args.end(), options.begin(), options.end());
    std::vector<char*> argv, envp;
    for (auto& arg : args) argv.push_back(arg.data());
    argv.push_back(nullptr);
    for (auto& entry : env_) envp.push_back(entry.data());
    envp.push_back(nullptr);
    pid_t pid = -1;
    if (::posix_spawn(&pid, "/usr/bin/gnome-keyring-daemon", &actions, nullptr, argv.data(), envp.data()) != 0) pid = -1;
    posix_spawn_file_actions_destroy(&actions);
    ::close(input[0]);
    if (password) (void)!::write(input[1], password->data(), password->size());
    ::close(input[1]);
    return pid;
  }

  static void stop(pid_t pid) {
    if (pid <= 0) return;
    ::kill(pid, SIGTERM);
    ::waitpid(pid, nullptr, 0);
  }

  const PrivateSessionBus& bus_;
  std::vector<std::string> env_;
  pid_t daemon_ = -1;
  std::string problem_;
};

}  // namespace corvane::testkit
