/*
 * Carries out cloud store calls through a plugin's exports and checks the replies before callers
 * see them. Most calls build a JSON argument, send it through the instance pool with the stored
 * permissions and read one member of the reply; entries pass through a wire record first, where
 * sizes and times are still text. Downloads go another way: the reply is binary, a length, a JSON
 * header and the body, and the body is copied out within the callback that receives it. Two
 * CloudStore methods have general versions here, built on the whole-buffer calls, which the plugin
 * store overrides. A system clock completes the code.
 */
#include "cloud_store/cloud_store.hpp"

#include "base/civil_time.hpp"
#include "cloud_store/cloud_lock.hpp"
#include "plugin/backup_target.hpp"

#include <thread>
#include <time.h>

namespace corvane {
namespace {

using Json = nlohmann::json;
using plugin::StorageReply;

ErrorOr<std::optional<std::string>> nullable_text(const json::Value& value) {
  return json::read_nullable(value, [](const json::Value& v) { return v.string(); });
}

// Reads the member `member` of a reply with `read`, wording failures as
// "invalid {export} response: …".
template <typename F>
auto read_member(const StorageReply& reply, std::string_view export_name, std::string_view member, F&& read)
    -> std::invoke_result_t<F, const json::Value&> {
  // The last member of that name, as a plain JSON reader would keep it.
  const json::Node* found = nullptr;
  for (const auto& [key, node] : reply.value().node().members)
    if (key == member) found = &node;
  if (!found) return fail_without_code(fmt::format("invalid {} response: missing {}", export_name, member));
  auto result = read(json::Value(*found, reply.text()));
  if (!result) return fail_without_code(fmt::format("invalid {} response: {}", export_name, result.error()));
  return result;
}

ErrorOr<std::vector<CloudEntry>> read_items(const StorageReply& reply, std::string_view export_name) {
  return read_member(reply, export_name, "items", [](const json::Value& value) -> ErrorOr<std::vector<CloudEntry>> {
    std::vector<CloudEntry> entries;
    // One item that does not parse fails the whole list, so a caller never takes a shortened list
    // for a complete one.
    for (const json::Value& item : TRY(value.items())) entries.push_back(wire_entry_to_cloud_entry(TRY(parse_wire_entry(item))));
    return entries;
  });
}

ErrorOr<CloudEntry> read_entry(const StorageReply& reply, std::string_view export_name) {
  return read_member(reply, export_name, "entry", [](const json::Value& value) -> ErrorOr<CloudEntry> {
    return wire_entry_to_cloud_entry(TRY(parse_wire_entry(value)));
  });
}

Json props_object(const CloudProps& props) {
  // A default-made Json is null, so starting from an object makes empty props go out as {} and not
  // as null.
  Json out = Json::object();
  for (const auto& [key, value] : props) out[key] = value;
  return out;
}

// Linux's monotonic clock stops while the machine sleeps, its boot clock
// does not; the monotonic clock of macOS keeps counting.
#if defined(CLOCK_BOOTTIME)
constexpr clockid_t suspend_counting_clock = CLOCK_BOOTTIME;
#else
constexpr clockid_t suspend_counting_clock = CLOCK_MONOTONIC;
#endif

// Wall time can jump when the system time is set, while the steady clock never goes back. The
// methods count from different starting points, so an interval must be taken from two readings of
// the same method.
class SystemCloudClock final : public CloudClock {
 public:
  std::int64_t wall_ms() override {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
  }
  std::chrono::steady_clock::time_point monotonic() override { return std::chrono::steady_clock::now(); }
  std::chrono::nanoseconds since_boot() override {
    timespec now{};
    // If the clock cannot be read, the steady clock's own count is given, so the caller gets a
    // time and has no error to handle.
    if (::clock_gettime(suspend_counting_clock, &now) != 0) return std::chrono::steady_clock::now().time_since_epoch();
    return std::chrono::seconds(now.tv_sec) + std::chrono::nanoseconds(now.tv_nsec);
  }
  void sleep_for(std::chrono::nanoseconds duration) override {
    // sleep_for resumes after interruptions until the whole time has passed.
    std::this_thread::sleep_for(duration);
  }
  bool wait_until(std::condition_variable& wake, std::unique_lock<std::mutex>& lock,
                  std::chrono::steady_clock::time_point deadline, const std::function<bool()>& stopped) override {
    // The predicate is checked with the lock held, so the caller must hold it on entry. Spurious
    // wake-ups go on waiting; the result is true once stopped() holds and false if the deadline
    // passes while it does not.
    return wake.wait_until(lock, deadline, stopped);
  }
};

}  // namespace

std::optional<std::uint64_t> parse_wire_size(std::string_view text) { return base::parse_decimal(text); }

ErrorOr<CloudProps> parse_string_members(const json::Value& value, std::string_view what) {
  if (value.node().kind != json::Kind::Object) return fail(value.invalid_type("a map of strings"));
  CloudProps props;
  for (const auto& [key, member] : value.node().members) {
    // Nothing is converted: a single number or null among the members refuses the whole map. For a
    // repeated key, the assignment below keeps the last value.
    if (member.kind != json::Kind::String)
      return fail(value.error(fmt::format("invalid type: {} `{}` is not a string", what, key)));
    props[key] = member.text;
  }
  return props;
}

ErrorOr<CloudProps> parse_wire_props(const json::Value& value) { return parse_string_members(value, "props value"); }

ErrorOr<WireEntry> parse_wire_entry(const json::Value& value) {
  WireEntry entry;
  // The returned reader refers to the entry's field itself, not to this lambda's parameter, so it
  // stays valid after text_into returns, for as long as entry lives.
  auto text_into = [](std::optional<std::string>& out) {
    return [&out](const json::Value& v) -> ErrorOr<void> {
      out = TRY(nullable_text(v));
      return {};
    };
  };
  TRY(plugin::read_wire_record(
      value, "struct WireEntry",
      {{"handle", true,
        [&](const json::Value& v) -> ErrorOr<void> {
          entry.handle = TRY(v.string());
          return {};
        }},
       {"name", true,
        [&](const json::Value& v) -> ErrorOr<void> {
          entry.name = TRY(v.string());
          return {};
        }},
       {"is_folder", false,
        [&](const json::Value& v) -> ErrorOr<void> {
          entry.is_folder = TRY(v.boolean());
          return {};
        }},
       {"size", false, text_into(entry.size)},
       {"modified_time", false, text_into(entry.modified_time)},
       {"created_time", false, text_into(entry.created_time)},
       {"props", false, [&](const json::Value& v) -> ErrorOr<void> {
          // A null leaves the props as they were made with the entry, so it has the same effect as
          // a missing member.
          if (!v.is_null()) entry.props = TRY(parse_wire_props(v));
          return {};
        }}}));
  return entry;
}

CloudEntry wire_entry_to_cloud_entry(const WireEntry& wire) {
  CloudEntry entry{.handle = wire.handle, .name = wire.name, .is_folder = wire.is_folder, .props = wire.props};
  // Size and times are converted leniently: text that does not parse leaves the field empty and
  // the entry is still returned. Callers must take an empty field as unknown, not as zero.
  if (wire.size) entry.size = parse_wire_size(*wire.size);
  if (wire.modified_time) entry.modified_ms = base::parse_rfc3339_ms(*wire.modified_time);
  if (wire.created_time) entry.created_ms = base::parse_rfc3339_ms(*wire.created_time);
  return entry;
}

// Splits a reply into a four-byte length, a JSON header of that length and the body, and returns
// the body only when the header reports success. The result is a view into the reply, so it must
// not be used after the reply's memory is gone.
ErrorOr<std::span<const std::uint8_t>> download_body(std::span<const std::uint8_t> reply) {
  if (reply.size() < 4) return fail_without_code("invalid download_fragment_binary framing");
  std::uint32_t length = 0;
  // The length is little-endian, so the loop starts at the highest byte: 2C 01 00 00 gives 1 * 256
  // + 44 = 300.
  for (int index = 3; index >= 0; --index) length = (length << 8) | reply[static_cast<std::size_t>(index)];
  // The subtraction cannot wrap, since at least four bytes are present. Adding 4 to the 32-bit
  // length could wrap for a huge value and let it pass, which is also why the last line widens it
  // first.
  if (reply.size() - 4 < length) return fail_without_code("invalid download_fragment_binary metadata length");
  bool ok = false;
  std::optional<std::string> error;
  auto header = json::read_record(plugin::as_text(reply.subspan(4, length)), [&](const json::Value& value) {
    return plugin::read_wire_record(value, "struct BinaryDownloadMetadata",
                                    {{"ok", true,
                                      [&](const json::Value& v) -> ErrorOr<void> {
                                        ok = TRY(v.boolean());
                                        return {};
                                      }},
                                     {"error", false, [&](const json::Value& v) -> ErrorOr<void> {
                                        error = TRY(nullable_text(v));
                                        return {};
                                      }}});
  });
  if (!header) return fail_without_code(fmt::format("invalid download_fragment_binary metadata: {}", header.error()));
  // A header that reports success and carries an error text contradicts itself and is refused. A
  // null error counts as none.
  if (ok && error) return fail_without_code("invalid download_fragment_binary success metadata");
  // The plugin's own text becomes the error, with a general wording when it gave none.
  if (!ok) return fail(Error::from_text(error ? *error : std::string("download_fragment_binary failed")));
  return reply.subspan(4 + std::size_t{length});
}

ErrorOr<Bytes> decode_download_reply(std::span<const std::uint8_t> reply) {
  auto body = TRY(download_body(reply));
  // The copy lets the result outlive the reply it came from.
  return Bytes(body.begin(), body.end());
}

ErrorOr<std::string> PluginCloudStore::root() {
  auto reply = TRY(plugin::call_storage_plugin(*pool_, permissions_, "root", std::nullopt));
  return read_member(reply, "root", "handle", [](const json::Value& v) { return v.string(); });
}

ErrorOr<CloudPage> PluginCloudStore::list_children(const std::string& parent,
                                                   const std::optional<std::string>& page_token,
                                                   std::uint32_t page_size) {
  // Without a token the member is sent as an explicit null, not left out.
  Json argument{{"parent", parent}, {"page_token", page_token ? Json(*page_token) : Json(nullptr)},
                {"page_size", page_size}};
  auto reply = TRY(plugin::call_storage_plugin(*pool_, permissions_, "list_children", argument));
  CloudPage page{.entries = TRY(read_items(reply, "list_children"))};
  // Read by hand and not with read_member, because a missing token is no error here: a token that
  // is missing, null or not a string leaves next_page_token empty. If the name occurs more than
  // once, the last one counts.
  for (const auto& [key, node] : reply.value().node().members)
    if (key == "next_page_token") page.next_page_token = node.kind == json::Kind::String ? std::optional(node.text) : std::nullopt;
  return page;
}

ErrorOr<std::vector<CloudEntry>> PluginCloudStore::find_child(const std::string& parent, const std::string& name) {
  Json argument{{"parent", parent}, {"name", name}};
  auto reply = TRY(plugin::call_storage_plugin(*pool_, permissions_, "find_child", argument));
  // The whole list is handed on, so no match shows as an empty vector and several entries of one
  // name all reach the caller.
  return read_items(reply, "find_child");
}

ErrorOr<CloudEntry> PluginCloudStore::create_folder(const std::string& parent, const std::string& name,
                                                    const CloudProps& props) {
  Json argument{{"parent", parent}, {"name", name}, {"props", props_object(props)}};
  auto reply = TRY(plugin::call_storage_plugin(*pool_, permissions_, "create_folder", argument));
  return read_entry(reply, "create_folder");
}

ErrorOr<CloudEntry> PluginCloudStore::put_file(const std::string& parent, const std::string& name,
                                               const std::optional<CloudProps>& props,
                                               std::span<const std::uint8_t> bytes) {
  // Missing props go out as null and an empty map as {}, so the two remain distinct to the plugin.
  Json header{{"parent", parent}, {"name", name}, {"props", props ? props_object(*props) : Json(nullptr)}};
  auto reply = TRY(plugin::storage_put_file(*pool_, permissions_, header, bytes));
  return read_entry(reply, "put_file");
}

ErrorOr<CloudEntry> PluginCloudStore::put_file_no_replace(const std::string& parent, const std::string& name,
                                                          std::span<const std::uint8_t> bytes) {
  // This uses the same export as put_file and differs by "replace" being false, a member put_file
  // does not send; hence errors in the reply name "put_file" as well.
  Json header{{"parent", parent}, {"name", name}, {"replace", false}};
  auto reply = TRY(plugin::storage_put_file(*pool_, permissions_, header, bytes));
  return read_entry(reply, "put_file");
}

ErrorOr<CloudEntry> PluginCloudStore::put_filled_no_replace(const std::string& parent, const std::string& name,
                                                            const FilledBody& body) {
  Json header{{"parent", parent}, {"name", name}, {"replace", false}};
  // Passes on the size and the fill function, so no buffer for the whole body is made here, unlike
  // in the CloudStore version.
  auto reply = TRY(plugin::storage_put_file(*pool_, permissions_, header, plugin::GuestFill{body.size, body.fill}));
  return read_entry(reply, "put_file");
}

FilledBody filled_from(std::span<const std::uint8_t> bytes) {
  // The function keeps a view, not a copy, so the bytes must stay alive and unchanged until the
  // body has been filled. The target span must have room for bytes.size() bytes, as std::copy does
  // not check it.
  return {bytes.size(), [bytes](std::span<std::uint8_t> out) -> ErrorOr<void> {
            std::copy(bytes.begin(), bytes.end(), out.begin());
            return {};
          }};
}

ErrorOr<CloudEntry> CloudStore::put_filled_no_replace(const std::string& parent, const std::string& name,
                                                      const FilledBody& body) {
  // For stores without a way of their own to stream a body: it is built in memory in full. Filling
  // comes before the upload, so a failed fill uploads nothing.
  Bytes bytes(body.size);
  TRY(body.fill(bytes));
  return put_file_no_replace(parent, name, bytes);
}

ErrorOr<std::span<const std::uint8_t>> CloudStore::get_file_into(const std::string& handle, Bytes& buffer) {
  Bytes bytes = TRY(get_file(handle));
  // The buffer grows but never shrinks, so it can be reused between downloads. With a 10-byte
  // buffer and a 4-byte file, the result spans 4 bytes and the other 6 are leftovers; callers must
  // go by the returned span, which a later growth of the buffer invalidates.
  if (buffer.size() < bytes.size()) buffer.resize(bytes.size());
  std::copy(bytes.begin(), bytes.end(), buffer.begin());
  return std::span<const std::uint8_t>(buffer).first(bytes.size());
}

ErrorOr<void> PluginCloudStore::download(const std::string& handle,
                                         const std::function<void(std::span<const std::uint8_t>)>& take) {
  std::string input = plugin::plugin_arg_to_string(Json{{"handle", handle}});
  return plugin::read_storage_export(*pool_, permissions_, "get_file", {{plugin::as_bytes(input)}},
                                     [&](std::span<const std::uint8_t> reply) -> ErrorOr<void> {
                                       // An error reported inside the reply is found only here, so
                                       // this is where it is decoded with the plugin's name and
                                       // the export. The take function runs only for a body whose
                                       // header reported success.
                                       auto body = download_body(reply);
                                       if (!body)
                                         return fail(plugin::decode_plugin_error(name_, "get_file", body.error().text()));
                                       take(*body);
                                       return {};
                                     });
}

ErrorOr<Bytes> PluginCloudStore::get_file(const std::string& handle) {
  Bytes bytes;
  // The body is copied within the callback because it is a view into the reply, and assign
  // replaces whatever bytes held before.
  TRY(download(handle, [&](std::span<const std::uint8_t> body) { bytes.assign(body.begin(), body.end()); }));
  return bytes;
}

ErrorOr<std::span<const std::uint8_t>> PluginCloudStore::get_file_into(const std::string& handle, Bytes& buffer) {
  std::size_t size = 0;
  // Copies from the reply straight into the caller's buffer, without the intermediate Bytes of the
  // CloudStore version. The size is noted separately because the buffer may be longer than the
  // body.
  TRY(download(handle, [&](std::span<const std::uint8_t> body) {
    if (buffer.size() < body.size()) buffer.resize(body.size());
    std::copy(body.begin(), body.end(), buffer.begin());
    size = body.size();
  }));
  return std::span<const std::uint8_t>(buffer).first(size);
}

ErrorOr<CloudEntry> PluginCloudStore::rename(const std::string& handle, const std::string& new_name) {
  Json argument{{"handle", handle}, {"name", new_name}};
  auto reply = TRY(plugin::call_storage_plugin(*pool_, permissions_, "rename", argument));
  // The entry is the one the plugin reports and is not made up from new_name, so callers should
  // take the name from the result.
  return read_entry(reply, "rename");
}

ErrorOr<CloudEntry> PluginCloudStore::move(const std::string& handle, const std::string& from_parent,
                                           const std::string& to_parent) {
  Json argument{{"handle", handle}, {"from_parent", from_parent}, {"to_parent", to_parent}};
  auto reply = TRY(plugin::call_storage_plugin(*pool_, permissions_, "move", argument));
  return read_entry(reply, "move");
}

ErrorOr<CloudEntry> PluginCloudStore::set_props(const std::string& handle, const CloudPropsUpdate& props) {
  Json values = Json::object();
  // An empty value becomes null, the mark for a key to be removed, as for the unused pieces of a
  // project name. Keys that are not in the update are not sent at all.
  for (const auto& [key, value] : props) values[key] = value ? Json(*value) : Json(nullptr);
  Json argument{{"handle", handle}, {"props", values}};
  auto reply = TRY(plugin::call_storage_plugin(*pool_, permissions_, "set_props", argument));
  return read_entry(reply, "set_props");
}

ErrorOr<void> PluginCloudStore::delete_entry(const std::string& handle) {
  // Only failure matters here; the content of a successful reply is not looked at.
  TRY(plugin::call_storage_plugin(*pool_, permissions_, "delete", Json{{"handle", handle}}));
  return {};
}

// The pool is built from the member name_, as the parameter has been moved from by then. Members
// are initialized in the order of their declaration, so name_ must stay declared before pool_.
PluginCloudStore::PluginCloudStore(plugin::PluginHost& host, std::string plugin_name,
                                   plugin::PermissionsSection permissions)
    : host_(host), name_(std::move(plugin_name)), permissions_(std::move(permissions)),
      pool_(std::make_unique<plugin::PluginInstancePool>(host, name_)) {}

bool PluginCloudStore::supports_folder_props() {
  // The name becomes part of a path below, so it is validated before any file is read.
  if (!plugin::validate_plugin_name(name_)) return false;
  // The manifest is read anew on each call, so the answer follows the file as it is now. A
  // manifest that cannot be read counts as no support.
  auto manifest = plugin::read_plugin_manifest(host_.plugins_folder / name_);
  return manifest && manifest->package.folder_props;
}

CloudClock& system_cloud_clock() {
  // Made on the first call, which the language keeps safe between threads, and then shared by all
  // callers, so the reference must not be deleted or treated as private to one of them.
  static SystemCloudClock clock;
  return clock;
}

}  // namespace corvane
