#pragma once
#include <string>

namespace tolvdl::base {

// A random version-4 UUID, lower-case, hyphenated (36 characters).
std::string random_uuid_v4();

}  // namespace tolvdl::base
