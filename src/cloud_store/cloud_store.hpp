#pragma once
// The storage every cloud operation reaches a backup target through: a tree
// of folders and files addressed by opaque handles, where names need not be
// unique and every entry may carry props (text to text). The one real
// implementation calls a backup-target plugin; tests put a store in memory
// behind the same interface.

#include "base/decimal.hpp"
#include "core/error.hpp"
#include "core/strict_json.hpp"
#include "plugin/host.hpp"
#include "plugin/instance_pool.hpp"
#include "plugin/manifest.hpp"

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace corvane {

using Bytes = std::vector<std::uint8_t>;
using CloudProps = std::map<std::string, std::string>;
// A value of none removes the key.
using CloudPropsUpdate = std::map<std::string, std::optional<std::string>>;

// One stored object as a plugin sends it.
struct WireEntry {
  std::string handle;
  std::string name;
  bool is_folder = false;
  std::optional<std::string> size;
  std::optional<std::string> modified_time;
  std::optional<std::string> created_time;
  std::optional<CloudProps> props;
};

// One stored object as the program uses it; an unreadable size or time is
// simply absent.
struct CloudEntry {
  std::string handle;
  std::string name;
  bool is_folder = false;
  std::optional<std::uint64_t> size;
  std::optional<std::int64_t> modified_ms;  // since 1970-01-01T00:00:00Z
  std::optional<std::int64_t> created_ms;
  std::optional<CloudProps> props;
  bool operator==(const CloudEntry&) const = default;
};

struct CloudPage {
  std::vector<CloudEntry> entries;
  std::optional<std::string> next_page_token;  // none after the last page
};

// An object's bytes written by `fill` into the `size` bytes the store hands
// it, where the store keeps them before sending: a file read there is read
// once on its way, with no copy between.
struct FilledBody {
  std::uint64_t size = 0;
  std::function<ErrorOr<void>(std::span<std::uint8_t>)> fill;
};

// Bytes in hand, copied in; they must outlive the body.
FilledBody filled_from(std::span<const std::uint8_t> bytes);

// Every operation answers its result or one error text; a text beginning
// "notFound::" means the handle (or parent) no longer exists.
class CloudStore {
 public:
  virtual ~CloudStore() = default;
  virtual ErrorOr<std::string> root() = 0;
  virtual ErrorOr<CloudPage> list_children(const std::string& parent, const std::optional<std::string>& page_token,
                                           std::uint32_t page_size) = 0;
  virtual ErrorOr<std::vector<CloudEntry>> find_child(const std::string& parent, const std::string& name) = 0;
  virtual ErrorOr<CloudEntry> create_folder(const std::string& parent, const std::string& name,
                                            const CloudProps& props) = 0;
  // Replaces the content of a file of that name when the store has one.
  virtual ErrorOr<CloudEntry> put_file(const std::string& parent, const std::string& name,
                                       const std::optional<CloudProps>& props, std::span<const std::uint8_t> bytes) = 0;
  // Always stores a new entry, beside any of the same name.
  virtual ErrorOr<CloudEntry> put_file_no_replace(const std::string& parent, const std::string& name,
                                                  std::span<const std::uint8_t> bytes) = 0;
  // The same, the bytes written by `body`; a failure of `body` is the call's.
  // By default into a buffer of its own, then as above.
  virtual ErrorOr<CloudEntry> put_filled_no_replace(const std::string& parent, const std::string& name,
                                                    const FilledBody& body);
  virtual ErrorOr<Bytes> get_file(const std::string& handle) = 0;
  // The same bytes into the first bytes of `buffer`, which grows when too
  // small and never shrinks: one buffer then serves download after download
  // with no allocation, copy or zero fill of its own. Answers their span.
  virtual ErrorOr<std::span<const std::uint8_t>> get_file_into(const std::string& handle, Bytes& buffer);
  virtual ErrorOr<CloudEntry> rename(const std::string& handle, const std::string& new_name) = 0;
  virtual ErrorOr<CloudEntry> move(const std::string& handle, const std::string& from_parent,
                                   const std::string& to_parent) = 0;
  // Merges: texts set, none removes, other keys stay.
  virtual ErrorOr<CloudEntry> set_props(const std::string& handle, const CloudPropsUpdate& props) = 0;
  virtual ErrorOr<void> delete_entry(const std::string& handle) = 0;
  // Whether folders keep props of their own (else metadata lives in "_meta").
  virtual bool supports_folder_props() = 0;
};

// The store of a backup-target plugin: each operation is one call of a
// storage export. A store serves one run (a command, a backup, a restore)
// and keeps the plugin's instances for its calls, checking the installed
// files before each (instance_pool.hpp); it may be used from several threads
// at once.
class PluginCloudStore final : public CloudStore {
 public:
  PluginCloudStore(plugin::PluginHost& host, std::string plugin_name, plugin::PermissionsSection permissions);

  ErrorOr<std::string> root() override;
  ErrorOr<CloudPage> list_children(const std::string& parent, const std::optional<std::string>& page_token,
                                   std::uint32_t page_size) override;
  ErrorOr<std::vector<CloudEntry>> find_child(const std::string& parent, const std::string& name) override;
  ErrorOr<CloudEntry> create_folder(const std::string& parent, const std::string& name,
                                    const CloudProps& props) override;
  ErrorOr<CloudEntry> put_file(const std::string& parent, const std::string& name,
                               const std::optional<CloudProps>& props, std::span<const std::uint8_t> bytes) override;
  ErrorOr<CloudEntry> put_file_no_replace(const std::string& parent, const std::string& name,
                                          std::span<const std::uint8_t> bytes) override;
  // The body writes straight into the plugin's memory.
  ErrorOr<CloudEntry> put_filled_no_replace(const std::string& parent, const std::string& name,
                                            const FilledBody& body) override;
  ErrorOr<Bytes> get_file(const std::string& handle) override;
  ErrorOr<std::span<const std::uint8_t>> get_file_into(const std::string& handle, Bytes& buffer) override;
  ErrorOr<CloudEntry> rename(const std::string& handle, const std::string& new_name) override;
  ErrorOr<CloudEntry> move(const std::string& handle, const std::string& from_parent,
                           const std::string& to_parent) override;
  ErrorOr<CloudEntry> set_props(const std::string& handle, const CloudPropsUpdate& props) override;
  ErrorOr<void> delete_entry(const std::string& handle) override;
  // Reads the plugin's manifest anew on every call; unreadable means false.
  bool supports_folder_props() override;

 private:
  // Hands the downloaded bytes, a view into the plugin's reply, to `take`.
  ErrorOr<void> download(const std::string& handle, const std::function<void(std::span<const std::uint8_t>)>& take);

  plugin::PluginHost& host_;
  std::string name_;
  plugin::PermissionsSection permissions_;
  std::unique_ptr<plugin::PluginInstancePool> pool_;
};

// Reading what a plugin sends. A WireEntry is an object by member name or an
// array of its seven values in order (the first two required).
ErrorOr<WireEntry> parse_wire_entry(const json::Value& value);
ErrorOr<CloudProps> parse_wire_props(const json::Value& value);
// An object of string members, as entry props and folder metadata are; a
// member of another type is refused as "invalid type: <what> `<key>` is not
// a string".
ErrorOr<CloudProps> parse_string_members(const json::Value& value, std::string_view what);
CloudEntry wire_entry_to_cloud_entry(const WireEntry& wire);
// An optional "+" and decimal digits that fit 64 bits, else none.
std::optional<std::uint64_t> parse_wire_size(std::string_view text);

// The file's bytes of a `get_file` reply (download framing), as a view into
// the reply or copied out; failures worded for decode_plugin_error, which the
// caller applies.
ErrorOr<std::span<const std::uint8_t>> download_body(std::span<const std::uint8_t> reply);
ErrorOr<Bytes> decode_download_reply(std::span<const std::uint8_t> reply);

// The time sources of the cloud layer, replaceable so that back-offs,
// settle delays, heartbeats and staleness can be tested without waiting.
class CloudClock {
 public:
  virtual ~CloudClock() = default;
  virtual std::int64_t wall_ms() = 0;  // milliseconds since 1970
  virtual std::chrono::steady_clock::time_point monotonic() = 0;
  // Time since boot, counting the time the machine was suspended (which the
  // monotonic clock leaves out): what the age of a lock is measured on.
  virtual std::chrono::nanoseconds since_boot() = 0;
  virtual void sleep_for(std::chrono::nanoseconds duration) = 0;
  // Waits on `wake` (with `lock` held by the caller) until `stopped` answers
  // true or the monotonic deadline passes; answers whether it was stopped.
  virtual bool wait_until(std::condition_variable& wake, std::unique_lock<std::mutex>& lock,
                          std::chrono::steady_clock::time_point deadline, const std::function<bool()>& stopped) = 0;
};

CloudClock& system_cloud_clock();

}  // namespace corvane
