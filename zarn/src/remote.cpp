// zarn: the loopback server model: grpc://H:P/N is served by `git daemon` as git://H:P/N.
#include "commands.hpp"
#include "folder_write.hpp"
#include "test_seams.hpp"
#include "tree_gate.hpp"
#include "worktree.hpp"

#include <git2/sys/stream.h>

#include <algorithm>
#include <cerrno>
#include <ctime>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <new>
#include <type_traits>
#include <sys/stat.h>
#include <unistd.h>

namespace zarn {

namespace {

struct Url {
  std::string text, host, port, name;
  std::string git() const { return "git://" + host + ":" + port + "/" + name; }
};

Url parse_url(const std::string& text) {
  Url url;
  url.text = text;
  const std::string scheme = "grpc://";
  auto bad = [&](const std::string& why) { return Fail("Failed connecting to remote " + text + ": " + why); };
  if (!text.starts_with(scheme)) throw bad("bad URL (expected grpc://<host>:<port>/<name>)");
  std::string rest = text.substr(scheme.size());
  auto slash = rest.find('/');
  if (slash == std::string::npos) throw bad("bad URL (no repository name)");
  std::string host_port = rest.substr(0, slash);
  url.name = rest.substr(slash + 1);
  auto colon = host_port.rfind(':');
  if (colon == std::string::npos) throw bad("bad URL (no port)");
  url.host = host_port.substr(0, colon);
  url.port = host_port.substr(colon + 1);
  if (url.host.size() > 2 && url.host.front() == '[' && url.host.back() == ']') url.host = url.host.substr(1, url.host.size() - 2);
  if (url.host.empty() || url.port.empty() || url.port.find_first_not_of("0123456789") != std::string::npos)
    throw bad("bad URL (host or port)");
  for (char c : url.host)
    if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '.' || c == ':' || c == '_'))
      throw bad("bad URL (host)");
  if (url.name.empty()) throw bad("bad URL (no repository name)");
  for (unsigned char c : url.name)
    if (c <= 0x20 || c == 0x7f || std::strchr("#%/?\\@", c)) throw bad("bad URL (repository name)");
  return url;
}

// Own TCP probe, 2 s per address (libgit2 1.5 has no connect time-out).
void probe(const Url& url) {
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* addresses = nullptr;
  int rc = ::getaddrinfo(url.host.c_str(), url.port.c_str(), &hints, &addresses);
  if (rc != 0) throw Fail("Failed connecting to remote " + url.text + ": " + gai_strerror(rc));
  std::string why = "no address";
  bool ok = false;
  for (addrinfo* address = addresses; address && !ok; address = address->ai_next) {
    int fd = ::socket(address->ai_family, address->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, address->ai_protocol);
    if (fd < 0) { why = std::strerror(errno); continue; }
    int connected = ::connect(fd, address->ai_addr, address->ai_addrlen);
    if (connected == 0) ok = true;
    else if (errno == EINPROGRESS) {
      pollfd watch{fd, POLLOUT, 0};
      int ready = ::poll(&watch, 1, 2000);
      if (ready == 0) why = "timed out";
      else {
        int socket_error = 0;
        socklen_t size = sizeof socket_error;
        ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &socket_error, &size);
        if (socket_error == 0) ok = true;
        else why = std::strerror(socket_error);
      }
    } else {
      why = std::strerror(errno);
    }
    ::close(fd);
  }
  ::freeaddrinfo(addresses);
  if (!ok) throw Fail("Failed connecting to remote " + url.text + ": " + why);
}

// libgit2 1.5 waits on its sockets without any limit, so a server that takes the connection and
// then says nothing would hold a run (and, for mutating runs, the engine lock) forever. zarn's
// own socket stream, the only one it needs for git://, bounds every wait: connecting as long as
// the probe, and any silence of the server during a transfer. A real `git daemon` is never silent
// that long: upload-pack and receive-pack send keep-alives every few seconds while they work.
constexpr int connect_wait_ms = 2000;
constexpr int silence_wait_limit_ms = 30'000;

// A server that keeps a transfer alive with a byte now and then would hold a run for as long as
// it likes. So a transfer's time is bounded by what it carried: once it has run 10 minutes it must
// have averaged 4 KiB/s (32 kbit/s) since it began, which any real fetch or push of a project
// does many times over, and a server trickling a byte a second does not.
constexpr int64_t transfer_grace_ms = 10 * 60'000;
constexpr uint64_t transfer_min_rate = 4096;  // bytes a second

