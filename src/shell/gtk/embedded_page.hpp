#pragma once
// The page built into this program: a generated table, linked only into
// the programs that show windows.

#include "shell/page_assets.hpp"

namespace corvane {

const PageAssets& embedded_page_assets();

}  // namespace corvane
