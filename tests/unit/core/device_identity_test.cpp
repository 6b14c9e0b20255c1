/*
 * Checks how a device's identity record is created, kept, renamed, renewed and recovered, and how
 * the machine identifier behind its hash is found. The fixture points every source (machine id
 * files, machine info, host name, environment, keychain, fallback file) at a temporary directory
 * or at its own members, so a test changes a source and then calls the code again. A derived
 * fixture blanks the machine id to exercise the fallback identifier, and the last test goes
 * through the command dispatcher with a real App.
 */
#include "core/device_identity.hpp"

#include "core/dispatcher.hpp"
#include "temp_dir.hpp"

#include <gtest/gtest.h>
#include "error_of.hpp"

#include <fstream>
#include <future>
#include <map>
#include <regex>
#include <sstream>

namespace corvane {
namespace {
namespace fs = std::filesystem;
using nlohmann::json;
using testkit::TempDir;

// Opens in binary so that comparisons are byte for byte. A file that cannot be opened reads as an
// empty string.
std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// Creates the parent directories first, because the data directory does not exist until something
// writes there. The unnamed stream closes at the end of its statement, so the text is in the file
// before the caller goes on.
void write_file(const fs::path& path, std::string_view text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

// An in-memory keychain that can be told to refuse reads or writes.
struct FakeKeychain {
  std::optional<std::string> item;
  bool readable = true;
  bool storable = true;

  // Both functions hold a pointer to this object, so it must outlive the returned view, and a flag
  // changed later takes effect on the next call. An unreadable keychain looks the same as an empty
  // one, while a refused write leaves the item alone and returns false.
  FallbackIdKeychain view() {
    return {[this]() -> std::optional<std::string> { return readable ? item : std::nullopt; },
            [this](const std::string& value) {
              if (storable) item = value;
              return storable;
            }};
  }
};

class DeviceIdentityTest : public ::testing::Test {
 protected:
  // Must stay above the two paths below it: members are initialised in declaration order, and both
  // paths are built from this directory.
  TempDir dir;
  fs::path data = dir / "data";
  fs::path machine_id = dir / "machine-id";
  std::optional<std::string> host_name = "static-host";
  std::map<std::string, std::string> environment;
  FakeKeychain keychain;

  // The quotes around Mac are escaped inside a quoted value, so the name expected from this file
  // is Studio "Mac", without the outer quotes or the backslashes.
  void SetUp() override {
    write_file(machine_id, "0123456789abcdef0123456789abcdef\n");
    write_file(dir / "machine-info", "ICON_NAME=computer\nPRETTY_HOSTNAME=\"Studio \\\"Mac\\\"\"\n");
  }

  // The second machine id file is listed but not created here, so it counts only in a test that
  // writes it. Host name, environment and keychain are looked up through the fixture at call time,
  // so a test may change them even after taking its sources.
  DeviceSources sources() {
    DeviceSources s;
    s.machine_id_files = {machine_id, dir / "dbus-machine-id"};
    s.machine_info_file = dir / "machine-info";
    s.static_host_name = [this] { return host_name; };
    s.environment = [this](const char* name) -> std::optional<std::string> {
      auto it = environment.find(name);
      return it == environment.end() ? std::nullopt : std::optional(it->second);
    };
    s.keychain = keychain.view();
    s.fallback_id_file = data / "fallback-device-id";
    return s;
  }

  DeviceIdentity read() { return read_device_identity(data, sources()).value(); }
  void store(std::string_view text) { write_file(data / "device.json", text); }
};

// The key order is checked by comparing positions in the stored text, since a parsed object would
// not show it. The second read must give the same random identifier, which proves that the first
// one was saved.
TEST_F(DeviceIdentityTest, FirstUseWritesANewIdentityInKeyOrder) {
  DeviceIdentity identity = read();
  EXPECT_TRUE(std::regex_match(identity.device_id, std::regex("[0-9a-f]{32}")));
  EXPECT_EQ(identity.name, "Studio \"Mac\"");
  EXPECT_FALSE(identity.name_confirmed);
  EXPECT_TRUE(std::regex_match(identity.machine_hash, std::regex("[0-9a-f]{64}")));
  EXPECT_EQ(identity.machine_hash, machine_identifier(sources()));
  std::string text = read_file(data / "device.json");
  EXPECT_LT(text.find("\"device_id\""), text.find("\"name\""));
  EXPECT_LT(text.find("\"name\""), text.find("\"name_confirmed\""));
  EXPECT_LT(text.find("\"name_confirmed\""), text.find("\"machine_hash\""));
  EXPECT_EQ(read(), identity);
}

// The hash covers the 32 characters alone; the newline that ends the file is stripped first. A
// first file holding only white space counts as empty, and the search moves on to the next one.
TEST_F(DeviceIdentityTest, TheHashIsSha256OfTheMachineId) {
  DeviceSources s = sources();
  EXPECT_EQ(machine_identifier_text(s), "0123456789abcdef0123456789abcdef");
  // echo -n 0123456789abcdef0123456789abcdef | sha256sum
  EXPECT_EQ(machine_identifier(s), "3eb1bd439947eb762998e566ccc2e099c791118b2f40579cc4f7da2b5061b7f9");
  write_file(machine_id, "  \n");
  write_file(dir / "dbus-machine-id", "fedcba\n");
  EXPECT_EQ(machine_identifier_text(sources()), "fedcba");
}

// These records are readable JSON but not acceptable: an upper-case identifier, one of 31 digits,
// a hash from another machine, and a record without confirmation or hash. Each is replaced as a
// whole, so even the confirmed name "Mine" gives way to the default one. Text that cannot be
// parsed is treated differently, as the next test shows.
TEST_F(DeviceIdentityTest, MalformedOrForeignRecordsAreReplaced) {
  const std::string hash = machine_identifier(sources());
  const std::vector<std::string> records = {
      R"({"device_id":"0123456789ABCDEF0123456789ABCDEF","name":"Mine","name_confirmed":true,"machine_hash":")" + hash + "\"}",
      R"({"device_id":"0123456789abcdef0123456789abcde","name":"Mine","name_confirmed":true,"machine_hash":")" + hash + "\"}",
      R"({"device_id":"0123456789abcdef0123456789abcdef","name":"Mine","name_confirmed":true,"machine_hash":"00"})",
      R"({"device_id":"0123456789abcdef0123456789abcdef","name":"Mine"})",
  };
  for (const auto& record : records) {
    store(record);
    DeviceIdentity identity = read();
    EXPECT_NE(identity.device_id, "0123456789abcdef0123456789abcdef") << record;
    EXPECT_EQ(identity.name, "Studio \"Mac\"") << record;
    EXPECT_FALSE(identity.name_confirmed) << record;
    EXPECT_EQ(identity.machine_hash, hash) << record;
  }
}

// Broken JSON, a missing device_id and a repeated key all count as unreadable. All four entry
// points must then fail and leave the bytes alone, because creating a new record would destroy an
// identity that might still be repaired by hand.
TEST_F(DeviceIdentityTest, AnUnreadableFileWithoutBackupIsAnErrorAndStaysAsItIs) {
  const fs::path path = data / "device.json";
  const char* unreadable[] = {"{not json", R"({"name":"b"})", R"({"device_id":"a","name":"b","name":"c"})"};
  for (const char* text : unreadable) {
    store(text);
    using Call = std::function<ErrorOr<DeviceIdentity>()>;
    const std::pair<const char*, Call> calls[] = {
        {"read", [&] { return read_device_identity(data, sources()); }},
        {"rename", [&] { return rename_device(data, sources(), "Other"); }},
        {"renew", [&] { return renew_device_id(data, sources()); }},
        {"load", [&] { return load_or_create_device_identity(data, sources()); }},
    };
    for (const auto& [name, call] : calls) {
      auto answer = call();
      ASSERT_FALSE(answer) << name << " " << text;
      // Searching backwards from position 0 can match only at the start, so this tests that the
      // message begins with the path of the failing file.
      EXPECT_EQ(answer.error().text().rfind("failed to parse " + path.string() + ": ", 0), 0u) << name << " " << answer.error();
      EXPECT_EQ(read_file(path), text) << name;
    }
    // The refused file must not have been copied or moved aside under a "corrupt" name either.
    for (const auto& entry : fs::directory_iterator(data))
      EXPECT_EQ(entry.path().filename().string().find("corrupt"), std::string::npos) << entry.path();
  }
  // Removed, the file is made again.
  fs::remove(path);
  EXPECT_TRUE(read_device_identity(data, sources()));
}

// The backup carries this machine's hash and a well-formed identifier, so it passes the same
// checks as a main record and comes back whole, confirmed name included.
TEST_F(DeviceIdentityTest, AnUnreadableFileFallsBackToItsBackup) {
  const std::string hash = machine_identifier(sources());
  const DeviceIdentity kept{"0123456789abcdef0123456789abcdef", "Mine", true, hash};
  write_file(data / "device.json.bak", R"({"device_id":"0123456789abcdef0123456789abcdef","name":"Mine",)"
                                       R"("name_confirmed":true,"machine_hash":")" + hash + "\"}");
  store("{not json");
  EXPECT_EQ(read(), kept);
}