// The hooks SERVER_WAIT_MS and TRANSFER_GRACE_MS shorten the silence a transfer waits out and the
// time before its rate counts.
int64_t shortened(const char* hook, int64_t limit) {
  std::string text = seams::value(hook);
  long long ms = text.empty() ? 0 : std::atoll(text.c_str());
  return ms > 0 && ms < limit ? ms : limit;
}
int silence_wait_ms() { return static_cast<int>(shortened("SERVER_WAIT_MS", silence_wait_limit_ms)); }

int64_t monotonic_ms() {
  struct timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  return int64_t(now.tv_sec) * 1000 + now.tv_nsec / 1'000'000;
}

// Every object a fetch brought, by the gate's rules, before anything uses them. The hook
// TREE_GATE=off lets a suite send what the gate refuses to the writer beneath it.
void check_fetch(git_repository* fetched, git_odb* project, const git_oid& tip, const std::optional<git_oid>& local) {
  if (seams::value("TREE_GATE") == "off") return;
  check_fetched_history(fetched, project, tip, local, local_name_max());
}

std::string wait_text(int ms) { return ms % 1000 == 0 ? std::to_string(ms / 1000) + " s" : std::to_string(ms) + " ms"; }

// Set when a server left one of the stream's waits unanswered: such a server is skipped for a
// while (see reach), and nothing more is asked of it in this run.
bool server_fell_silent = false;
// Set when a transfer fell below the rate it must keep.
bool server_too_slow = false;

struct TimedStream {
  git_stream parent;  // first: libgit2 only sees this part
  std::string host, port;
  int fd = -1;
  int silence_ms = silence_wait_limit_ms;
  int64_t grace_ms = transfer_grace_ms;
  int64_t started_ms = 0;  // when the connection was made
  uint64_t carried = 0;    // bytes both ways since then

  // How much longer the transfer may take to carry its next byte, at most the silence wait.
  int64_t wait_left_ms() const {
    const int64_t allowed = std::max<int64_t>(grace_ms, static_cast<int64_t>(carried * 1000 / transfer_min_rate));
    return std::min<int64_t>(silence_ms, allowed - (monotonic_ms() - started_ms));
  }
};
static_assert(std::is_standard_layout_v<TimedStream>);

TimedStream* timed(git_stream* base) { return reinterpret_cast<TimedStream*>(base); }

// Set when the stream could not reach the server or the system ended its connection: a
// connection failure, whatever libgit2 then makes of the failed read or write.
bool connection_lost = false;

bool ends_connection(int err) {
  return err == ECONNREFUSED || err == ECONNRESET || err == ECONNABORTED || err == ENOTCONN || err == ETIMEDOUT;
}

// Apart from the time-outs, the texts are libgit2's own, so a failure reads as it did before this
// stream existed.
int stream_fail(const std::string& why, bool lost = false) {
  connection_lost = lost;
  git_error_set_str(GIT_ERROR_NET, why.c_str());
  return -1;
}
std::string receive_error(int error_number) { return std::string("error receiving data from socket: ") + std::strerror(error_number); }
std::string send_error(int error_number) { return std::string("error sending data to socket: ") + std::strerror(error_number); }

// 1 when ready, 0 on time-out, -1 on a poll failure (errno set).
int wait_for(int fd, short events, int64_t ms) {
  pollfd watch{fd, events, 0};
  int rc;
  while ((rc = ::poll(&watch, 1, static_cast<int>(std::max<int64_t>(ms, 0)))) < 0 && errno == EINTR) {}
  return rc;
}

// Waits until the stream's socket is ready for `events`; the failure of a wait that ran out.
std::optional<std::string> wait_on_server(TimedStream* stream, short events, const char* silent) {
  const int64_t left = stream->wait_left_ms();
  const int ready = left > 0 ? wait_for(stream->fd, events, left) : 0;
  if (ready > 0) return std::nullopt;
  if (ready < 0) return events == POLLIN ? receive_error(errno) : send_error(errno);
  if (stream->wait_left_ms() <= 0) {
    server_too_slow = true;
    return "the transfer carried " + std::to_string(stream->carried) + " bytes in " +
           std::to_string((monotonic_ms() - stream->started_ms) / 1000) + " s, below the " +
           std::to_string(transfer_min_rate / 1024) + " KiB/s a transfer must average once it has run " +
           wait_text(static_cast<int>(stream->grace_ms));
  }
  server_fell_silent = true;
  return std::string(silent) + wait_text(stream->silence_ms);
}

