#pragma once
// The handler of the server's OnGetDocument event: it logs every GET request
// it sees and answers JSON requests itself through the request relay. Every
// other request leaves with its outcome unchanged, for the server to serve
// the file or its error page.

#include <functional>
#include <string>
#include <string_view>

#include "apps/json_relay.h"
#include "apps/plugin_loader.h"
#include "apps/request_log.h"
#include "apps/request_text_decoder.h"
#include "server/http_connection.h"
#include "server/http_server.h"
#include "server/http_types.h"

namespace orvel::apps {

// A request text (the path decoded twice) is a JSON request when, less its
// first character, it holds a "{" and a "}", in any order and number.
bool IsJsonRequest(std::string_view request_text);

class GetDocumentHandler {
 public:
  // The log and the notifier must outlive the handler; `connection` gives the
  // shared database connection handed to request plug-ins, asked after
  // BeforeRequestPlugin (see RelayJsonRequest).
  GetDocumentHandler(RequestLogModel& log, DecodeNotifier& notifier, std::string app_folder,
                     ConnectionSource connection);

  // For a request that is not refused for authorization (hg401): adds a log
  // row, decodes the path twice into the row's Get text, and for a JSON
  // request replies 200 with the relay's text (flags become
  // hgWillSendMySelf) and records that text as the row's Response; then
  // selects the row. Failures are dropped, leaving flags as they stood.
  //
  // The decoder's notifier may run a nested loop in which other requests
  // come through here and push this request's row out of the log; the row is
  // therefore looked up by its id each time, and a row that has gone is not
  // written any more while the request is still answered.
  //
  // A request plug-in's malformed reply (see CallRequestPlugin) is answered
  // as empty and then reported as a PluginError to the loop's error handler,
  // where the front end shows its errors. The front end may show it in a
  // box that runs a nested loop; a malformed reply met in there is answered
  // the same way but not reported, so that reports cannot nest without bound.
  void operator()(server::THttpServer& sender, server::THttpConnection& client, server::THttpGetFlag& flags);

  // Runs just before a request plug-in is called, never for other requests
  // (the front ends revive the database connection here). The request's row
  // holds its Get text by then, so the hook may prepare what a crash of the
  // plug-in should leave behind (the headless log's pending row).
  std::function<void()> BeforeRequestPlugin;

 private:
  void ReportMalformedReply(server::THttpConnection& client, const MalformedReply& reply);

  RequestLogModel& log_;
  DecodeNotifier& notifier_;
  std::string app_folder_;
  ConnectionSource connection_;
  // True while a report is with the front end.
  bool reporting_ = false;
};

}  // namespace orvel::apps
