// zarn: the loopback server model: grpc://H:P/N is served by `git daemon` as git://H:P/N.
#include "commands.hpp"
#include "test_seams.hpp"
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

Url parse_url(const std::string& u) {
  Url r;
  r.text = u;
  const std::string scheme = "grpc://";
  auto bad = [&](const std::string& why) { return Fail("Failed connecting to remote " + u + ": " + why); };
  if (!u.starts_with(scheme)) throw bad("bad URL (expected grpc://<host>:<port>/<name>)");
  std::string rest = u.substr(scheme.size());
  auto slash = rest.find('/');
  if (slash == std::string::npos) throw bad("bad URL (no repository name)");
  std::string hp = rest.substr(0, slash);
  r.name = rest.substr(slash + 1);
  auto colon = hp.rfind(':');
  if (colon == std::string::npos) throw bad("bad URL (no port)");
  r.host = hp.substr(0, colon);
  r.port = hp.substr(colon + 1);
  if (r.host.size() > 2 && r.host.front() == '[' && r.host.back() == ']') r.host = r.host.substr(1, r.host.size() - 2);
  if (r.host.empty() || r.port.empty() || r.port.find_first_not_of("0123456789") != std::string::npos)
    throw bad("bad URL (host or port)");
  for (char c : r.host)
    if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '.' || c == ':' || c == '_'))
      throw bad("bad URL (host)");
  if (r.name.empty()) throw bad("bad URL (no repository name)");
  for (unsigned char c : r.name)
    if (c <= 0x20 || c == 0x7f || std::strchr("#%/?\\@", c)) throw bad("bad URL (repository name)");
  return r;
}

// Own TCP probe, 2 s per address (libgit2 1.5 has no connect time-out).
void probe(const Url& u) {
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  int rc = ::getaddrinfo(u.host.c_str(), u.port.c_str(), &hints, &res);
  if (rc != 0) throw Fail("Failed connecting to remote " + u.text + ": " + gai_strerror(rc));
  std::string why = "no address";
  bool ok = false;
  for (addrinfo* a = res; a && !ok; a = a->ai_next) {
    int fd = ::socket(a->ai_family, a->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, a->ai_protocol);
    if (fd < 0) { why = std::strerror(errno); continue; }
    int c = ::connect(fd, a->ai_addr, a->ai_addrlen);
    if (c == 0) ok = true;
    else if (errno == EINPROGRESS) {
      pollfd p{fd, POLLOUT, 0};
      int pr = ::poll(&p, 1, 2000);
      if (pr == 0) why = "timed out";
      else {
        int err = 0;
        socklen_t len = sizeof err;
        ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len);
        if (err == 0) ok = true;
        else why = std::strerror(err);
      }
    } else {
      why = std::strerror(errno);
    }
    ::close(fd);
  }
  ::freeaddrinfo(res);
  if (!ok) throw Fail("Failed connecting to remote " + u.text + ": " + why);
}

// libgit2 1.5 waits on its sockets without any limit, so a server that takes the connection and
// then says nothing would hold a run (and, for mutating runs, the engine lock) forever. zarn's
// own socket stream, the only one it needs for git://, bounds every wait: connecting as long as
// the probe, and any silence of the server during a transfer. A real `git daemon` is never silent
// that long: upload-pack and receive-pack send keep-alives every few seconds while they work.
constexpr int kConnectWaitMs = 2000;
constexpr int kSilenceWaitMs = 30'000;

// The hook SERVER_WAIT_MS shortens the silence a transfer waits out.
int silence_wait_ms() {
  std::string v = seams::value("SERVER_WAIT_MS");
  long long ms = v.empty() ? 0 : std::atoll(v.c_str());
  return ms > 0 && ms < kSilenceWaitMs ? static_cast<int>(ms) : kSilenceWaitMs;
}

std::string wait_text(int ms) { return ms % 1000 == 0 ? std::to_string(ms / 1000) + " s" : std::to_string(ms) + " ms"; }

// Set when a server left one of the stream's waits unanswered: such a server is skipped for a
// while (see reach), and nothing more is asked of it in this run.
bool server_fell_silent = false;

