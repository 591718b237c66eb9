#pragma once
// The content-type table: which Content-Type a file reply announces, looked up
// by the file's extension.

#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

namespace orvel::server {

// Where the table is filled from at its first lookup.
enum class MimeTypeSource {
  kDefaultRows,    // The DefaultTypes rows.
  kSystemTable,    // The system's table (LoadFromOS).
  kMimeTypesFile,  // A file in the mime.types layout named by MimeTypesFile.
  kKeyFile,        // A file of ".ext=type" lines named by MimeTypesFile.
};

// One row of Extensions: an extension (lower case, with its dot) and the index
// of its content type in ContentTypes.
struct MimeExtension {
  std::string Extension;
  int ContentType;
};

// One row of ContentTypes: a content type (lower case) and the index in
// Extensions of the first extension recorded for it, -1 until there is one.
struct MimeContentType {
  std::string ContentType;
  int FirstExtension;
};

// Content types by file extension. The table is filled lazily at the first
// lookup from MimeTypeSrc; while LoadOSonDemand is set, the first lookup that
// misses replaces the whole table, once, with the system's table. Lookups
// never fail: anything not found gives UnknownType. Not thread-safe; it lives
// on the server's loop.
class MimeTypeTable {
 public:
  MimeTypeTable();

  // Rows of the form ".ext=content/type". Setting rows whose text differs
  // from the current ones replaces them and empties the table until the next
  // lookup; setting the same rows changes nothing.
  const std::vector<std::string>& DefaultTypes() const { return default_types_; }
  void SetDefaultTypes(std::vector<std::string> rows);

  MimeTypeSource MimeTypeSrc() const { return mime_type_src_; }
  void SetMimeTypeSrc(MimeTypeSource source) {
    mime_type_src_ = source;
    Changed();
  }

  bool LoadOSonDemand() const { return load_os_on_demand_; }
  void SetLoadOSonDemand(bool value) {
    load_os_on_demand_ = value;
    Changed();
  }

  // The file of the MimeTypeSource::kMimeTypesFile and MimeTypeSource::kKeyFile sources.
  const std::string& MimeTypesFile() const { return mime_types_file_; }
  void SetMimeTypesFile(std::string path) {
    mime_types_file_ = std::move(path);
    Changed();
  }

  const std::string& UnknownType() const { return unknown_type_; }
  void SetUnknownType(std::string type) {
    unknown_type_ = std::move(type);
    Changed();
  }

  // The system's table read by LoadFromOS, a file in the mime.types layout.
  const std::string& OSTypesFile() const { return os_types_file_; }
  void SetOSTypesFile(std::string path) {
    os_types_file_ = std::move(path);
    Changed();
  }

  bool Loaded() const { return loaded_; }
  const std::vector<MimeExtension>& Extensions() const { return extensions_; }
  const std::vector<MimeContentType>& ContentTypes() const { return content_types_; }

  // The content type for the extension of `name`: the text from the last "."
  // after the last "/", dot included; a name without one has the empty
  // extension, which is looked up like any other.
  std::string ContentTypeOfFile(std::string_view name);

  // The content type (lower case, as stored) for `ext`, an extension with its
  // dot, compared without regard to ASCII case.
  std::string ContentTypeOfExt(std::string_view ext);

  // Records the pair, both lower-cased; the last pair recorded for an
  // extension wins. Returns false, changing nothing, when `ext` does not begin
  // with "." or `type` holds no "/", or when the extension already has this
  // type.
  bool AddMimeType(std::string_view ext, std::string_view type);

  // A stamp that changes whenever anything a lookup depends on may have
  // changed (a setting, the table, whether it is loaded), and differs
  // between tables: a lookup's result may be kept as long as the stamp
  // stays, provided the table was Loaded() after that lookup (a table that
  // is not loaded tries its source again at the next lookup).
  uint64_t Stamp() const { return stamp_; }

  // Replaces the table with the system's (OSTypesFile, read in the
  // mime.types layout) and clears LoadOSonDemand: the system's table is read
  // at most once. When the file cannot be read the table is kept as it was
  // (an empty one would serve .html as UnknownType) and the result is false.
  bool LoadFromOS();

 private:
  void Changed();
  void Clear();
  void Fill();
  void FillFromRows(const std::vector<std::string>& rows);
  void FillFromMimeTypesText(std::string_view text);
  const std::string* Find(std::string_view ext) const;

  std::vector<std::string> default_types_;
  MimeTypeSource mime_type_src_ = MimeTypeSource::kDefaultRows;
  bool load_os_on_demand_ = true;
  std::string mime_types_file_ = "/etc/apache2/mime.types";
  std::string unknown_type_ = "application/octet-stream";
  std::string os_types_file_ = "/etc/mime.types";
  bool loaded_ = false;
  uint64_t stamp_ = 0;

  std::vector<MimeExtension> extensions_;
  std::unordered_map<std::string, int> extension_index_;
  std::vector<MimeContentType> content_types_;
  std::unordered_map<std::string, int> content_type_index_;
};

// The content type for `file_name` when no table is attached: the extension,
// lower-cased and without its dot, looked up among the built-in rows ".htm"
// to ".xhtml"; "application/binary" for anything else.
std::string_view FixedContentType(std::string_view file_name);

}  // namespace orvel::server
