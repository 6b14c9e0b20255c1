#pragma once
// Paths held in one buffer, each ended by a NUL: the form the engine reads
// on its standard input, without an allocation per path (a first save point
// stages 200,000 of them).

#include <cstddef>
#include <initializer_list>
#include <iterator>
#include <string>
#include <string_view>
#include <vector>

namespace corvane {

class PathList {
 public:
  class const_iterator {
   public:
    using iterator_category = std::forward_iterator_tag;
    using value_type = std::string_view;
    using difference_type = std::ptrdiff_t;
    using pointer = void;
    using reference = std::string_view;

    const_iterator() = default;
    const_iterator(const PathList* list, std::size_t at) : list_(list), at_(at) {}
    std::string_view operator*() const { return (*list_)[at_]; }
    const_iterator& operator++() {
      ++at_;
      return *this;
    }
    const_iterator operator++(int) {
      auto before = *this;
      ++at_;
      return before;
    }
    bool operator==(const const_iterator&) const = default;

   private:
    const PathList* list_ = nullptr;
    std::size_t at_ = 0;
  };

  PathList() = default;
  PathList(std::initializer_list<std::string_view> paths);

  void reserve(std::size_t paths, std::size_t bytes);
  void push_back(std::string_view path);  // a path holds no NUL
  std::size_t size() const { return ends_.size(); }
  bool empty() const { return ends_.empty(); }
  std::string_view operator[](std::size_t index) const;
  // Paths [first, first + count) with their NULs, as one text.
  std::string_view nul_joined(std::size_t first, std::size_t count) const;

  const_iterator begin() const { return {this, 0}; }
  const_iterator end() const { return {this, size()}; }

 private:
  std::string bytes_;
  std::vector<std::size_t> ends_;  // one past each path's NUL
};

}  // namespace corvane
