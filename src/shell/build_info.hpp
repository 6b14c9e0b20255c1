#pragma once
// What the build fixed about itself: its edition word and the short id of
// the source revision it was made from.

#include <string_view>

namespace corvane {

struct EditionInfo {
  std::string_view edition;  // "release" for the delivered application
  std::string_view commit;   // seven lower-case hexadecimal digits
};

EditionInfo build_edition();

}  // namespace corvane