// Comparing the file's text as well as the answer shows that reading does not rewrite a valid
// record: the unknown "extra" key would be lost if it did.
TEST_F(DeviceIdentityTest, AValidRecordIsKeptUnchangedAndUnknownKeysAreIgnored) {
  const std::string hash = machine_identifier(sources());
  const std::string text = R"({"extra":1,"device_id":"0123456789abcdef0123456789abcdef","name":"Mine",)"
                           R"("name_confirmed":true,"machine_hash":")" + hash + "\"}";
  store(text);
  DeviceIdentity identity = read();
  EXPECT_EQ(identity, (DeviceIdentity{"0123456789abcdef0123456789abcdef", "Mine", true, hash}));
  EXPECT_EQ(read_file(data / "device.json"), text);
}

// Parses the text directly, without files or sources. A missing device_id is a parse error,
// whereas a missing name_confirmed only gets the record replaced.
TEST_F(DeviceIdentityTest, AFileGivingAKeyTwiceIsUnreadable) {
  auto parsed = DeviceIdentityRecord::parse(R"({"device_id":"a","name":"b","name":"c"})");
  ASSERT_FALSE(parsed);
  EXPECT_NE(parsed.error().text().find("duplicate field `name`"), std::string::npos);
  EXPECT_NE(testkit::error_of(DeviceIdentityRecord::parse(R"({"name":"b"})")).text().find("missing field `device_id`"), std::string::npos);
}

