#pragma once
// The Ed25519 public key (base64) that plugin signatures must verify under.
// The shipped programs trust the configured publisher key; test programs
// link a definition of their own with the build folder's test key.

#include <string_view>

namespace corvane {

std::string_view trusted_plugin_public_key();

}  // namespace corvane
