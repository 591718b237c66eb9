#include "shell/settings.h"

#include <algorithm>
#include <array>
#include <optional>
#include <system_error>
#include <utility>
#include <vector>

#include "platform/ascii_text.h"
#include "platform/int_text.h"
#include "platform/listen_address.h"

namespace orvel::shell {

namespace {

using platform::EqualsIgnoringAsciiCase;
using platform::ProfileLine;

struct KnownKey {
  std::string_view section;
  std::string_view key;
  // A problem with it changes what the start uses.
  bool affects_start;
};

constexpr std::array kKnownKeys = {
    KnownKey{kSettingsSection, kPortKey, true},
    KnownKey{kSettingsSection, kAddressKey, true},
    KnownKey{kSettingsSection, kAutoHideKey, false},
    KnownKey{kSettingsSection, kPluginTimeLimitKey, false},
    KnownKey{kDatabaseSection, kConnectionStringKey, true},
};
constexpr std::array kKnownSections = {kSettingsSection, kDatabaseSection};

// The edit distance of two names without regard to ASCII case, where a
// swap of two neighbours counts as one edit ("Prot" is one from "Port").
size_t NameDistance(std::string_view a, std::string_view b) {
  std::vector<std::vector<size_t>> d(a.size() + 1, std::vector<size_t>(b.size() + 1));
  for (size_t i = 0; i <= a.size(); ++i) d[i][0] = i;
  for (size_t j = 0; j <= b.size(); ++j) d[0][j] = j;
  for (size_t i = 1; i <= a.size(); ++i) {
    for (size_t j = 1; j <= b.size(); ++j) {
      const bool same = platform::AsciiLower(a[i - 1]) == platform::AsciiLower(b[j - 1]);
      d[i][j] = std::min({d[i - 1][j] + 1, d[i][j - 1] + 1, d[i - 1][j - 1] + (same ? 0 : 1)});
      if (i > 1 && j > 1 && platform::AsciiLower(a[i - 1]) == platform::AsciiLower(b[j - 2]) &&
          platform::AsciiLower(a[i - 2]) == platform::AsciiLower(b[j - 1]))
        d[i][j] = std::min(d[i][j], d[i - 2][j - 2] + 1);
    }
  }
  return d[a.size()][b.size()];
}

// The candidate nearest to `name`, when it is near enough to be a slip of
// the keyboard (at most two edits, and fewer than the name is long).
template <class Candidates>
std::optional<std::string_view> Nearest(std::string_view name, const Candidates& candidates) {
  std::optional<std::string_view> best;
  size_t best_distance = 3;
  for (std::string_view candidate : candidates) {
    // Lengths that differ by more than two are more than two edits apart.
    if (name.size() > candidate.size() + 2 || candidate.size() > name.size() + 2) continue;
    const size_t distance = NameDistance(name, candidate);
    if (distance < best_distance && distance < name.size()) {
      best = candidate;
      best_distance = distance;
    }
  }
  return best;
}

const KnownKey* FindKnownKey(std::string_view section, std::string_view key) {
  for (const KnownKey& known : kKnownKeys)
    if (EqualsIgnoringAsciiCase(known.section, section) && EqualsIgnoringAsciiCase(known.key, key)) return &known;
  return nullptr;
}

std::optional<std::string_view> KnownSectionName(std::string_view name) {
  for (std::string_view section : kKnownSections)
    if (EqualsIgnoringAsciiCase(section, name)) return section;
  return std::nullopt;
}

// The known key that `key` names exactly in any section, or else the nearest
// one of `section` (any section when `section` is empty).
const KnownKey* MeantKey(std::string_view section, std::string_view key) {
  for (const KnownKey& known : kKnownKeys)
    if (EqualsIgnoringAsciiCase(known.key, key)) return &known;
  std::vector<std::string_view> names;
  for (const KnownKey& known : kKnownKeys)
    if (section.empty() || EqualsIgnoringAsciiCase(known.section, section)) names.push_back(known.key);
  const std::optional<std::string_view> nearest = Nearest(key, names);
  if (!nearest) return nullptr;
  for (const KnownKey& known : kKnownKeys)
    if (known.key == *nearest && (section.empty() || EqualsIgnoringAsciiCase(known.section, section))) return &known;
  return nullptr;
}


// At most this many problems are named one by one, and one more line counts
// the rest: a file that is no settings file at all (a binary, a page saved
// under the wrong name) would otherwise give a line per line.
constexpr size_t kMaxWarnings = 20;

// A warning quotes at most this much of a name, value or line, so that a
// stray huge line makes no huge warning.
constexpr size_t kMaxQuotedBytes = 100;

// `text`, cut to kMaxQuotedBytes before a UTF-8 continuation byte, "..."
// marking a cut.
std::string Quoted(std::string_view text) {
  if (text.size() <= kMaxQuotedBytes) return std::string(text);
  size_t end = kMaxQuotedBytes;
  while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
  return std::string(text.substr(0, end)) + "...";
}

bool ContainsIgnoringAsciiCase(std::string_view text, std::string_view part) {
  for (size_t i = 0; i + part.size() <= text.size(); ++i)
    if (EqualsIgnoringAsciiCase(text.substr(i, part.size()), part)) return true;
  return false;
}

// "key=value" as the line has it. A connection string may hold a password,
// so the value of ConnectionString (also misspelt or misplaced) and any value
// that names a password is never shown.
std::string EntryText(const ProfileLine& line) {
  const KnownKey* meant = MeantKey("", line.name);
  const bool secret = (meant != nullptr && meant->key == kConnectionStringKey) ||
                      ContainsIgnoringAsciiCase(line.value, "pwd") || ContainsIgnoringAsciiCase(line.value, "password");
  return Quoted(line.name) + "=" + (secret ? "(value not shown)" : Quoted(line.value));
}

// Lines that begin with "#" are read as keys or garbage, and so ignored, as
// their writer meant.
bool HashComment(const ProfileLine& line) { return line.text.starts_with('#'); }

// The value before what looks like a comment after it ("8917 ; web",
// "8917;web", "1 # yes"), when that part alone would be valid; else nullopt.
template <class Valid>
std::optional<std::string_view> ValueBeforeComment(std::string_view value, const Valid& valid) {
  const size_t mark = value.find_first_of(";#");
  if (mark == std::string_view::npos) return std::nullopt;
  const std::string_view before = platform::TrimCharacters(value.substr(0, mark), " \t");
  if (before.empty() || !valid(before)) return std::nullopt;
  return before;
}

bool IsInteger(std::string_view text) { return platform::ParseIntText(text).has_value(); }
bool IsAddress(std::string_view text) { return platform::ParseListenAddress(text).has_value(); }

// How each value in use is said in a warning.
std::string PortWords(int32_t port) { return "port " + std::to_string(port); }
std::string AddressWords(std::string_view address) {
  if (address == kDefaultAddress) return "every address";
  if (EqualsIgnoringAsciiCase(address, platform::kLocalhost)) return "localhost (127.0.0.1 and ::1)";
  return std::string(address);
}

class Checker {
 public:
  explicit Checker(std::string_view path) : path_(path) {}

