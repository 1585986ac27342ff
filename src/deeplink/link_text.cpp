#include "deeplink/link_text.hpp"

namespace tolvdl::deeplink {

std::string url_before_query(std::string_view link) {
  return std::string(link.substr(0, link.find('?')));
}

}  // namespace tolvdl::deeplink
