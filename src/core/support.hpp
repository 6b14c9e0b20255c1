#pragma once
// The support form's road to the maker's service: the one-line description
// of this build, the checks on a message, and the small JSON-over-HTTPS
// client that posts it. Nothing is kept between calls.

#include "core/error.hpp"

#include <chrono>
#include <expected>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

namespace corvane {

inline constexpr std::string_view application_version = "0.2.1";

// The system this build runs on, as the support line and the cloud device
// folder name it.
#if defined(__linux__)
inline constexpr std::string_view build_os_name = "linux";
#elif defined(__APPLE__)
inline constexpr std::string_view build_os_name = "macos";
#else
#error "unknown target operating system"
#endif
inline constexpr std::string_view support_contact_path = "/v1/support/contact/app";
inline constexpr std::size_t support_message_limit = 2000;  // Unicode scalar values

// Where the service lives. The shipped build knows one address (see
// configured_support_endpoint); tests point it at a loopback server.
struct ApiEndpoint {
  std::string base_url;           // HTTPS origin, no trailing slash; empty: none configured
  std::filesystem::path ca_file;  // empty: the system's certificate authorities
  std::chrono::milliseconds timeout{15'000};  // for the whole request
};

// The address the build was configured with.
ApiEndpoint configured_support_endpoint();

// "Corvane 0.2.1 (release) / linux x86_64", fixed at build time.
std::string support_environment_line();

struct ApiError {
  enum class Kind { ErrorStatus, Unreachable, BadAnswer };
  Kind kind;
  std::string code;  // ErrorStatus: the service's code
  long status = 0;   // ErrorStatus: the HTTP status
  std::string detail;  // Unreachable, BadAnswer: the transport's or reader's text
};

// One POST of the body, compact, to the base address followed by the path.
std::expected<nlohmann::json, ApiError> post_api_json(const ApiEndpoint& endpoint, std::string_view path,
                                                      const nlohmann::json& body);

// The `error` string of a JSON object body, else "http_error_<status>".
std::string http_error_code(long status, std::string_view body);

// "rate_limited" -> "rateLimited": split at "_", empty parts dropped, later
// parts with an upper-case first ASCII letter.
std::string snake_to_lower_camel(std::string_view code);

Error api_error_text(const ApiError& error);

// Adds `locale` "ja" or "en" when the locale's language part is one of them.
void add_locale_field(nlohmann::json& body, const std::optional<std::string>& locale);

struct SupportMessage {
  std::string category;
  std::string message;
  bool include_environment = false;
  std::optional<std::string> locale;
};

// The local checks, then the post. "invalidRequest::…", "messageTooLong::…",
// "notConfigured::…" or the post's error text.
ErrorOr<void> send_support_message(const ApiEndpoint& endpoint, const SupportMessage& request);

// The body as it is sent, after the local checks.
ErrorOr<nlohmann::json> build_support_body(const SupportMessage& request);

}  // namespace corvane