  // Reads the values and then checks every line against them.
  Settings Run(std::string_view content) {
    lines_ = platform::ProfileLines(content);
    ReadValues();
    CheckLines();
    std::stable_sort(found_.begin(), found_.end(), [](const Found& a, const Found& b) { return a.line < b.line; });
    for (Found& found : found_) {
      if (settings_.warnings.size() < kMaxWarnings) {
        settings_.warnings.push_back(std::move(found.warning));
      } else if (settings_.warnings.size() == kMaxWarnings) {
        settings_.warnings.push_back({.text = std::string(path_) + ": " + std::to_string(found_.size() - kMaxWarnings) +
                                              " more problems are not named",
                                      .affects_start = false});
      }
      if (found.warning.affects_start && settings_.warnings.size() > kMaxWarnings)
        settings_.warnings.back().affects_start = true;
    }
    return std::move(settings_);
  }

 private:
  struct Found {
    size_t line;
    SettingsWarning warning;
  };

  void Warn(const ProfileLine& line, const std::string& text, bool affects_start) {
    found_.push_back({line.number,
                      {.text = std::string(path_) + ":" + std::to_string(line.number) + ": " + text,
                       .affects_start = affects_start}});
  }

  // The value of a key, with its line, where a profile read finds it.
  const ProfileLine* Entry(std::string_view section, std::string_view key) const {
    return platform::FindProfileEntry(lines_, section, key);
  }

  // The key's value by the integer rule, or `fallback`; a value present but
  // no integer is named with `used_instead`.
  int32_t ReadInteger(std::string_view key, int32_t fallback, const std::string& used_instead) {
    const ProfileLine* line = Entry(kSettingsSection, key);
    if (line == nullptr) return fallback;
    if (std::optional<int32_t> value = platform::ParseIntText(line->value)) return *value;
    WarnInvalid(*line, "not a number", used_instead, IsInteger);
    return fallback;
  }

