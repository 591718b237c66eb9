/*
 * Classifies request text by searching for braces, without parsing any JSON.
 */
#include "apps/request_route.h"

namespace orvel::apps {

bool IsJsonRequest(std::string_view request_text) {
  // On an empty text, substr(1) below would throw std::out_of_range.
  if (request_text.empty()) return false;
  const std::string_view rest = request_text.substr(1);
  return rest.find('{') != std::string_view::npos && rest.find('}') != std::string_view::npos;
}

}  // namespace orvel::apps
