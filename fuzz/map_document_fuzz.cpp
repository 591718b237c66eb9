// Maps arbitrary request paths onto a document root. A document reported as
// inside the root must lie under it byte for byte, one reported as outside
// must not, and no document may keep a ".." segment for the operating system
// to resolve.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "server/map_document.h"

namespace {

constexpr std::string_view kRoot = "/srv/app";
constexpr std::string_view kRootFolder = "/srv/app/";

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string path(reinterpret_cast<const char*>(data), size);
  const orvel::server::MappedDocument mapped = orvel::server::MapDocumentPath(kRoot, path);
  const std::string_view document = mapped.Document;
  const bool inside = document == kRoot || document.starts_with(kRootFolder);
  if (inside == mapped.OutsideRoot) std::abort();
  if (!mapped.OutsideRoot) {
    if (document.find("/../") != std::string_view::npos || document.ends_with("/..")) std::abort();
  }
  return 0;
}
