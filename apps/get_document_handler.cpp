#include "apps/get_document_handler.h"

#include <exception>
#include <optional>
#include <utility>

#include "apps/json_relay.h"
#include "platform/text_code.h"

namespace orvel::apps {

bool IsJsonRequest(std::string_view request_text) {
  if (request_text.empty()) return false;
  const std::string_view rest = request_text.substr(1);
  return rest.find('{') != std::string_view::npos && rest.find('}') != std::string_view::npos;
}

GetDocumentHandler::GetDocumentHandler(RequestLogModel& log, DecodeNotifier& notifier, std::string app_folder,
                                       ConnectionSource connection)
    : log_(log), notifier_(notifier), app_folder_(std::move(app_folder)), connection_(std::move(connection)) {}

void GetDocumentHandler::operator()(server::THttpServer&, server::THttpConnection& client,
                                    server::THttpGetFlag& flags) {
  if (flags == server::hg401) return;
  try {
    const RowId row = log_.AddRow();
    // Decoding a text without "%" gives the same text and reports nothing,
    // so such a path (the usual case) is taken as it stands. A path with
    // escapes is decoded from a copy, so that nothing refers into the
    // connection while the notifier may run a nested loop; the second pass
    // is skipped the same way when the first left no "%".
    std::string decoded;
    std::string_view request_text = client.Path();
    if (request_text.find('%') != std::string_view::npos) {
      const std::string path(request_text);
      decoded = DecodeRequestText(path, notifier_);
      if (decoded.find('%') != std::string::npos) decoded = DecodeRequestText(decoded, notifier_);
      request_text = decoded;
    }
    const bool json_request = IsJsonRequest(request_text);
    log_.SetGet(row, request_text);
    std::optional<MalformedReply> malformed_reply;
    if (json_request) {
      const std::u16string json_text = platform::Utf8ToUtf16(request_text.substr(1));
      RequestCall call = RelayJsonRequest(json_text, app_folder_, connection_, BeforeRequestPlugin, request_text);
      std::string reply = platform::Utf16ToUtf8(call.reply);
      malformed_reply = std::move(call.malformed_reply);
      flags = server::hgWillSendMySelf;
      client.SendTextReply(flags, "", "", "", reply);
      log_.SetResponse(row, reply);
    }
    log_.Select(row);
    // Last, as the report may run a nested loop.
    if (malformed_reply) ReportMalformedReply(client, *malformed_reply);
  } catch (...) {
    // One bad request must not disturb the server: the request goes on with
    // the flags as they stand.
  }
}

void GetDocumentHandler::ReportMalformedReply(server::THttpConnection& client, const MalformedReply& reply) {
  if (reporting_) return;
  const std::exception_ptr error = std::make_exception_ptr(PluginError(MalformedReplyText(reply)));
  // ReportError catches what the error handler throws, so the flag is reset.
  reporting_ = true;
  client.Loop().ReportError(error);
  reporting_ = false;
}

}  // namespace orvel::apps
