#pragma once
// The handler of the server's OnGetDocument event: it logs every GET request
// it sees, routes it by its decoded path (RouteOf) before the server maps it,
// and answers JSON requests itself through the request relay. Every other
// request is left to the server, which serves the file or its error page.

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "apps/json_relay.h"
#include "apps/plugin_loader.h"
#include "apps/plugin_runner.h"
#include "apps/request_log.h"
#include "apps/request_route.h"
#include "apps/request_text_decoder.h"
#include "server/http_connection.h"
#include "server/http_server.h"
#include "server/http_types.h"

namespace orvel::apps {

class GetDocumentHandler {
 public:
  // The log, the notifier and the runner must outlive the handler and every
  // call it queued.
  GetDocumentHandler(RequestLogModel& log, DecodeNotifier& notifier, std::string app_folder, PluginRunner& plugins);

  // Adds a log row and decodes the path twice into the row's Get text. A
  // JSON request is answered here (kAnswered): one that calls no plug-in at
  // once with an empty 200 reply; one that does is queued with the runner,
  // and once the plug-in has answered, its reply (200, the plug-in's text)
  // goes out on the connection, if it is still there, and becomes the row's
  // Response. Meanwhile the server serves everything else; the connection's
  // next request waits. A call that failed (see CallFailure) is answered
  // with what the plug-in had stored where that can still be had, else
  // empty, and its row's Response starts with the failure's mark. Then the
  // row is selected. Anything else is left to the server (kServeDocument),
  // as is a request whose handling failed.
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
  server::GetOutcome operator()(server::HttpServer& sender, server::HttpConnection& client);

  // Called once for every row when it is complete, with its texts (also
  // when the row has left the log meanwhile): at once for a request that
  // calls no plug-in, when the plug-in has answered for one that does. The
  // headless front end prints it.
  // Copies of the handler share it.
  std::function<void(const RequestLogRow& row)>& RowComplete() { return shared_->row_complete; }

 private:
  struct Pending;
  // What the handler's copies share, and what a reply that comes later
  // needs: it lives as long as a copy does, so a reply that comes after the
  // last copy has gone (with its server) goes nowhere.
  struct Shared {
    Shared(RequestLogModel& request_log, DecodeNotifier& decode_notifier, std::string folder,
           PluginRunner& runner)
        : log(request_log), notifier(decode_notifier), app_folder(std::move(folder)), plugins(runner) {}
    void Answer(server::HttpServer& sender, const Pending& pending, RequestOutcome outcome);
    void Complete(RequestLogRow row);
    void ReportMalformedReply(platform::EventLoop& loop, const MalformedReply& reply);

    RequestLogModel& log;
    DecodeNotifier& notifier;
    std::string app_folder;
    PluginRunner& plugins;
    std::function<void(const RequestLogRow& row)> row_complete;
    // True while a report is with the front end.
    bool reporting = false;
  };

  std::shared_ptr<Shared> shared_;
};

}  // namespace orvel::apps
