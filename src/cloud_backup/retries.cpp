/*
 * Supplies the default transfer settings and the error test that retry_plugin_call relies on; with
 * delays of 1 s and 3 s, an operation runs at most three times.
 */
#include "cloud_backup/retries.hpp"
#include "cloud_store/storage_full.hpp"

#include "cloud_store/cloud_lock.hpp"

#include <array>

namespace corvane::cloud_backup {

TransferOptions default_transfer_options() {
  using std::chrono::seconds;
  return TransferOptions{{seconds(1), seconds(3)}, cloud_backup_cancel_requested(), 5};
}

bool is_retryable_error(const Error& error) {
  // Everything outside this list counts as retryable, so a new kind of permanent failure is
  // retried until its code is added here.
  static constexpr std::array<ErrorCode, 6> final_codes{codes::not_authorized, codes::not_configured,
                                                        codes::plugin_not_found, codes::zarn_not_found,
                                                        codes::project_folder_missing, codes::cloud_storage_full};
  return std::none_of(final_codes.begin(), final_codes.end(), [&](ErrorCode code) { return has_code(error, code); });
}

void sleep_on_this_thread(std::chrono::milliseconds delay) { std::this_thread::sleep_for(delay); }

}  // namespace corvane::cloud_backup
