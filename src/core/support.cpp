/*
 * Checks a support message, turns it into a JSON body and posts it over HTTPS, folding failures
 * into an Error for the caller. send_support_message runs the chain: build_support_body makes the
 * body, post_api_json sends it and reads the answer, and api_error_text words what went wrong in
 * between. The body is built before the address is looked at, so a bad message is reported even in
 * a build with no service configured. The one thing that outlives a call is the flag guarding
 * curl's global set-up.
 */
#include "core/support.hpp"

#include "base/white_space.hpp"
#include "core/strict_json.hpp"
#include "core/text.hpp"

#include <curl/curl.h>

#include <array>
#include <memory>
#include <mutex>

namespace corvane {

namespace {

// Compared byte for byte in build_support_body, so "Bug" is refused where "bug" passes.
constexpr std::array support_categories = {std::string_view{"license"}, std::string_view{"payment"},
                                           std::string_view{"refund"}, std::string_view{"bug"},
                                           std::string_view{"other"}};

#ifdef NDEBUG
constexpr std::string_view build_kind = "release";
#else
constexpr std::string_view build_kind = "debug";
#endif

#if defined(__x86_64__)
constexpr std::string_view target_arch = "x86_64";
#elif defined(__aarch64__)
constexpr std::string_view target_arch = "aarch64";
#else
#error "unknown target architecture"
#endif

// curl may call this several times for one answer, hence the append. The data has no terminating
// zero, and returning anything but the full byte count makes curl abort the transfer.
std::size_t append_answer(char* data, std::size_t size, std::size_t count, void* out) {
  static_cast<std::string*>(out)->append(data, size * count);
  return size * count;
}

struct CurlDeleter {
  void operator()(CURL* handle) const { curl_easy_cleanup(handle); }
  void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};

ApiError unreachable(std::string detail) { return {ApiError::Kind::Unreachable, {}, 0, std::move(detail)}; }

}  // namespace

std::string support_environment_line() {
  return fmt::format("Corvane {} ({}) / {} {}", application_version, build_kind, build_os_name, target_arch);
}

std::expected<nlohmann::json, ApiError> post_api_json(const ApiEndpoint& endpoint, std::string_view path,
                                                      const nlohmann::json& body) {
  static std::once_flag curl_ready;
  // Global set-up must finish before any handle is made; call_once makes posts that start at the
  // same time on other threads wait for it.
  std::call_once(curl_ready, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });

  const std::string url = endpoint.base_url + std::string(path);
  // The replace handler turns invalid UTF-8 in a string into U+FFFD; with the default handler dump
  // would throw.
  const std::string payload = body.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  std::unique_ptr<CURL, CurlDeleter> handle(curl_easy_init());
  if (!handle) return std::unexpected(unreachable("could not start an HTTP client"));
  // curl keeps a pointer to this list, not a copy, so the list has to live until the transfer has
  // ended.
  std::unique_ptr<curl_slist, CurlDeleter> headers(curl_slist_append(nullptr, "content-type: application/json"));
  // No "Expect: 100-continue" round trip for larger messages.
  headers.reset(curl_slist_append(headers.release(), "Expect:"));

  std::string answer;
  std::array<char, CURL_ERROR_SIZE> error_text{};
  CURL* h = handle.get();
  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  // Only HTTPS, and no redirects: the message goes to the configured origin
  // or nowhere.
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "https");
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
  // Keeps curl from using signals for its timeouts, which matters in a process with several
  // threads.
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  // curl reads 0 as no time limit at all; the default of 15'000 gives the request 15 seconds.
  curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(endpoint.timeout.count()));
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers.get());
  // Setting this also makes the request a POST. curl does not copy the bytes, so payload must stay
  // alive and unchanged until the transfer is done.
  curl_easy_setopt(h, CURLOPT_POSTFIELDS, payload.c_str());
  curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(payload.size()));
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, append_answer);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &answer);
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, error_text.data());
  if (!endpoint.ca_file.empty()) curl_easy_setopt(h, CURLOPT_CAINFO, endpoint.ca_file.c_str());

  // An HTTP error status still counts as CURLE_OK here, so the status is checked separately below.
  // error_text starts zeroed: a non-zero first character means curl wrote a detailed message,
  // otherwise the general text for the result code is used.
  if (CURLcode result = curl_easy_perform(h); result != CURLE_OK)
    return std::unexpected(unreachable(error_text[0] ? error_text.data() : curl_easy_strerror(result)));
  long status = 0;
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
  if (status >= 400) return std::unexpected(ApiError{ApiError::Kind::ErrorStatus, http_error_code(status, answer), status, {}});
  auto tree = json::parse_tree(answer);
  if (!tree) return std::unexpected(ApiError{ApiError::Kind::BadAnswer, {}, status, tree.error().text()});
  return json::Value(*tree, answer).to_plain();
}

