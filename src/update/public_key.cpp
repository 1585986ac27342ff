#include "update/signature.hpp"

// Set from the CMake cache variable TOLVDL_UPDATE_PUBLIC_KEY; see the top CMakeLists.txt.
#ifndef TOLVDL_UPDATE_PUBLIC_KEY
#error "TOLVDL_UPDATE_PUBLIC_KEY must be defined by the build"
#endif

namespace tolvdl::update {

std::string_view update_public_key() {
  return TOLVDL_UPDATE_PUBLIC_KEY;
}

}  // namespace tolvdl::update
