/*
 * Calls the exports of storage plugins and turns their replies into values or errors. Storage
 * calls all meet in read_storage_export, which checks the manifest and permissions, makes the call
 * through the instance pool and gives the reply to a reader. Most of them arrive through
 * decoded_storage_export, where a reply without a true "ok" becomes an error;
 * invoke_storage_export returns the raw bytes instead. The authorization calls prepare an instance
 * of their own and read small flag records.
 */
#include "plugin/backup_target.hpp"

#include "core/log.hpp"
#include "plugin/call.hpp"
#include "plugin/oauth_loopback.hpp"
#include "plugin/ok_result.hpp"
#include "plugin/trusted_key.hpp"

#include <algorithm>
#include <array>
#include <limits>

namespace corvane::plugin {
namespace {

// In bytes. It bounds only the logged copy of a plugin's error; the returned error is built from
// the whole text.
constexpr std::size_t logged_error_limit = 16'384;

// The text cut to at most `limit` bytes, never inside a UTF-8 character.
std::string_view cut_for_log(std::string_view text, std::size_t limit) {
  if (text.size() <= limit) return text;
  // `end` is the first byte dropped. If it is a continuation byte, the cut lies inside a character
  // and moves back to that character's start: "abc€" cut at 4 gives "abc".
  std::size_t end = limit;
  while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
  return text.substr(0, end);
}

// Lowers ASCII letters by hand, so the result does not depend on the locale.
bool looks_like_html(std::string_view text) {
  std::string lower(text);
  std::transform(lower.begin(), lower.end(), lower.begin(),
                 [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; });
  return lower.find("<!doctype html") != std::string::npos || lower.find("<html") != std::string::npos;
}

// The three-digit status after the first "status ", or "-".
std::string html_status(std::string_view text) {
  auto at = text.find("status ");
  if (at == std::string_view::npos) return "-";
  std::string_view rest = text.substr(at + 7);
  std::size_t digits = 0;
  while (digits < rest.size() && rest[digits] >= '0' && rest[digits] <= '9') ++digits;
  // "status 503" gives "503", while "status 5030" has four digits and gives "-". Later occurrences
  // of "status " are not tried.
  if (digits != 3) return "-";
  int status = (rest[0] - '0') * 100 + (rest[1] - '0') * 10 + (rest[2] - '0');
  return std::to_string(status);
}

// The error text of a storage reply that did not say ok.
std::string reply_error_text(const json::Node& root) {
  if (root.kind != json::Kind::Object) return "operation failed";
  // Should the key occur twice, the last one counts, as in reply_says_ok.
  const json::Node* error = nullptr;
  for (const auto& [key, member] : root.members)
    if (key == "error") error = &member;
  if (error && error->kind == json::Kind::String) return error->text;
  return "operation failed";
}

// A missing "ok", or one that is not a boolean, counts as a failure.
bool reply_says_ok(const json::Node& root) {
  if (root.kind != json::Kind::Object) return false;
  const json::Node* ok = nullptr;
  for (const auto& [key, member] : root.members)
    if (key == "ok") ok = &member;
  return ok && ok->kind == json::Kind::Boolean && ok->boolean;
}

// The member is required, so a returned false means the reply said false, not that the flag was
// absent.
ErrorOr<bool> read_single_flag(std::string_view text, std::string_view record, std::string_view member) {
  bool flag = false;
  TRY(json::read_record(text, [&](const json::Value& value) -> ErrorOr<void> {
    return read_wire_record(value, record, {{member, true, [&](const json::Value& member) -> ErrorOr<void> {
                                               flag = TRY(member.boolean());
                                               return {};
                                             }}});
  }));
  return flag;
}

}  // namespace

// Accepts a record as an object or as an array whose items follow the order of `members`. That
// order is therefore part of the format, and required members must come first, since a short array
// leaves out the last ones.
ErrorOr<void> read_wire_record(const json::Value& value, std::string_view record,
                               std::initializer_list<json::Field> members) {
  if (value.node().kind != json::Kind::Array) return value.fields(record, members);
  auto items = TRY(value.items());
  std::size_t required = 0;
  for (const json::Field& member : members)
    if (member.required) ++required;
  // With one required and one optional member, [true] and [true, null] pass. An empty array is
  // told it needs 1 element, and one of three items that it needs 2 elements.
  if (items.size() < required || items.size() > members.size()) {
    std::size_t wanted = items.size() < required ? required : members.size();
    return fail(value.error(fmt::format("invalid length {}, expected {} with {} element{}", items.size(), record,
                                        wanted, wanted == 1 ? "" : "s")));
  }
  // For a short array the readers of the remaining optional members are not called, so the
  // caller's defaults stand.
  for (std::size_t index = 0; index < items.size(); ++index) TRY(members.begin()[index].read(items[index]));
  return {};
}

// The replace handler puts U+FFFD where a string is not valid UTF-8; with the default handler dump
// would throw.
std::string plugin_arg_to_string(const nlohmann::json& value) {
  // nlohmann::json keeps object members in a std::map, so they come out in
  // ascending byte order of the key.
  return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

ErrorOr<PreparedPlugin> prepare_backup_target(PluginHost& host, std::string_view name) {
  return prepare_plugin_instance(host, name, std::nullopt, trusted_plugin_public_key());
}

ErrorOr<void> read_storage_export(PluginInstancePool& pool, const PermissionsSection& permissions,
                                  std::string_view export_name, ExportInput input, const ReplyReader& read,
                                  const GuestFill* tail) {
  std::string_view name = pool.plugin_name();
  // Handed to the pool together with the call. An outdated ABI is reported ahead of a missing
  // permission.
  auto storage_checks = [&](const PluginToml& manifest) -> ErrorOr<void> {
    if (manifest.package.abi < 2) return fail(codes::plugin_abi_outdated, name);
    if (!permissions.cloud_storage)
      return fail(codes::permission_denied, fmt::format("{} does not declare the cloud_storage permission", name));
    return {};
  };
  // A reply that reads as a failure is still a sound call: the instance
  // stays usable, so only the call's own failure reaches the pool.
  ErrorOr<void> outcome;
  TRY(pool.run(storage_checks, [&](PluginInstance& instance) -> ErrorOr<void> {
    // Present but empty input still takes the gathered call; only absent input makes the call
    // without an argument, and `tail` is then not used.
    auto reply = TRY(input ? call_plugin_gathered(instance, export_name, *input, tail)
                           : call_plugin_export_view(instance, export_name));
    // Runs inside the callback, where `reply` lives. A reader has to copy what it keeps, as both
    // readers in this file do.
    outcome = read(reply);
    return {};
  }));
  return outcome;
}

namespace {

ErrorOr<StorageReply> decoded_storage_export(PluginInstancePool& pool, const PermissionsSection& permissions,
                                             std::string_view export_name, ExportInput input,
                                             const GuestFill* tail = nullptr) {
  std::optional<StorageReply> decoded;
  TRY(read_storage_export(
      pool, permissions, export_name, input,
      [&](std::span<const std::uint8_t> reply) -> ErrorOr<void> {
        decoded.emplace(TRY(decode_storage_reply(pool.plugin_name(), export_name, reply)));
        return {};
      },
      tail));
  // A failed call or a failed decode has already returned through the TRY above, so there is a
  // value to move out.
  return std::move(*decoded);
}

// The upload framing: header length (u32 little-endian), header, bytes; laid
// out in the guest's memory directly, not built first.
ErrorOr<StorageReply> framed_put_file(PluginInstancePool& pool, const PermissionsSection& permissions,
                                      const nlohmann::json& header, std::span<const std::uint8_t> bytes,
                                      const GuestFill* tail) {
  std::string text = plugin_arg_to_string(header);
  // The length goes out as 32 bits; a longer header would be cut to a wrong length, and the guest
  // could not tell where the bytes begin.
  if (text.size() > std::numeric_limits<std::uint32_t>::max()) return fail_without_code("put_file metadata is too long");
  std::array<std::uint8_t, 4> length{};
  // Lowest byte first: a header of 300 bytes, 0x12C, gives 2C 01 00 00.
  for (std::size_t i = 0; i < length.size(); ++i) length[i] = static_cast<std::uint8_t>(text.size() >> (8 * i));
  return decoded_storage_export(pool, permissions, "put_file", ExportInput{{length, as_bytes(text), bytes}}, tail);
}

}  // namespace

ErrorOr<Bytes> invoke_storage_export(PluginHost& host, std::string_view name, const PermissionsSection& permissions,
                                     std::string_view export_name,
                                     std::optional<std::span<const std::uint8_t>> input) {
  // This pool serves a single call; callers with several calls to make can hold one and use
  // call_storage_plugin.
  PluginInstancePool pool(host, std::string(name));
  Bytes bytes;
  TRY(read_storage_export(pool, permissions, export_name, input ? ExportInput{{*input}} : ExportInput{},
                          [&](std::span<const std::uint8_t> reply) -> ErrorOr<void> {
                            bytes.assign(reply.begin(), reply.end());
                            return {};
                          }));
  return bytes;
}

ErrorOr<StorageReply> call_storage_plugin(PluginInstancePool& pool, const PermissionsSection& permissions,
                                          std::string_view export_name, const std::optional<nlohmann::json>& argument) {
  // No argument means a call without input, whereas an argument that is JSON null sends the text
  // "null".
  std::string input = argument ? plugin_arg_to_string(*argument) : std::string();
  return decoded_storage_export(pool, permissions, export_name,
                                argument ? ExportInput{{as_bytes(input)}} : ExportInput{});
}

ErrorOr<StorageReply> storage_put_file(PluginInstancePool& pool, const PermissionsSection& permissions,
                                       const nlohmann::json& header, std::span<const std::uint8_t> bytes) {
  return framed_put_file(pool, permissions, header, bytes, nullptr);
}

ErrorOr<StorageReply> storage_put_file(PluginInstancePool& pool, const PermissionsSection& permissions,
                                       const nlohmann::json& header, const GuestFill& body) {
  // The byte span stays empty, and `body` supplies what follows the header.
  return framed_put_file(pool, permissions, header, {}, &body);
}

ErrorOr<StorageReply> decode_storage_reply(std::string_view name, std::string_view export_name,
                                           std::span<const std::uint8_t> reply) {
  std::string text(as_text(reply));
  // Blanks may stand before the value too; the tree reader allows them after.
  auto root = json::parse_tree(text);
  if (!root) return fail_without_code(fmt::format("invalid {} response: {}", export_name, root.error()));
  // Text that is not JSON fails above without a code. A readable reply that reports failure goes
  // through decode_plugin_error, which may give it one.
  if (!reply_says_ok(*root)) return fail(decode_plugin_error(name, export_name, reply_error_text(*root)));
  return StorageReply(std::move(text), std::move(*root));
}

Error decode_plugin_error(std::string_view name, std::string_view export_name, std::string_view text) {
  Error error = Error::from_text(text);
  // Returned before the log line, so a lookup that finds nothing leaves no error in the log.
  if (has_code(error, codes::not_found)) return error;
  log::error("corvane::plugin", "[plugin:{}] {} failed: {}", name, export_name, cut_for_log(text, logged_error_limit));
  // A whole web page is no use as an error message, so the caller gets a code and the HTTP status,
  // or "-". The page itself, cut to the limit, is only in the log.
  if (looks_like_html(text)) return Error(codes::cloud_server_error, html_status(text));
  return error;
}

ErrorOr<bool> read_authorized_wire(std::string_view text) {
  return read_single_flag(text, "struct AuthorizedWire", "authorized");
}

ErrorOr<bool> read_configured_wire(std::string_view text) {
  return read_single_flag(text, "struct ConfiguredWire", "configured");
}

ErrorOr<AccountEmailResponse> read_account_email_response(std::string_view text) {
  AccountEmailResponse response;
  TRY(json::read_record(text, [&](const json::Value& value) -> ErrorOr<void> {
    return read_wire_record(value, "struct AccountEmailResponse",
                            {{"ok", true,
                              [&](const json::Value& member) -> ErrorOr<void> {
                                response.ok = TRY(member.boolean());
                                return {};
                              }},
                             {"email", false, [&](const json::Value& member) -> ErrorOr<void> {
                                response.email = TRY(json::read_nullable(member, [](const json::Value& s) { return s.string(); }));
                                return {};
                              }}});
  }));
  return response;
}

// Drops the error text: an unreadable reply gives no value, which stays distinct from a readable
// false.
std::optional<bool> decode_configured_reply(std::span<const std::uint8_t> reply) {
  auto configured = read_configured_wire(as_text(reply));
  if (!configured) return std::nullopt;
  return *configured;
}

ErrorOr<bool> plugin_is_authorized(PluginHost& host, std::string_view name, const PermissionsSection&) {
  PreparedPlugin plugin = TRY(prepare_backup_target(host, name));
  // The reply is read as a flag record and not through decode_storage_reply, so it needs no "ok"
  // member.
  Bytes reply = TRY(call_plugin_export(*plugin.instance, "is_authorized"));
  auto authorized = read_authorized_wire(as_text(reply));
  if (!authorized) return fail_without_code(fmt::format("invalid is_authorized response: {}", authorized.error()));
  return *authorized;
}

ErrorOr<void> authorize_plugin(PluginHost& host, std::string_view name, const PermissionsSection&) {
  // Has to come first: a cancellation left from an earlier attempt would make an ordinary failure
  // of this one look cancelled.
  clear_authorization_cancelled();
  PreparedPlugin plugin = TRY(prepare_backup_target(host, name));
  Bytes reply = TRY(call_plugin_export(*plugin.instance, "authorize"));
  auto decoded = decode_ok_result(reply);
  // Looked at only when the reply is a failure, so an authorization that succeeded stands even if
  // a cancellation came in late.
  if (!decoded && authorization_cancelled()) return fail(codes::cancelled, "authorization was cancelled");
  return decoded;
}

ErrorOr<PluginInfo> require_authorized_target(PluginHost& host, std::string_view name) {
  auto info = find_plugin_by_name(host.plugins_folder, name);
  if (!info) return fail(codes::plugin_not_found, "backup target plugin not found");
  // If the question itself fails, that error is passed on as it is; only a clear "no" from the
  // plugin becomes not_authorized.
  if (!TRY(plugin_is_authorized(host, name, info->permissions)))
    return fail(codes::not_authorized, "not connected to the cloud target");
  return std::move(*info);
}

}  // namespace corvane::plugin
