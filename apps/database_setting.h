#pragma once
// Where main.ini names the shared database: [Database] ConnectionString=...
// The plug-in host reads it to open the connection; the settings check of the
// server names mistakes in it.

#include <string_view>

namespace orvel::apps {

inline constexpr std::string_view kDatabaseSection = "Database";
inline constexpr std::string_view kConnectionStringKey = "ConnectionString";

}  // namespace orvel::apps