// U+3000, the ideographic space, is trimmed like ASCII white space, so a name made only of such
// characters is blank. The refusal must come before any write: the stored bytes are compared
// before and after it.
TEST_F(DeviceIdentityTest, RenamingTrimsAndConfirmsAndRefusesBlankNames) {
  const DeviceIdentity before = read();
  DeviceIdentity renamed = rename_device(data, sources(), " \u3000 Atelier \n").value();
  EXPECT_EQ(renamed.name, "Atelier");
  EXPECT_TRUE(renamed.name_confirmed);
  EXPECT_EQ(renamed.device_id, before.device_id);
  const std::string stored = read_file(data / "device.json");
  EXPECT_EQ(testkit::error_of(rename_device(data, sources(), " \t\u3000")),
            "invalidDeviceName::device name must not be empty");
  EXPECT_EQ(read_file(data / "device.json"), stored);
  EXPECT_EQ(read(), renamed);
}

// Two renewals in a row must each draw a new identifier, while the confirmed name and the machine
// hash are carried over from the stored record.
TEST_F(DeviceIdentityTest, ResetChangesOnlyTheIdentifier) {
  const DeviceIdentity named = rename_device(data, sources(), "Atelier").value();
  const DeviceIdentity first = renew_device_id(data, sources()).value();
  const DeviceIdentity second = renew_device_id(data, sources()).value();
  EXPECT_NE(first.device_id, named.device_id);
  EXPECT_NE(second.device_id, first.device_id);
  EXPECT_EQ(second.name, "Atelier");
  EXPECT_TRUE(second.name_confirmed);
  EXPECT_EQ(second.machine_hash, named.machine_hash);
  EXPECT_EQ(read(), second);
}