struct TimedStream {
  git_stream parent;  // first: libgit2 only sees this part
  std::string host, port;
  int fd = -1;
  int silence_ms = kSilenceWaitMs;
};
static_assert(std::is_standard_layout_v<TimedStream>);

TimedStream* timed(git_stream* s) { return reinterpret_cast<TimedStream*>(s); }

// remote_fail reads "connect" in a text as a connection failure. Apart from the time-outs, the
// texts are libgit2's own, so a failure is classified as it was before this stream existed.
int stream_fail(const std::string& why) {
  git_error_set_str(GIT_ERROR_NET, why.c_str());
  return -1;
}
std::string receive_error(int err) { return std::string("error receiving data from socket: ") + std::strerror(err); }
std::string send_error(int err) { return std::string("error sending data to socket: ") + std::strerror(err); }

// 1 when ready, 0 on time-out, -1 on a poll failure (errno set).
int wait_for(int fd, short events, int ms) {
  pollfd p{fd, events, 0};
  int rc;
  while ((rc = ::poll(&p, 1, ms)) < 0 && errno == EINTR) {}
  return rc;
}

int timed_connect(git_stream* s) {
  TimedStream* t = timed(s);
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  if (int rc = ::getaddrinfo(t->host.c_str(), t->port.c_str(), &hints, &res); rc != 0)
    return stream_fail("failed to connect to " + t->host + ": " + gai_strerror(rc));
  std::string why = "no address";
  for (addrinfo* a = res; a && t->fd < 0; a = a->ai_next) {
    int fd = ::socket(a->ai_family, a->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, a->ai_protocol);
    if (fd < 0) {
      why = std::strerror(errno);
      continue;
    }
    int err = 0;
    if (::connect(fd, a->ai_addr, a->ai_addrlen) != 0) {
      err = errno;
      if (err == EINPROGRESS) {
        int ready = wait_for(fd, POLLOUT, kConnectWaitMs);
        socklen_t len = sizeof err;
        if (ready == 0) err = ETIMEDOUT;
        else if (ready < 0) err = errno;
        else if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0) err = errno;
      }
    }
    if (err == 0) {
      t->fd = fd;
    } else {
      why = std::strerror(err);
      ::close(fd);
    }
  }
  ::freeaddrinfo(res);
  if (t->fd < 0) return stream_fail("failed to connect to " + t->host + ": " + why);
  return 0;
}

ssize_t timed_read(git_stream* s, void* data, size_t len) {
  TimedStream* t = timed(s);
  for (;;) {
    ssize_t n = ::recv(t->fd, data, len, 0);
    if (n >= 0) return n;
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return stream_fail(receive_error(errno));
    int ready = wait_for(t->fd, POLLIN, t->silence_ms);
    if (ready == 0) {
      server_fell_silent = true;
      return stream_fail("connection timed out: no answer from the server within " + wait_text(t->silence_ms));
    }
    if (ready < 0) return stream_fail(receive_error(errno));
  }
}

ssize_t timed_write(git_stream* s, const char* data, size_t len, int) {
  TimedStream* t = timed(s);
  for (;;) {
    ssize_t n = ::send(t->fd, data, len, MSG_NOSIGNAL);
    if (n >= 0) return n;
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return stream_fail(send_error(errno));
    int ready = wait_for(t->fd, POLLOUT, t->silence_ms);
    if (ready == 0) {
      server_fell_silent = true;
      return stream_fail("connection timed out: the server took nothing for " + wait_text(t->silence_ms));
    }
    if (ready < 0) return stream_fail(send_error(errno));
  }
}

int timed_close(git_stream* s) {
  TimedStream* t = timed(s);
  if (t->fd >= 0) ::close(t->fd);
  t->fd = -1;
  return 0;
}

void timed_free(git_stream* s) {
  timed_close(s);
  delete timed(s);
}

