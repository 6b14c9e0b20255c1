/*
 * Implements the WASI preview 1 imports for plugins on top of Linux system calls. Apart from
 * proc_exit, an import is a body wrapped by errno_function, which bundles the guest's memory, the
 * plugin's descriptor table and the arguments into a Call and stores the returned error number as
 * the result; a failed ErrorOr ends the guest's export call instead. Bodies check guest addresses
 * before touching them and pay fuel for the bytes they move. Paths start from folders mounted by
 * build_plugin_wasi_context, and the writable flag passes from a mount to what is opened below it.
 */
#include "plugin/wasi.hpp"

#include "base/errno_text.hpp"
#include "core/file_writes.hpp"
#include "plugin/folder_listing.hpp"
#include "plugin/host_functions.hpp"
#include "plugin/instance.hpp"

#include <openssl/rand.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <limits>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <time.h>
#include <unistd.h>

namespace corvane::plugin {
namespace {

namespace fs = std::filesystem;
namespace wi = wabt::interp;
using wi::ValueType;

// Error numbers of preview 1.
enum Errno : std::uint32_t {
  // Guests compare against these numbers, which differ from the host's: a missing file is ENOENT,
  // 2 on Linux, but 44 here. Host values must go through from_host first.
  Success = 0, TooBig = 1, Access = 2, Again = 6, BadFd = 8, Busy = 10, Quota = 19, Exists = 20, Fault = 21, FileTooBig = 22,
  Interrupted = 27, Invalid = 28, Io = 29, IsDir = 31, Loop = 32, TooManyFiles = 33, TooManyLinks = 34,
  NameTooLong = 37, NoEntry = 44, NoMemory = 48, NoSpace = 51, NoSys = 52, NotDir = 54, NotEmpty = 55,
  NotSocket = 57, NotSupported = 58, Overflow = 61, Permission = 63, ReadOnly = 69, SeekPipe = 70, NotCapable = 76,
};

// Maps a host error to the guest's number. On Linux EWOULDBLOCK equals EAGAIN and ENOTSUP equals
// EOPNOTSUPP, so adding either as a case would not compile. A host error without a case, such as
// EPIPE, reaches the guest as Io.
std::uint32_t from_host(int error) {
  switch (error) {
    case E2BIG: return TooBig;
    case EACCES: return Access;
    case EAGAIN: return Again;
    case EBADF: return BadFd;
    case EBUSY: return Busy;
    case EDQUOT: return Quota;
    case EEXIST: return Exists;
    case EFAULT: return Fault;
    case EFBIG: return FileTooBig;
    case EINTR: return Interrupted;
    case EINVAL: return Invalid;
    case EISDIR: return IsDir;
    case ELOOP: return Loop;
    case EMFILE: return TooManyFiles;
    case EMLINK: return TooManyLinks;
    case ENAMETOOLONG: return NameTooLong;
    case ENOENT: return NoEntry;
    case ENOMEM: return NoMemory;
    case ENOSPC: return NoSpace;
    case ENOSYS: return NoSys;
    case ENOTDIR: return NotDir;
    case ENOTEMPTY: return NotEmpty;
    case EOPNOTSUPP: return NotSupported;
    case EOVERFLOW: return Overflow;
    case EPERM: return Permission;
    case EROFS: return ReadOnly;
    case ESPIPE: return SeekPipe;
    case EXDEV: return NotCapable;  // the resolver's answer to a path leaving the mount
    default: return Io;
  }
}

// Reads errno, so it must run directly after the failed call, before anything else can change it.
std::uint32_t last_errno() { return from_host(errno); }

enum FileType : std::uint8_t { Unknown = 0, BlockDevice = 1, CharacterDevice = 2, Directory = 3, RegularFile = 4,
                               SocketStream = 6, SymbolicLink = 7 };

constexpr std::uint64_t right_fd_read = 1u << 1;
constexpr std::uint64_t right_fd_write = 1u << 6;
constexpr std::uint64_t all_rights = (std::uint64_t{1} << 29) - 1;

std::uint8_t file_type(mode_t mode) {
  if (S_ISREG(mode)) return RegularFile;
  if (S_ISDIR(mode)) return Directory;
  if (S_ISLNK(mode)) return SymbolicLink;
  if (S_ISCHR(mode)) return CharacterDevice;
  if (S_ISBLK(mode)) return BlockDevice;
  if (S_ISSOCK(mode)) return SocketStream;
  return Unknown;
}

std::uint64_t nanoseconds(const timespec& time) {
  return static_cast<std::uint64_t>(time.tv_sec) * 1'000'000'000u + static_cast<std::uint64_t>(time.tv_nsec);
}

// Guest memory of the calling plugin, with every access checked.
class Guest {
 public:
  explicit Guest(wi::Memory::Ptr memory) : memory_(std::move(memory)) {}

  // The subtraction comes after the test that address is within size, so it cannot wrap, and no
  // sum is formed that could. With 65536 bytes of memory, address 65530 and length 8 fail because
  // only 6 bytes are left, while length 0 at address 65536 passes.
  bool valid(std::uint64_t address, std::uint64_t length) const {
    std::uint64_t size = memory_->ByteSize();
    return address <= size && length <= size - address;
  }
  // Does no check itself: call valid for the whole range first. The pointer goes into live guest
  // memory, so it must not be kept beyond the host call.
  std::uint8_t* at(std::uint32_t address) { return memory_->UnsafeData() + address; }

  // Copies with memcpy because a guest address need not be aligned for T. False means out of
  // range, with nothing written.
  template <typename T>
  bool store(std::uint32_t address, T value) {
    if (!valid(address, sizeof(T))) return false;
    std::memcpy(at(address), &value, sizeof(T));
    return true;
  }
  template <typename T>
  std::optional<T> load(std::uint32_t address) {
    if (!valid(address, sizeof(T))) return std::nullopt;
    T value;
    std::memcpy(&value, at(address), sizeof(T));
    return value;
  }

  std::optional<std::string> text(std::uint32_t address, std::uint32_t length) {
    if (!valid(address, length)) return std::nullopt;
    return std::string(reinterpret_cast<const char*>(at(address)), length);
  }