// The order is pretty host name, static host name, COMPUTERNAME, HOSTNAME, then the fixed Japanese
// default. The host names are trimmed and passed over when blank. The variables differ: " Box "
// keeps its spaces, and a blank COMPUTERNAME leads straight to the default without trying
// HOSTNAME, while one that is not UTF-8 is skipped and HOSTNAME is used.
TEST_F(DeviceIdentityTest, TheDefaultNameTakesTheFirstUsableSource) {
  struct Case {
    std::string machine_info;
    std::optional<std::string> host;
    std::map<std::string, std::string> env;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"PRETTY_HOSTNAME='  Pretty  '\n", "host", {}, "Pretty"},
      {"PRETTY_HOSTNAME=Plain\\ Name\n", "host", {}, "Plain Name"},
      {"PRETTY_HOSTNAME=\n", "  host  ", {}, "host"},
      {"", std::nullopt, {{"COMPUTERNAME", "  "}, {"HOSTNAME", "other"}}, "このPC"},
      {"", "", {{"COMPUTERNAME", " Box "}, {"HOSTNAME", "other"}}, " Box "},
      {"", std::nullopt, {{"COMPUTERNAME", "\xff"}, {"HOSTNAME", "other"}}, "other"},
      {"", std::nullopt, {{"HOSTNAME", " "}}, "このPC"},
      {"", std::nullopt, {}, "このPC"},
  };
  for (const auto& c : cases) {
    // All three inputs are set anew for each case, so nothing carries over from the one before.
    write_file(dir / "machine-info", c.machine_info);
    host_name = c.host;
    environment = c.env;
    EXPECT_EQ(default_device_name(sources()), c.expected) << c.machine_info << " / " << c.host.value_or("-");
  }
}

// The third group must start with the version digit 4 and the fourth with 8, 9, a or b, the
// variant bits 10. Twenty draws make it unlikely that a random digit passes by chance.
TEST(DeviceIds, UuidsAreVersionFourInLowerCase) {
  for (int i = 0; i < 20; ++i)
    EXPECT_TRUE(std::regex_match(new_uuid_v4(),
                                 std::regex("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}")));
  EXPECT_NE(new_device_id(), new_device_id());
}

// Without a machine id, the fallback identifier must survive in whichever of
// its two homes can keep it.
class FallbackIdentifier : public DeviceIdentityTest {
 protected:
  // Replaces the base set-up instead of extending it: the machine id is blank and no machine info
  // is written.
  void SetUp() override { write_file(machine_id, ""); }
  fs::path file() { return data / "fallback-device-id"; }
  const std::string a = "11111111-1111-4111-8111-111111111111";
  const std::string b = "22222222-2222-4222-8222-222222222222";
};

TEST_F(FallbackIdentifier, TheKeychainRestoresAMissingFile) {
  keychain.item = a;
  EXPECT_EQ(machine_identifier_text(sources()), a);
  EXPECT_EQ(read_file(file()), a + "\n");
}

// The file holds a trailing newline, but the identifier returned and stored in the keychain does
// not.
TEST_F(FallbackIdentifier, TheFileRestoresAMissingKeychainItem) {
  write_file(file(), b + "\n");
  EXPECT_EQ(machine_identifier_text(sources()), b);
  EXPECT_EQ(keychain.item, b);
}

