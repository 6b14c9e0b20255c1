/*
 * Keeps one word, light or dark, in a small file in the data directory. Writing goes through a
 * temporary file that is renamed over the old one, so a failed write leaves the kept theme in
 * place.
 */
#include "shell/page_theme.hpp"

#include "base/errno_text.hpp"

#include <fstream>
#include <iterator>
#include <string>

namespace corvane {
namespace {

namespace fs = std::filesystem;

fs::path theme_file(const fs::path& data_dir) { return data_dir / "page-theme"; }

std::optional<PageTheme> theme_named(std::string_view name) {
  if (name == "light") return PageTheme::light;
  if (name == "dark") return PageTheme::dark;
  return std::nullopt;
}

}  // namespace

std::optional<PageTheme> remembered_page_theme(const fs::path& data_dir) {
  std::ifstream in(theme_file(data_dir), std::ios::binary);
  if (!in) return std::nullopt;
  std::string text;
  // The file is one short word; a larger one is not ours.
  text.resize(16);
  in.read(text.data(), static_cast<std::streamsize>(text.size()));
  // A short read is normal here: "dark" leaves a count of 4. The match is exact, so "dark"
  // followed by a newline gives none.
  text.resize(static_cast<std::size_t>(in.gcount()));
  return theme_named(text);
}

ErrorOr<void> remember_page_theme(const fs::path& data_dir, std::string_view theme) {
  if (!theme_named(theme)) return fail_without_code("theme must be light or dark");
  // An unchanged theme ends here without touching the disk.
  if (remembered_page_theme(data_dir) == theme_named(theme)) return {};
  std::error_code ec;
  fs::create_directories(data_dir, ec);
  auto temp = theme_file(data_dir);
  temp += ".tmp";
  {
    std::ofstream out(temp, std::ios::binary | std::ios::trunc);
    out << theme;
    // Also catches a file that could not be opened, for instance because the directory could not
    // be created.
    if (!out.flush()) return fail_without_code("failed to keep the page theme: " + base::errno_text());
  }
  fs::rename(temp, theme_file(data_dir), ec);
  if (ec) return fail_without_code("failed to keep the page theme: " + ec.message());
  return {};
}

}  // namespace corvane