int timed_stream_new(git_stream** out, const char* host, const char* port) {
  try {
    auto* t = new TimedStream{{}, host, port};
    t->parent.version = GIT_STREAM_VERSION;
    t->parent.connect = timed_connect;
    t->parent.read = timed_read;
    t->parent.write = timed_write;
    t->parent.close = timed_close;
    t->parent.free = timed_free;
    t->silence_ms = silence_wait_ms();
    *out = &t->parent;
    return 0;
  } catch (const std::bad_alloc&) {
    // Called from libgit2's C code: nothing may be thrown through it.
    git_error_set_oom();
    return -1;
  }
}

// Every remote of this file is made here, so no transfer runs on libgit2's own stream.
RemotePtr anonymous_remote(git_repository* repo, const Url& u) {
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
  gitcheck(git_remote_create_with_opts(&remote, u.git().c_str(), &options), "cannot set up the remote");
  return remote;
}

// The last probe's answer, kept a few seconds in `.zarn/state/reach` so that a burst of online
// runs (the tray's history, a sync's several runs) probes a down server once, not once per run:
// a timed-out probe costs 2 s per address. A server that took a connection and then fell silent
// costs a run the whole silence wait instead, so that answer is kept for minutes: the project's
// online runs skip the server as if it were down (save points stay local at local speed) and
// try it again once the time is up. Written by readers too, but only into an existing
// `.zarn/state` and by rename, so it never creates anything and never shows half-written.
constexpr int64_t kReachCacheMs = 5000;
constexpr int64_t kSilentSkipMs = 5 * 60'000;
constexpr const char* kReach = ".zarn/state/reach";

int64_t wall_ms() {
  struct timespec ts;
  clock_gettime(CLOCK_REALTIME, &ts);
  return int64_t(ts.tv_sec) * 1000 + ts.tv_nsec / 1'000'000;
}

std::string seconds_text(int64_t ms) { return std::to_string((ms + 999) / 1000) + " s"; }

// Throws the remembered failure; true when a fresh "reachable" is remembered.
bool remembered_reach(const Url& u) {
  auto text = read_file(kReach);
  if (!text) return false;
  // "<url>\n<epoch ms>\n<1 | 0 why | s why>\n"
  size_t a = text->find('\n');
  size_t b = a == std::string::npos ? a : text->find('\n', a + 1);
  size_t c = b == std::string::npos ? b : text->find('\n', b + 1);
  if (c == std::string::npos || text->substr(0, a) != u.text) return false;
  std::string when = text->substr(a + 1, b - a - 1);
  if (when.empty() || when.find_first_not_of("0123456789") != std::string::npos || when.size() > 18) return false;
  int64_t age = wall_ms() - std::stoll(when);
  std::string answer = text->substr(b + 1, c - b - 1);
  const bool silent = answer.starts_with("s ");
  if (age < 0 || age >= (silent ? kSilentSkipMs : kReachCacheMs)) return false;
  if (answer == "1") return true;
  const std::string failed = "Failed connecting to remote " + u.text + ": ";
  if (silent)
    throw Fail(failed + answer.substr(2) + " (the server fell silent " + seconds_text(age) +
               " ago; it is skipped for " + seconds_text(kSilentSkipMs - age) + " more)");
  if (!answer.starts_with("0 ")) return false;
  throw Fail(failed + answer.substr(2) + " (answer of a probe " + std::to_string(age) + " ms ago)");
}

