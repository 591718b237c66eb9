#include "apps/get_document_handler.h"

#include <exception>
#include <utility>
#include <variant>

#include "apps/json_relay.h"

namespace orvel::apps {

// What an answer needs of its request once the plug-in has answered.
struct GetDocumentHandler::Pending {
  uint64_t connection;
  RequestLogRow row;
  // Whom the request was for, to say why its reply is empty.
  std::string app_name;
  std::string plugin_path;
};

GetDocumentHandler::GetDocumentHandler(RequestLogModel& log, DecodeNotifier& notifier, std::string app_folder,
                                       PluginRunner& plugins)
    : shared_(std::make_shared<Shared>(log, notifier, std::move(app_folder), plugins)) {}

server::GetOutcome GetDocumentHandler::operator()(server::HttpServer& sender, server::HttpConnection& client) {
  Shared& shared = *shared_;
  RequestLogModel& log = shared.log;
  try {
    const RowId row = log.AddRow();
    // Decoding a text without "%" gives the same text and reports nothing,
    // so such a path (the usual case) is taken as it stands. A path with
    // escapes is decoded from a copy, so that nothing refers into the
    // connection while the notifier may run a nested loop; the second pass
    // is skipped the same way when the first left no "%".
    std::string decoded;
    std::string_view request_text = client.Path();
    if (request_text.find('%') != std::string_view::npos) {
      const std::string path(request_text);
      decoded = DecodeRequestText(path, shared.notifier);
      if (decoded.find('%') != std::string::npos) decoded = DecodeRequestText(decoded, shared.notifier);
      request_text = decoded;
    }
    const bool json_request = RouteOf(request_text) == Route::kJsonRequest;
    log.SetGet(row, request_text);
    const int index = log.IndexOf(row);
    RequestLogRow texts =
        index >= 0 ? log.Row(static_cast<size_t>(index)) : RequestLogRow{row, {}, std::string(request_text), {}, {}};
    std::variant<PreparedRequest, NoPluginCall> relay;
    if (json_request) relay = PrepareJsonRequest(request_text.substr(1), shared.app_folder);
    if (auto* request = std::get_if<PreparedRequest>(&relay); json_request && request != nullptr) {
      // The reply waits for the plug-in; the connection waits with it, the
      // server does not.
      Pending pending{client.Serial(), std::move(texts), request->app_name, request->plugin_path};
      RequestJob job{request->plugin_path, request->app_name, std::string(request_text),
                     std::move(request->request_json)};
      log.Select(row);
      shared.plugins.CallRequest(std::move(job), [weak = std::weak_ptr<Shared>(shared_), &sender,
                                                  pending = std::move(pending)](RequestOutcome outcome) {
        if (const std::shared_ptr<Shared> alive = weak.lock()) alive->Answer(sender, pending, std::move(outcome));
      });
      return server::GetOutcome::kAnswered;
    }
    if (json_request) {
      // No plug-in to call: the empty reply goes out at once, and the row
      // keeps why.
      client.SendTextReply("", "", "", "");
      log.SetResponse(row, "");
      texts.note = NoPluginText(std::get<NoPluginCall>(relay));
      log.SetNote(row, texts.note);
    }
    log.Select(row);
    shared.Complete(std::move(texts));
    return json_request ? server::GetOutcome::kAnswered : server::GetOutcome::kServeDocument;
  } catch (...) {
    // One bad request must not disturb the server: unless its reply has
    // begun, the server serves it as a document.
    return client.AwaitingReply() ? server::GetOutcome::kServeDocument : server::GetOutcome::kAnswered;
  }
}

void GetDocumentHandler::Shared::Answer(server::HttpServer& sender, const Pending& pending, RequestOutcome outcome) {
  try {
    const std::string& reply = outcome.call.reply;
    // The client may have gone meanwhile; its reply then goes nowhere.
    if (server::HttpConnection* client = sender.FindConnection(pending.connection);
        client != nullptr && client->AwaitingReply()) {
      client->SendTextReply("", "", "", reply);
    }
    RequestLogRow row = pending.row;
    row.response = reply;
    if (outcome.failure.Failed()) row.response = FailureMark(outcome.failure) + (reply.empty() ? "" : " " + reply);
    log.SetResponse(row.id, row.response);
    if (!outcome.call.called && !outcome.failure.Failed()) {
      row.note = NoPluginText(NoPluginCall{outcome.call.why_not, pending.app_name, pending.plugin_path,
                                           std::move(outcome.call.loader_error)});
    } else if (outcome.call.called && reply.empty() && !outcome.failure.Failed() && !outcome.call.malformed_reply) {
      row.note = EmptyReplyText(pending.plugin_path);
    }
    if (!row.note.empty()) log.SetNote(row.id, row.note);
    Complete(std::move(row));
    // Last, as the report may run a nested loop.
    if (outcome.call.malformed_reply) ReportMalformedReply(sender.Loop(), *outcome.call.malformed_reply);
  } catch (...) {
    // As above: one bad request is its own business.
  }
}

void GetDocumentHandler::Shared::Complete(RequestLogRow row) {
  if (row_complete) row_complete(row);
}

void GetDocumentHandler::Shared::ReportMalformedReply(platform::EventLoop& loop, const MalformedReply& reply) {
  if (reporting) return;
  const std::exception_ptr error = std::make_exception_ptr(PluginError(MalformedReplyText(reply)));
  // ReportError catches what the error handler throws, so the flag is reset.
  reporting = true;
  loop.ReportError(error);
  reporting = false;
}

}  // namespace orvel::apps
