#pragma once
// How the client reads the engine's "[Error]" lines, as one table for both suites: the
// engine's suite (zarn/tests) holds what zarn prints to it, the client's suite holds
// `classify_engine_failure` to it. A change of the words on either side fails the other's tests.
// Plain text only: the engine shares no code with src/.

#include <string_view>

namespace engine_failures {

// The codes zarn prints itself, "[Error] <code>::<message>": the client takes the code as it
// stands, and every one must be in src/core/error_codes.list.
inline constexpr std::string_view printed_codes[] = {"unknownRevision"};

// A message without a printed code is told by its words: the first rule whose words it holds
// gives the code, the message (or, for `detail_after`, what follows the words' ": ") the detail.
struct WordRule {
  std::string_view words, code;
  bool detail_after = false;
};
// What a server sent comes first: the rest of such a message may quote anything.
inline constexpr WordRule word_rules[] = {
    {"The server sent a history zarn refuses", "serverHistoryRefused"},
    {"The server sent an incomplete history", "serverHistoryIncomplete"},
    {"The server's answer cannot be read", "serverAnswerUnreadable"},
    {"The server sent too little for too long", "serverTooSlow"},
    {"The server names no branch to check out", "serverBranchMissing"},
    {"has diverged from the project's", "serverBranchDiverged"},
    {"Damaged history", "corruptHistory"},
    {"No space left on device", "insufficientDiskSpace"},
    {"Disk quota exceeded", "insufficientDiskSpace"},
    {"Local changes would be overwritten by the revision sync", "folderMoveBlocked", true},
    {"Repository not found", "repoNotFound"},
    {"connecting to remote", "remoteConnectFailed"},
    {"already exist", "repoAlreadyExists"},
    {"Branch has been advanced", "branchAdvanced"},
    {"Nothing staged", "nothingStaged"},
    {"Invalid head", "invalidHead"},
};

// A message none of the rules names.
inline constexpr std::string_view unclassified_code = "unknown";

}  // namespace engine_failures
