#include "cloud_backup/retries.hpp"
#include "cloud_store/storage_full.hpp"

#include "cloud_store/cloud_lock.hpp"

#include <array>

namespace corvane::cloud_backup {

TransferOptions default_transfer_options() {
  using std::chrono::seconds;
  return TransferOptions{{seconds(1), seconds(3)}, cloud_backup_cancel_requested(), 5};
}

bool is_retryable_error(std::string_view error) {
  static constexpr std::array<std::string_view, 6> final_prefixes{
      "notAuthorized::", "notConfigured::",  "pluginNotFound::",
      "zarnNotFound::",  "cloudStorageFull::", "failed to read encrypted chunk"};
  return std::none_of(final_prefixes.begin(), final_prefixes.end(),
                      [&](std::string_view prefix) { return error.starts_with(prefix); });
}

void sleep_on_this_thread(std::chrono::milliseconds delay) { std::this_thread::sleep_for(delay); }

}  // namespace corvane::cloud_backup