int timed_connect(git_stream* base) {
  TimedStream* stream = timed(base);
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* addresses = nullptr;
  if (int rc = ::getaddrinfo(stream->host.c_str(), stream->port.c_str(), &hints, &addresses); rc != 0)
    return stream_fail("failed to connect to " + stream->host + ": " + gai_strerror(rc), true);
  std::string why = "no address";
  for (addrinfo* address = addresses; address && stream->fd < 0; address = address->ai_next) {
    int fd = ::socket(address->ai_family, address->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, address->ai_protocol);
    if (fd < 0) {
      why = std::strerror(errno);
      continue;
    }
    int error_number = 0;
    if (::connect(fd, address->ai_addr, address->ai_addrlen) != 0) {
      error_number = errno;
      if (error_number == EINPROGRESS) {
        int ready = wait_for(fd, POLLOUT, connect_wait_ms);
        socklen_t size = sizeof error_number;
        if (ready == 0) error_number = ETIMEDOUT;
        else if (ready < 0) error_number = errno;
        else if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error_number, &size) != 0) error_number = errno;
      }
    }
    if (error_number == 0) {
      stream->fd = fd;
    } else {
      why = std::strerror(error_number);
      ::close(fd);
    }
  }
  ::freeaddrinfo(addresses);
  if (stream->fd < 0) return stream_fail("failed to connect to " + stream->host + ": " + why, true);
  connection_lost = false;
  stream->started_ms = monotonic_ms();
  return 0;
}

ssize_t timed_read(git_stream* base, void* data, size_t length) {
  TimedStream* stream = timed(base);
  for (;;) {
    ssize_t received = ::recv(stream->fd, data, length, 0);
    if (received >= 0) {
      stream->carried += static_cast<uint64_t>(received);
      return received;
    }
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return stream_fail(receive_error(errno), ends_connection(errno));
    if (auto failed = wait_on_server(stream, POLLIN, "connection timed out: no answer from the server within "))
      return stream_fail(*failed);
  }
}

ssize_t timed_write(git_stream* base, const char* data, size_t length, int) {
  TimedStream* stream = timed(base);
  for (;;) {
    ssize_t sent = ::send(stream->fd, data, length, MSG_NOSIGNAL);
    if (sent >= 0) {
      stream->carried += static_cast<uint64_t>(sent);
      return sent;
    }
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return stream_fail(send_error(errno), ends_connection(errno));
    if (auto failed = wait_on_server(stream, POLLOUT, "connection timed out: the server took nothing for "))
      return stream_fail(*failed);
  }
}

int timed_close(git_stream* base) {
  TimedStream* stream = timed(base);
  if (stream->fd >= 0) ::close(stream->fd);
  stream->fd = -1;
  return 0;
}

void timed_free(git_stream* base) {
  timed_close(base);
  delete timed(base);
}

int timed_stream_new(git_stream** out, const char* host, const char* port) {
  try {
    auto* stream = new TimedStream{{}, host, port};
    stream->parent.version = GIT_STREAM_VERSION;
    stream->parent.connect = timed_connect;
    stream->parent.read = timed_read;
    stream->parent.write = timed_write;
    stream->parent.close = timed_close;
    stream->parent.free = timed_free;
    stream->silence_ms = silence_wait_ms();
    stream->grace_ms = shortened("TRANSFER_GRACE_MS", transfer_grace_ms);
    *out = &stream->parent;
    return 0;
  } catch (const std::bad_alloc&) {
    // Called from libgit2's C code: nothing may be thrown through it.
    git_error_set_oom();
    return -1;
  }
}

// Every remote of this file is made here, so no transfer runs on libgit2's own stream.
RemotePtr anonymous_remote(git_repository* repo, const Url& url) {
  static const bool registered = [] {
    git_stream_registration registration{GIT_STREAM_VERSION, timed_stream_new, nullptr};
    return git_stream_register(GIT_STREAM_STANDARD, &registration) == 0;
  }();
  if (!registered) throw Fail("cannot set up the network stream: " + git_last_error());
  // Without a name and without the user's `url.*.insteadOf`: a zarn remote is exactly the URL the
  // project names, and libgit2 1.5 leaks a pattern match for every config entry that rule skips.
  git_remote_create_options options = GIT_REMOTE_CREATE_OPTIONS_INIT;
  options.repository = repo;
  options.flags = GIT_REMOTE_CREATE_SKIP_INSTEADOF | GIT_REMOTE_CREATE_SKIP_DEFAULT_FETCHSPEC;
  RemotePtr remote;
  gitcheck(git_remote_create_with_opts(&remote, url.git().c_str(), &options), "cannot set up the remote");
  return remote;
}