TEST_F(FallbackIdentifier, BothMissingDrawsOneIdentifierAndKeepsItInBoth) {
  const std::string drawn = machine_identifier_text(sources());
  EXPECT_EQ(keychain.item, drawn);
  EXPECT_EQ(read_file(file()), drawn + "\n");
  EXPECT_EQ(machine_identifier_text(sources()), drawn);
}

// The two homes disagree, and the file is rewritten to match, so a later loss of the keychain item
// still yields the same identifier.
TEST_F(FallbackIdentifier, BothPresentTheKeychainWinsAndTheFileFollows) {
  keychain.item = a;
  write_file(file(), b);
  EXPECT_EQ(machine_identifier_text(sources()), a);
  EXPECT_EQ(read_file(file()), a + "\n");
}

// Every keychain read finds nothing and every write is refused, so the file alone must carry the
// identifier. If it were drawn again, the machine hash would change and the second read would
// replace the record as foreign.
TEST_F(FallbackIdentifier, AKeychainThatKeepsNothingLeavesTheIdentityStable) {
  keychain.readable = false;
  keychain.storable = false;
  const DeviceIdentity first = read();
  const DeviceIdentity second = read();
  EXPECT_EQ(second, first);
  EXPECT_FALSE(keychain.item);
}

// The keychain starts empty here, so nothing can restore the file; a new identifier is drawn and
// written over the bad text.
TEST_F(FallbackIdentifier, AMalformedFileIsReplaced) {
  write_file(file(), "not an id");
  const std::string drawn = machine_identifier_text(sources());
  EXPECT_NE(drawn, "not an id");
  EXPECT_EQ(read_file(file()), drawn + "\n");
}

// Other releases find the item only under the same service and account, so changing either name
// would lose stored identifiers. Removing the file then proves that the identifier can be read
// back through those names.
TEST_F(FallbackIdentifier, TheKeychainItemHasTheFixedServiceAndAccount) {
  auto memory = std::make_shared<MemoryKeychain>();
  DeviceSources s = sources();
  s.keychain = keychain_fallback_id(memory);
  const std::string drawn = machine_identifier_text(s);
  EXPECT_EQ(memory->get("app.corvane.desktop", "fallback-device-id").value(), drawn);
  fs::remove(file());
  EXPECT_EQ(machine_identifier_text(s), drawn);
}

// Turns the callback interface into a plain call: the reply goes into a promise and the function
// waits for it, on whichever thread it arrives. The wait also keeps the promise alive for the
// callback, which holds it by reference.
ErrorOr<json> dispatch(App& app, const std::string& name, json args) {
  std::promise<ErrorOr<json>> answer;
  EXPECT_TRUE(invoke_command_dispatch(app, name, std::move(args), "main",
                                      [&](ErrorOr<json> r) { answer.set_value(std::move(r)); }));
  return answer.get_future().get();
}

// Repeats the main promises through the commands, where the identity travels as JSON and each
// command must find what the one before it stored. The directory is declared before the App, so it
// is destroyed after it.
TEST(DeviceCommands, GetTwiceGivesOneIdentityAndResetChangesOnlyTheId) {
  TempDir dir;
  App app(AppPaths{dir / "data", dir / "logs"}, nullptr);
  json first = dispatch(app, "get_device_identity", json::object()).value();
  EXPECT_EQ(dispatch(app, "get_device_identity", json::object()).value(), first);
  json renamed = dispatch(app, "set_device_name", {{"name", "  Desk "}}).value();
  EXPECT_EQ(renamed["name"], "Desk");
  EXPECT_EQ(renamed["name_confirmed"], true);
  json reset = dispatch(app, "reset_device_identity", json::object()).value();
  EXPECT_NE(reset["device_id"], first["device_id"]);
  EXPECT_EQ(reset["name"], "Desk");
  EXPECT_EQ(reset["machine_hash"], first["machine_hash"]);
  EXPECT_EQ(testkit::error_of(dispatch(app, "set_device_name", {{"name", " "}})),
            "invalidDeviceName::device name must not be empty");
}

}  // namespace
}  // namespace corvane
