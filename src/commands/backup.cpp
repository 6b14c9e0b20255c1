// Command bodies of the backup key, its recovery phrase and the backup
// history.

#include "backup_key/backup_history.hpp"
#include "backup_key/backup_key_store.hpp"
#include "backup_key/backup_phrase.hpp"
#include "core/dispatcher.hpp"
#include "core/keychain.hpp"
#include "core/settings.hpp"
#include "zarn_client/hooks.hpp"

#include <chrono>

namespace corvane {
namespace {

using nlohmann::json;

// Applies only when the call gives no limit; a limit of 0 is passed on as 0.
constexpr std::uint32_t default_history_limit = 200;

// Refers to the path held by the app, so nothing is copied and the result must not outlive the
// app.
const std::filesystem::path& data_dir(const CommandCall& call) { return call.app().paths().data_dir; }

// Fails when no keychain was registered during setup; otherwise the shared pointer keeps it alive
// for the length of the command.
ErrorOr<std::shared_ptr<Keychain>> keychain(const CommandCall& call) { return call.state<Keychain>("keychain"); }

// None while the clock reads before the Unix epoch.
std::optional<std::uint64_t> now_ms() {
  auto since = std::chrono::system_clock::now().time_since_epoch();
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(since).count();
  // Without this check, a clock one second before the epoch would give -1000, which the cast turns
  // into 18446744073709550616, a time in the far future.
  if (ms < 0) return std::nullopt;
  return static_cast<std::uint64_t>(ms);
}

// Having no key is an answer, not an error: the caller gets null then, and an error only when
// loading fails.
ErrorOr<json> get_managed_backup_key_id(const CommandCall& call) {
  auto id = TRY(load_managed_backup_key(data_dir(call)));
  return id ? json(*id) : json(nullptr);
}

// Both arguments are read before the keychain and settings are fetched, so a call lacking one ends
// before any key work begins. Of the settings only the file's path is handed on.
ErrorOr<json> create_managed_backup_key_command(const CommandCall& call) {
  auto passphrase = TRY(call.arg<std::string>("passphrase"));
  auto replace = TRY(call.arg<bool>("replace"));
  auto store = TRY(keychain(call));
  auto settings = TRY(call.state<Settings>("settings"));
  return json(TRY(create_managed_backup_key(*store, data_dir(call), settings->path(), passphrase, replace)));
}

// Needs neither keychain nor passphrase: the export works from the data folder and the destination
// path alone.
ErrorOr<json> export_managed_backup_key_command(const CommandCall& call) {
  auto path = TRY(call.arg<std::string>("path"));
  return json(TRY(export_managed_backup_key(data_dir(call), path)));
}

// Has no replace flag to pass on, unlike creation, so what happens to a key already present is
// decided entirely by the import function.
ErrorOr<json> import_managed_backup_key_command(const CommandCall& call) {
  auto path = TRY(call.arg<std::string>("path"));
  auto passphrase = TRY(call.arg<std::string>("passphrase"));
  auto store = TRY(keychain(call));
  return json(TRY(import_managed_backup_key(*store, data_dir(call), path, passphrase)));
}

// Success carries no value, so the reply is null; a failure leaves through the TRY before that.
ErrorOr<json> delete_managed_backup_key_command(const CommandCall& call) {
  auto store = TRY(keychain(call));
  TRY(delete_managed_backup_key(*store, data_dir(call)));
  return json(nullptr);
}

ErrorOr<json> is_managed_backup_key_cached_command(const CommandCall& call) {
  auto store = TRY(keychain(call));
  return json(TRY(is_managed_backup_key_cached(*store, data_dir(call))));
}

// Keeps the order in which backup_phrase_words yields the words, and needs no state from the app.
ErrorOr<json> backup_phrase_word_list(const CommandCall&) {
  json words = json::array();
  for (std::string_view word : backup_phrase_words()) words.push_back(word);
  return words;
}

// The passphrase is handed on with each request, and the phrase goes back in the reply without
// being kept here.
ErrorOr<json> get_managed_backup_key_phrase(const CommandCall& call) {
  auto passphrase = TRY(call.arg<std::string>("passphrase"));
  auto store = TRY(keychain(call));
  return json(TRY(managed_backup_key_phrase(*store, data_dir(call), passphrase)));
}

ErrorOr<json> import_managed_backup_key_from_phrase_command(const CommandCall& call) {
  auto phrase = TRY(call.arg<std::string>("phrase"));
  auto passphrase = TRY(call.arg<std::string>("passphrase"));
  auto store = TRY(keychain(call));
  return json(TRY(import_managed_backup_key_from_phrase(*store, data_dir(call), phrase, passphrase)));
}

ErrorOr<json> get_backup_history(const CommandCall& call) {
  // A failed reading of the argument ends the command; only an absent one becomes the default.
  auto limit = TRY(call.optional_arg<std::uint32_t>("limit")).value_or(default_history_limit);
  json entries = json::array();
  for (const auto& entry : recent_backup_history(data_dir(call), limit)) entries.push_back(json(history_entry_json(entry)));
  return entries;
}

// The same count the tray hook uses, so window and tray agree as long as both read the same data
// folder.
ErrorOr<json> get_unseen_backup_failures(const CommandCall& call) {
  return json(count_unseen_backup_failures(data_dir(call)));
}

ErrorOr<json> mark_backup_history_seen_command(const CommandCall& call) {
  // The refresh below is reached only once the mark has succeeded, since a recount before it would
  // still find the old failures. With the clock before the epoch the mark is made with no time.
  // The hook is tested first because it may not be installed.
  TRY(mark_backup_history_seen(data_dir(call), now_ms()));
  // Outside the history file's lock: the tray counts unseen failures itself.
  if (auto& refresh = engine_client_hooks().refresh_tray) refresh(call.app());
  return json(nullptr);
}

ErrorOr<json> clear_backup_history_command(const CommandCall& call) {
  TRY(clear_backup_history(data_dir(call)));
  return json(nullptr);
}

// Constructed at program start, before main uses any command. The text on the left is the name a
// call must use; a handler ends in _command where the plain name already belongs to the function
// it calls.
static const CommandRegistration registration{{
    {"get_managed_backup_key_id", get_managed_backup_key_id},
    {"create_managed_backup_key", create_managed_backup_key_command},
    {"export_managed_backup_key", export_managed_backup_key_command},
    {"import_managed_backup_key", import_managed_backup_key_command},
    {"delete_managed_backup_key", delete_managed_backup_key_command},
    {"is_managed_backup_key_cached", is_managed_backup_key_cached_command},
    {"backup_phrase_word_list", backup_phrase_word_list},
    {"get_managed_backup_key_phrase", get_managed_backup_key_phrase},
    {"import_managed_backup_key_from_phrase", import_managed_backup_key_from_phrase_command},
    {"get_backup_history", get_backup_history},
    {"get_unseen_backup_failures", get_unseen_backup_failures},
    {"mark_backup_history_seen", mark_backup_history_seen_command},
    {"clear_backup_history", clear_backup_history_command},
}};

}  // namespace
}  // namespace corvane
