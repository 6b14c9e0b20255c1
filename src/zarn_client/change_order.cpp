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

char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

char* write_code_point(char* out, char32_t value) {
  if (value < 2) {
    *out++ = escape;
    *out++ = static_cast<char>(value + 1);
  } else if (value < 0x80) {
    *out++ = static_cast<char>(value);
  } else if (value < 0x800) {
    *out++ = static_cast<char>(0xC0 | (value >> 6));
    *out++ = static_cast<char>(0x80 | (value & 0x3F));
  } else if (value < 0x10000) {
    *out++ = static_cast<char>(0xE0 | (value >> 12));
    *out++ = static_cast<char>(0x80 | ((value >> 6) & 0x3F));
    *out++ = static_cast<char>(0x80 | (value & 0x3F));
  } else {
    *out++ = static_cast<char>(0xF0 | (value >> 18));
    *out++ = static_cast<char>(0x80 | ((value >> 12) & 0x3F));
    *out++ = static_cast<char>(0x80 | ((value >> 6) & 0x3F));
    *out++ = static_cast<char>(0x80 | (value & 0x3F));
  }
  return out;
}

// The units of a lower-cased text (an ASCII one is lowered here). Lowered by
// ICU, a text is well-formed UTF-8, so no digit is ever read as part of
// another character. Written through a pointer into room the caller made:
// growing a string a byte at a time was most of the keys' cost.
char* write_units(char* out, std::string_view text) {
  for (std::size_t i = 0; i < text.size();) {
    char c = text[i];
    if (is_digit(c)) {
      std::size_t end = i;
      while (end < text.size() && is_digit(text[end])) ++end;
      std::size_t start = i;
      while (start < end && text[start] == '0') ++start;
      std::size_t length = end - start;
      *out++ = digit_run;
      if (length < 0xFF) {
        *out++ = static_cast<char>(length);
      } else {
        *out++ = static_cast<char>(0xFF);
        for (int shift = 56; shift >= 0; shift -= 8) *out++ = static_cast<char>((length >> shift) & 0xFF);
      }
      out = std::copy(text.data() + start, text.data() + end, out);
      i = end;
    } else if (static_cast<unsigned char>(c) < 0x80) {
      out = write_code_point(out, static_cast<unsigned char>(ascii_lower(c)));
      ++i;
    } else {
      auto code = base::loose_code_point(text, i);
      out = write_code_point(out, code.value);
      i += code.length;
    }
  }
  return out;
}

bool is_ascii(std::string_view text) {
  return std::all_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

void append_component(std::string& keys, std::string_view component, bool folder) {
  std::string lowered;
  if (!is_ascii(component)) component = lowered = to_lower(component);
  // A unit takes three bytes at most (a one-digit run, a byte that is no
  // UTF-8), a long run's length nine more.
  std::size_t at = keys.size();
  keys.resize_and_overwrite(at + 3 * component.size() + 11, [&](char* data, std::size_t) {
    char* out = data + at;
    *out++ = folder ? folder_component : file_component;
    out = write_units(out, component);
    *out++ = component_end;
    return static_cast<std::size_t>(out - data);
  });
}

// The path without its trailing slashes, split before its last component.
struct PathParts {
  std::string_view folders;  // "a/b/" of "a/b/c", empty at the top
  std::string_view last;
  bool last_is_folder;
};

PathParts split_path(std::string_view path) {
  bool trailing_slash = false;
  while (path.ends_with('/')) {
    path.remove_suffix(1);
    trailing_slash = true;
  }
  std::size_t slash = path.rfind('/');
  std::size_t start = slash == std::string_view::npos ? 0 : slash + 1;
  return {path.substr(0, start), path.substr(start), trailing_slash};
}

void append_folder_keys(std::string& keys, std::string_view folders) {
  for (std::size_t start = 0; start < folders.size();) {
    std::size_t end = folders.find('/', start);
    append_component(keys, folders.substr(start, end - start), true);
    start = end + 1;
  }
}

}  // namespace

void append_change_sort_key(std::string& keys, std::string_view path) {
  auto parts = split_path(path);
  append_folder_keys(keys, parts.folders);
  append_component(keys, parts.last, parts.last_is_folder);
}

std::vector<std::uint32_t> change_list_order(std::size_t count,
                                             const std::function<std::string_view(std::size_t)>& path) {
  if (count < 2) return {};
  // Keys are written as the passes come to them, a few at a time, never all
  // at once: a million of them outweighed the list they order. A list holds
  // the files of a folder side by side, so the last folders' key is kept and
  // copied for the next path in them.
  std::string_view folders;
  std::string folders_key;
  bool have_folders = false;
  auto write_key = [&](std::size_t i, std::string& key) -> std::string_view {
    auto parts = split_path(path(i));
    if (!have_folders || parts.folders != folders) {
      folders_key.clear();
      append_folder_keys(folders_key, parts.folders);
      folders = parts.folders;
      have_folders = true;
    }
    key = folders_key;
    append_component(key, parts.last, parts.last_is_folder);
    return key;
  };
  auto less = [&](std::string_view a_key, std::uint32_t a, std::string_view b_key, std::uint32_t b) {
    if (int c = a_key.compare(b_key); c != 0) return c < 0;
    if (int c = path(a).compare(path(b)); c != 0) return c < 0;
    return a < b;
  };
  // The engine lists a tree in nearly this order: what stands out of it (in
  // a first save point, the folders' own lines, which sort as names among the
  // files) is set aside in one pass, sorted alone and merged back, so a list
  // of a million changes is compared about twice a change, not twenty times.
  std::vector<std::uint32_t> kept, aside;
  kept.reserve(count);
  std::string aside_keys;
  std::vector<std::uint64_t> aside_ends;
  std::string key, top_key;
  for (std::uint32_t i = 0; i < count; ++i) {
    write_key(i, key);
    while (!kept.empty() && less(key, i, top_key, kept.back())) {
      aside.push_back(kept.back());
      aside_keys += top_key;
      aside_ends.push_back(aside_keys.size());
      kept.pop_back();
      if (!kept.empty()) write_key(kept.back(), top_key);
    }
    kept.push_back(i);
    std::swap(key, top_key);
  }
  if (aside.empty()) return {};
  auto aside_key = [&](std::size_t at) {
    std::uint64_t begin = at == 0 ? 0 : aside_ends[at - 1];
    return std::string_view(aside_keys).substr(begin, aside_ends[at] - begin);
  };
  std::vector<std::uint32_t> by_order(aside.size());
  for (std::uint32_t at = 0; at < by_order.size(); ++at) by_order[at] = at;
  std::sort(by_order.begin(), by_order.end(), [&](std::uint32_t a, std::uint32_t b) {
    return less(aside_key(a), aside[a], aside_key(b), aside[b]);
  });
  // As std::merge: an entry set aside goes first only when it sorts before.
  std::vector<std::uint32_t> order;
  order.reserve(count);
  std::size_t next_aside = 0;
  for (std::uint32_t i : kept) {
    write_key(i, key);
    for (; next_aside < by_order.size(); ++next_aside) {
      const std::uint32_t at = by_order[next_aside];
      if (!less(aside_key(at), aside[at], key, i)) break;
      order.push_back(aside[at]);
    }
    order.push_back(i);
  }
  for (; next_aside < by_order.size(); ++next_aside) order.push_back(aside[by_order[next_aside]]);
  return order;
}

}  // namespace corvane