 private:
  wi::Memory::Ptr memory_;
};

// What a preview 1 function body sees.
struct Call {
  HostCall& host;
  Guest guest;
  WasiContext& wasi;
  const wi::Values& args;
  // The index is the position in the parameter list given in make_functions, and the type read
  // must match that list's i32 or i64.
  std::uint32_t u32(std::size_t index) const { return args[index].Get<std::uint32_t>(); }
  std::uint64_t u64(std::size_t index) const { return args[index].Get<std::uint64_t>(); }
  // Null for a number that is not open. The pointer goes into the table, so it must not be used
  // once its entry is erased.
  WasiDescriptor* descriptor(std::size_t index) const {
    auto it = wasi.descriptors().find(u32(index));
    return it == wasi.descriptors().end() ? nullptr : &it->second;
  }
  // Takes the units from the plugin's budget; once it is overdrawn the call
  // ends the guest's export call with the out-of-fuel text.
  ErrorOr<void> pay(std::uint64_t units) { return host.charge(units); }
  // The units left, which bound how many bytes the call may still move.
  std::uint64_t affordable() {
    std::int64_t left = host.plugin().fuel_left();
    // An overdrawn budget is negative and counts as nothing left, not as a huge unsigned number.
    return left > 0 ? static_cast<std::uint64_t>(left) : 0;
  }
};

// A function's preview 1 answer, or the failure that ends the guest's call.
using Body = std::function<ErrorOr<std::uint32_t>(Call&)>;

// What the host work of a call costs beyond the base every host call pays
// (one unit per byte moved, as for the "corvane" imports). An iovec entry is
// 8 bytes of guest memory read; a folder entry costs the bytes of its record
// read from the system and again those it is handed over in; a sync can
// wait for the disk for milliseconds, so a use affords about a hundred.
constexpr std::uint64_t iovec_entry_fuel = 8;
constexpr std::uint64_t dirent_header_bytes = 24;
constexpr std::uint64_t sync_fuel = 1'000'000;

// Disk is paid by what it takes, not by what the guest names: the blocks a
// file gains beyond the bytes already paid for (a 1-byte write into a hole
// takes a whole block), and `disk_entry_fuel` for every entry made.
std::uint64_t disk_bytes(int fd) {
  struct stat metadata{};
  // st_blocks counts units of 512 bytes whatever block size the file system uses. When fstat fails
  // the answer is 0.
  return ::fstat(fd, &metadata) == 0 ? static_cast<std::uint64_t>(metadata.st_blocks) * 512 : 0;
}

// Pays for the blocks `fd` gained since it held `before`, less `paid`.
ErrorOr<void> pay_for_blocks(Call& call, int fd, std::uint64_t before, std::uint64_t paid) {
  std::uint64_t after = disk_bytes(fd);
  // A 1-byte write that takes a 4096-byte block gives a gain of 4096 with 1 paid, so 4095 more are
  // due and the block costs 4096 in all. The first test keeps the unsigned subtraction from
  // wrapping when a file shrank, which costs nothing.
  if (after > before && after - before > paid) TRY(call.pay(after - before - paid));
  return {};
}

struct Vectors {
  std::vector<iovec> list;
  std::uint64_t asked = 0;  // bytes the guest's entries name
};

// The guest's iovec list at (arg, arg + 1) as host iovecs into its memory.
// A list longer than the host takes is refused before anything is read; the
// entries are paid for, and the buffers cut to the bytes the budget can still
// pay for, so that no call moves more than its plugin can afford.
ErrorOr<std::uint32_t> gather(Call& call, std::size_t arg, Vectors& out) {
  std::uint32_t list = call.u32(arg), count = call.u32(arg + 1);
  if (count > IOV_MAX) return Invalid;
  TRY(call.pay(std::uint64_t{count} * iovec_entry_fuel));
  // Checks the entire list once, so the two loads per entry below cannot come back empty and are
  // dereferenced without a test.
  if (!call.guest.valid(list, std::uint64_t{count} * 8)) return Fault;
  std::uint64_t left = call.affordable();
  out.list.reserve(count);
  for (std::uint32_t i = 0; i < count; ++i) {
    auto buffer = *call.guest.load<std::uint32_t>(list + i * 8);
    auto length = *call.guest.load<std::uint32_t>(list + i * 8 + 4);
    if (!call.guest.valid(buffer, length)) return Fault;
    // With 100 units left and two buffers of 80, the first is taken whole and the second cut to
    // 20; the guest sees a short transfer and can go on from there.
    std::uint64_t take = std::min<std::uint64_t>(length, left);
    left -= take;
    out.asked += length;
    if (take > 0) out.list.push_back(iovec{call.guest.at(buffer), take});
  }
  // Bytes were named but none can be paid for. Success would lead to a count of 0, which a reading
  // guest takes for end of file, so the guest's call ends instead.
  if (out.asked > 0 && out.list.empty()) return fail_without_code(std::string(fuel_exhausted_text));
  return Success;
}

// Moves bytes between the guest's iovecs (at 1, 2) and a host descriptor, pays
// for the bytes that moved (and for the blocks a written file gained, when
// `written_file` names it), and stores their count at `count_arg`.
template <typename Move>
ErrorOr<std::uint32_t> transfer(Call& call, std::size_t count_arg, Move&& move, int written_file = -1) {
  Vectors vectors;
  // Two outcomes are kept apart: TRY hands on a failure that ends the guest's call, while a status
  // other than Success is an ordinary error number that the guest receives.
  if (auto status = TRY(gather(call, 1, vectors)); status != Success) return status;
  std::uint64_t before = written_file >= 0 ? disk_bytes(written_file) : 0;
  ssize_t transferred = move(vectors.list.data(), static_cast<int>(vectors.list.size()));
  if (transferred < 0) return last_errno();
  // Paid after the move because a short read or write costs only what it moved; gather has already
  // cut the buffers to the budget.
  TRY(call.pay(static_cast<std::uint64_t>(transferred)));
  if (written_file >= 0) TRY(pay_for_blocks(call, written_file, before, static_cast<std::uint64_t>(transferred)));
  bool stored = call.guest.store<std::uint32_t>(call.u32(count_arg), static_cast<std::uint32_t>(transferred));
  return stored ? Success : Fault;
}

// The path at (arg, arg + 1). One longer than the host takes is refused
// before anything is copied; the copy pays by its length.
ErrorOr<std::uint32_t> path_argument(Call& call, std::size_t arg, std::string& out) {
  std::uint32_t length = call.u32(arg + 1);
  // PATH_MAX includes the closing null, so with 4096 the longest accepted path has 4095 bytes.
  if (length >= PATH_MAX) return NameTooLong;
  TRY(call.pay(length));
  auto text = call.guest.text(call.u32(arg), length);
  if (!text) return Fault;
  out = std::move(*text);
  return Success;
}

// Opens path relative to directory and has the kernel refuse a step that leaves it or goes through
// a link, the last component included. Returns the descriptor, or -1 with errno set; leaving the
// folder gives EXDEV, which from_host turns into NotCapable.
int open_beneath(int directory, const std::string& path, std::uint64_t flags, std::uint64_t mode = 0) {
  open_how how{};
  how.flags = flags | O_CLOEXEC;
  how.mode = (flags & O_CREAT) ? mode : 0;  // openat2 refuses a mode without O_CREAT
  how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
  for (;;) {
    long fd = ::syscall(SYS_openat2, directory, path.c_str(), &how, sizeof how);
    // openat2 answers EAGAIN when a rename or mount change during the lookup kept it from proving
    // that the path stayed beneath, so the lookup starts again.
    if (fd >= 0 || errno != EAGAIN) return static_cast<int>(fd);
  }
}

// A guest path split into an opened parent folder and its last component
// ("." when the path names the folder itself).
struct Resolved {
  // Held open, so the later call acts in this very folder even if it is renamed or replaced
  // meanwhile.
  UniqueFd parent;
  std::string leaf;
  bool trailing_slash = false;  // the path asks for a folder
};

// An existing entry that is not a folder; a link is one, as none is followed.
bool names_non_folder(const Resolved& resolved) {
  struct stat metadata{};
  return ::fstatat(resolved.parent.get(), resolved.leaf.c_str(), &metadata, AT_SYMLINK_NOFOLLOW) == 0 &&
         !S_ISDIR(metadata.st_mode);
}

std::uint32_t check_path(const std::string& path) {
  if (path.empty()) return NoEntry;
  // The system calls take a C string and would stop at the null, so they would act on a shorter
  // path than the one checked here.
  if (path.find('\0') != std::string::npos) return Invalid;
  if (path.front() == '/') return NotCapable;
  std::size_t start = 0;
  // Compares whole components: "a/../b" yields "a" and then "..", which is refused, and so is
  // "a/.." although it would stay inside, while "a..b" passes. After the last component start
  // becomes size + 1, which ends the loop.
  while (start <= path.size()) {
    std::size_t end = path.find('/', start);
    if (end == std::string::npos) end = path.size();
    if (path.compare(start, end - start, "..") == 0) return NotCapable;
    start = end + 1;
  }
  return Success;
}

// Opens only the parent and leaves the last component to the caller, since calls such as mkdirat
// and unlinkat have no resolve flags of their own; they then have a single name to look up in an
// opened folder. For "a/b//" the parent is "a", the leaf "b" and trailing_slash is true; for "b"
// the parent is ".".
std::uint32_t resolve(const WasiDescriptor& base, const std::string& path, Resolved& out) {
  if (base.kind != WasiDescriptor::Kind::Directory) return NotDir;
  if (auto refused = check_path(path); refused != Success) return refused;
  std::string trimmed = path;
  while (trimmed.size() > 1 && trimmed.back() == '/') trimmed.pop_back();
  out.trailing_slash = trimmed.size() < path.size();
  auto slash = trimmed.rfind('/');
  std::string parent = slash == std::string::npos ? "." : trimmed.substr(0, slash);
  out.leaf = slash == std::string::npos ? trimmed : trimmed.substr(slash + 1);
  if (out.leaf.empty()) out.leaf = ".";
  int fd = open_beneath(base.fd.get(), parent, O_PATH | O_DIRECTORY);
  if (fd < 0) return last_errno();
  out.parent = UniqueFd(fd);
  return Success;
}

std::uint32_t store_filestat(Call& call, std::uint32_t address, const struct stat& metadata) {
  if (!call.guest.valid(address, 64)) return Fault;
  std::uint8_t* record = call.guest.at(address);
  std::memset(record, 0, 64);
  auto put = [&](std::size_t offset, std::uint64_t value) { std::memcpy(record + offset, &value, 8); };
  put(0, metadata.st_dev);
  put(8, metadata.st_ino);
  record[16] = file_type(metadata.st_mode);
  put(24, metadata.st_nlink);
  put(32, static_cast<std::uint64_t>(metadata.st_size));
  put(40, nanoseconds(metadata.st_atim));
  put(48, nanoseconds(metadata.st_mtim));
  put(56, nanoseconds(metadata.st_ctim));
  return Success;
}

// Setting a time to a value and to now at once.
bool contradictory_times(std::uint32_t flags) {
  // Bits 1 and 2 concern the access time, 4 and 8 the modification time. Flags 3 and 12 are
  // refused, while 6, access time to now and modification time to a value, is accepted.
  constexpr std::uint32_t atim = 1, atim_now = 2, mtim = 4, mtim_now = 8;
  return (flags & (atim | atim_now)) == (atim | atim_now) || (flags & (mtim | mtim_now)) == (mtim | mtim_now);
}

// Turns one of the two times into what futimens and utimensat expect. A value of 1,500,000,000
// becomes 1 second and 500,000,000 nanoseconds; with neither bit set the file keeps its time and
// the value is ignored.
timespec time_change(std::uint64_t value, std::uint32_t flags, std::uint32_t set_bit, std::uint32_t now_bit) {
  if (flags & now_bit) return timespec{0, UTIME_NOW};
  if (flags & set_bit)
    return timespec{static_cast<time_t>(value / 1'000'000'000u), static_cast<long>(value % 1'000'000'000u)};
  return timespec{0, UTIME_OMIT};
}

// Puts the descriptor at the lowest free number from 3 up: with 3 and 5 taken the next is 4.
// Numbers 0 to 2 are not handed out even after the guest has closed them. The descriptor is taken
// by value, so when the table is full it is dropped here together with its host descriptor.
std::uint32_t allocate_descriptor(WasiContext& wasi, WasiDescriptor descriptor, std::uint32_t& number) {
  auto& table = wasi.descriptors();
  if (table.size() >= max_wasi_descriptors) return TooManyFiles;
  number = 3;
  while (table.count(number)) ++number;
  table.emplace(number, std::move(descriptor));
  return Success;
}

// -1 marks an unknown id, which both clock calls answer with Invalid. The two CPU time clocks
// measure the host process and the calling host thread, not the plugin alone.
int clock_of(std::uint32_t id) {
  switch (id) {
    case 0: return CLOCK_REALTIME;
    case 1: return CLOCK_MONOTONIC;
    case 2: return CLOCK_PROCESS_CPUTIME_ID;
    case 3: return CLOCK_THREAD_CPUTIME_ID;
    default: return -1;
  }
}

// The standard streams: stdin is empty, stdout and stderr are the host's.
int stream_fd(const WasiDescriptor& descriptor) {
  switch (descriptor.kind) {
    case WasiDescriptor::Kind::Stdout: return STDOUT_FILENO;
    case WasiDescriptor::Kind::Stderr: return STDERR_FILENO;
    default: return descriptor.fd.get();
  }
}

// Writes to the host's stdout or stderr, or to a file opened for writing. Only a file passes its
// descriptor on for block accounting; the streams pass -1 and pay for their bytes alone.
ErrorOr<std::uint32_t> fd_write(Call& call) {
  WasiDescriptor* descriptor = call.descriptor(0);
  if (!descriptor || descriptor->kind == WasiDescriptor::Kind::Stdin ||
      descriptor->kind == WasiDescriptor::Kind::Directory)
    return BadFd;
  if (descriptor->kind == WasiDescriptor::Kind::File && !descriptor->can_write) return BadFd;
  int fd = stream_fd(*descriptor);
  return transfer(
      call, 3,
      [&](const iovec* list, int count) {
        return write_vectors(fd, std::span<const iovec>(list, static_cast<std::size_t>(count)));
      },
      descriptor->kind == WasiDescriptor::Kind::File ? fd : -1);
}

ErrorOr<std::uint32_t> fd_read(Call& call) {
  WasiDescriptor* descriptor = call.descriptor(0);
  if (!descriptor) return BadFd;
  // A count of 0 is end of file; the iovec list is not looked at.
  if (descriptor->kind == WasiDescriptor::Kind::Stdin)
    return call.guest.store<std::uint32_t>(call.u32(3), 0) ? Success : Fault;
  if (descriptor->kind != WasiDescriptor::Kind::File || !descriptor->can_read) return BadFd;
  int fd = descriptor->fd.get();
  return transfer(call, 3, [&](const iovec* list, int count) { return ::readv(fd, list, count); });
}

// The offset takes argument 3, which moves the address of the count to 4. preadv leaves the file
// position alone, so fd_read goes on where it was.
ErrorOr<std::uint32_t> fd_pread(Call& call) {
  WasiDescriptor* descriptor = call.descriptor(0);
  if (!descriptor || descriptor->kind != WasiDescriptor::Kind::File || !descriptor->can_read) return BadFd;
  int fd = descriptor->fd.get();
  auto offset = static_cast<off_t>(call.u64(3));
  return transfer(call, 4, [&](const iovec* list, int count) { return ::preadv(fd, list, count, offset); });
}

ErrorOr<std::uint32_t> fd_pwrite(Call& call) {
  WasiDescriptor* descriptor = call.descriptor(0);
  if (!descriptor || descriptor->kind != WasiDescriptor::Kind::File || !descriptor->can_write) return BadFd;
  int fd = descriptor->fd.get();
  auto offset = static_cast<off_t>(call.u64(3));
  return transfer(
      call, 4,
      [&](const iovec* list, int count) {
        return write_vectors(fd, std::span<const iovec>(list, static_cast<std::size_t>(count)), offset);
      },
      fd);
}

std::uint32_t fd_seek(Call& call) {
  WasiDescriptor* descriptor = call.descriptor(0);
  if (!descriptor) return BadFd;
  if (descriptor->kind != WasiDescriptor::Kind::File)
    return descriptor->kind == WasiDescriptor::Kind::Directory ? BadFd : SeekPipe;
  static const int whence[] = {SEEK_SET, SEEK_CUR, SEEK_END};
  std::uint32_t how = call.u32(2);
  if (how > 2) return Invalid;
  // The guest's 64 bits are cast to the signed off_t, so all ones mean -1: with SEEK_CUR, one byte
  // back from the current position.
  off_t at = ::lseek(descriptor->fd.get(), static_cast<off_t>(call.u64(1)), whence[how]);
  if (at < 0) return last_errno();
  return call.guest.store<std::uint64_t>(call.u32(3), static_cast<std::uint64_t>(at)) ? Success : Fault;
}

std::uint32_t fd_tell(Call& call) {
  WasiDescriptor* descriptor = call.descriptor(0);
  if (!descriptor) return BadFd;
  if (descriptor->kind != WasiDescriptor::Kind::File) return SeekPipe;
  off_t at = ::lseek(descriptor->fd.get(), 0, SEEK_CUR);
  if (at < 0) return last_errno();
  return call.guest.store<std::uint64_t>(call.u32(1), static_cast<std::uint64_t>(at)) ? Success : Fault;
}

// Closing 1 or 2 only removes the table entry, since those entries hold no host descriptor; the
// host's own stdout and stderr stay open.
std::uint32_t fd_close(Call& call) { return call.wasi.descriptors().erase(call.u32(0)) ? Success : BadFd; }

std::uint32_t fd_fdstat_get(Call& call) {
  WasiDescriptor* descriptor = call.descriptor(0);
  if (!descriptor) return BadFd;
  std::uint32_t address = call.u32(1);
  // The 24-byte record has the type at 0, the flags at 2, the descriptor's rights at 8 and the
  // rights for what is opened below it at 16.
  if (!call.guest.valid(address, 24)) return Fault;
  std::uint8_t type = CharacterDevice;
  std::uint16_t flags = 0;
  std::uint64_t base = 0, inheriting = 0;
  switch (descriptor->kind) {
    case WasiDescriptor::Kind::Stdin: base = right_fd_read; break;
    case WasiDescriptor::Kind::Stdout:
    case WasiDescriptor::Kind::Stderr: base = right_fd_write; break;
    case WasiDescriptor::Kind::Directory:
      type = Directory;
      base = inheriting = all_rights;
      break;
    case WasiDescriptor::Kind::File: {
      type = RegularFile;
      // Starts from all rights without read and write and puts each back only if fd_read or
      // fd_write would accept the descriptor, so the answer agrees with their checks.
      base = all_rights & ~(right_fd_read | right_fd_write);
      if (descriptor->can_read) base |= right_fd_read;
      if (descriptor->can_write) base |= right_fd_write;
      int status = ::fcntl(descriptor->fd.get(), F_GETFL);
      if (status >= 0 && (status & O_APPEND)) flags |= 1;
      break;
    }
  }
  std::uint8_t* record = call.guest.at(address);
  std::memset(record, 0, 24);
  record[0] = type;
  std::memcpy(record + 2, &flags, 2);
  std::memcpy(record + 8, &base, 8);
  std::memcpy(record + 16, &inheriting, 8);
  return Success;
}

std::uint32_t fd_fdstat_set_flags(Call& call) {
  WasiDescriptor* descriptor = call.descriptor(0);
  if (!descriptor || descriptor->kind != WasiDescriptor::Kind::File) return BadFd;
  int status = ::fcntl(descriptor->fd.get(), F_GETFL);
  if (status < 0) return last_errno();
  // Only the append bit is taken from the guest; the other flags go back as F_GETFL gave them,
  // because F_SETFL replaces the whole set.
  status = (call.u32(1) & 1) ? (status | O_APPEND) : (status & ~O_APPEND);
  return ::fcntl(descriptor->fd.get(), F_SETFL, status) == 0 ? Success : last_errno();
}

std::uint32_t fd_filestat_get(Call& call) {
  WasiDescriptor* descriptor = call.descriptor(0);
  if (!descriptor) return BadFd;
  struct stat metadata{};
  // The streams hold no host descriptor, so they are described as character devices with the other
  // fields 0.
  if (descriptor->fd.get() >= 0) {
    if (::fstat(descriptor->fd.get(), &metadata) != 0) return last_errno();
  } else {
    metadata.st_mode = S_IFCHR;
  }
  return store_filestat(call, call.u32(1), metadata);
}

// Sizes and offsets are compared with this before the cast to off_t, where a larger unsigned value
// would turn negative.
constexpr auto largest_offset = static_cast<std::uint64_t>(std::numeric_limits<off_t>::max());

// Growing a file pays for the bytes it adds, as writing them would.
ErrorOr<std::uint32_t> fd_filestat_set_size(Call& call) {
  WasiDescriptor* descriptor = call.descriptor(0);
  if (!descriptor || descriptor->kind != WasiDescriptor::Kind::File || !descriptor->can_write) return BadFd;
  std::uint64_t size = call.u64(1);
  if (size > largest_offset) return Invalid;
  struct stat metadata{};
  if (::fstat(descriptor->fd.get(), &metadata) != 0) return last_errno();
  // Growing from 10 to 5000 bytes pays 4990 units before the file changes. Shrinking pays nothing,
  // and the subtraction is skipped because it would wrap.
  std::uint64_t grown =
      size > static_cast<std::uint64_t>(metadata.st_size) ? size - static_cast<std::uint64_t>(metadata.st_size) : 0;
  TRY(call.pay(grown));
  if (::ftruncate(descriptor->fd.get(), static_cast<off_t>(size)) != 0) return last_errno();
  TRY(pay_for_blocks(call, descriptor->fd.get(), static_cast<std::uint64_t>(metadata.st_blocks) * 512, grown));
  return Success;
}

std::uint32_t fd_filestat_set_times(Call& call) {
  WasiDescriptor* descriptor = call.descriptor(0);
  if (!descriptor || descriptor->fd.get() < 0) return BadFd;
  // Asks for a writable mount and not for can_write, as futimens also works on folders and on
  // files opened for reading.
  if (!descriptor->writable) return ReadOnly;
  std::uint32_t flags = call.u32(3);
  if (contradictory_times(flags)) return Invalid;
  timespec times[2] = {time_change(call.u64(1), flags, 1, 2), time_change(call.u64(2), flags, 4, 8)};
  return ::futimens(descriptor->fd.get(), times) == 0 ? Success : last_errno();
}

// Reserving is writing: the length is paid for before anything is reserved,
// so a plugin reserves no more than its budget could write.
ErrorOr<std::uint32_t> fd_allocate(Call& call) {
  WasiDescriptor* descriptor = call.descriptor(0);
  if (!descriptor || descriptor->kind != WasiDescriptor::Kind::File || !descriptor->can_write) return BadFd;
  std::uint64_t offset = call.u64(1), length = call.u64(2);
  if (length == 0 || offset > largest_offset || length > largest_offset) return Invalid;
  // Subtracting instead of adding keeps the test from overflowing: both values are already known
  // to be at most largest_offset.
  if (length > largest_offset - offset) return FileTooBig;
  TRY(call.pay(length));
  std::uint64_t before = disk_bytes(descriptor->fd.get());
  // posix_fallocate returns the error number and does not set errno, hence from_host below instead
  // of last_errno.
  int error = ::posix_fallocate(descriptor->fd.get(), static_cast<off_t>(offset), static_cast<off_t>(length));
  // Runs before the error is answered, since a failed call may already have reserved some blocks.
  TRY(pay_for_blocks(call, descriptor->fd.get(), before, length));
  return error == 0 ? Success : from_host(error);
}

// Works on folders as well as files, as both hold a host descriptor. Payment comes first, so an
// overdrawn plugin does not reach the disk.
ErrorOr<std::uint32_t> fd_sync(Call& call, bool data_only) {
  WasiDescriptor* descriptor = call.descriptor(0);
  if (!descriptor || descriptor->fd.get() < 0) return BadFd;
  TRY(call.pay(sync_fuel));
  int status = data_only ? ::fdatasync(descriptor->fd.get()) : ::fsync(descriptor->fd.get());
  return status == 0 ? Success : last_errno();
}

// Guests commonly find their mounts by asking from descriptor 3 upwards until BadFd. Only entries
// made by preopen have a name, so a folder opened through path_open answers BadFd as well.
std::uint32_t fd_prestat_get(Call& call) {
  WasiDescriptor* descriptor = call.descriptor(0);
  if (!descriptor || !descriptor->preopen_name) return BadFd;
  if (!call.guest.valid(call.u32(1), 8)) return Fault;
  std::uint8_t* record = call.guest.at(call.u32(1));
  std::memset(record, 0, 8);
  auto length = static_cast<std::uint32_t>(descriptor->preopen_name->size());
  std::memcpy(record + 4, &length, 4);
  return Success;
}

std::uint32_t fd_prestat_dir_name(Call& call) {
  WasiDescriptor* descriptor = call.descriptor(0);
  if (!descriptor || !descriptor->preopen_name) return BadFd;
  const std::string& name = *descriptor->preopen_name;
  std::uint32_t length = call.u32(2);
  // The buffer may be larger than the name; exactly the name is copied, without a closing null.
  if (length < name.size()) return NameTooLong;
  if (!call.guest.valid(call.u32(1), name.size())) return Fault;
  std::memcpy(call.guest.at(call.u32(1)), name.data(), name.size());
  return Success;
}

// The target number must be open already, and its old entry is dropped; afterwards the source
// number is free. The entry is moved out before it is erased, as erasing would destroy it together
// with its host descriptor.
std::uint32_t fd_renumber(Call& call) {
  auto& table = call.wasi.descriptors();
  auto from = table.find(call.u32(0));
  if (from == table.end() || !table.count(call.u32(1))) return BadFd;
  if (call.u32(0) == call.u32(1)) return Success;
  WasiDescriptor moved = std::move(from->second);
  table.erase(from);
  table.erase(call.u32(1));
  table.emplace(call.u32(1), std::move(moved));
  return Success;
}

std::uint8_t dirent_type(unsigned char type) {
  switch (type) {
    case DT_REG: return RegularFile;
    case DT_DIR: return Directory;
    case DT_LNK: return SymbolicLink;
    case DT_CHR: return CharacterDevice;
    case DT_BLK: return BlockDevice;
    case DT_SOCK: return SocketStream;
    default: return Unknown;
  }
}

// The cookie of an entry is its index in the listing plus one. What the
// listing reads from the system is paid by its bytes, whether the entries
// are handed over or skipped on the way to the cookie; what is handed over
// is paid again as it is written into the guest.
ErrorOr<std::uint32_t> fd_readdir(Call& call) {
  WasiDescriptor* descriptor = call.descriptor(0);
  if (!descriptor || descriptor->kind != WasiDescriptor::Kind::Directory) return BadFd;
  std::uint32_t buffer = call.u32(1), length = call.u32(2);
  std::uint64_t cookie = call.u64(3);
  if (!call.guest.valid(buffer, length)) return Fault;
  // The listing is kept in the descriptor, so that a later call can go on with it.
  if (!descriptor->listing) descriptor->listing.reset(new FolderListing);
  FolderListing& listing = *descriptor->listing;
  int folder = descriptor->fd.get();
  if (!listing.seek(folder, cookie)) return last_errno();
  std::uint32_t used = 0;
  for (;;) {
    auto entry = listing.take();
    if (!entry) {
      ssize_t read = listing.refill(folder);
      if (read < 0) return last_errno();
      if (read == 0) break;
      TRY(call.pay(static_cast<std::uint64_t>(read)));
      continue;
    }
    // The entry with index 4 hands out cookie 5, so a call with cookie 5 passes over indexes 0 to
    // 4 and starts at 5.
    if (entry->index < cookie) continue;
    TRY(call.pay(dirent_header_bytes + entry->name.size()));
    std::uint8_t header[dirent_header_bytes] = {};
    std::uint64_t next = entry->index + 1, inode = entry->inode;
    auto name_size = static_cast<std::uint32_t>(entry->name.size());
    std::memcpy(header, &next, 8);
    std::memcpy(header + 8, &inode, 8);
    std::memcpy(header + 16, &name_size, 4);
    header[20] = dirent_type(entry->type);
    // Entries that do not fit are cut; a full buffer tells the guest to ask again.
    for (std::size_t i = 0; i < dirent_header_bytes && used < length; ++i) call.guest.at(buffer)[used++] = header[i];
    for (std::size_t i = 0; i < entry->name.size() && used < length; ++i)
      call.guest.at(buffer)[used++] = static_cast<std::uint8_t>(entry->name[i]);
    // With a 40-byte buffer and a first name of 9 characters, the first record takes 33 bytes and
    // the next one gives 7 bytes of its header. used then equals length, and the guest can ask
    // again with the first entry's cookie. An answer below length means the folder has ended.
    if (used >= length) break;
  }
  return call.guest.store<std::uint32_t>(call.u32(4), used) ? Success : Fault;
}

// Opens a file or folder below base and gives it a number from allocate_descriptor. The new entry
// takes writable from base, so what lies below a read-only mount stays read-only at every depth.
// Argument 1, the lookup flags, and argument 6, the inheriting rights, are not used.
ErrorOr<std::uint32_t> path_open(Call& call) {
  WasiDescriptor* base = call.descriptor(0);
  if (!base) return BadFd;
  std::string path;
  if (auto status = TRY(path_argument(call, 2, path)); status != Success) return status;
  if (base->kind != WasiDescriptor::Kind::Directory) return NotDir;
  if (auto refused = check_path(path); refused != Success) return refused;
  std::uint32_t oflags = call.u32(4);
  std::uint64_t rights = call.u64(5);
  std::uint32_t fdflags = call.u32(7);
  bool create = oflags & 1, directory = oflags & 2, exclusive = oflags & 4, truncate = oflags & 8;
  bool want_read = rights & right_fd_read;
  bool want_write = (rights & right_fd_write) || (fdflags & 1);
  // Must come before the open, because O_CREAT and O_TRUNC change the disk by themselves. Append
  // counts as a wish to write even without the write right.
  if (!base->writable && (create || truncate || want_write)) return ReadOnly;

  std::uint64_t flags = 0;
  if (directory) {
    flags = O_RDONLY | O_DIRECTORY;
  } else {
    flags = want_write ? (want_read ? O_RDWR : O_WRONLY) : O_RDONLY;
    if (create) flags |= O_CREAT;
    if (exclusive) flags |= O_EXCL;
    if (truncate) flags |= O_TRUNC;
    if (fdflags & 1) flags |= O_APPEND;
  }
  // An open that may make a file pays for it whether or not one was there.
  if (flags & O_CREAT) TRY(call.pay(disk_entry_fuel));
  int fd = open_beneath(base->fd.get(), path, flags, 0666);
  // Linux answers EISDIR when O_CREAT or O_TRUNC meets an existing folder. Without a wish to write
  // the folder is opened for reading instead; with one the guest gets IsDir.
  if (fd < 0 && errno == EISDIR && !want_write) fd = open_beneath(base->fd.get(), path, O_RDONLY | O_DIRECTORY);
  if (fd < 0) return last_errno();
  UniqueFd opened(fd);
  struct stat metadata{};
  if (::fstat(fd, &metadata) != 0) return last_errno();
  // A file asked for with neither right was opened O_RDONLY and may be read; one opened for
  // writing alone may not. A folder gets neither flag.
  WasiDescriptor descriptor{
      .kind = S_ISDIR(metadata.st_mode) ? WasiDescriptor::Kind::Directory : WasiDescriptor::Kind::File,
      .fd = std::move(opened),
      .writable = base->writable,
      .can_read = !S_ISDIR(metadata.st_mode) && (want_read || !want_write),
      .can_write = !S_ISDIR(metadata.st_mode) && want_write,
      .preopen_name = std::nullopt};
  std::uint32_t number = 0;
  if (auto status = allocate_descriptor(call.wasi, std::move(descriptor), number); status != Success) return status;
  return call.guest.store<std::uint32_t>(call.u32(8), number) ? Success : Fault;
}

// Read is allowed in read-only mounts, while Change and Create need a writable one. Create also
// skips the trailing slash test, so that the system reports an existing entry itself.
enum class Use { Read, Change, Create };

// Resolves the path argument at (path_arg, path_arg + 1) against the
// descriptor at fd_arg. A path ending in a slash that names anything but a
// folder is ENOTDIR, as on POSIX systems, except where an existing entry is
// EEXIST; the slash itself is never handed to the system, which would
// follow a link for it.
ErrorOr<std::uint32_t> resolve_arg(Call& call, std::size_t fd_arg, std::size_t path_arg, Resolved& out, Use use) {
  WasiDescriptor* base = call.descriptor(fd_arg);
  if (!base) return BadFd;
  std::string path;
  if (auto status = TRY(path_argument(call, path_arg, path)); status != Success) return status;
  if (use != Use::Read && !base->writable) return ReadOnly;
  if (auto status = resolve(*base, path, out); status != Success) return status;
  return use != Use::Create && out.trailing_slash && names_non_folder(out) ? NotDir : Success;
}

ErrorOr<std::uint32_t> path_create_directory(Call& call) {
  Resolved resolved;
  if (auto status = TRY(resolve_arg(call, 0, 1, resolved, Use::Create)); status != Success) return status;
  if (resolved.leaf == ".") return Exists;
  // Paid before mkdirat, so that an overdrawn plugin makes no entry.
  TRY(call.pay(disk_entry_fuel));
  if (::mkdirat(resolved.parent.get(), resolved.leaf.c_str(), 0777) != 0) return last_errno();
  // The folder's own first block, where the file system gives it one.
  struct stat metadata{};
  if (::fstatat(resolved.parent.get(), resolved.leaf.c_str(), &metadata, AT_SYMLINK_NOFOLLOW) == 0)
    TRY(call.pay(static_cast<std::uint64_t>(metadata.st_blocks) * 512));
  return Success;
}

// Serves both removals: AT_REMOVEDIR takes only empty folders, 0 takes only what is not a folder.
ErrorOr<std::uint32_t> path_remove(Call& call, int flags) {
  Resolved resolved;
  if (auto status = TRY(resolve_arg(call, 0, 1, resolved, Use::Change)); status != Success) return status;
  // Here the opened parent is the very folder to be removed, and its name in the folder above is
  // not known.
  if (resolved.leaf == ".") return Busy;
  return ::unlinkat(resolved.parent.get(), resolved.leaf.c_str(), flags) == 0 ? Success : last_errno();
}

ErrorOr<std::uint32_t> path_filestat_get(Call& call) {
  Resolved resolved;
  if (auto status = TRY(resolve_arg(call, 0, 2, resolved, Use::Read)); status != Success) return status;
  // The leaf "." means the opened parent itself, which an empty path with AT_EMPTY_PATH describes
  // without another lookup.
  struct stat metadata{};
  // Links are never followed, whatever the lookup flags ask.
  int status = resolved.leaf == "." ? ::fstatat(resolved.parent.get(), "", &metadata, AT_EMPTY_PATH)
                             : ::fstatat(resolved.parent.get(), resolved.leaf.c_str(), &metadata, AT_SYMLINK_NOFOLLOW);
  if (status != 0) return last_errno();
  return store_filestat(call, call.u32(4), metadata);
}

ErrorOr<std::uint32_t> path_filestat_set_times(Call& call) {
  Resolved resolved;
  if (auto status = TRY(resolve_arg(call, 0, 2, resolved, Use::Change)); status != Success) return status;
  std::uint32_t flags = call.u32(6);
  if (contradictory_times(flags)) return Invalid;
  timespec times[2] = {time_change(call.u64(4), flags, 1, 2), time_change(call.u64(5), flags, 4, 8)};
  const char* leaf = resolved.leaf == "." ? "." : resolved.leaf.c_str();
  return ::utimensat(resolved.parent.get(), leaf, times, AT_SYMLINK_NOFOLLOW) == 0 ? Success : last_errno();
}

ErrorOr<std::uint32_t> path_readlink(Call& call) {
  Resolved resolved;
  if (auto status = TRY(resolve_arg(call, 0, 1, resolved, Use::Read)); status != Success) return status;
  std::uint32_t buffer = call.u32(3), length = call.u32(4);
  if (!call.guest.valid(buffer, length)) return Fault;
  // Writes directly into the guest's buffer. A longer target is cut to length and no null is
  // added; the text is only reported, not followed.
  ssize_t transferred = ::readlinkat(resolved.parent.get(), resolved.leaf.c_str(),
                                     reinterpret_cast<char*>(call.guest.at(buffer)), length);
  if (transferred < 0) return last_errno();
  TRY(call.pay(static_cast<std::uint64_t>(transferred)));
  return call.guest.store<std::uint32_t>(call.u32(5), static_cast<std::uint32_t>(transferred)) ? Success : Fault;
}

ErrorOr<std::uint32_t> path_rename(Call& call) {
  Resolved from, to;
  if (auto status = TRY(resolve_arg(call, 0, 1, from, Use::Change)); status != Success) return status;
  if (auto status = TRY(resolve_arg(call, 3, 4, to, Use::Change)); status != Success) return status;
  if (from.leaf == "." || to.leaf == ".") return Busy;
  // The slash was cut off, so renameat cannot see it: renaming a file "a" to a missing "b/" would
  // otherwise make a file "b". An existing file "b" was already refused by resolve_arg.
  if (to.trailing_slash && names_non_folder(from)) return NotDir;
  int result = ::renameat(from.parent.get(), from.leaf.c_str(), to.parent.get(), to.leaf.c_str());
  return result == 0 ? Success : last_errno();
}

ErrorOr<std::uint32_t> path_link(Call& call) {
  Resolved from, to;
  // Change also for the source: with Read, a file in a read-only mount could be linked into a
  // writable one and then be opened for writing there.
  if (auto status = TRY(resolve_arg(call, 0, 2, from, Use::Change)); status != Success) return status;
  if (auto status = TRY(resolve_arg(call, 4, 5, to, Use::Change)); status != Success) return status;
  if (from.leaf == "." || to.leaf == ".") return Permission;
  if (to.trailing_slash && names_non_folder(from)) return NotDir;
  TRY(call.pay(disk_entry_fuel));
  // Flag 0 links a symbolic link itself instead of what it points to.
  int result = ::linkat(from.parent.get(), from.leaf.c_str(), to.parent.get(), to.leaf.c_str(), 0);
  return result == 0 ? Success : last_errno();
}

std::uint32_t clock_time_get(Call& call) {
  int clock = clock_of(call.u32(0));
  if (clock < 0) return Invalid;
  timespec now{};
  ::clock_gettime(clock, &now);
  return call.guest.store<std::uint64_t>(call.u32(2), nanoseconds(now)) ? Success : Fault;
}

std::uint32_t clock_res_get(Call& call) {
  int clock = clock_of(call.u32(0));
  if (clock < 0) return Invalid;
  timespec resolution{};
  ::clock_getres(clock, &resolution);
  return call.guest.store<std::uint64_t>(call.u32(1), nanoseconds(resolution)) ? Success : Fault;
}

ErrorOr<std::uint32_t> random_get(Call& call) {
  std::uint32_t buffer = call.u32(0), length = call.u32(1);
  if (!call.guest.valid(buffer, length)) return Fault;
  // Paid before the bytes are drawn, as the whole length is filled and there is no short answer as
  // in transfer.
  TRY(call.pay(length));
  return RAND_bytes(call.guest.at(buffer), static_cast<int>(length)) == 1 ? Success : Io;
}

// No arguments and no environment variables.
std::uint32_t empty_sizes(Call& call) {
  // The first word is the number of entries, the second the bytes their text needs. With both 0,
  // args_get and environ_get have nothing to write and just answer Success.
  bool stored = call.guest.store<std::uint32_t>(call.u32(0), 0) && call.guest.store<std::uint32_t>(call.u32(1), 0);
  return stored ? Success : Fault;
}

ValueType i32 = ValueType::I32;
ValueType i64 = ValueType::I64;

// Wraps a body as a host function with one i32 result. The memory is looked up on every call,
// because it belongs to the calling plugin while the function list is shared. When the body fails,
// TRY leaves before a result is set.
HostFunction errno_function(std::string name, wi::ValueTypes params, Body body) {
  return HostFunction{
      std::move(name), wi::FuncType(std::move(params), {i32}),
      [body = std::move(body)](HostCall& host, const wi::Values& args, wi::Values& results) -> ErrorOr<void> {
        auto memory = host.plugin().memory_export("memory");
        if (!memory) return fail_without_code("plugin does not export memory");
        Call call{host, Guest(memory), host.plugin().state().wasi, args};
        results[0] = wi::Value::Make(TRY(body(call)));
        return {};
      }};
}

HostFunction unsupported(std::string name, wi::ValueTypes params) {
  return errno_function(std::move(name), std::move(params), [](Call&) -> std::uint32_t { return NoSys; });
}

// No descriptor a plugin holds is a socket.
HostFunction socket_function(std::string name, wi::ValueTypes params) {
  return errno_function(std::move(name), std::move(params),
                        [](Call& call) -> std::uint32_t { return call.descriptor(0) ? NotSocket : BadFd; });
}

// The parameter lists have to match the types the guest imports and the argument indexes the
// bodies use: for path_open the i64 rights are at 5 and 6, the flags at 7 and the result address
// at 8.
std::vector<HostFunction> make_functions() {
  std::vector<HostFunction> functions;
  functions.push_back(errno_function("args_get", {i32, i32}, [](Call&) -> std::uint32_t { return Success; }));
  functions.push_back(errno_function("args_sizes_get", {i32, i32}, empty_sizes));
  functions.push_back(errno_function("environ_get", {i32, i32}, [](Call&) -> std::uint32_t { return Success; }));
  functions.push_back(errno_function("environ_sizes_get", {i32, i32}, empty_sizes));
  functions.push_back(errno_function("clock_res_get", {i32, i32}, clock_res_get));
  functions.push_back(errno_function("clock_time_get", {i32, i64, i32}, clock_time_get));
  functions.push_back(errno_function("fd_advise", {i32, i64, i64, i32},
                             [](Call& call) -> std::uint32_t { return call.descriptor(0) ? Success : BadFd; }));
  functions.push_back(errno_function("fd_allocate", {i32, i64, i64}, fd_allocate));
  functions.push_back(errno_function("fd_close", {i32}, fd_close));
  functions.push_back(errno_function("fd_datasync", {i32}, [](Call& call) { return fd_sync(call, true); }));
  functions.push_back(errno_function("fd_fdstat_get", {i32, i32}, fd_fdstat_get));
  functions.push_back(errno_function("fd_fdstat_set_flags", {i32, i32}, fd_fdstat_set_flags));
  functions.push_back(unsupported("fd_fdstat_set_rights", {i32, i64, i64}));
  functions.push_back(errno_function("fd_filestat_get", {i32, i32}, fd_filestat_get));
  functions.push_back(errno_function("fd_filestat_set_size", {i32, i64}, fd_filestat_set_size));
  functions.push_back(errno_function("fd_filestat_set_times", {i32, i64, i64, i32}, fd_filestat_set_times));
  functions.push_back(errno_function("fd_pread", {i32, i32, i32, i64, i32}, fd_pread));
  functions.push_back(errno_function("fd_prestat_get", {i32, i32}, fd_prestat_get));
  functions.push_back(errno_function("fd_prestat_dir_name", {i32, i32, i32}, fd_prestat_dir_name));
  functions.push_back(errno_function("fd_pwrite", {i32, i32, i32, i64, i32}, fd_pwrite));
  functions.push_back(errno_function("fd_read", {i32, i32, i32, i32}, fd_read));
  functions.push_back(errno_function("fd_readdir", {i32, i32, i32, i64, i32}, fd_readdir));
  functions.push_back(errno_function("fd_renumber", {i32, i32}, fd_renumber));
  functions.push_back(errno_function("fd_seek", {i32, i64, i32, i32}, fd_seek));
  functions.push_back(errno_function("fd_sync", {i32}, [](Call& call) { return fd_sync(call, false); }));
  functions.push_back(errno_function("fd_tell", {i32, i32}, fd_tell));
  functions.push_back(errno_function("fd_write", {i32, i32, i32, i32}, fd_write));
  functions.push_back(errno_function("path_create_directory", {i32, i32, i32}, path_create_directory));
  functions.push_back(errno_function("path_filestat_get", {i32, i32, i32, i32, i32}, path_filestat_get));
  functions.push_back(
      errno_function("path_filestat_set_times", {i32, i32, i32, i32, i64, i64, i32}, path_filestat_set_times));
  functions.push_back(errno_function("path_link", {i32, i32, i32, i32, i32, i32, i32}, path_link));
  functions.push_back(errno_function("path_open", {i32, i32, i32, i32, i32, i64, i64, i32, i32}, path_open));
  functions.push_back(errno_function("path_readlink", {i32, i32, i32, i32, i32, i32}, path_readlink));
  functions.push_back(errno_function("path_remove_directory", {i32, i32, i32},
                                     [](Call& call) { return path_remove(call, AT_REMOVEDIR); }));
  functions.push_back(errno_function("path_rename", {i32, i32, i32, i32, i32, i32}, path_rename));
  // A link made by the guest could later point anywhere; none are made.
  functions.push_back(unsupported("path_symlink", {i32, i32, i32, i32, i32}));
  functions.push_back(
      errno_function("path_unlink_file", {i32, i32, i32}, [](Call& call) { return path_remove(call, 0); }));
  // Waiting would block the caller's thread without using fuel.
  functions.push_back(unsupported("poll_oneoff", {i32, i32, i32, i32}));
  // proc_exit does not return to the guest, so it has no result and ends the call through a
  // failure, also for status 0.
  functions.push_back(HostFunction{"proc_exit", wi::FuncType({i32}, {}),
                           [](HostCall&, const wi::Values& args, wi::Values&) -> ErrorOr<void> {
                             return fail_without_code(fmt::format("plugin exited with status {}", args[0].Get<std::uint32_t>()));
                           }});
  functions.push_back(unsupported("proc_raise", {i32}));
  functions.push_back(errno_function("sched_yield", {}, [](Call&) -> std::uint32_t { return Success; }));
  functions.push_back(errno_function("random_get", {i32, i32}, random_get));
  functions.push_back(socket_function("sock_accept", {i32, i32, i32}));
  functions.push_back(socket_function("sock_recv", {i32, i32, i32, i32, i32, i32}));
  functions.push_back(socket_function("sock_send", {i32, i32, i32, i32, i32}));
  functions.push_back(socket_function("sock_shutdown", {i32, i32}));
  return functions;
}

}  // namespace

// The standard entries carry only their kind; stream_fd picks the host's descriptor when something
// is written.
WasiContext::WasiContext() {
  descriptors_.emplace(0, WasiDescriptor{.kind = WasiDescriptor::Kind::Stdin});
  descriptors_.emplace(1, WasiDescriptor{.kind = WasiDescriptor::Kind::Stdout});
  descriptors_.emplace(2, WasiDescriptor{.kind = WasiDescriptor::Kind::Stderr});
}

// Opens the folder once; later paths resolve against this descriptor and not against the folder's
// name. guest_path is only what the guest is told by fd_prestat_dir_name.
ErrorOr<void> WasiContext::preopen(std::string guest_path, const fs::path& folder, bool writable) {
  int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return fail_without_code(base::errno_text(errno));
  WasiDescriptor descriptor{.kind = WasiDescriptor::Kind::Directory,
                            .fd = UniqueFd(fd),
                            .writable = writable,
                            .preopen_name = std::move(guest_path)};
  std::uint32_t number = 0;
  if (allocate_descriptor(*this, std::move(descriptor), number) != Success) return fail_without_code("too many open descriptors");
  return {};
}

// Built at the first call and then shared; C++ runs the initialisation of a local static once even
// with several threads.
const std::vector<HostFunction>& wasi_functions() {
  static const std::vector<HostFunction> functions = make_functions();
  return functions;
}

// A filesystem value other than "read" and "read_write" gives no /data mount. With both mounts
// /data is descriptor 3 and /zarn-data 4; without the first, /zarn-data is 3. The project's
// fragments are mounted read-only whatever the filesystem permission says.
ErrorOr<WasiContext> build_plugin_wasi_context(const fs::path& plugin_folder, const PermissionsSection& permissions,
                                               const std::optional<fs::path>& project_folder) {
  WasiContext context;
  const std::string& access = permissions.filesystem;
  if (access == "read" || access == "read_write") {
    fs::path data = plugin_folder / "data";
    std::error_code ec;
    // Also succeeds when the folder is there already, so ec and not the returned bool tells of a
    // failure.
    fs::create_directories(data, ec);
    if (ec) return fail_without_code(fmt::format("failed to prepare plugin data dir: {}", ec.message()));
    if (auto mounted = context.preopen("/data", data, access == "read_write"); !mounted)
      return fail_without_code(fmt::format("failed to mount plugin data dir: {}", mounted.error()));
  }
  if (project_folder && permissions.read_fragments) {
    fs::path fragments = *project_folder / ".zarn" / "immutable";
    std::error_code ec;
    // A missing folder is no failure: the plugin just gets no mount. Passing ec keeps is_directory
    // from throwing.
    if (fs::is_directory(fragments, ec)) {
      if (auto mounted = context.preopen("/zarn-data", fragments, false); !mounted)
        return fail_without_code(fmt::format("failed to mount zarn data: {}", mounted.error()));
    }
  }
  return context;
}

}  // namespace corvane::plugin