// The last probe's answer, kept a few seconds in `.zarn/state/reach` so that a burst of online
// runs (the tray's history, a sync's several runs) probes a down server once, not once per run:
// a timed-out probe costs 2 s per address. A server that took a connection and then fell silent
// costs a run the whole silence wait instead, so that answer is kept for minutes: the project's
// online runs skip the server as if it were down (save points stay local at local speed) and
// try it again once the time is up. Written by readers too, but only into an existing
// `.zarn/state` and by rename, so it never creates anything and never shows half-written.
constexpr int64_t reach_cache_ms = 5000;
constexpr int64_t silent_skip_ms = 5 * 60'000;
constexpr const char* reach_path = ".zarn/state/reach";

int64_t wall_ms() {
  struct timespec now;
  clock_gettime(CLOCK_REALTIME, &now);
  return int64_t(now.tv_sec) * 1000 + now.tv_nsec / 1'000'000;
}

std::string seconds_text(int64_t ms) { return std::to_string((ms + 999) / 1000) + " s"; }

// Throws the remembered failure; true when a fresh "reachable" is remembered.
bool remembered_reach(const Url& server) {
  auto text = read_file(reach_path);
  if (!text) return false;
  // "<url>\n<epoch ms>\n<1 | 0 why | s why>\n"
  size_t url_end = text->find('\n');
  size_t when_end = url_end == std::string::npos ? url_end : text->find('\n', url_end + 1);
  size_t answer_end = when_end == std::string::npos ? when_end : text->find('\n', when_end + 1);
  if (answer_end == std::string::npos || text->substr(0, url_end) != server.text) return false;
  std::string when = text->substr(url_end + 1, when_end - url_end - 1);
  if (when.empty() || when.find_first_not_of("0123456789") != std::string::npos || when.size() > 18) return false;
  int64_t age = wall_ms() - std::stoll(when);
  std::string answer = text->substr(when_end + 1, answer_end - when_end - 1);
  const bool silent = answer.starts_with("s ");
  if (age < 0 || age >= (silent ? silent_skip_ms : reach_cache_ms)) return false;
  if (answer == "1") return true;
  const std::string failed = "Failed connecting to remote " + server.text + ": ";
  if (silent)
    throw Fail(failed + answer.substr(2) + " (the server fell silent " + seconds_text(age) +
               " ago; it is skipped for " + seconds_text(silent_skip_ms - age) + " more)");
  if (!answer.starts_with("0 ")) return false;
  throw Fail(failed + answer.substr(2) + " (answer of a probe " + std::to_string(age) + " ms ago)");
}

void remember_reach(const Url& server, const std::string& answer) {
  if (!is_dir(".zarn/state")) return;
  try {
    write_file_atomic(reach_path, server.text + "\n" + std::to_string(wall_ms()) + "\n" + answer + "\n");
  } catch (const Fail&) {
    // A lost cache entry only costs the next run a probe.
  }
}

std::string one_line(std::string text) {
  for (auto& ch : text)
    if (ch == '\n' || ch == '\r') ch = ' ';
  return text;
}

// The probe of a project's remote, answered from the cache while it is fresh.
void reach(const Url& server) {
  if (remembered_reach(server)) return;
  try {
    probe(server);
  } catch (const Fail& failure) {
    std::string why = failure.what();
    std::string prefix = "Failed connecting to remote " + server.text + ": ";
    if (why.starts_with(prefix)) why.erase(0, prefix.size());
    remember_reach(server, "0 " + one_line(why));
    throw;
  }
  remember_reach(server, "1");
}

// A cut connection (the server hung up mid-transfer, or its process died) is a connection
// failure: only the server's own refusal names a missing repository. git daemon answers an
// unknown repository with an "ERR" line, never by hanging up. libgit2 (1.5.1) tells an early end
// by its code, GIT_EEOF, and passes the server's lines on as "remote error: <its words>" under
// no code of their own (GIT_ERROR_NET, as every transport failure): those words alone tell a
// refused repository from the server's other errors, and are read here.
std::string transfer_failure(const Url& server, const std::string& what, int rc) {
  std::string error = git_last_error();
  std::string low = error;
  for (auto& ch : low) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  auto has = [&](const char* word) { return low.find(word) != std::string::npos; };
  if (has("no such repository") || has("not exported") || has("repository not found") || has("access denied"))
    return "Repository not found on server: " + server.name;
  if (rc == GIT_EEOF || has("remote error"))
    return "Failed connecting to remote " + server.text + ": the transfer was cut short: " + error;
  if (server_fell_silent) {
    remember_reach(server, "s " + one_line(error));
    return "Failed connecting to remote " + server.text + ": " + error + " (it is skipped for the next " +
           seconds_text(silent_skip_ms) + ")";
  }
  if (server_too_slow) return "The server sent too little for too long (" + server.text + "): " + error;
  if (connection_lost) return "Failed connecting to remote " + server.text + ": " + error;
  // Whatever else libgit2 could not take (a garbled pack, a protocol it does not speak).
  return "The server's answer cannot be read (" + server.text + "): " + what + ": " + error;
}

