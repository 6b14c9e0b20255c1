// The readers of what backup-target plugins send: times, sizes, entries,
// download framings, storage replies and plugin errors.

#include "cloud_store/cloud_lock.hpp"
#include "cloud_store/cloud_store.hpp"
#include "plugin/backup_target.hpp"

#include <gtest/gtest.h>
#include "error_of.hpp"

#include <nlohmann/json.hpp>

using namespace corvane;

namespace {

// The span borrows the text without copying it, so the text must outlive the call that reads the
// span.
std::span<const std::uint8_t> bytes(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// Builds a download reply: the header's length as four bytes, lowest first, then the header and
// the body with nothing between them. The 11 characters of {"ok":true} give the prefix 0b 00 00
// 00.
Bytes framed(std::string_view header, std::string_view body) {
  Bytes out;
  auto n = static_cast<std::uint32_t>(header.size());
  for (int shift = 0; shift < 32; shift += 8) out.push_back(static_cast<std::uint8_t>(n >> shift));
  out.insert(out.end(), header.begin(), header.end());
  out.insert(out.end(), body.begin(), body.end());
  return out;
}

// Reads one entry from JSON text, so broken JSON and a wrongly shaped entry both come back as a
// failed result.
ErrorOr<WireEntry> wire(std::string_view text) {
  return json::read_record(text, [](const json::Value& value) { return parse_wire_entry(value); });
}

TEST(WireEntries, SizesAreDecimalTextOrAbsent) {
  EXPECT_EQ(parse_wire_size("+5"), 5u);
  EXPECT_EQ(parse_wire_size("18446744073709551615"), UINT64_MAX);
  // The fourth text is one past the largest 64-bit value and must be refused, not wrapped to 0. An
  // empty text and a lone sign have no digits, and a trailing space is not trimmed.
  for (std::string_view bad : {"", "-1", "1.5", "18446744073709551616", "+", "5 "})
    EXPECT_EQ(parse_wire_size(bad), std::nullopt) << bad;
}

TEST(DecimalTexts, BoundsAndSignsOfStoredNumbers) {
  // The second argument is an inclusive upper bound: 4294967295 passes and the next number does
  // not.
  EXPECT_EQ(base::parse_decimal("+4294967295", UINT32_MAX), 4294967295u);
  EXPECT_EQ(base::parse_decimal("4294967296", UINT32_MAX), std::nullopt);
  EXPECT_EQ(base::parse_decimal("007"), 7u);
  // The negative range reaches one further than the positive, so 9223372036854775808 is valid only
  // with a minus sign. At most one sign is taken, and exponents are not read.
  const std::vector<std::pair<std::string, std::optional<std::int64_t>>> signed_cases = {
      {"-9223372036854775808", INT64_MIN}, {"+9223372036854775807", INT64_MAX}, {"-0", 0},
      {"9223372036854775808", std::nullopt}, {"-9223372036854775809", std::nullopt}, {"-", std::nullopt},
      {"+-1", std::nullopt}, {"1e3", std::nullopt}, {"", std::nullopt}};
  for (const auto& [text, expected] : signed_cases) EXPECT_EQ(base::parse_signed_decimal(text), expected) << text;
}

TEST(WireEntries, ObjectAndArrayFormsAreRead) {
  // In the array form position gives the meaning, handle first and name second, and the later
  // fields may be left off. The object form takes its keys in any order.
  auto pair = wire(R"(["h1","a.txt"])");
  ASSERT_TRUE(pair) << pair.error();
  CloudEntry entry = wire_entry_to_cloud_entry(*pair);
  EXPECT_EQ(entry, (CloudEntry{.handle = "h1", .name = "a.txt"}));

  // Unreadable text in an optional field costs only that field: size "x" and created_time "soon"
  // become absent while the entry survives. The unknown key is ignored.
  auto full = wire(R"({"name":"f","handle":"h2","is_folder":true,"size":"x","modified_time":"2024-01-02T03:04:05Z",
                       "created_time":"soon","props":{"kind":"key"},"other":1})");
  ASSERT_TRUE(full) << full.error();
  entry = wire_entry_to_cloud_entry(*full);
  EXPECT_TRUE(entry.is_folder);
  EXPECT_EQ(entry.size, std::nullopt);
  EXPECT_EQ(entry.modified_ms, 1704164645000);
  EXPECT_EQ(entry.created_ms, std::nullopt);
  EXPECT_EQ(entry.props, (CloudProps{{"kind", "key"}}));
}

TEST(WireEntries, MalformedEntriesAreRefused) {
  // Shape errors refuse the whole entry, unlike unreadable text in a well-typed field: a size sent
  // as a number fails where the text "x" would only be dropped. The arrays are one element too
  // short and one too long, and a repeated handle is refused rather than letting one of the two
  // win.
  for (std::string_view bad : {R"(["h"])", R"(["h","n",false,null,null,null,null,1])", R"({"handle":"h","name":"n","size":5})",
                               R"({"handle":"h","name":"n","props":{"a":1}})", R"({"handle":"h","handle":"g","name":"n"})",
                               R"({"name":"n"})", R"("h")"})
    EXPECT_FALSE(wire(bad)) << bad;
}

TEST(DownloadFraming, TheHeaderDecidesTheOutcome) {
  auto ok = decode_download_reply(framed(R"({"ok":true})", "body"));
  ASSERT_TRUE(ok) << ok.error();
  EXPECT_EQ(std::string(ok->begin(), ok->end()), "body");
  // The header may also be an array of the flag and the error, with spaces around it. An empty
  // body is still a success.
  auto empty = decode_download_reply(framed(R"( [true, null] )", ""));
  ASSERT_TRUE(empty) << empty.error();
  EXPECT_TRUE(empty->empty());

  // Three bytes cannot hold the four-byte length prefix, so this fails before a header is looked
  // for.
  EXPECT_EQ(testkit::error_of(decode_download_reply(bytes("abc"))), "invalid download_fragment_binary framing");
  Bytes short_header = framed("12345678", "");
  // The prefix now claims 10 header bytes while only 8 follow, so the length must be checked
  // against the reply before the header is cut out.
  short_header[0] = 10;
  EXPECT_EQ(testkit::error_of(decode_download_reply(short_header)), "invalid download_fragment_binary metadata length");
  // A success that also carries an error contradicts itself and is refused. A failure gives its
  // own error text, or a general one when it has none.
  EXPECT_EQ(testkit::error_of(decode_download_reply(framed(R"({"ok":true,"error":"x"})", ""))),
            "invalid download_fragment_binary success metadata");
  EXPECT_EQ(testkit::error_of(decode_download_reply(framed(R"({"ok":false})", ""))), "download_fragment_binary failed");
  EXPECT_EQ(testkit::error_of(decode_download_reply(framed(R"({"ok":false,"error":"notFound::gone"})", ""))), "notFound::gone");
  EXPECT_TRUE(testkit::error_of(decode_download_reply(framed(R"({"ok":true} x)", ""))).text().starts_with(
      "invalid download_fragment_binary metadata: "));
}

TEST(StorageReplies, OnlyOkTrueSucceeds) {
  auto ok = plugin::decode_storage_reply("p", "root", bytes(R"( {"ok":true,"handle":"r"} )"));
  ASSERT_TRUE(ok) << ok.error();
  // Only the JSON value true counts as success, not "true" or 1. A failure passes on its error
  // when that is text, even empty text, and otherwise becomes "operation failed". The array form
  // accepted in download headers is not accepted here.
  const std::vector<std::pair<std::string, std::string>> failures = {
      {R"({"ok":"true","error":"e1"})", "e1"},
      {R"({"ok":1})", "operation failed"},
      {R"([true])", "operation failed"},
      {R"({"ok":false,"error":""})", ""},
      {R"({"ok":false,"error":5})", "operation failed"},
  };
  for (const auto& [reply, error] : failures)
    EXPECT_EQ(testkit::error_of(plugin::decode_storage_reply("p", "root", bytes(reply))), error) << reply;
  // Empty bytes are not JSON, and the error names the operation whose reply could not be read.
  EXPECT_TRUE(testkit::error_of(plugin::decode_storage_reply("p", "list_children", bytes(""))).text().starts_with(
      "invalid list_children response: "));
}

TEST(PluginErrors, HtmlPagesBecomeServerErrorsAndNotFoundPasses) {
  // A page is recognised by its opening tag in any letter case, but "status" must be lower case.
  // Only its first occurrence counts, so "status 50 then status 503" yields no code, and neither
  // does the four-digit 5030. The code is read as a number, turning 007 into 7. Text that is not a
  // page passes unchanged, even if it mentions a status.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"notFound::no such folder", "notFound::no such folder"},
      {"<!DOCTYPE HTML><p>status 503 Service Unavailable</p>", "cloudServerError::503"},
      {"<HtMl><body>status 007</body>", "cloudServerError::7"},
      {"<html>Status 503</html>", "cloudServerError::-"},
      {"<html>status 5030</html>", "cloudServerError::-"},
      {"<html>no code here</html>", "cloudServerError::-"},
      {"<html>status 50 then status 503</html>", "cloudServerError::-"},
      {"server said status 503", "server said status 503"},
  };
  for (const auto& [text, expected] : cases) EXPECT_EQ(plugin::decode_plugin_error("p", "get_file", text), expected) << text;
}

