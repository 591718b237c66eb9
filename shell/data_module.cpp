#include "shell/data_module.h"

namespace orvel::shell {

std::string DatabaseConnectionString(const platform::Profile& settings) {
  std::string configured = settings.ReadString(kDatabaseSection, kConnectionStringKey, "");
  return configured.empty() ? std::string(kStoredConnectionString) : configured;
}

TDM::TDM(const platform::Profile& settings, const ErrorReporter& report_error) {
  const std::string connection_string =
      platform::TranslateConnectionString(DatabaseConnectionString(settings));
  // The first attempt stands for the stored Connected=true, the second for the
  // creation handler, which opens the connection when it is not open yet.
  constexpr int kOpenAttempts = 2;
  for (int attempt = 0; attempt < kOpenAttempts && !Connection.Connected(); ++attempt) {
    try {
      Connection.Open(connection_string);
    } catch (const platform::DbError& error) {
      if (report_error) report_error(error.what());
    }
  }
}

}  // namespace orvel::shell