[[noreturn]] void remote_fail(const Url& server, const std::string& what, int rc) { throw Fail(transfer_failure(server, what, rc)); }

Url repo_url(const Repo& repo) { return parse_url(repo.config().remote_url); }

std::string system_temp() {
  std::string base = getenv_str("TMPDIR");
  return base.empty() ? "/tmp" : base;
}

// The fetch's own folder: in `.zarn/tmp`, where the next writing run removes what a killed run
// left (it keeps the folders of runs still alive), else, for a reader that may not write there,
// in the system's temp folder.
std::string make_fetch_folder(bool reader) {
  auto made = [](const std::string& base) -> std::optional<std::string> {
    std::string name = base + fetch_prefix + std::to_string(::getpid()) + "-XXXXXX";
    if (!::mkdtemp(name.data())) return std::nullopt;
    return name;
  };
  if (auto folder = made(std::string(temporary_folder) + "/")) return *folder;
  if (reader)
    if (auto folder = made(system_temp() + "/zarn-")) return *folder;
  throw Fail(std::string("cannot make a temp folder: ") + std::strerror(errno));
}

// Fetches the server's branch into a repository of its own that borrows the project's objects
// (the alternates live in the temp repository only), so nothing reaches `.zarn` until the caller
// adopts it. Returns the server's tip after checking everything it reaches, none when the server
// has no such branch.
std::optional<git_oid> fetch_to_temp(Repo& repo, const Url& server, const std::string& branch, TempRepo& fetched,
                                     bool reader) {
  fetched.dir = make_fetch_folder(reader);
  git_repository_init_options options = GIT_REPOSITORY_INIT_OPTIONS_INIT;
  options.flags = GIT_REPOSITORY_INIT_BARE | GIT_REPOSITORY_INIT_MKPATH;
  options.initial_head = "main";
  gitcheck(git_repository_init_ext(&fetched.repo, fetched.dir.c_str(), &options), "cannot make a temp repository");
  char real[4096];
  if (!::realpath(".zarn/git/objects", real)) throw Fail("cannot resolve the object store");
  mkdirs(fetched.dir + "/objects/info");
  write_file_plain(fetched.dir + "/objects/info/alternates", std::string(real) + "\n");
  git_repository_free(fetched.repo.object);
  fetched.repo.object = nullptr;
  gitcheck(git_repository_open_ext(&fetched.repo, fetched.dir.c_str(), GIT_REPOSITORY_OPEN_NO_SEARCH | GIT_REPOSITORY_OPEN_BARE, nullptr),
           "cannot open the temp repository");
  if (auto head = repo.head()) {
    RefPtr ref;
    git_reference_create(&ref, fetched.repo.get(), "refs/heads/local", &*head, 1, nullptr);
  }
  RemotePtr remote = anonymous_remote(fetched.repo.get(), server);
  git_fetch_options fetch_options = GIT_FETCH_OPTIONS_INIT;
  fetch_options.update_fetchhead = 0;
  fetch_options.download_tags = GIT_REMOTE_DOWNLOAD_TAGS_NONE;
  std::string spec = "+refs/heads/" + branch + ":refs/remotes/server/" + branch;
  char* specs[] = {spec.data()};
  git_strarray refspecs{specs, 1};
  if (int rc = git_remote_fetch(remote.get(), &refspecs, &fetch_options, nullptr); rc < 0) remote_fail(server, "cannot fetch", rc);
  git_oid tip;
  if (git_reference_name_to_id(&tip, fetched.repo.get(), ("refs/remotes/server/" + branch).c_str()) != 0) return std::nullopt;
  check_fetch(fetched.repo.get(), repo.odb(), tip, repo.head());
  return tip;
}

