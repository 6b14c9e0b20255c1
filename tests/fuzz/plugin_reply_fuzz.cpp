// What a plugin answers: the bytes a guest hands back are read by the host's
// reply decoders, the storage records inside them included, before anything
// is believed. A guest is code from outside, so every decoder meets any bytes.
#include "fuzz_support.hpp"

#include "cloud_store/cloud_store.hpp"
#include "plugin/backup_target.hpp"
#include "plugin/ok_result.hpp"

#include <string>

using namespace corvane;

namespace {

// The records a storage reply carries, read as the store reads them.
void read_storage_members(const plugin::StorageReply& reply) {
  auto root = reply.value();
  for (const auto& [key, node] : root.node().members) {
    json::Value member(node, reply.text());
    if (key == "entry") {
      if (auto wire = parse_wire_entry(member)) (void)wire_entry_to_cloud_entry(*wire);
    } else if (key == "items") {
      if (auto items = member.items())
        for (const json::Value& item : *items)
          if (auto wire = parse_wire_entry(item)) (void)wire_entry_to_cloud_entry(*wire);
    } else if (key == "props") {
      (void)parse_wire_props(member);
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::span<const std::uint8_t> bytes = fuzz::bytes_of(data, size);
  std::string_view text = fuzz::text_of(data, size);

  if (auto reply = plugin::decode_storage_reply("fuzz-target", "list_folder", bytes)) read_storage_members(*reply);
  else fuzz::require(!reply.error().text().empty(), "a refused storage reply says why");

  Error decoded = plugin::decode_plugin_error("fuzz-target", "get_file", text);
  if (text.starts_with("notFound::")) fuzz::require(decoded.text() == text, "notFound passes unchanged");

  (void)plugin::read_account_email_response(text);
  (void)plugin::decode_configured_reply(bytes);
  (void)plugin::read_authorized_wire(text);
  (void)plugin::read_configured_wire(text);
  if (auto ok = plugin::read_ok_result(text); ok && ok->ok)
    fuzz::require(plugin::decode_ok_result(text).has_value(), "a reply read as ok decodes as success");
  (void)decode_download_reply(bytes);
  (void)parse_wire_size(text);
  (void)base::parse_decimal(text);
  (void)base::parse_signed_decimal(text);
  return 0;
}
