#pragma once
// One client connection of the HTTP server. Its request path reads in one
// direction: the socket layer hands over received bytes; RequestParser
// frames them into request heads and bodies; the connection's stage decides
// what is read and what waits; a complete request is dispatched once by its
// method: a GET goes to the server's GET hook first, which answers it or
// leaves it to the server, and only then is its path mapped to a file of the
// document root. Every reply's head is built from the exchange record by one
// function (SendReplyHead) and its body, as pieces (ReplyBody), goes to the
// socket layer's send queue in blocks as the socket drains.
//
// Requests that arrive while a reply is still going out (pipelining) are held
// back in the socket layer until that reply is complete, so a reply in
// progress is never disturbed; reading stops while too much is held.

#include <sys/stat.h>

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "platform/socket_client.h"
#include "platform/unique_fd.h"
#include "server/document_cache.h"
#include "server/http_range.h"
#include "server/map_document.h"
#include "server/open_file_cache.h"
#include "server/reply_body.h"
#include "server/reply_text.h"
#include "server/request_parser.h"
#include "server/request_reader.h"

namespace orvel::server {

class HttpServer;

// The server's document settings as a connection copies them when it is
// accepted. Connections accepted while the settings stay the same share one
// copy; a change reaches only connections accepted afterwards.
struct DocumentSettings {
  std::string DocDir;
  std::string DefaultDoc;
};

// What a connection holds only while it handles a request: the parsed
// request, its ranges, the mapped document and its reply's body. An idle
// connection holds none of it; between requests it waits in a pool of the
// server, so that requests in steady state allocate nothing.
struct RequestState {
  RequestReader Request;
  ByteRangeList RangeList;
  MappedDocument Mapped{{}, false};
  std::string DocumentType;
  // The file of a GET or HEAD, found (in the server's file cache, or opened)
  // while the path was mapped.
  DocumentCache::Found Opened;
  // The reply's body as pieces, and the file its file spans come from: its
  // bytes, or its descriptor, which stays open while the reply is under way
  // even when the cache drops the file.
  ReplyBody Body;
  std::shared_ptr<const CachedFile> BodyFile;

  // Forgets the request; buffers larger than `kept_capacity` are given back.
  void Clear(size_t kept_capacity);
};

// One request's exchange as the connection answers it: whether the
// connection stays open after it, the reply's status and where its body
// comes from. Set afresh when a request is taken up; every reply's head is
// built from it.
struct Exchange {
  // Where a reply's body comes from: none beyond what went out with its
  // head (an error page), or the pieces of the request state's Body.
  enum class Source : uint8_t { kNone, kPieces };

  // The connection stays open for another request once this one is
  // answered: the request's wish (RequestReader::StayOpen) within the
  // requests a connection may carry, given up by a reply that ends it.
  bool keep_open = false;
  // False for HEAD: the reply's head goes out alone.
  bool body_wanted = true;
  int status = 0;
  Source body_source = Source::kNone;
  uint64_t body_size = 0;
  uint64_t body_sent = 0;
  // The served file's last-write time (Unix seconds, UTC), once found.
  bool document_found = false;
  int64_t document_time = 0;
};

class HttpConnection : public platform::SocketClient {
 public:
  static constexpr int32_t kInitialBlockSize = 8192;
  // A file body, or one range of it, up to this size is read into the send
  // queue and leaves with the text around it in one send; a larger one goes
  // out with sendfile. For small spans a sendfile call of their own costs
  // more than the copy it saves.
  static constexpr uint64_t kCopiedFilePiece = 16384;

  explicit HttpConnection(platform::EventLoop& loop);
  ~HttpConnection() override;

  // --- copies of the server's settings, taken when the connection is accepted
  uint32_t KeepAliveSeconds = 0;  // idle limit while awaiting a request
  uint32_t TransferSeconds = 0;   // idle limit while a request is read or answered
  int RequestsLeft = 0;
  HttpServer* Server = nullptr;
  const std::string& DocDir() const { return Documents().DocDir; }
  const std::string& DefaultDoc() const { return Documents().DefaultDoc; }
  void SetDocumentSettings(std::shared_ptr<const DocumentSettings> settings) {
    documents_ = std::move(settings);
  }

  // --- the request being handled. Outside a request (before the first
  // request line, and once a reply is complete) the texts read as empty and
  // the other fields as their defaults.
  const RequestReader& Request() const;
  std::string_view Path() const { return Request().Path(); }
  std::string_view Params() const { return Request().Params(); }
  // Whether the connection stays open after the reply under way.
  bool StayOpen() const { return exchange_.keep_open; }
  int ReplyStatus() const { return exchange_.status; }
  // Request body bytes still to be read.
  int64_t BodyRemaining() const { return parser_.BodyRemaining(); }