std::vector<std::string> names_in(const std::string& dir) {
  std::vector<std::string> names;
  if (DIR* folder = ::opendir(dir.c_str())) {
    while (dirent* entry = ::readdir(folder))
      if (std::strcmp(entry->d_name, ".") && std::strcmp(entry->d_name, "..")) names.push_back(entry->d_name);
    ::closedir(folder);
  }
  std::sort(names.begin(), names.end());
  return names;
}

void move_into(const std::string& from, const std::string& to) {
  if (::rename(from.c_str(), to.c_str()) != 0) throw Fail("cannot move " + from + " into the project: " + std::strerror(errno));
}

// Moves a checked fetch's objects into the project's store: every pack before its index (readers
// find packs by their index, so a run that stops here leaves none they take half), then any loose
// objects. Only after this does the branch move.
void adopt_fetched_objects(const TempRepo& fetched) {
  const std::string packs = fetched.dir + "/objects/pack";
  std::vector<std::string> names = names_in(packs);
  mkdirs(pack_folder);
  for (const char* ext : {".pack", ".idx"})
    for (const auto& name : names)
      if (name.ends_with(ext)) move_into(packs + "/" + name, std::string(pack_folder) + "/" + name);
  for (const auto& fan : names_in(fetched.dir + "/objects")) {
    if (fan.size() != 2 || !is_hex(fan)) continue;
    const std::string to = std::string(".zarn/git/objects/") + fan;
    mkdirs(to);
    for (const auto& name : names_in(fetched.dir + "/objects/" + fan)) move_into(fetched.dir + "/objects/" + fan + "/" + name, to + "/" + name);
  }
}

// A server's branch that neither holds the project's nor is held by it: someone replaced its
// history, or both sides saved without the other.
std::string diverged(const std::string& branch, const git_oid& tip, const git_oid& head) {
  return "The server's branch " + branch + " has diverged from the project's: the server is at " + oid_hex(tip) +
         ", the project at " + oid_hex(head) + ", and neither holds the other";
}

}  // namespace

bool has_online_remote(const Repo& repo, const Args& args) {
  return !args.offline && !repo.config().remote_url.empty();
}

void remote_history_branch(Repo& repo, const std::string& branch, size_t count) {
  auto local = [&]() {
    git_oid id;
    if (git_reference_name_to_id(&id, repo.git(), ("refs/heads/" + branch).c_str()) == 0) cmd_history_from(repo.git(), id, count);
  };
  Url server;
  try {
    server = repo_url(repo);
    reach(server);
  } catch (const Fail& failure) {
    warn(std::string("server unreachable, listing local save points: ") + failure.what());
    return local();
  }
  TempRepo fetched;
  std::optional<git_oid> tip;
  try {
    tip = fetch_to_temp(repo, server, branch, fetched, true);
  } catch (const Fail& failure) {
    warn(std::string("cannot read the server, listing local save points: ") + failure.what());
    return local();
  }
  git_oid local_head;
  bool has_local = git_reference_name_to_id(&local_head, repo.git(), ("refs/heads/" + branch).c_str()) == 0;
  if (!tip) return local();
  if (has_local) {
    if (git_oid_equal(&local_head, &*tip)) return local();
    if (git_graph_descendant_of(fetched.repo.get(), &*tip, &local_head) != 1) {
      if (git_graph_descendant_of(fetched.repo.get(), &local_head, &*tip) != 1)
        warn("the server's branch has diverged, listing local save points: " + diverged(branch, *tip, local_head));
      return local();
    }
  }
  // Server ahead: print its records from the temp repository.
  RepoPtr keep;
  git_oid id = *tip;
  for (size_t i = 0; i < count; ++i) {
    CommitPtr commit;
    if (git_commit_lookup(&commit, fetched.repo.get(), &id) < 0) break;
    if (i) out() += "\n";
    print_record(commit.get());
    if (git_commit_parentcount(commit.get()) == 0) break;
    id = *git_commit_parent_id(commit.get(), 0);
  }
}

bool with_remote_revision(Repo& repo, const std::string& rev, void (*use)(git_repository*, git_commit*, size_t), size_t arg) {
  if (rev.size() != 40 || !is_hex(rev)) return false;
  Url server;
  try {
    server = repo_url(repo);
    reach(server);
  } catch (const Fail& failure) {
    warn(std::string("server unreachable: ") + failure.what());
    return false;
  }
  TempRepo fetched;
  try {
    fetch_to_temp(repo, server, repo.config().branch, fetched, true);
  } catch (const Fail& failure) {
    warn(std::string("cannot read the server: ") + failure.what());
    return false;
  }
  git_oid id;
  git_oid_fromstr(&id, rev.c_str());
  CommitPtr commit;
  if (git_commit_lookup(&commit, fetched.repo.get(), &id) < 0) return false;
  use(fetched.repo.get(), commit.get(), arg);
  return true;
}

