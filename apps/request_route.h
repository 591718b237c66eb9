#pragma once
// Which way a GET request goes, decided from its path alone (decoded twice,
// as the request log shows it) before anything touches the file system: a
// JSON request is answered by its app's request plug-in, anything else is a
// document the server maps under the document root and serves.

#include <string_view>

namespace orvel::apps {

// A request text (the path decoded twice) is a JSON request when, less its
// first character, it holds a "{" and a "}", in any order and number.
bool IsJsonRequest(std::string_view request_text);

enum class Route { kJsonRequest, kDocument };

// The route of a request whose path decodes (twice) to `decoded_path`.
inline Route RouteOf(std::string_view decoded_path) {
  return IsJsonRequest(decoded_path) ? Route::kJsonRequest : Route::kDocument;
}

}  // namespace orvel::apps