  // --- document serving: the file (or folder) a request left to the server
  // maps to, once mapped.
  const std::string& Document() const;
  const std::string& DocumentType() const;

  // --- replies
  // A complete reply with `body`; an empty status means "200 OK", an empty
  // content type "text/html". `header` holds complete lines of the caller's.
  void SendTextReply(std::string_view status, std::string_view content_type, std::string_view header,
                     std::string_view body);

  // True while a request has been read and its reply has not begun: a hook
  // that answers later may still send it.
  bool AwaitingReply() const { return stage_ == Stage::kAnswering; }
  // True while no request is being read or answered and no reply is going
  // out: the connection waits for its next request. The request state is
  // given back then, and the idle check applies the keep-alive limit.
  bool BetweenRequests() const {
    return stage_ == Stage::kReading && parser_.State() == ReceiveState::kBetweenRequests;
  }

  // True while the connection holds a request state (for tests and
  // measurements of idle connections).
  bool HoldsRequestState() const { return state_ != nullptr; }

 protected:
  void OnDataAvailable(int error) override;
  void OnDataSent(int error) override;

 private:
  // Where the connection stands in answering requests; MoveTo changes it.
  // The receive side (head, body) is the parser's state.
  enum class Stage : uint8_t {
    // No request is being answered: received bytes are parsed as request
    // heads, or taken as the body of the last request.
    kReading,
    // A complete request is being answered and its reply has not begun:
    // the GET hook decides. Body bytes flow; anything after them waits.
    kAnswering,
    // Its reply has begun and not yet gone out. Input as in kAnswering.
    kReplying,
    // A refusal is going out. Nothing received is read as a request any
    // more: it is taken and dropped.
    kRefusing,
    // Sending is shut down (or about to be, once the queue drains): the
    // connection ends when the peer closes or the idle check removes it.
    // Input is dropped.
    kEnded,
  };

  const DocumentSettings& Documents() const;
  // The request state, taken from the server's pool when there is none.
  RequestState& State() { return state_ ? *state_ : AcquireState(); }
  RequestState& AcquireState();
  // Gives the request state back once the connection is between requests.
  void ReleaseStateWhenIdle();

  // The one place where the stage changes; it also decides what the socket
  // layer hands over next (Settle).
  void MoveTo(Stage next);
  // Holds input back while a request is being answered, except body bytes.
  void Settle();

  void ReadHead();
  void ReadBody();
  // Sets up the exchange of a complete request and dispatches it by method.
  void AnswerRequest();
  // Answers `reply` without processing the request and ends the connection
  // once it has gone out; later input is dropped unread.
  void RefuseRequest(ErrorReply reply);
  void ProcessGet();
  void ProcessPost();
  // Maps the path to its document; a GET or HEAD inside the root finds its
  // file meanwhile.
  void MapDocument();
  // Serves the mapped document: 403 outside the root, else the file found
  // while mapping (200, 206 or 416), or 404 (503 when no descriptor is left
  // to open it).
  void ServeDocument();

  // The reply ends the connection: its head says so, and once it has gone
  // out sending is shut down (EndAfterReply).
  void CloseAfterReply() { exchange_.keep_open = false; }
  // Marks the reply of the request being answered as begun; a request gets
  // one reply.
  void StartReply();
  KeepAliveState KeepAlive() const;
  // Queues the head of the reply under way: `head` with what the exchange
  // says (version, connection lines, Last-Modified) filled in.
  void SendReplyHead(ReplyHead& head);
  void SendErrorReply(ErrorReply reply);
  void SendFileReply(std::shared_ptr<const CachedFile> file);
  // Sends the body pieces, in blocks as the socket drains (none for HEAD).
  void StartBody();
  void SendNextBlock();
  void QueueBlock(uint64_t count);
  // The reply is complete: back to reading, or on to the end.
  void EndReply();
  // The one way a connection ends after a reply: the staged close of
  // platform::SocketClient::ShutdownSend, once what is queued has gone out.
  void EndAfterReply();
  // Frees the body's file.
  void ReleaseBody();

  std::shared_ptr<const DocumentSettings> documents_;
  std::unique_ptr<RequestState> state_;
  RequestParser parser_;
  Stage stage_ = Stage::kReading;
  Exchange exchange_;
  int32_t block_size_ = kInitialBlockSize;
};

}  // namespace orvel::server