SyncFetch remote_sync_fetch(Repo& repo) {
  SyncFetch result;
  Url server;
  try {
    server = repo_url(repo);
    reach(server);
  } catch (const Fail& failure) {
    warn(std::string("server unreachable, using local save points: ") + failure.what());
    result.unread = failure.what();
    return result;
  }
  const std::string branch = repo.config().branch;
  // Left by engines that fetched straight into the project's store.
  git_reference_remove(repo.git(), ("refs/zarn-server/" + branch).c_str());
  auto fetch = std::make_unique<ServerBranch>();
  std::optional<git_oid> tip;
  try {
    tip = fetch_to_temp(repo, server, branch, fetch->fetched, false);
  } catch (const Fail& failure) {
    warn(std::string("cannot fetch from the server, using local save points: ") + failure.what());
    result.unread = failure.what();
    return result;
  }
  if (!tip) return result;
  fetch->tip = *tip;
  fetch->head = repo.head();
  if (fetch->head && git_oid_equal(&*fetch->head, &*tip)) return result;
  if (fetch->head && git_graph_descendant_of(fetch->fetched.repo.get(), &*tip, &*fetch->head) != 1) {
    if (git_graph_descendant_of(fetch->fetched.repo.get(), &*fetch->head, &*tip) != 1) {
      result.unread = diverged(branch, *tip, *fetch->head);
      warn("the server's branch has diverged, using local save points: " + *result.unread);
    }
    return result;
  }
  result.ahead = std::move(fetch);
  return result;
}

void adopt_server_branch(Repo& repo, ServerBranch& server) {
  adopt_fetched_objects(server.fetched);
  gitcheck(git_odb_refresh(repo.odb()), "cannot read the fetched objects");
  RefPtr ref;
  if (!server.head) {
    gitcheck(git_reference_create(&ref, repo.git(), repo.branch_ref().c_str(), &server.tip, 0, "sync"), "cannot move the branch");
  } else {
    gitcheck(git_reference_create_matching(&ref, repo.git(), repo.branch_ref().c_str(), &server.tip, 1, &*server.head, "sync"),
             "cannot move the branch");
  }
}

std::vector<std::string> ServerBranch::pack_dirs() const { return {fetched.dir + "/objects/pack", pack_folder}; }

TempRepo::~TempRepo() {
  repo.reset();
  if (!dir.empty()) remove_tree(dir);
}

namespace {

struct PushReport {
  std::string ref, rejected;
  bool confirmed = false;
};

int push_ref_cb(const char* refname, const char* status, void* payload) {
  auto* report = static_cast<PushReport*>(payload);
  if (status) report->rejected = std::string(refname) + ": " + status;
  else if (report->ref == refname) report->confirmed = true;
  return 0;
}

// The server's tip of `ref`, asked on a connection of its own; none when it cannot be asked.
std::optional<git_oid> server_tip(git_repository* repo, const Url& server, const std::string& ref) {
  RemotePtr remote = anonymous_remote(repo, server);
  if (git_remote_connect(remote.get(), GIT_DIRECTION_FETCH, nullptr, nullptr, nullptr) < 0) return std::nullopt;
  const git_remote_head** heads = nullptr;
  size_t head_count = 0;
  std::optional<git_oid> tip;
  if (git_remote_ls(&heads, &head_count, remote.get()) == 0)
    for (size_t i = 0; i < head_count; ++i)
      if (ref == heads[i]->name) tip = heads[i]->oid;
  git_remote_disconnect(remote.get());
  return tip;
}

}  // namespace