  template <class Valid>
  void WarnInvalid(const ProfileLine& line, std::string_view what, const std::string& used_instead,
                   const Valid& valid) {
    const bool start = FindKnownKey(kSettingsSection, line.name)->affects_start;
    if (ValueBeforeComment(line.value, valid)) {
      Warn(line,
           EntryText(line) + " holds a comment after its value, and comments stand on lines of their own in " +
               "main.ini, so the value is " + std::string(what) + "; " + used_instead + " is used",
           start);
    } else {
      Warn(line, EntryText(line) + " is " + std::string(what) + "; " + used_instead + " is used", start);
    }
  }

  void ReadValues() {
    settings_.port = ReadInteger(kPortKey, kDefaultPort, PortWords(kDefaultPort));
    // Port 0 asks the system for a free port at each start, which the start
    // line names: scripts and tests use it, so it is no mistake.
    if (const ProfileLine* line = Entry(kSettingsSection, kPortKey);
        line != nullptr && IsInteger(line->value) && settings_.port != 0 &&
        (settings_.port < kFirstPort || settings_.port > kLastPort)) {
      Warn(*line,
           EntryText(*line) + " is outside " + std::to_string(kFirstPort) + "-" + std::to_string(kLastPort) + "; " +
               PortWords(settings_.port) + " is tried, and the start fails",
           true);
    }
    settings_.auto_hide = ReadInteger(kAutoHideKey, kDefaultAutoHide ? 1 : 0, kDefaultAutoHide ? "1" : "0") != 0;
    const std::string default_limit = std::to_string(kDefaultPluginTimeLimit) + " s";
    settings_.plugin_time_limit = ReadInteger(kPluginTimeLimitKey, kDefaultPluginTimeLimit, default_limit);
    if (settings_.plugin_time_limit < 0) {
      Warn(*Entry(kSettingsSection, kPluginTimeLimitKey),
           std::string(kPluginTimeLimitKey) + "=" + std::to_string(settings_.plugin_time_limit) + " is negative; " +
               default_limit + " is used",
           false);
      settings_.plugin_time_limit = kDefaultPluginTimeLimit;
    }
    if (const ProfileLine* line = Entry(kSettingsSection, kAddressKey)) {
      if (IsAddress(line->value)) {
        settings_.address = platform::TrimCharacters(line->value, " \t");
        if (settings_.address.empty()) settings_.address = kDefaultAddress;
      } else {
        settings_.address = kFallbackAddress;
        WarnInvalid(*line, "not an address (a numeric IPv4 or IPv6 address, localhost or *)",
                    AddressWords(kFallbackAddress), IsAddress);
      }
    }
  }

  // What is used for a known key, as a warning says it.
  std::string InUse(const KnownKey& key) const {
    if (key.key == kPortKey) return PortWords(settings_.port);
    if (key.key == kAddressKey) return AddressWords(settings_.address);
    if (key.key == kAutoHideKey) return std::string(kAutoHideKey) + "=" + (settings_.auto_hide ? "1" : "0");
    if (key.key == kPluginTimeLimitKey) return std::to_string(settings_.plugin_time_limit) + " s";
    const ProfileLine* line = Entry(kDatabaseSection, kConnectionStringKey);
    if (line != nullptr && !line->value.empty())
      return "the ConnectionString of line " + std::to_string(line->number);
    return "the built-in database main.mdb";
  }

  // "; <what is used> is used" for an ignored key that meant `key`.
  std::string SoUsed(const KnownKey* key) const { return key ? "; " + InUse(*key) + " is used" : ""; }

  // The keys of an ignored section, as its warning lists them, and whether
  // one of them changes the start.
  std::pair<std::string, bool> IgnoredKeys(size_t first, std::string_view meant_section) const {
    std::string listed;
    bool start = false;
    for (size_t i = first; i < lines_.size() && lines_[i].kind != ProfileLine::Kind::kSection; ++i) {
      const ProfileLine& line = lines_[i];
      if (line.kind != ProfileLine::Kind::kEntry || HashComment(line)) continue;
      const KnownKey* meant = MeantKey(meant_section, line.name);
      listed += (listed.empty() ? "" : ", ") + EntryText(line);
      if (meant) listed += " (" + InUse(*meant) + " is used)";
      start = start || (meant && meant->affects_start);
    }
    return {listed, start};
  }

