#pragma once
// The change-list order (folder components first, then natural, case-folded
// order, component by component) as bytes: each path's sort key is written
// once, and two keys compare byte for byte as their paths do. A list of a
// million changes was sorted by folding and walking both paths at every
// comparison.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace corvane {

// Appends the path's key. Keys of paths equal in that order are equal (the
// order then falls to the paths' own bytes).
void append_change_sort_key(std::string& keys, std::string_view path);

// The positions 0 … count - 1 in change-list order, paths equal byte for byte
// in their given order; none when they stand in that order already. `path`
// gives the path at a position.
std::vector<std::uint32_t> change_list_order(std::size_t count, const std::function<std::string_view(std::size_t)>& path);

}  // namespace corvane