void remember_reach(const Url& u, const std::string& answer) {
  if (!is_dir(".zarn/state")) return;
  try {
    write_file_atomic(kReach, u.text + "\n" + std::to_string(wall_ms()) + "\n" + answer + "\n");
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
void reach(const Url& u) {
  if (remembered_reach(u)) return;
  try {
    probe(u);
  } catch (const Fail& f) {
    std::string why = f.what();
    std::string prefix = "Failed connecting to remote " + u.text + ": ";
    if (why.starts_with(prefix)) why.erase(0, prefix.size());
    remember_reach(u, "0 " + one_line(why));
    throw;
  }
  remember_reach(u, "1");
}

// A cut connection (the server hung up mid-transfer, or its process died) is a connection
// failure: only the server's own refusal names a missing repository. git daemon answers an
// unknown repository with an "ERR" line, never by hanging up.
std::string transfer_failure(const Url& u, const std::string& what) {
  std::string e = git_last_error();
  std::string low = e;
  for (auto& c : low) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  auto has = [&](const char* t) { return low.find(t) != std::string::npos; };
  if (has("no such repository") || has("not exported") || has("repository not found") || has("access denied"))
    return "Repository not found on server: " + u.name;
  if (has("early eof") || has("unexpected eof") || has("hung up") || has("remote error") || has("short read"))
    return "Failed connecting to remote " + u.text + ": the transfer was cut short: " + e;
  if (server_fell_silent) {
    remember_reach(u, "s " + one_line(e));
    return "Failed connecting to remote " + u.text + ": " + e + " (it is skipped for the next " +
           seconds_text(kSilentSkipMs) + ")";
  }
  if (has("connect")) return "Failed connecting to remote " + u.text + ": " + e;
  return what + ": " + e;
}

[[noreturn]] void remote_fail(const Url& u, const std::string& what) { throw Fail(transfer_failure(u, what)); }

Url repo_url(const Repo& r) { return parse_url(r.config().remote_url); }

// libgit2 takes a fetched pack without checking that it holds what its ref names. A server that
// sent part of a history would leave a branch whose save points cannot be read whole, so every
// object the new save points reach is looked for before anything of the fetch is used: commits
// back to the project's head, their trees, and the file versions those name. What the project's
// own store holds was checked when it got there and ends that part of the walk (a clone has no
// store of its own yet: `project` is null).
void check_fetched_history(git_repository* fetched, git_odb* project, const git_oid& tip,
                           const std::optional<git_oid>& local) {
  git_odb* all = nullptr;
  gitcheck(git_repository_odb(&all, fetched), "cannot open the fetched objects");
  OdbPtr keep_all;
  keep_all.p = all;
  std::set<std::string> seen;
  auto first_visit = [&](const git_oid& id) { return seen.emplace(reinterpret_cast<const char*>(id.id), GIT_OID_RAWSZ).second; };
  auto incomplete = [&](const std::string& what, const git_oid& id, const git_oid& of) {
    return Fail("The server sent an incomplete history: " + what + " " + oid_hex(id) + " of save point " + oid_hex(of) +
                " is missing");
  };
  std::vector<git_oid> commits{tip};
  while (!commits.empty()) {
    const git_oid id = commits.back();
    commits.pop_back();
    if ((local && git_oid_equal(&id, &*local)) || (project && git_odb_exists(project, &id)) || !first_visit(id)) continue;
    CommitPtr c;
    if (git_commit_lookup(&c, fetched, &id) < 0) throw incomplete("save point", id, tip);
    for (unsigned i = 0; i < git_commit_parentcount(c.get()); ++i) commits.push_back(*git_commit_parent_id(c.get(), i));
    std::vector<git_oid> trees{*git_commit_tree_id(c.get())};
    while (!trees.empty()) {
      const git_oid tid = trees.back();
      trees.pop_back();
      if ((project && git_odb_exists(project, &tid)) || !first_visit(tid)) continue;
      TreePtr t;
      if (git_tree_lookup(&t, fetched, &tid) < 0) throw incomplete("folder", tid, id);
      for (size_t i = 0, n = git_tree_entrycount(t.get()); i < n; ++i) {
        const git_tree_entry* e = git_tree_entry_byindex(t.get(), i);
        const git_oid* eid = git_tree_entry_id(e);
        switch (git_tree_entry_type(e)) {
          case GIT_OBJECT_TREE: trees.push_back(*eid); break;
          case GIT_OBJECT_BLOB:
            if (!git_odb_exists(all, eid)) throw incomplete("file version", *eid, id);
            break;
          default: break;  // a submodule's commit lives in another repository
        }
      }
    }
  }
}

struct TempRepo {
  std::string dir;
  RepoPtr repo;
  ~TempRepo() { if (!dir.empty()) remove_tree(dir); }
};

// Fetches the server's branch into a repository of its own under `base` that borrows the
// project's objects (the alternates live in the temp repository only), so nothing reaches `.zarn`
// until the caller adopts it. Returns the server's tip after checking everything it reaches,
// none when the server has no such branch.
std::optional<git_oid> fetch_to_temp(Repo& r, const Url& u, const std::string& branch, TempRepo& t,
                                     const std::string& base) {
  std::string tmpl = base + "/zarn-fetch-XXXXXX";
  std::vector<char> buf(tmpl.begin(), tmpl.end());
  buf.push_back('\0');
  if (!::mkdtemp(buf.data())) throw Fail(std::string("cannot make a temp folder: ") + std::strerror(errno));
  t.dir = buf.data();
  git_repository_init_options o = GIT_REPOSITORY_INIT_OPTIONS_INIT;
  o.flags = GIT_REPOSITORY_INIT_BARE | GIT_REPOSITORY_INIT_MKPATH;
  o.initial_head = "main";
  gitcheck(git_repository_init_ext(&t.repo, t.dir.c_str(), &o), "cannot make a temp repository");
  char real[4096];
  if (!::realpath(".zarn/git/objects", real)) throw Fail("cannot resolve the object store");
  mkdirs(t.dir + "/objects/info");
  write_file_plain(t.dir + "/objects/info/alternates", std::string(real) + "\n");
  git_repository_free(t.repo.p);
  t.repo.p = nullptr;
  gitcheck(git_repository_open_ext(&t.repo, t.dir.c_str(), GIT_REPOSITORY_OPEN_NO_SEARCH | GIT_REPOSITORY_OPEN_BARE, nullptr),
           "cannot open the temp repository");
  if (auto h = r.head()) {
    RefPtr ref;
    git_reference_create(&ref, t.repo.get(), "refs/heads/local", &*h, 1, nullptr);
  }
  RemotePtr remote = anonymous_remote(t.repo.get(), u);
  git_fetch_options fo = GIT_FETCH_OPTIONS_INIT;
  fo.update_fetchhead = 0;
  fo.download_tags = GIT_REMOTE_DOWNLOAD_TAGS_NONE;
  std::string spec = "+refs/heads/" + branch + ":refs/remotes/server/" + branch;
  char* specs[] = {spec.data()};
  git_strarray arr{specs, 1};
  if (git_remote_fetch(remote.get(), &arr, &fo, nullptr) < 0) remote_fail(u, "cannot fetch");
  git_oid tip;
  if (git_reference_name_to_id(&tip, t.repo.get(), ("refs/remotes/server/" + branch).c_str()) != 0) return std::nullopt;
  check_fetched_history(t.repo.get(), r.odb(), tip, r.head());
  return tip;
}

std::string system_temp() {
  std::string base = getenv_str("TMPDIR");
  return base.empty() ? "/tmp" : base;
}

std::vector<std::string> names_in(const std::string& dir) {
  std::vector<std::string> names;
  if (DIR* d = ::opendir(dir.c_str())) {
    while (dirent* de = ::readdir(d))
      if (std::strcmp(de->d_name, ".") && std::strcmp(de->d_name, "..")) names.push_back(de->d_name);
    ::closedir(d);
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
void adopt_fetched_objects(const TempRepo& t) {
  const std::string packs = t.dir + "/objects/pack";
  std::vector<std::string> names = names_in(packs);
  mkdirs(kPackDir);
  for (const char* ext : {".pack", ".idx"})
    for (const auto& n : names)
      if (n.ends_with(ext)) move_into(packs + "/" + n, std::string(kPackDir) + "/" + n);
  for (const auto& fan : names_in(t.dir + "/objects")) {
    if (fan.size() != 2 || !is_hex(fan)) continue;
    const std::string to = std::string(".zarn/git/objects/") + fan;
    mkdirs(to);
    for (const auto& n : names_in(t.dir + "/objects/" + fan)) move_into(t.dir + "/objects/" + fan + "/" + n, to + "/" + n);
  }
}

}  // namespace

bool has_online_remote(const Repo& r, const Args& a) {
  return !a.offline && !r.config().remote_url.empty();
}

void remote_history_branch(Repo& r, const std::string& branch, size_t count) {
  auto local = [&]() {
    git_oid id;
    if (git_reference_name_to_id(&id, r.git(), ("refs/heads/" + branch).c_str()) == 0) cmd_history_from(r.git(), id, count);
  };
  Url u;
  try {
    u = repo_url(r);
    reach(u);
  } catch (const Fail& f) {
    warn(std::string("server unreachable, listing local save points: ") + f.what());
    return local();
  }
  TempRepo t;
  std::optional<git_oid> tip;
  try {
    tip = fetch_to_temp(r, u, branch, t, system_temp());
  } catch (const Fail& f) {
    warn(std::string("cannot read the server, listing local save points: ") + f.what());
    return local();
  }
  git_oid lh;
  bool has_local = git_reference_name_to_id(&lh, r.git(), ("refs/heads/" + branch).c_str()) == 0;
  if (!tip) return local();
  if (has_local) {
    if (git_oid_equal(&lh, &*tip)) return local();
    if (git_graph_descendant_of(t.repo.get(), &*tip, &lh) != 1) {
      if (git_graph_descendant_of(t.repo.get(), &lh, &*tip) != 1)
        warn("the server's branch " + branch + " has diverged, listing local save points");
      return local();
    }
  }
  // Server ahead: print its records from the temp repository.
  RepoPtr keep;
  git_oid id = *tip;
  for (size_t i = 0; i < count; ++i) {
    CommitPtr c;
    if (git_commit_lookup(&c, t.repo.get(), &id) < 0) break;
    if (i) out() += "\n";
    print_record(c.get());
    if (git_commit_parentcount(c.get()) == 0) break;
    id = *git_commit_parent_id(c.get(), 0);
  }
}

bool with_remote_revision(Repo& r, const std::string& rev, void (*use)(git_repository*, git_commit*, size_t), size_t arg) {
  if (rev.size() != 40 || !is_hex(rev)) return false;
  Url u;
  try {
    u = repo_url(r);
    reach(u);
  } catch (const Fail& f) {
    warn(std::string("server unreachable: ") + f.what());
    return false;
  }
  TempRepo t;
  try {
    fetch_to_temp(r, u, r.config().branch, t, system_temp());
  } catch (const Fail& f) {
    warn(std::string("cannot read the server: ") + f.what());
    return false;
  }
  git_oid id;
  git_oid_fromstr(&id, rev.c_str());
  CommitPtr c;
  if (git_commit_lookup(&c, t.repo.get(), &id) < 0) return false;
  use(t.repo.get(), c.get(), arg);
  return true;
}

std::optional<std::string> remote_sync_fetch(Repo& r) {
  Url u;
  try {
    u = repo_url(r);
    reach(u);
  } catch (const Fail& f) {
    warn(std::string("server unreachable, using local save points: ") + f.what());
    return f.what();
  }
  const std::string b = r.config().branch;
  // Left by engines that fetched straight into the project's store.
  git_reference_remove(r.git(), ("refs/zarn-server/" + b).c_str());
  TempRepo t;
  std::optional<git_oid> tip;
  try {
    tip = fetch_to_temp(r, u, b, t, kTmp);
  } catch (const Fail& f) {
    warn(std::string("cannot fetch from the server, using local save points: ") + f.what());
    return f.what();
  }
  if (!tip) return std::nullopt;
  auto head = r.head();
  if (head && (git_oid_equal(&*head, &*tip) || git_graph_descendant_of(t.repo.get(), &*tip, &*head) != 1)) return std::nullopt;
  adopt_fetched_objects(t);
  gitcheck(git_odb_refresh(r.odb()), "cannot read the fetched objects");
  RefPtr ref;
  if (!head) {
    gitcheck(git_reference_create(&ref, r.git(), r.branch_ref().c_str(), &*tip, 0, "sync"), "cannot move the branch");
  } else {
    gitcheck(git_reference_create_matching(&ref, r.git(), r.branch_ref().c_str(), &*tip, 1, &*head, "sync"),
             "cannot move the branch");
  }
  return std::nullopt;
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
std::optional<git_oid> server_tip(git_repository* repo, const Url& u, const std::string& ref) {
  RemotePtr remote = anonymous_remote(repo, u);
  if (git_remote_connect(remote.get(), GIT_DIRECTION_FETCH, nullptr, nullptr, nullptr) < 0) return std::nullopt;
  const git_remote_head** heads = nullptr;
  size_t n = 0;
  std::optional<git_oid> tip;
  if (git_remote_ls(&heads, &n, remote.get()) == 0)
    for (size_t i = 0; i < n; ++i)
      if (ref == heads[i]->name) tip = heads[i]->oid;
  git_remote_disconnect(remote.get());
  return tip;
}

}  // namespace

void cmd_push(Repo& r) {
  if (r.config().remote_url.empty()) throw Fail("No remote configured for this project");
  Url u = repo_url(r);
  reach(u);
  auto head = r.head();
  if (!head) throw Fail("Nothing to push: the branch has no save point");
  RemotePtr remote = anonymous_remote(r.git(), u);
  git_push_options po = GIT_PUSH_OPTIONS_INIT;
  PushReport report{r.branch_ref()};
  po.callbacks.push_update_reference = push_ref_cb;
  po.callbacks.payload = &report;
  std::string spec = r.branch_ref() + ":" + r.branch_ref();
  char* specs[] = {spec.data()};
  git_strarray arr{specs, 1};
  int rc = git_remote_push(remote.get(), &arr, &po);
  if (rc == GIT_ENONFASTFORWARD) throw Fail("Branch has been advanced on the server");
  if (rc < 0 && !report.confirmed) {
    std::string e = git_last_error();
    if (e.find("non-fast-forward") != std::string::npos || e.find("fast forward") != std::string::npos)
      throw Fail("Branch has been advanced on the server");
    std::string failure = transfer_failure(u, "cannot push");
    // A connection cut after the server took the push: what the server now holds decides (a
    // silent server is not asked again).
    if (server_fell_silent) throw Fail(failure);
    auto now = server_tip(r.git(), u, r.branch_ref());
    if (!now || !git_oid_equal(&*now, &*head)) throw Fail(failure);
    warn("the connection was cut after the push; the server holds the save point: " + e);
  }
  if (!report.rejected.empty()) throw Fail("Branch has been advanced on the server (" + report.rejected + ")");
  out() += "Pushed " + r.branch_ref() + " to " + u.text + "\n";
}

void clone_into(const std::string& zarn_tmp, const std::string& url, std::string& branch) {
  Url u = parse_url(url);
  probe(u);
  RepoPtr repo;
  gitcheck(git_repository_open_ext(&repo, (zarn_tmp + "/git").c_str(), GIT_REPOSITORY_OPEN_NO_SEARCH | GIT_REPOSITORY_OPEN_BARE, nullptr),
           "cannot open the new repository");
  RemotePtr remote = anonymous_remote(repo.get(), u);
  if (git_remote_connect(remote.get(), GIT_DIRECTION_FETCH, nullptr, nullptr, nullptr) < 0) remote_fail(u, "cannot connect");
  git_buf def = GIT_BUF_INIT;
  if (git_remote_default_branch(&def, remote.get()) == 0) {
    std::string b(def.ptr, def.size);
    if (b.starts_with("refs/heads/")) branch = b.substr(11);
  }
  git_buf_dispose(&def);
  git_remote_disconnect(remote.get());
  git_fetch_options fo = GIT_FETCH_OPTIONS_INIT;
  fo.update_fetchhead = 0;
  fo.download_tags = GIT_REMOTE_DOWNLOAD_TAGS_NONE;
  std::string spec = "+refs/heads/*:refs/heads/*";
  char* specs[] = {spec.data()};
  git_strarray arr{specs, 1};
  if (git_remote_fetch(remote.get(), &arr, &fo, nullptr) < 0) remote_fail(u, "cannot fetch");
  git_oid tip;
  if (git_reference_name_to_id(&tip, repo.get(), ("refs/heads/" + branch).c_str()) == 0)
    check_fetched_history(repo.get(), nullptr, tip, std::nullopt);
  gitcheck(git_repository_set_head(repo.get(), ("refs/heads/" + branch).c_str()), "cannot set the branch");
}

void probe_remote(const std::string& url) { probe(parse_url(url)); }

}  // namespace zarn
