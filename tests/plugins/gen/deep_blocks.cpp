// Writes the test module that no text tool can make (wat2wasm's parser
// recurses once per block): a Translation plugin whose get_translations
// nests 25,000 blocks, beyond what the host allows.
//   corvane_deep_blocks_module <output.wasm>

#include "shaped_module.hpp"

#include <cstdio>
#include <fstream>

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: corvane_deep_blocks_module <output.wasm>\n");
    return 2;
  }
  auto module = corvane::testkit::shaped_module({.block_depth = 25'000});
  std::ofstream out(argv[1], std::ios::binary);
  out.write(reinterpret_cast<const char*>(module.data()), static_cast<std::streamsize>(module.size()));
  return out ? 0 : 1;
}