  void CheckLines() {
    // The known section the lines are in, empty before any section and in
    // an ignored one.
    std::optional<std::string_view> section;
    bool before_any_section = true;
    std::vector<std::string_view> sections_seen;
    std::vector<const KnownKey*> keys_seen;
    for (size_t i = 0; i < lines_.size(); ++i) {
      const ProfileLine& line = lines_[i];
      switch (line.kind) {
        case ProfileLine::Kind::kSection: {
          before_any_section = false;
          section.reset();
          const std::optional<std::string_view> known = KnownSectionName(line.name);
          const std::string_view meant = known ? *known : Nearest(line.name, kKnownSections).value_or("");
          const auto [keys, start] = IgnoredKeys(i + 1, meant);
          const std::string ignored = keys.empty() ? "" : "; its keys are ignored: " + keys;
          if (!known) {
            const std::string hint =
                meant.empty() ? " (known: [Main], [Database])" : " (did you mean [" + std::string(meant) + "]?)";
            Warn(line, "[" + Quoted(line.name) + "] is no known section" + hint + ignored, start);
          } else if (std::find(sections_seen.begin(), sections_seen.end(), *known) != sections_seen.end()) {
            Warn(line, "[" + std::string(line.name) + "] comes again; only the first [" + std::string(*known) +
                           "] is read" + ignored,
                 start);
          } else {
            sections_seen.push_back(*known);
            section = known;
          }
          break;
        }
        case ProfileLine::Kind::kEntry:
          if (HashComment(line)) break;
          if (before_any_section) {
            const KnownKey* meant = MeantKey("", line.name);
            Warn(line,
                 EntryText(line) + " stands before any section and is ignored" +
                     (meant ? " (it belongs under [" + std::string(meant->section) + "])" : "") + SoUsed(meant),
                 meant && meant->affects_start);
          } else if (section) {
            CheckKey(line, *section, keys_seen);
          }
          break;
        case ProfileLine::Kind::kOther:
          if (HashComment(line)) break;
          Warn(line, "\"" + Quoted(line.text) + "\" is no [section], key=value or ;comment line; it is ignored",
               false);
          break;
        case ProfileLine::Kind::kComment:
        case ProfileLine::Kind::kBlank:
          break;
      }
    }
  }

  void CheckKey(const ProfileLine& line, std::string_view section, std::vector<const KnownKey*>& keys_seen) {
    const KnownKey* known = FindKnownKey(section, line.name);
    if (known == nullptr) {
      const KnownKey* meant = MeantKey(section, line.name);
      std::string hint;
      if (meant && !EqualsIgnoringAsciiCase(meant->section, section)) {
        hint = " (it belongs under [" + std::string(meant->section) + "])";
      } else if (meant) {
        hint = " (did you mean " + std::string(meant->key) + "?)";
      }
      Warn(line,
           EntryText(line) + " is no known key of [" + std::string(section) + "] and is ignored" + hint + SoUsed(meant),
           meant && meant->affects_start);
      return;
    }
    if (std::find(keys_seen.begin(), keys_seen.end(), known) != keys_seen.end()) {
      const ProfileLine* first = Entry(known->section, known->key);
      Warn(line,
           EntryText(line) + " comes again and is ignored; line " + std::to_string(first->number) + " counts: " +
               InUse(*known) + " is used",
           known->affects_start);
      return;
    }
    keys_seen.push_back(known);
  }

  std::string_view path_;
  std::vector<ProfileLine> lines_;
  Settings settings_{.port = kDefaultPort, .auto_hide = kDefaultAutoHide, .warnings = {}};
  std::vector<Found> found_;
};

// The reason a settings file cannot be read, in the words of the system's
// error texts. The profile reports anything that is no regular file and no
// folder (a FIFO, a socket, a device) as EINVAL, whose own text would not
// say that.
std::string ReadErrorText(const std::error_code& error) {
  if (error == std::errc::invalid_argument) return "Not a regular file";
  return error.message();
}

}  // namespace

Settings SettingsFromText(std::string_view path, std::string_view content) { return Checker(path).Run(content); }

Settings ReadSettings(const platform::Profile& profile) {
  std::string content;
  if (const std::error_code error = profile.ReadContent(content); error) {
    Settings settings{.port = kDefaultPort, .auto_hide = kDefaultAutoHide, .warnings = {}};
    if (error != std::errc::no_such_file_or_directory) {
      settings.warnings.push_back({.text = profile.Path() + ": cannot be read (" + ReadErrorText(error) +
                                           "); the defaults are used",
                                   .affects_start = true});
    }
    return settings;
  }
  return SettingsFromText(profile.Path(), content);
}

void WriteSettings(platform::Profile& profile, std::string_view port_text, bool auto_hide) {
  profile.WriteString(kSettingsSection, kPortKey, port_text);
  profile.WriteString(kSettingsSection, kAutoHideKey, auto_hide ? "1" : "0");
}

int32_t PortBoxValue(std::string_view box_text) {
  std::size_t first = box_text.find_first_not_of(" \t");
  if (first == std::string_view::npos) return kDefaultPort;
  return platform::IntTextOr(box_text.substr(first), kDefaultPort);
}

std::string MainIniPath(std::string_view app_folder) {
  std::string path(app_folder);
  path += kSettingsFileName;
  return path;
}

}  // namespace orvel::shell
