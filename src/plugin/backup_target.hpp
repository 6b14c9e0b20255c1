#pragma once
// Calls into backup-target plugins: the storage exports with their ABI and
// permission checks, the authorization exports, and the decoding of their
// replies. Storage calls run on the instances of a pool (instance_pool.hpp),
// which checks the installed files before every call; the authorization
// exports run on an instance of their own.

#include "core/error.hpp"
#include "core/strict_json.hpp"
#include "plugin/call.hpp"
#include "plugin/files.hpp"
#include "plugin/host.hpp"
#include "plugin/instance_pool.hpp"
#include "plugin/manifest.hpp"
#include "plugin/prepare.hpp"
#include "plugin/registry.hpp"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace corvane::plugin {

// A storage reply whose `ok` is true. The text is kept with its tree so that
// members can be read strictly (a member given twice refused) with positions
// in messages; take values from `value()` and use them while the reply lives.
class StorageReply {
 public:
  StorageReply(std::string text, json::Node root) : text_(std::move(text)), root_(std::move(root)) {}
  json::Value value() const { return json::Value(root_, text_); }
  std::string_view text() const { return text_; }

 private:
  std::string text_;
  json::Node root_;
};

// Reads a record from an object by member name (other members ignored, a
// member given twice refused) or from an array holding the members in the
// order given, where trailing optional members may be left out. `record`
// names the record in the reader's messages ("struct OkResult").
ErrorOr<void> read_wire_record(const json::Value& value, std::string_view record,
                               std::initializer_list<json::Field> members);

// Compact JSON, object members in ascending byte order of their keys.
std::string plugin_arg_to_string(const nlohmann::json& value);

// A fresh instance of the named plugin, without any check beyond loading:
// the road of the authorization exports.
ErrorOr<PreparedPlugin> prepare_backup_target(PluginHost& host, std::string_view name);

// Loads with the storage checks ("pluginAbiOutdated::{}", then
// "permissionDenied::{} does not declare the cloud_storage permission") and
// calls the export with the input (its parts placed one after another), or
// in its form without input when there is none; `read` sees the reply in the
// plugin's memory. A reply `read` refuses does not cost the instance.
// Lists made in the call's own expression, whose parts live as long as it.
using ExportInput = std::optional<std::initializer_list<std::span<const std::uint8_t>>>;
using ReplyReader = std::function<ErrorOr<void>(std::span<const std::uint8_t>)>;
ErrorOr<void> read_storage_export(PluginInstancePool& pool, const PermissionsSection& permissions,
                                  std::string_view export_name, ExportInput input, const ReplyReader& read,
                                  const GuestFill* tail = nullptr);

// One call on an instance of its own, the reply copied out.
ErrorOr<Bytes> invoke_storage_export(PluginHost& host, std::string_view name, const PermissionsSection& permissions,
                                     std::string_view export_name,
                                     std::optional<std::span<const std::uint8_t>> input);

ErrorOr<StorageReply> call_storage_plugin(PluginInstancePool& pool, const PermissionsSection& permissions,
                                          std::string_view export_name, const std::optional<nlohmann::json>& argument);

// The upload framing: header length (u32 little-endian), header, bytes.
ErrorOr<StorageReply> storage_put_file(PluginInstancePool& pool, const PermissionsSection& permissions,
                                       const nlohmann::json& header, std::span<const std::uint8_t> bytes);
// The same with the bytes written into the guest by `body`.
ErrorOr<StorageReply> storage_put_file(PluginInstancePool& pool, const PermissionsSection& permissions,
                                       const nlohmann::json& header, const GuestFill& body);

// "invalid {export} response: {reader}" for bytes that are no JSON; the
// plugin's error (through decode_plugin_error) or "operation failed" for a
// reply whose `ok` is not true.
ErrorOr<StorageReply> decode_storage_reply(std::string_view name, std::string_view export_name,
                                           std::span<const std::uint8_t> reply);

// Passes "notFound::…" unchanged and unlogged; logs anything else and turns
// an HTML error page into "cloudServerError::{status}" or "cloudServerError::-".
Error decode_plugin_error(std::string_view name, std::string_view export_name, std::string_view text);

// Runs `authorize`; a failure after the user cancelled the browser wait
// becomes "cancelled::authorization was cancelled".
ErrorOr<void> authorize_plugin(PluginHost& host, std::string_view name, const PermissionsSection& permissions);

// Runs `is_authorized`; "invalid is_authorized response: {reader}".
ErrorOr<bool> plugin_is_authorized(PluginHost& host, std::string_view name, const PermissionsSection& permissions);

// The reply records of the authorization exports, read from an object by
// member name or from an array of the members in order; blanks may follow.
ErrorOr<bool> read_authorized_wire(std::string_view text);
ErrorOr<bool> read_configured_wire(std::string_view text);

struct AccountEmailResponse {
  bool ok = false;
  std::optional<std::string> email;
};
ErrorOr<AccountEmailResponse> read_account_email_response(std::string_view text);

// `configured`, or nothing when the reply does not read.
std::optional<bool> decode_configured_reply(std::span<const std::uint8_t> reply);

// A usable backup target of that name that says it is connected:
// "pluginNotFound::backup target plugin not found",
// "notAuthorized::not connected to the cloud target", or the call's error.
ErrorOr<PluginInfo> require_authorized_target(PluginHost& host, std::string_view name);

}  // namespace corvane::plugin