std::string http_error_code(long status, std::string_view body) {
  // With exceptions off, a body that is not JSON gives a discarded value, which is no object. So
  // {"error":"rate_limited"} yields "rate_limited", while an HTML page sent with status 502 yields
  // "http_error_502".
  auto parsed = nlohmann::json::parse(body, nullptr, false);
  if (parsed.is_object()) {
    auto it = parsed.find("error");
    if (it != parsed.end() && it->is_string()) return it->get<std::string>();
  }
  return fmt::format("http_error_{}", status);
}

std::string snake_to_lower_camel(std::string_view code) {
  std::string out;
  bool first = true;
  // For "rate_limited" the parts are 0 to 4 and 5 to 12; start then becomes 13, past the size of
  // 12, and the loop ends. An empty code passes through once and gives an empty result.
  for (std::size_t start = 0; start <= code.size();) {
    std::size_t end = code.find('_', start);
    if (end == std::string_view::npos) end = code.size();
    std::string part(code.substr(start, end - start));
    // The first part uses up this branch even when it is empty, so "_foo" becomes "Foo".
    if (first) {
      out += part;
      first = false;
    } else if (!part.empty()) {
      if (part[0] >= 'a' && part[0] <= 'z') part[0] = static_cast<char>(part[0] - 'a' + 'A');
      out += part;
    }
    start = end + 1;
  }
  return out;
}

Error api_error_text(const ApiError& error) {
  // A service code "rate_limited" becomes the text "rateLimited::the support service returned an
  // error". BadAnswer leaves the switch for the return at the end, which keeps a return after the
  // switch on every path.
  switch (error.kind) {
    case ApiError::Kind::ErrorStatus:
      return Error::from_text(fmt::format("{}::the support service returned an error", snake_to_lower_camel(error.code)));
    case ApiError::Kind::Unreachable:
      return Error(codes::service_unreachable, error.detail);
    case ApiError::Kind::BadAnswer:
      break;
  }
  return Error(codes::invalid_response, error.detail);
}

void add_locale_field(nlohmann::json& body, const std::optional<std::string>& locale) {
  if (!locale) return;
  std::string_view language(*locale);
  // With no separator the search gives npos and the whole locale is kept. "ja-JP" and "EN_us" end
  // as "ja" and "en"; "fr" adds no field.
  language = language.substr(0, language.find_first_of("-_"));
  std::string folded(base::trim_white_space(language));
  for (char& c : folded)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  if (folded == "ja" || folded == "en") body["locale"] = folded;
}

ErrorOr<nlohmann::json> build_support_body(const SupportMessage& request) {
  const std::string environment = request.include_environment ? support_environment_line() : std::string();
  bool known = false;
  for (std::string_view category : support_categories) known = known || category == request.category;
  if (!known) return fail(codes::invalid_request, "unknown category");
  std::string text(base::trim_white_space(request.message));
  // Tested before the environment line is appended, since that line would make an empty message
  // look filled.
  if (text.empty()) return fail(codes::invalid_request, "the message is empty");
  if (auto line = base::trim_white_space(environment); !line.empty()) text += fmt::format("\n\n---\n{}", line);
  // The limit covers the appended part too. The separator is 6 characters and "Corvane 0.2.1
  // (release) / linux x86_64" is 38, which leaves 1956 of the 2000 for the user's own text.
  if (count_scalars(text) > support_message_limit) return fail(codes::message_too_long, "the message is too long");
  nlohmann::json body = {{"category", request.category}, {"message", std::move(text)}};
  add_locale_field(body, request.locale);
  return body;
}

ErrorOr<void> send_support_message(const ApiEndpoint& endpoint, const SupportMessage& request) {
  auto body = TRY(build_support_body(request));
  if (endpoint.base_url.empty()) return fail(codes::not_configured, "no support service address was configured for this build");
  // The answer's content is not used, but it must parse as JSON for the send to count as a
  // success.
  auto answer = post_api_json(endpoint, support_contact_path, body);
  if (!answer) return fail(api_error_text(answer.error()));
  return {};
}

}  // namespace corvane
