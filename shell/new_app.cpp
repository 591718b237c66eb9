/*
 * Turns an app name into a folder of sources and tells the user how to build it. RunNewApp picks
 * the target and calls WriteNewApp, which checks or makes the folder, takes names and contents
 * from NewAppFiles and writes them one by one. The contents are complete in memory before the
 * first file is made. The name is not checked again on this path: it must already satisfy
 * IsNewAppName, since the substitution adds no escaping.
 */
#include "shell/new_app.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <exception>
#include <filesystem>
#include <stdexcept>
#include <system_error>
#include <utility>

#include "platform/unique_fd.h"
#include "shell/new_app_templates.h"

namespace orvel::shell {
namespace {

namespace templates = new_app_templates;

// The name of the app's table: its name with "-" as "_" (and "app_" in front
// of a leading digit), so that it stands in SQL without quotes, and "_items".
std::string TableName(std::string_view name) {
  // The name must not be empty, since front() is read at once. For 2do-list the result is
  // app_2do_list_items; my-app gives my_app_items.
  std::string table = name.front() >= '0' && name.front() <= '9' ? "app_" : "";
  for (char c : name) table += c == '-' ? '_' : c;
  return table + "_items";
}

// The C page plug-in: each line of the page's HTML a u"..." literal.
std::string CPage(std::string_view html) {
  // C joins neighbouring literals into one string, so the array gets the whole page. A line
  // lang="en" becomes u"lang=\"en\"\n". The page must not be empty, or the semicolon that ends the
  // array is not written.
  std::string out(templates::kCPageStart);
  while (!html.empty()) {
    const std::size_t end = html.find('\n');
    const std::string_view line = html.substr(0, end);
    out += "    u\"";
    for (char c : line) {
      if (c == '"' || c == '\\') out += '\\';
      out += c;
    }
    out += end == std::string_view::npos ? "\"" : "\\n\"";
    // Without a final line break end is npos, and end + 1 would wrap to 0 and remove nothing, so
    // the loop would not finish; the whole rest is removed instead.
    html.remove_prefix(end == std::string_view::npos ? html.size() : end + 1);
    if (html.empty()) out += ';';
    out += '\n';
  }
  out += templates::kCPageEnd;
  return out;
}

// The template with its placeholders filled in.
std::string Filled(std::string_view text, std::string_view name, NewAppLanguage language) {
  const bool c = language == NewAppLanguage::kC;
  std::string out(text);
  const std::pair<std::string_view, std::string> values[] = {
      {"@NAME@", std::string(name)},
      {"@TABLE@", TableName(name)},
      {"@EXT@", c ? "c" : "cpp"},
      {"@JSON_PACKAGE@", c ? "`libcjson-dev`" : "`nlohmann-json3-dev`"},
  };
  for (const auto& [placeholder, value] : values) {
    for (std::size_t found = out.find(placeholder); found != std::string::npos;
         found = out.find(placeholder, found + value.size())) {
      out.replace(found, placeholder.size(), value);
    }
  }
  return out;
}

bool IsNameCharacter(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
}

// Creates the file `path`, which must not exist yet, holding `content`.
void WriteNewFile(const std::string& path, std::string_view content) {
  platform::UniqueFd file(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644));
  if (!file) throw std::system_error(errno, std::generic_category(), "cannot make " + path);
  while (!content.empty()) {
    const ssize_t written = ::write(file.Get(), content.data(), content.size());
    if (written < 0 && errno == EINTR) continue;
    if (written < 0) throw std::system_error(errno, std::generic_category(), "cannot write " + path);
    content.remove_prefix(static_cast<std::size_t>(written));
  }
  // Some file systems report a failed write only at close, so its result counts. Release gives up
  // ownership first, which keeps the destructor from closing the descriptor a second time.
  if (::close(file.Release()) != 0) throw std::system_error(errno, std::generic_category(), "cannot write " + path);
}

}  // namespace

