#include "apps/get_document_handler.h"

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
                                       void* connection)
    : log_(log), notifier_(notifier), app_folder_(std::move(app_folder)), connection_(connection) {}

void GetDocumentHandler::operator()(server::THttpServer&, server::THttpConnection& client,
                                    server::THttpGetFlag& flags) {
  if (flags == server::hg401) return;
  try {
    const RowId row = log_.AddRow();
    // A copy, so that nothing refers into the connection while the
    // notifier may run a nested loop.
    const std::string path(client.Path());
    std::string request_text = DecodeRequestText(DecodeRequestText(path, notifier_), notifier_);
    const bool json_request = IsJsonRequest(request_text);
    log_.SetGet(row, request_text);
    if (json_request) {
      const std::u16string json_text = platform::Utf8ToUtf16(std::string_view(request_text).substr(1));
      std::string reply = platform::Utf16ToUtf8(RelayJsonRequest(json_text, app_folder_, connection_));
      flags = server::hgWillSendMySelf;
      client.SendTextReply(flags, "", "", "", reply);
      log_.SetResponse(row, std::move(reply));
    }
    log_.Select(row);
  } catch (...) {
    // One bad request must not disturb the server: the request goes on with
    // the flags as they stand.
  }
}

}  // namespace orvel::apps
