/*
 * Runs bundleseal as a child process and checks what a caller can observe: the exit code, the two
 * output streams, signature.sig in the plugin folder and the ZIP. The fixture supplies a fresh
 * folder holding a valid plugin, plus a fixed key pair, and the failure tests then spoil one input
 * before the run. Between them these tests pin the order of work: a bad key or an unreadable input
 * leaves no signature, while bad TOML is reported after signature.sig has been written but before
 * any ZIP exists. Runs that rely on the default output name get their own TempDir as working
 * folder, since that is where the ZIP lands.
 */
#include "tool_support.hpp"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <csignal>

namespace tools_test {
namespace {

const std::string kToml = "[package]\nname = \"demo\"\nversion = \"1.2.3\"\n";
// The explicit length 14 is needed because the bytes start with a NUL; built from the bare
// literal, the string would be empty.
const std::string kWasm("\0asm\1\0\0\0\x01\x04\x01\x60\x00\x00", 14);

// Members are initialised in the order they are declared, so dir_ must stay above plugin_, whose
// initialiser writes the plugin into it.
class Bundleseal : public ::testing::Test {
 protected:
  TempDir dir_;
  fs::path plugin_ = make_plugin(dir_.path(), kToml, kWasm);
  KeyPair keys_ = rfc8032_key_pair();

