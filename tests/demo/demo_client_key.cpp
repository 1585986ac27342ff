// The demo client is the program as shipped, except that its self-update trusts the demo
// service's key instead of the release key. This definition is linked ahead of the core library,
// so the archive's own public_key.o is never pulled in.
#include "update/signature.hpp"

namespace tolvdl::update {

std::string_view update_public_key() {
  return "T94TZl1SC4NUTkmptSyy+X4U6cwg0C21i1dZzuIMXl4=";
}

}  // namespace tolvdl::update