void cmd_push(Repo& repo) {
  if (repo.config().remote_url.empty()) throw Fail("No remote configured for this project");
  Url server = repo_url(repo);
  reach(server);
  auto head = repo.head();
  if (!head) throw Fail("Nothing to push: the branch has no save point");
  RemotePtr remote = anonymous_remote(repo.git(), server);
  git_push_options options = GIT_PUSH_OPTIONS_INIT;
  PushReport report{repo.branch_ref()};
  options.callbacks.push_update_reference = push_ref_cb;
  options.callbacks.payload = &report;
  std::string spec = repo.branch_ref() + ":" + repo.branch_ref();
  char* specs[] = {spec.data()};
  git_strarray arr{specs, 1};
  int rc = git_remote_push(remote.get(), &arr, &options);
  if (rc == GIT_ENONFASTFORWARD) throw Fail("Branch has been advanced on the server");
  if (rc < 0 && !report.confirmed) {
    std::string error = git_last_error();
    // libgit2 (1.5.1) refuses a push that is no fast-forward itself with GIT_ENONFASTFORWARD
    // (above); these words are a server's refusal, passed on as "remote error: …" under no code.
    if (error.find("non-fast-forward") != std::string::npos || error.find("fast forward") != std::string::npos)
      throw Fail("Branch has been advanced on the server");
    std::string failure = transfer_failure(server, "cannot push", rc);
    // A connection cut after the server took the push: what the server now holds decides (a
    // silent server is not asked again).
    if (server_fell_silent) throw Fail(failure);
    auto now = server_tip(repo.git(), server, repo.branch_ref());
    if (!now || !git_oid_equal(&*now, &*head)) throw Fail(failure);
    warn("the connection was cut after the push; the server holds the save point: " + error);
  }
  if (!report.rejected.empty()) throw Fail("Branch has been advanced on the server (" + report.rejected + ")");
  out() += "Pushed " + repo.branch_ref() + " to " + server.text + "\n";
}

void clone_into(const std::string& zarn_tmp, const std::string& url, std::string& branch) {
  Url server = parse_url(url);
  probe(server);
  RepoPtr repo;
  gitcheck(git_repository_open_ext(&repo, (zarn_tmp + "/git").c_str(), GIT_REPOSITORY_OPEN_NO_SEARCH | GIT_REPOSITORY_OPEN_BARE, nullptr),
           "cannot open the new repository");
  RemotePtr remote = anonymous_remote(repo.get(), server);
  if (int rc = git_remote_connect(remote.get(), GIT_DIRECTION_FETCH, nullptr, nullptr, nullptr); rc < 0)
    remote_fail(server, "cannot connect", rc);
  // Only the branch the server's HEAD names is fetched and kept: the other refs it advertises are
  // nobody's here, and one the server never backed with objects would read as damage.
  const git_remote_head** heads = nullptr;
  size_t count = 0;
  if (int rc = git_remote_ls(&heads, &count, remote.get()); rc < 0) remote_fail(server, "cannot list the server's branches", rc);
  std::vector<std::string> branches;
  for (size_t i = 0; i < count; ++i)
    if (std::string_view(heads[i]->name).starts_with("refs/heads/")) branches.emplace_back(heads[i]->name + 11);
  git_buf default_branch = GIT_BUF_INIT;
  std::string head_ref;
  if (git_remote_default_branch(&default_branch, remote.get()) == 0) head_ref.assign(default_branch.ptr, default_branch.size);
  git_buf_dispose(&default_branch);
  git_remote_disconnect(remote.get());
  if (branches.empty()) return;  // an empty repository: the project starts its history
  const bool names_one = head_ref.starts_with("refs/heads/") &&
                         std::find(branches.begin(), branches.end(), head_ref.substr(11)) != branches.end();
  if (!names_one) {
    std::sort(branches.begin(), branches.end());
    std::string list;
    for (size_t i = 0; i < branches.size() && i < 5; ++i) list += (i ? ", " : "") + quote_path(branches[i]);
    if (branches.size() > 5) list += ", …";
    throw Fail("The server names no branch to check out: its HEAD names none of the branches it holds (" + list + ")");
  }
  branch = head_ref.substr(11);
  git_fetch_options fetch_options = GIT_FETCH_OPTIONS_INIT;
  fetch_options.update_fetchhead = 0;
  fetch_options.download_tags = GIT_REMOTE_DOWNLOAD_TAGS_NONE;
  std::string spec = "+" + head_ref + ":" + head_ref;
  char* specs[] = {spec.data()};
  git_strarray refspecs{specs, 1};
  if (int rc = git_remote_fetch(remote.get(), &refspecs, &fetch_options, nullptr); rc < 0) remote_fail(server, "cannot fetch", rc);
  git_oid tip;
  if (git_reference_name_to_id(&tip, repo.get(), head_ref.c_str()) != 0)
    throw Fail("The server names no branch to check out: its branch " + quote_path(branch) + " went away during the fetch");
  check_fetch(repo.get(), nullptr, tip, std::nullopt);
  gitcheck(git_repository_set_head(repo.get(), head_ref.c_str()), "cannot set the branch");
}

void probe_remote(const std::string& url) { probe(parse_url(url)); }

}  // namespace zarn