  // Can be called repeatedly within a test, as create_directories accepts a folder that already
  // exists. The folder lies beside the plugin's files, so listing it shows just what a run put
  // there.
  fs::path out_dir() {
    fs::path out = dir_.path() / "out";
    fs::create_directories(out);
    return out;
  }
};

// A valid key is passed, so the missing arguments are the one thing left to complain about. The
// empty working folder would reveal a stray file.
TEST(BundlesealUsage, WithoutArgumentsPrintsUsageAndWritesNothing) {
  TempDir dir;
  ChildResult result = run_bundleseal({}, rfc8032_key_pair().secret, dir.path());
  EXPECT_EQ(result.exit_code, 1);
  EXPECT_EQ(result.out, "");
  EXPECT_EQ(result.err, "bundleseal: usage: bundleseal <plugin_dir> [output.zip]\n");
  EXPECT_TRUE(list_folder(dir.path()).empty());
}

TEST_F(Bundleseal, SignsTheManifestAndPrintsTheOutputPath) {
  fs::path zip = out_dir() / "signed.zip";
  ChildResult result = run_bundleseal({plugin_.string(), zip.string()}, keys_.secret);
  ASSERT_EQ(result.exit_code, 0) << result.err;
  EXPECT_EQ(result.out, "署名済みZIPを作成しました: " + zip.string() + "\n");
  EXPECT_EQ(result.err, "");

  std::string signature_text = read_file(plugin_ / "signature.sig");
  // 64 signature bytes make 21 full groups of three and one byte over, so base64 needs 22 * 4 = 88
  // characters and ends in two pads. The exact size also rules out a trailing line feed.
  ASSERT_EQ(signature_text.size(), 88u);
  EXPECT_EQ(signature_text.substr(86), "==");
  auto signature = base64_decode(signature_text);
  ASSERT_TRUE(signature.has_value());
  ASSERT_EQ(signature->size(), 64u);

  // The expected manifest is rebuilt from the inputs rather than taken from the child, so the
  // signature is checked against an independently made text.
  std::string manifest = manifest_of(kToml, kWasm);
  EXPECT_EQ(manifest.size(), 161u);
  EXPECT_TRUE(openssl_verifies(keys_.public_key, manifest, *signature));
  // One added space in plugin.toml must break verification, which proves that the signature
  // depends on that file's content.
  EXPECT_FALSE(openssl_verifies(keys_.public_key, manifest_of(kToml + " ", kWasm), *signature));
}

TEST_F(Bundleseal, SameFolderAndKeyGiveByteIdenticalZips) {
  fs::path first = out_dir() / "first.zip";
  fs::path second = out_dir() / "second.zip";
  ASSERT_EQ(run_bundleseal({plugin_.string(), first.string()}, keys_.secret).exit_code, 0);
  // Kept in memory because the second run writes signature.sig again. Ed25519 signing is
  // deterministic, so equal input and key must give equal text.
  std::string first_signature = read_file(plugin_ / "signature.sig");
  ASSERT_EQ(run_bundleseal({plugin_.string(), second.string()}, keys_.secret).exit_code, 0);
  EXPECT_EQ(read_file(plugin_ / "signature.sig"), first_signature);
  EXPECT_EQ(read_file(first), read_file(second));
}

// Compares signatures instead of just exit codes: a key trimmed wrongly but still accepted would
// sign differently from the bare one.
TEST_F(Bundleseal, WhiteSpaceAroundTheKeyIsIgnored) {
  ASSERT_EQ(run_bundleseal({plugin_.string(), (out_dir() / "bare.zip").string()}, keys_.secret).exit_code, 0);
  const std::string bare = read_file(plugin_ / "signature.sig");
  // The last case uses white space outside ASCII (an ideographic space, a no-break space and a
  // paragraph separator), so trimming by ASCII rules alone would fail here.
  for (const std::string& padded : {"  " + keys_.secret + "\n", "\t\r\n" + keys_.secret + " \n",
                                    "\u3000" + keys_.secret + "\u00A0\u2029"}) {
    ChildResult result = run_bundleseal({plugin_.string(), (out_dir() / "padded.zip").string()}, padded);
    ASSERT_EQ(result.exit_code, 0) << result.err;
    EXPECT_EQ(read_file(plugin_ / "signature.sig"), bare);
  }
}

// `text` with `count` bytes at `at` replaced by `by`.
std::string replaced(std::string text, std::size_t at, std::size_t count, std::string_view by) {
  // A count of 0 inserts without removing anything. `text` is a copy, so the caller's string stays
  // as it was for the next case.
  return text.replace(at, count, by);
}

// A key of nullopt means the variable is absent from the child's environment, which differs from a
// variable that is set but holds no usable key.
struct KeyCase {
  const char* label;
  std::optional<std::string> key;
  std::string message;
};

TEST_F(Bundleseal, RefusesBadKeysBeforeWritingAnything) {
  // In base64 a 32-byte key takes 44 characters, 43 symbols and one "=", and the cut lengths and
  // offsets below count on that.
  const std::string secret = rfc8032_key_pair().secret;
  const std::string not_set = "environment variable CORVANE_BUNDLESEALING_KEY is not set";
  const std::string prefix = "CORVANE_BUNDLESEALING_KEY is not valid base64: ";
  const std::string wrong_size = "CORVANE_BUNDLESEALING_KEY must decode to exactly 32 bytes";
  const std::vector<KeyCase> cases = {
      {"absent", std::nullopt, not_set},
      {"not UTF-8", secret.substr(0, 40) + "\xff\xfe==", not_set},
      {"final = missing", secret.substr(0, 43), prefix + "Invalid padding"},
      {"three symbols, one =", "AAA=AA=", prefix + "Invalid symbol 61, offset 3."},
      {"stray symbol first", replaced(secret, 0, 1, "!"), prefix + "Invalid symbol 33, offset 0."},
      {"= inside", replaced(secret, 10, 1, "="), prefix + "Invalid symbol 61, offset 10."},
      {"inner line feed", replaced(secret, 20, 0, "\n"), prefix + "Invalid symbol 10, offset 20."},
      {"non-ASCII symbol", replaced(secret, 0, 2, "\u00e9"), prefix + "Invalid symbol 195, offset 0."},
      {"trailing stray byte wins", "!AAAAAAA!", prefix + "Invalid symbol 33, offset 8."},
      {"symbol after the padding", secret + "A", prefix + "Invalid symbol 61, offset 43."},
      {"45 symbols", std::string(45, 'A'), prefix + "Invalid input length: 45"},
      {"lone last symbol", "AAAAB", prefix + "Invalid input length: 5"},
      {"padding after one symbol", "AAAAA===", prefix + "Invalid symbol 61, offset 5."},
      {"symbol after padding", "AAAAAA=A", prefix + "Invalid symbol 61, offset 6."},
      {"unused bits set", std::string(40, 'A') + "AAB=", prefix + "Invalid last symbol 66, offset 42."},
      {"unused bits set, two pads", "AB==", prefix + "Invalid last symbol 66, offset 1."},
      {"36 bytes", "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8gISIj", wrong_size},
      {"empty", "", wrong_size},
      {"only white space", " \n\t", wrong_size},
  };
  // The cases share one plugin folder, so a signature left behind by one would also make the later
  // ones fail.
  for (const KeyCase& c : cases) {
    SCOPED_TRACE(c.label);
    fs::path zip = out_dir() / "never.zip";
    ChildResult result = run_bundleseal({plugin_.string(), zip.string()}, c.key);
    EXPECT_EQ(result.exit_code, 1);
    EXPECT_EQ(result.err, "bundleseal: " + c.message + "\n");
    EXPECT_EQ(result.out, "");
    EXPECT_FALSE(fs::exists(zip));
    EXPECT_FALSE(fs::exists(plugin_ / "signature.sig"));
  }
}

TEST_F(Bundleseal, ReportsUnreadablePluginFiles) {
  fs::path empty = dir_.path() / "empty";
  fs::create_directories(empty);
  // The argument's trailing slash is kept and another is added before the file name, so the
  // expected message has "//". Normalising the path in the tool would change this text.
  ChildResult no_toml = run_bundleseal({empty.string() + "/", (out_dir() / "x.zip").string()}, keys_.secret);
  EXPECT_EQ(no_toml.exit_code, 1);
  EXPECT_EQ(no_toml.err, "bundleseal: failed to read " + empty.string() + "//plugin.toml: No such file or directory\n");

  fs::remove(plugin_ / "main.wasm");
  // A folder in the file's place fails to read even when the tests run as root, where permission
  // bits would not stop it.
  fs::create_directory(plugin_ / "main.wasm");
  ChildResult wasm_folder = run_bundleseal({plugin_.string(), (out_dir() / "x.zip").string()}, keys_.secret);
  EXPECT_EQ(wasm_folder.exit_code, 1);
  EXPECT_EQ(wasm_folder.err, "bundleseal: failed to read " + plugin_.string() + "/main.wasm: Is a directory\n");
  // Both inputs must be read before anything is written, so a plugin.toml that reads well must not
  // lead to a signature on its own.
  EXPECT_FALSE(fs::exists(plugin_ / "signature.sig"));
  EXPECT_FALSE(fs::exists(out_dir() / "x.zip"));
}

TEST_F(Bundleseal, ReportsAnUnwritableSignatureFile) {
  // The folder blocks the write without relying on permissions. The ZIP contains the signature, so
  // no ZIP may appear once this step has failed.
  fs::create_directory(plugin_ / "signature.sig");
  ChildResult result = run_bundleseal({plugin_.string(), (out_dir() / "x.zip").string()}, keys_.secret);
  EXPECT_EQ(result.exit_code, 1);
  EXPECT_EQ(result.err, "bundleseal: failed to write signature.sig: Is a directory\n");
  EXPECT_FALSE(fs::exists(out_dir() / "x.zip"));
}

// The TOML is parsed after signing, because its raw bytes can be signed whether or not they are
// valid. Moving the parse earlier would break the 88-byte check below.
TEST_F(Bundleseal, InvalidPluginTomlLeavesTheSignatureButNoZip) {
  struct TomlCase {
    const char* label;
    std::string toml;
    std::string message_start;
  };
  const std::vector<TomlCase> cases = {
      {"no package table", "[other]\nname = \"x\"\n", "invalid plugin.toml: missing table `package`"},
      {"package not a table", "package = 3\n", "invalid plugin.toml: invalid type: `package` must be a table"},
      {"no version", "[package]\nname = \"x\"\n", "invalid plugin.toml: missing field `version` in table `package`"},
      {"name not a string", "[package]\nname = 7\nversion = \"1.0.0\"\n",
       "invalid plugin.toml: invalid type: `package.name` must be a string"},
      {"syntax error", "[package]\nname = \"x\nversion = \"1.0.0\"\n",
       "invalid plugin.toml: TOML parse error at line 2, column "},
  };
  for (const TomlCase& c : cases) {
    SCOPED_TRACE(c.label);
    // Removes the previous case's signature, so the size check sees the one from this run. In the
    // first round there is nothing to remove, which fs::remove accepts.
    fs::remove(plugin_ / "signature.sig");
    write_file(plugin_ / "plugin.toml", c.toml);
    TempDir cwd;
    ChildResult result = run_bundleseal({plugin_.string()}, keys_.secret, cwd.path());
    EXPECT_EQ(result.exit_code, 1);
    // rfind with position 0 can match only at the start, so this is a prefix test that leaves the
    // parser's own wording open.
    EXPECT_EQ(result.err.rfind("bundleseal: " + c.message_start, 0), 0u) << result.err;
    EXPECT_EQ(result.err.back(), '\n');
    EXPECT_EQ(read_file(plugin_ / "signature.sig").size(), 88u);
    EXPECT_TRUE(list_folder(cwd.path()).empty());
  }
}

TEST_F(Bundleseal, SyntaxErrorShowsTheOffendingLine) {
  write_file(plugin_ / "plugin.toml", "[package]\nname = = \"x\"\n");
  ChildResult result = run_bundleseal({plugin_.string(), (out_dir() / "x.zip").string()}, keys_.secret);
  EXPECT_EQ(result.exit_code, 1);
  // Columns count from 1: "name" fills 1 to 4, the first "=" is at 6 and the second at 8. The
  // caret line has one separating space and then seven more, which puts the caret under column 8.
  EXPECT_NE(result.err.find("TOML parse error at line 2, column 8\n  |\n2 | name = = \"x\"\n  |        ^\n"),
            std::string::npos)
      << result.err;
}

// Characters where the TOML library's white-space test fails: refused with
// their place when TOML allows none there, read as written where it does.
TEST_F(Bundleseal, NonAsciiCharactersAreRefusedOrReadWithoutReachingTheLibrarysFault) {
  const std::string head = "[package]\nversion = \"1.0.0\"\n";
  struct Case {
    const char* label;
    std::string toml;
    std::string outcome;  // the message's start on refusal, else the default ZIP name
  };
  // In the first case `name = "x" ` takes 11 columns, so the section sign is at column 12. In the
  // third, the backslash at the line end drops the line break and the four spaces, leaving a name
  // of just the two hiragana.
  const Case cases[] = {
      {"a bare \u00a7 after a value", head + "name = \"x\" \u00a7\n",
       "bundleseal: invalid plugin.toml: TOML parse error at line 3, column 12\n  |\n3 | name = \"x\" \u00a7\n  |"
       "            ^\nunexpected non-ASCII character\n"},
      {"a bare Cyrillic letter", head + "\u0436\nname = \"x\"\n",
       "bundleseal: invalid plugin.toml: TOML parse error at line 3, column 1\n  |\n3 | \u0436\n  | ^\nunexpected "
       "non-ASCII character\n"},
      {"a continued line opening with hiragana", head + "name = \"\"\"\\\n    \u3042\u304a\"\"\"\n",
       "\u3042\u304a-v1.0.0.zip"},
      {"a byte-order mark", "\uFEFF" + head + "name = \"bom\"\n", "bom-v1.0.0.zip"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    write_file(plugin_ / "plugin.toml", c.toml);
    TempDir cwd;
    ChildResult result = run_bundleseal({plugin_.string()}, keys_.secret, cwd.path());
    // The ending tells the two kinds of outcome apart, so an expected refusal message must not end
    // in ".zip".
    if (c.outcome.ends_with(".zip")) {
      ASSERT_EQ(result.exit_code, 0) << result.err;
      EXPECT_EQ(list_folder(cwd.path()), std::vector<fs::path>{c.outcome});
    } else {
      EXPECT_EQ(result.exit_code, 1);
      EXPECT_EQ(result.err, c.outcome);
      EXPECT_TRUE(list_folder(cwd.path()).empty());
    }
  }
}

// The title and display_name keys are decoys: the file name must come from `name` inside
// [package]. The space in it is kept, and the printed path is the bare file name.
TEST_F(Bundleseal, DefaultOutputIsNamedAfterThePackageInTheWorkingFolder) {
  write_file(plugin_ / "plugin.toml",
             "title = \"top\"\n[package]\nname = \"my plugin\"\nversion = \"2.0.0-beta.1\"\n"
             "display_name = \"Mine\"\n[permissions]\nnetwork = true\n");
  TempDir cwd;
  ChildResult result = run_bundleseal({plugin_.string()}, keys_.secret, cwd.path());
  ASSERT_EQ(result.exit_code, 0) << result.err;
  EXPECT_EQ(result.out, "署名済みZIPを作成しました: my plugin-v2.0.0-beta.1.zip\n");
  EXPECT_EQ(list_folder(cwd.path()), std::vector<fs::path>{"my plugin-v2.0.0-beta.1.zip"});
}

TEST_F(Bundleseal, SecondArgumentWinsOverThePackageName) {
  // This name is refused when it has to name the output, as the next test shows. Here it must be
  // harmless, since the second argument makes the default name unnecessary.
  write_file(plugin_ / "plugin.toml", "[package]\nname = \"../escape\"\nversion = \"1.0.0\"\n");
  TempDir cwd;
  fs::path zip = out_dir() / "chosen.zip";
  // A third argument does not cause a usage error.
  ChildResult result = run_bundleseal({plugin_.string(), zip.string(), "ignored"}, keys_.secret, cwd.path());
  ASSERT_EQ(result.exit_code, 0) << result.err;
  EXPECT_TRUE(fs::is_regular_file(zip));
  EXPECT_TRUE(list_folder(cwd.path()).empty());
}

TEST_F(Bundleseal, RefusesPackageNamesThatWouldEscapeTheWorkingFolder) {
  struct NameCase {
    std::string name;     // as written in the TOML basic string
    std::string version;
    std::string fault;    // the refused part with its reason
  };
  // Names pass through two layers of escaping: "a\\\\b" in C++ is a\\b in the TOML, which means
  // a\b, and the message escapes it again to a\\b. Where several rules apply, the expected reason
  // shows their order: "../escape" is reported for its slash, not for its "..".
  const std::vector<NameCase> cases = {
      {"../escape", "1.0.0", "name \"../escape\" contains a slash or backslash"},
      {"a/b", "1.0.0", "name \"a/b\" contains a slash or backslash"},
      {"a\\\\b", "1.0.0", "name \"a\\\\b\" contains a slash or backslash"},
      {"..", "1.0.0", "name \"..\" contains \"..\""},
      {"C:x", "1.0.0", "name \"C:x\" contains \":\""},
      {"nul\\u0000", "1.0.0", "name \"nul\\0\" contains a NUL character"},
      {".hidden", "1.0.0", "name \".hidden\" starts with \".\""},
      {"   ", "1.0.0", "name \"   \" is empty"},
      {"ok", "1.0/../../x", "version \"1.0/../../x\" contains a slash or backslash"},
      {"ok", "1..0", "version \"1..0\" contains \"..\""},
      {"ok", "1:0", "version \"1:0\" contains \":\""},
      {"ok", "", "version \"\" is empty"},
  };
  for (const NameCase& c : cases) {
    SCOPED_TRACE(c.name + " / " + c.version);
    write_file(plugin_ / "plugin.toml",
               "[package]\nname = \"" + c.name + "\"\nversion = \"" + c.version + "\"\n");
    TempDir cwd;
    // Running one level down keeps "../escape" within the outer TempDir, where the listing below
    // would show it.
    fs::create_directories(cwd.path() / "inner");
    ChildResult result = run_bundleseal({plugin_.string()}, keys_.secret, cwd.path() / "inner");
    EXPECT_EQ(result.exit_code, 1);
    // The start names the refused field and the reason, while the end must tell the user the way
    // out, an explicit output path.
    EXPECT_EQ(result.err.rfind("bundleseal: package." + c.fault, 0), 0u) << result.err;
    EXPECT_TRUE(result.err.ends_with(
        ", so it cannot name the output ZIP; give the output path as the second argument\n"))
        << result.err;
    EXPECT_EQ(list_folder(cwd.path()), std::vector<fs::path>{"inner"});
    EXPECT_TRUE(list_folder(cwd.path() / "inner").empty());
  }
}

TEST_F(Bundleseal, ReportsAnOutputThatCannotBeCreated) {
  // The parent folder is missing too, and the tool must report that instead of creating it.
  fs::path missing = dir_.path() / "no-such-folder" / "x.zip";
  ChildResult result = run_bundleseal({plugin_.string(), missing.string()}, keys_.secret);
  EXPECT_EQ(result.exit_code, 1);
  EXPECT_EQ(result.err, "bundleseal: failed to create " + missing.string() + ": No such file or directory\n");

  fs::path folder = out_dir();
  result = run_bundleseal({plugin_.string(), folder.string()}, keys_.secret);
  EXPECT_EQ(result.exit_code, 1);
  EXPECT_EQ(result.err, "bundleseal: failed to create " + folder.string() + ": Is a directory\n");
  // An existing folder given as the output must not collect a temporary file either.
  EXPECT_TRUE(list_folder(folder).empty());
}

TEST_F(Bundleseal, FailedZipLeavesThePreviousFileAndNoPartialOne) {
  // Incompressible bytes, so the ZIP is far larger than the file size limit
  // given to the child below and its writing fails half-way.
  std::string wasm(200000, '\0');
  // A fixed seed gives the same bytes on every run. The unsigned arithmetic wraps by definition,
  // and the top byte is used because the low bits of such a generator repeat quickly.
  std::uint32_t state = 12345;
  for (char& c : wasm) {
    state = state * 1103515245u + 12345u;
    c = static_cast<char>(state >> 24);
  }
  write_file(plugin_ / "main.wasm", wasm);
  fs::path zip = out_dir() / "plugin.zip";
  write_file(zip, "the previous ZIP");

  // The hook runs in the child, so the test process keeps its own limits. By default SIGXFSZ would
  // kill the child at the limit; ignoring it, which lasts across execve, makes the write fail with
  // "File too large" so that the tool can report it. The small plugin.toml and signature.sig stay
  // well below 65536 bytes, so main.wasm is the entry that fails.
  ChildResult result = run_bundleseal({plugin_.string(), zip.string()}, keys_.secret, {}, [] {
    std::signal(SIGXFSZ, SIG_IGN);
    rlimit limit{65536, 65536};
    setrlimit(RLIMIT_FSIZE, &limit);
  });
  EXPECT_EQ(result.exit_code, 1);
  EXPECT_EQ(result.err, "bundleseal: failed to write main.wasm into zip: File too large\n");
  EXPECT_EQ(read_file(zip), "the previous ZIP");
  // The old content alone would not reveal a leftover temporary file beside the ZIP, so the folder
  // is listed as well.
  EXPECT_EQ(list_folder(out_dir()), std::vector<fs::path>{"plugin.zip"});
}

TEST_F(Bundleseal, NewZipHonoursTheUmaskAndAReplacedOneKeepsItsMode) {
  fs::path fresh = out_dir() / "fresh.zip";
  ChildResult result = run_bundleseal({plugin_.string(), fresh.string()}, keys_.secret, {}, [] { ::umask(027); });
  ASSERT_EQ(result.exit_code, 0) << result.err;
  // A new file starts from 0666, and the umask 027 takes away group write and all access for
  // others, which gives 0640.
  EXPECT_EQ(fs::status(fresh).permissions(), fs::perms(0640));

  fs::path existing = out_dir() / "existing.zip";
  write_file(existing, "old");
  fs::permissions(existing, fs::perms(0600));
  // With umask 022 a new file would get 0644, so finding 0600 shows that the mode came from the
  // replaced file.
  result = run_bundleseal({plugin_.string(), existing.string()}, keys_.secret, {}, [] { ::umask(022); });
  ASSERT_EQ(result.exit_code, 0) << result.err;
  EXPECT_EQ(fs::status(existing).permissions(), fs::perms(0600));
  EXPECT_EQ(read_file(existing), read_file(fresh));
}

TEST_F(Bundleseal, DigestsCoverTheRawBytesOfInvalidUtf8) {
  // The invalid bytes sit in a comment, so the package table still parses. If they were replaced
  // by U+FFFD before hashing, the digest would change and verification below would fail.
  const std::string toml = "# caf\xe9 \xff\n[package]\nname = \"raw\"\nversion = \"1.0.0\"\n";
  write_file(plugin_ / "plugin.toml", toml);
  TempDir cwd;
  ChildResult result = run_bundleseal({plugin_.string()}, keys_.secret, cwd.path());
  ASSERT_EQ(result.exit_code, 0) << result.err;
  EXPECT_TRUE(fs::exists(cwd.path() / "raw-v1.0.0.zip"));
  auto signature = base64_decode(read_file(plugin_ / "signature.sig"));
  ASSERT_TRUE(signature.has_value());
  EXPECT_TRUE(openssl_verifies(keys_.public_key, manifest_of(toml, kWasm), *signature));
}

}  // namespace
}  // namespace tools_test