TEST(PluginArguments, AreCompactWithKeysInByteOrder) {
  // Byte order puts the capital Z before the lower-case keys. Null and empty objects are written
  // out, not dropped.
  nlohmann::json value{{"parent", "p"}, {"name", "n"}, {"props", nlohmann::json::object()}, {"Z", nullptr}};
  EXPECT_EQ(plugin::plugin_arg_to_string(value), R"({"Z":null,"name":"n","parent":"p","props":{}})");
}

TEST(AuthorizationReplies, ReadObjectsAndArrays) {
  EXPECT_EQ(plugin::read_authorized_wire(R"({"authorized":true,"x":1})"), true);
  EXPECT_EQ(plugin::read_authorized_wire("[false] "), false);
  // An object without the flag is an error naming the field, not a refusal of authorization. A
  // bare 5 is neither form, so its error names the expected structure instead.
  auto missing = plugin::read_authorized_wire(R"({"ok":true})");
  ASSERT_FALSE(missing);
  EXPECT_NE(missing.error().text().find("missing field `authorized`"), std::string::npos);
  EXPECT_NE(testkit::error_of(plugin::read_authorized_wire("5")).text().find("struct AuthorizedWire"), std::string::npos);
  EXPECT_EQ(plugin::decode_configured_reply(bytes(R"({"configured":true})")), true);
  // A reply that does not say is kept apart from a reply of false.
  EXPECT_EQ(plugin::decode_configured_reply(bytes("{}")), std::nullopt);
  auto email = plugin::read_account_email_response(R"([true,"a@b"])");
  ASSERT_TRUE(email) << email.error();
  EXPECT_EQ(email->email, "a@b");
  // The email is optional, so a reply without one still reads and leaves it absent.
  EXPECT_EQ(plugin::read_account_email_response(R"({"ok":false})")->email, std::nullopt);
}

}  // namespace
