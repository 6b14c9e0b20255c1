#include "zarn_client/change_order.hpp"

#include "base/utf8.hpp"
#include "core/text.hpp"

#include <algorithm>

namespace corvane {
namespace {

// A key is a run of components, each its kind, its text's units and an end:
//   kind      1 for a folder component, 2 for the last one of a file;
//   units     a code point as its UTF-8 bytes (the bytes' order is the code
//             points'), 0 and 1 escaped as 1 1 and 1 2; a run of ASCII digits
//             as '0', the length of the run without its leading zeros, and
//             those digits, so runs compare by value, and a run meets any
//             other character where its digits stand among the code points;
//   end       0, below every unit: a text that ends first sorts first.
// A path that ends where another goes on (a folder "a/" before "a/b") has
// the shorter key, which sorts first.
constexpr char folder_component = 1;
constexpr char file_component = 2;
constexpr char component_end = 0;
constexpr char escape = 1;
constexpr char digit_run = '0';

bool is_digit(char c) { return c >= '0' && c <= '9'; }

void append_code_point(std::string& key, char32_t value) {
  if (value < 2) {
    key += escape;
    key += static_cast<char>(value + 1);
  } else if (value < 0x80) {
    key += static_cast<char>(value);
  } else if (value < 0x800) {
    key += static_cast<char>(0xC0 | (value >> 6));
    key += static_cast<char>(0x80 | (value & 0x3F));
  } else if (value < 0x10000) {
    key += static_cast<char>(0xE0 | (value >> 12));
    key += static_cast<char>(0x80 | ((value >> 6) & 0x3F));
    key += static_cast<char>(0x80 | (value & 0x3F));
  } else {
    key += static_cast<char>(0xF0 | (value >> 18));
    key += static_cast<char>(0x80 | ((value >> 12) & 0x3F));
    key += static_cast<char>(0x80 | ((value >> 6) & 0x3F));
    key += static_cast<char>(0x80 | (value & 0x3F));
  }
}

void append_run_length(std::string& key, std::size_t length) {
  if (length < 0xFF) {
    key += static_cast<char>(length);
    return;
  }
  key += static_cast<char>(0xFF);
  for (int shift = 56; shift >= 0; shift -= 8) key += static_cast<char>((length >> shift) & 0xFF);
}

char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// The units of a lower-cased text. Lower-cased by ICU, a text is well-formed
// UTF-8, so no digit is ever read as part of another character.
template <typename Lower>
void append_units(std::string& key, std::string_view text, Lower lower) {
  for (std::size_t i = 0; i < text.size();) {
    char c = lower(text[i]);
    if (is_digit(c)) {
      std::size_t end = i;
      while (end < text.size() && is_digit(text[end])) ++end;
      std::size_t start = i;
      while (start < end && text[start] == '0') ++start;
      key += digit_run;
      append_run_length(key, end - start);
      key.append(text.substr(start, end - start));
      i = end;
    } else if (static_cast<unsigned char>(c) < 0x80) {
      append_code_point(key, static_cast<unsigned char>(c));
      ++i;
    } else {
      auto code = base::loose_code_point(text, i);
      append_code_point(key, code.value);
      i += code.length;
    }
  }
}

bool is_ascii(std::string_view text) {
  return std::all_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

}  // namespace

void append_change_sort_key(std::string& keys, std::string_view path) {
  bool trailing_slash = false;
  while (path.ends_with('/')) {
    path.remove_suffix(1);
    trailing_slash = true;
  }
  for (std::size_t start = 0;;) {
    std::size_t end = path.find('/', start);
    bool last = end == std::string_view::npos;
    std::string_view component = path.substr(start, last ? std::string_view::npos : end - start);
    keys += !last || trailing_slash ? folder_component : file_component;
    if (is_ascii(component))
      append_units(keys, component, ascii_lower);
    else
      append_units(keys, to_lower(component), [](char c) { return c; });
    keys += component_end;
    if (last) break;
    start = end + 1;
  }
}

std::vector<std::uint32_t> change_list_order(std::size_t count,
                                             const std::function<std::string_view(std::size_t)>& path) {
  if (count < 2) return {};
  std::size_t path_bytes = 0;
  for (std::size_t i = 0; i < count; ++i) path_bytes += path(i).size();
  // Room for the longest keys a text may have (a digit or a slash takes up
  // to three bytes); only the bytes written take memory.
  std::string keys;
  keys.reserve(3 * path_bytes + 8 * count);
  std::vector<std::uint64_t> ends;
  ends.reserve(count);
  for (std::size_t i = 0; i < count; ++i) {
    append_change_sort_key(keys, path(i));
    ends.push_back(keys.size());
  }
  auto key = [&](std::uint32_t i) {
    std::uint64_t begin = i == 0 ? 0 : ends[i - 1];
    return std::string_view(keys).substr(begin, ends[i] - begin);
  };
  auto less = [&](std::uint32_t a, std::uint32_t b) {
    if (int c = key(a).compare(key(b)); c != 0) return c < 0;
    if (int c = path(a).compare(path(b)); c != 0) return c < 0;
    return a < b;
  };
  // The engine lists a tree in nearly this order: what stands out of it (in
  // a first save point, the folders' own lines, which sort as names among the
  // files) is set aside in one pass, sorted alone and merged back, so a list
  // of a million changes is compared about twice a change, not twenty times.
  std::vector<std::uint32_t> kept, aside;
  kept.reserve(count);
  for (std::uint32_t i = 0; i < count; ++i) {
    while (!kept.empty() && less(i, kept.back())) {
      aside.push_back(kept.back());
      kept.pop_back();
    }
    kept.push_back(i);
  }
  if (aside.empty()) return {};
  std::sort(aside.begin(), aside.end(), less);
  std::vector<std::uint32_t> order;
  order.reserve(count);
  std::merge(kept.begin(), kept.end(), aside.begin(), aside.end(), std::back_inserter(order), less);
  return order;
}

}  // namespace corvane
