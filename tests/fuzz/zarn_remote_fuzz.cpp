// What a project's server answers the engine: the input is the whole reply of
// the server, sent back on every connection the engine opens to it (a
// loopback listener of this process), after the first byte, which chooses
// what the engine asks: a branch's history, a push, a clone, or a save point
// that only the server has. Whatever the server says, the run must end with
// an answer or an error, never a crash or a hang.
#include "fuzz_support.hpp"
#include "zarn_project.hpp"

#include <arpa/inet.h>
#include <cctype>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <netinet/in.h>
#include <sys/socket.h>
#include <thread>

using namespace corvane;

namespace {

std::mutex reply_mutex;
std::string reply;
// Connections being answered: an input ends once the engine has hung up on
// every one, so nothing of it outlives the input.
std::condition_variable answered;
int answering = 0;

// The length a packet line at `at` gives itself (its four hex digits).
std::optional<std::size_t> packet_length(std::string_view bytes, std::size_t at) {
  if (bytes.size() - at < 4) return std::nullopt;
  std::size_t length = 0;
  for (char c : bytes.substr(at, 4)) {
    int digit = std::isdigit(static_cast<unsigned char>(c)) ? c - '0' : (c >= 'a' && c <= 'f') ? c - 'a' + 10 : -1;
    if (digit < 0) return std::nullopt;
    length = length * 16 + static_cast<std::size_t>(digit);
  }
  return length;
}

// Where the server's first answer ends: its list of refs, up to the flush
// packet; the whole reply when its packets do not lead to one.
std::size_t refs_end(std::string_view bytes) {
  for (std::size_t at = 0; at < bytes.size();) {
    std::optional<std::size_t> length = packet_length(bytes, at);
    if (length == 0) return at + 4;
    if (!length || *length < 4) break;
    at += *length;
  }
  return bytes.size();
}

bool send_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// Whether the engine, after reading the refs, has asked for the rest: a fetch
// is done naming what it has, a push sent anything past its request line.
bool asked_for_the_rest(std::string_view asked) {
  if (asked.find("0009done\n") != std::string_view::npos) return true;
  std::optional<std::size_t> request = packet_length(asked, 0);
  return request && *request >= 4 && asked.size() > *request && asked.substr(4).starts_with("git-receive-pack");
}

// Answers one connection as a server paces it: the refs first, the rest once
// the engine has asked. libgit2 drops what it read past the refs when it asks,
// so a reply sent whole at once would never reach the parsers of the later
// answers.
void answer(int fd) {
  std::string reply_now;
  {
    std::lock_guard lock(reply_mutex);
    reply_now = reply;
  }
  const std::string_view all = reply_now;
  const std::size_t first = refs_end(all);
  bool rest_sent = false;
  auto send_rest = [&] {
    rest_sent = true;
    send_all(fd, all.substr(first));
    ::shutdown(fd, SHUT_WR);
  };
  if (!send_all(fd, all.substr(0, first)) || first == all.size()) send_rest();
  std::string asked;
  char chunk[65536];
  for (ssize_t n; (n = ::recv(fd, chunk, sizeof chunk, 0)) > 0;) {
    if (rest_sent) continue;
    asked.append(chunk, static_cast<std::size_t>(n));
    if (asked_for_the_rest(asked)) send_rest();
  }
  ::close(fd);
  std::lock_guard lock(reply_mutex);
  --answering;
  answered.notify_all();
}

int listen_loopback() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in at{};
  at.sin_family = AF_INET;
  at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof at;
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&at), sizeof at) != 0 || ::listen(fd, 16) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&at), &len) != 0)
    std::abort();
  std::thread([fd] {
    for (;;) {
      int conn = ::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
      if (conn < 0) continue;
      {
        std::lock_guard lock(reply_mutex);
        ++answering;
      }
      std::thread(answer, conn).detach();
    }
  }).detach();
  return ntohs(at.sin_port);
}

std::unique_ptr<zarn::Repo>& project() {
  static std::unique_ptr<zarn::Repo> repo;
  return repo;
}

void start() {
  // A server that stops answering fails the run after this long.
  ::setenv("ZARN_TEST_SERVER_WAIT_MS", "3000", 1);
  const int port = listen_loopback();
  fuzz::zarn_scratch_project("grpc://127.0.0.1:" + std::to_string(port) + "/fuzz");
  fuzz::InScratch here;
  project() = zarn::Repo::open(false);
}

void show_revision(git_repository* repo, git_commit* commit, std::size_t info) {
  zarn::cmd_revision_info(repo, commit, static_cast<zarn::RevisionInfo>(info));
}

void clone() {
  const std::string dir = ".zarn/tmp/clone";
  zarn::remove_tree(dir);
  git_repository_init_options options = GIT_REPOSITORY_INIT_OPTIONS_INIT;
  options.flags = GIT_REPOSITORY_INIT_BARE | GIT_REPOSITORY_INIT_MKPATH;
  options.initial_head = "main";
  zarn::RepoPtr repo;
  zarn::gitcheck(git_repository_init_ext(&repo, (dir + "/git").c_str(), &options), "cannot make the clone's repository");
  std::string branch = "main";
  try {
    zarn::clone_into(dir, zarn::Repo::open(false)->config().remote_url, branch);
  } catch (const zarn::Fail&) {
    zarn::remove_tree(dir);
    throw;
  }
  zarn::remove_tree(dir);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const bool ready = (start(), true);
  (void)ready;
  if (size == 0) return 0;
  {
    std::lock_guard lock(reply_mutex);
    reply.assign(reinterpret_cast<const char*>(data) + 1, size - 1);
  }
  fuzz::InScratch here;
  // Every run asks the server itself, not the remembered answer of a probe.
  ::unlink(".zarn/state/reach");
  zarn::Repo& repo = *project();
  try {
    switch (data[0] % 4) {
      case 0: zarn::remote_history_branch(repo, "main", 5); break;
      case 1: zarn::cmd_push(repo); break;
      case 2: clone(); break;
      case 3: (void)zarn::with_remote_revision(repo, repo.position(), show_revision,
                                                   static_cast<std::size_t>(data[0] & 0x80 ? zarn::RevisionInfo::Delta
                                                                                           : zarn::RevisionInfo::Record));
        break;
    }
  } catch (const zarn::Fail&) {
    // An error that says what the server did wrong is a right answer.
  }
  zarn::out().clear();
  std::unique_lock lock(reply_mutex);
  answered.wait(lock, [] { return answering == 0; });
  return 0;
}
