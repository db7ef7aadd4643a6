// The program's version text, shown by --version and in the banners.
#pragma once

namespace quillmere::app {

inline constexpr const char* QUILLMERE_VERSION = "0.1.0";

}  // namespace quillmere::app