bool IsNewAppName(std::string_view name) {
  if (name.empty() || name.size() > kMaxNewAppNameBytes || name.front() == '-') return false;
  for (char c : name) {
    if (!IsNameCharacter(c)) return false;
  }
  return true;
}

std::vector<NewAppFile> NewAppFiles(std::string_view name, NewAppLanguage language) {
  const std::string prefix(name);
  // Placeholders are filled after the page is wrapped as C or C++, so names go in unescaped; the
  // characters IsNewAppName allows need no escaping in either literal.
  const auto fill = [&](std::string_view text) { return Filled(text, name, language); };
  if (language == NewAppLanguage::kC) {
    return {
        {"CMakeLists.txt", fill(templates::kCCMakeLists)},
        {prefix + "_page.c", fill(CPage(templates::kPageHtml))},
        {prefix + "_request.c", fill(templates::kCRequest)},
        {"static/" + prefix + ".css", fill(templates::kStyle)},
        {"README.md", fill(templates::kReadme)},
    };
  }
  return {
      {"CMakeLists.txt", fill(templates::kCppCMakeLists)},
      {prefix + "_page.cpp", fill(std::string(templates::kCppPageStart) + std::string(templates::kPageHtml) +
                                  std::string(templates::kCppPageEnd))},
      {prefix + "_request.cpp", fill(templates::kCppRequest)},
      {"static/" + prefix + ".css", fill(templates::kStyle)},
      {"README.md", fill(templates::kReadme)},
  };
}

void WriteNewApp(std::string_view name, const std::string& folder, NewAppLanguage language) {
  namespace fs = std::filesystem;
  std::error_code error;
  const fs::file_status status = fs::status(folder, error);
  if (fs::exists(status)) {
    if (!fs::is_directory(status)) throw std::runtime_error(folder + " exists and is not a folder");
    // is_empty returns false on an error as well, so a folder that cannot be read is refused with
    // the same message.
    if (!fs::is_empty(folder, error) || error) {
      throw std::runtime_error(folder + " is not empty; name a new or empty folder for the app");
    }
  } else if (!fs::create_directories(folder, error) && error) {
    throw std::system_error(error, "cannot make " + folder);
  }
  for (const NewAppFile& file : NewAppFiles(name, language)) {
    const std::string path = folder + "/" + file.name;
    const fs::path parent = fs::path(path).parent_path();
    // False without an error only means that the folder was there already, as for CMakeLists.txt;
    // static/ is made when the style sheet's turn comes.
    if (!fs::create_directories(parent, error) && error) throw std::system_error(error, "cannot make " + parent.string());
    WriteNewFile(path, file.content);
  }
}

int RunNewApp(std::string_view name, const std::string& folder, NewAppLanguage language) {
  const std::string target = folder.empty() ? std::string(name) : folder;
  try {
    WriteNewApp(name, target, language);
  } catch (const std::exception& error) {
    std::fprintf(stderr, "orvel-server: %s\n", error.what());
    return 1;
  }
  std::error_code error;
  const std::filesystem::path absolute = std::filesystem::absolute(target, error).lexically_normal();
  std::string shown = error ? target : absolute.string();
  if (shown.size() > 1 && shown.ends_with('/')) shown.pop_back();
  const std::string app(name);
  std::printf(
      "orvel-server: made the app %s in %s\n"
      "Build it and put it into the per-user app folder with\n"
      "  cmake -S %s -B %s/build && cmake --build %s/build && cmake --install %s/build\n"
      "(add -DCMAKE_PREFIX_PATH=<prefix> when the SDK is not in /usr or /usr/local, and\n"
      "-DORVEL_APP_FOLDER=<folder> for another app folder); then open %s.html on the server.\n"
      "See %s/README.md.\n",
      app.c_str(), shown.c_str(), shown.c_str(), shown.c_str(), shown.c_str(), shown.c_str(), app.c_str(),
      shown.c_str());
  return 0;
}

}  // namespace orvel::shell
