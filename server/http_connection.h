#pragma once
// One client connection of the HTTP server. Its request path reads in one
// direction: the socket layer hands over received bytes; RequestParser
// frames them into request heads and bodies; the connection's stage decides
// what is read and what waits; a complete request runs through the server's
// hooks and is mapped to a file of the document root; the reply's header
// block comes from AppendReplyHead and its body, as pieces (ReplyBody), goes
// to the socket layer's send queue in blocks as the socket drains.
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
#include "server/http_types.h"
#include "server/map_document.h"
#include "server/open_file_cache.h"
#include "server/reply_body.h"
#include "server/reply_text.h"
#include "server/request_parser.h"
#include "server/request_reader.h"
#include "server/stream.h"

namespace orvel::server {

class THttpServer;

// The server's document settings as a connection copies them when it is
// accepted. Connections accepted while the settings stay the same share one
// copy; a change reaches only connections accepted afterwards.
struct THttpDocumentSettings {
  std::string DocDir;
  std::string TemplateDir;
  std::string DefaultDoc;
};

// What a connection holds only while it handles a request: the parsed
// request, its ranges, the mapped document and its reply's body. An idle
// connection holds none of it; between requests it waits in a pool of the
// server, so that requests in steady state allocate nothing.
struct THttpRequestState {
  RequestReader Request;
  THttpRangeList RangeList;
  MappedDocument Mapped{{}, false};
  std::string DocumentType;
  std::string AuthRealm;
  // The file of a GET or HEAD, found (in the server's file cache, or opened)
  // while the path was mapped, and the document name it was found for (a
  // hook may change the document meanwhile).
  DocumentCache::Found Opened;
  std::string OpenedName;
  // The reply's body as pieces, and the file its file spans come from: its
  // bytes, or its descriptor, which stays open while the reply is under way
  // even when the cache drops the file.
  ReplyBody Body;
  std::shared_ptr<const CachedFile> BodyFile;
  // The block buffer through which a hook's own DocStream is read.
  std::unique_ptr<char[]> BlockBuffer;
  int32_t BlockBufferSize = 0;

  // Forgets the request; buffers larger than `kept_capacity` are given back.
  void Clear(size_t kept_capacity);
};

class THttpConnection : public platform::SocketClient {
 public:
  static constexpr int32_t kInitialBlockSize = 8192;
  // A file body, or one range of it, up to this size is read into the send
  // queue and leaves with the text around it in one send; a larger one goes
  // out with sendfile. For small spans a sendfile call of their own costs
  // more than the copy it saves.
  static constexpr uint64_t kCopiedFilePiece = 16384;
  // The idle limit once a reply has been arranged to end the connection.
  static constexpr uint32_t kCloseAfterReplySeconds = 5;

  explicit THttpConnection(platform::EventLoop& loop);
  ~THttpConnection() override;

  // --- copies of the server's settings, taken when the connection is accepted
  TSocketLingerOnOff LingerOnOff = slLingerNoSet;
  int LingerTimeout = 0;
  THttpOptions Options = 0;
  uint32_t KeepAliveSeconds = 0;  // idle limit while awaiting a request
  uint32_t TransferSeconds = 0;   // idle limit while a request is read or answered
  int RequestsLeft = 0;
  THttpServer* Server = nullptr;
  const std::string& DocDir() const { return Documents().DocDir; }
  const std::string& TemplateDir() const { return Documents().TemplateDir; }
  const std::string& DefaultDoc() const { return Documents().DefaultDoc; }
  void SetDocumentSettings(std::shared_ptr<const THttpDocumentSettings> settings) {
    documents_ = std::move(settings);
  }

  // --- the request being handled. Outside a request (before the first
  // request line, and once a reply is complete and its done notice handled)
  // the texts read as empty and the other fields as their defaults.
  // The receive state: where the parser stands in the request stream.
  THttpConnectionState HttpState() const { return parser_.State(); }
  const RequestReader& Request() const;
  std::string_view ReqMethod() const { return Request().ReqMethod(); }
  std::string_view Path() const { return Request().Path(); }
  std::string_view Params() const { return Request().Params(); }
  std::string_view ReqVersion() const { return Request().ReqVersion(); }
  int ProtocolLevel() const { return Request().ProtocolLevel; }
  bool StayOpen() const { return Request().StayOpen; }
  void SetStayOpen(bool stay_open) { State().Request.StayOpen = stay_open; }
  bool ClientKeepAlive() const { return Request().ClientKeepAlive; }
  bool BodyWanted() const { return Request().BodyWanted; }
  int64_t HdrContentLength() const { return Request().HdrContentLength; }
  const THttpRangeList& RangeList() const;
  // Request body bytes still to be read.
  int64_t BodyRemaining() const { return parser_.BodyRemaining(); }
  bool DataAccepted = false;
  bool Authorized = false;
  int ReplyStatus = 0;
  TAuthenticationTypes AuthTypes = 0;
  const std::string& AuthRealm() const;

  // --- document serving
  // The file (or folder) the request maps to; a hook may change it.
  const std::string& Document() const;
  void SetDocument(std::string_view document) { State().Mapped.Document.assign(document); }
  bool OutsideRoot() const { return state_ != nullptr && state_->Mapped.OutsideRoot; }

  // --- the reply in progress
  // A body stream of a hook's own, for SendStreamReply and hgSendStream;
  // freed once it has been sent.
  std::unique_ptr<TStream> DocStream;
  uint64_t BodySize = 0;
  uint64_t BodySent = 0;
  int32_t BlockSize = kInitialBlockSize;
  bool DocumentFound = false;      // DocumentTime holds the file's time
  int64_t DocumentTime = 0;        // last-write time, Unix seconds (UTC)
  const std::string& DocumentType() const;
  // Set by ArrangeCloseAfterReply; never cleared.
  bool CloseAfterReply = false;

  // --- replies
  // A complete reply with Body; empty Status means "200 OK", empty
  // ContentType "text/html". Sets flags to hgWillSendMySelf.
  void SendTextReply(THttpGetFlag& flags, std::string_view status, std::string_view content_type,
                     std::string_view header, std::string_view body);
  // A complete reply whose body is DocStream (set beforehand).
  void SendStreamReply(THttpGetFlag& flags, std::string_view status, std::string_view content_type,
                       std::string_view header);
  // The reply with the file Document: 200, 206 or 416. Throws
  // std::system_error when the file cannot be opened.
  void SendDocumentReply(bool send_body);
  // Starts sending DocStream as the body, without a header.
  void SendBodyStream();
  // Queues a complete header block with PersistentHeader before its end.
  void SendHeaderBlock(std::string_view header);
  // The "Connection:" and "Keep-Alive:" lines of a reply (possibly none).
  std::string ConnectionHeaderLines() const;
  // Makes the connection end once the next reply has gone out.
  void ArrangeCloseAfterReply();
  void SendBadRequestReply() { SendErrorReply(ErrorReply::BadRequest); }
  void SendUnauthorizedReply() { SendErrorReply(ErrorReply::Unauthorized); }
  void SendForbiddenReply() { SendErrorReply(ErrorReply::Forbidden); }
  void SendNotFoundReply() { SendErrorReply(ErrorReply::NotFound); }
  void SendRangeNotSatisfiableReply() { SendErrorReply(ErrorReply::RangeNotSatisfiable); }
  void SendNotImplementedReply() { SendErrorReply(ErrorReply::NotImplemented); }

  // Reads body bytes of the current request (never more than BodyRemaining
  // while a body is being read); an OnPostedData handler reads through it.
  size_t ReceiveBodyBytes(char* buffer, size_t count);

  // True while a request has been read and its reply has not begun: a hook
  // that answers later (hgWillSendMySelf) may still send it.
  bool AwaitingReply() const { return stage_ == Stage::kAnswering; }
  // True while no request is being read or answered: the connection waits
  // for its next request.
  bool BetweenRequests() const { return stage_ == Stage::kReading && parser_.State() == hcRequest; }

  // True while the connection holds a request state (for tests and
  // measurements of idle connections).
  bool HoldsRequestState() const { return state_ != nullptr; }

 protected:
  void OnDataAvailable(int error) override;
  void OnDataSent(int error) override;
  void OnPrivateNotice(uint32_t code) override;

 private:
  enum PrivateNotice : uint32_t { kRequestDone = 1 };

  // Where the connection stands in answering requests; MoveTo changes it.
  // The receive side (head, body) is the parser's state, HttpState.
  enum class Stage : uint8_t {
    // No request is being answered: received bytes are parsed as request
    // heads, or taken as the body of the last request.
    kReading,
    // A complete request is being answered and its reply has not begun:
    // the hooks decide. Body bytes flow; anything after them waits.
    kAnswering,
    // Its reply has begun and not yet gone out. Input as in kAnswering.
    kReplying,
    // The reply has gone out and its request-done notice is on its way, so
    // the next request waits until the done hook has seen this one.
    kAwaitingDone,
    // A refusal is going out. Nothing received is read as a request any
    // more: it is taken and dropped.
    kRefusing,
    // Sending is shut down (or about to be, once the queue drains): the
    // connection ends when the peer closes or the idle check removes it.
    // Input is dropped.
    kEnded,
  };
  // Where a reply's body comes from.
  enum class BodySource : uint8_t { kNone, kPieces, kStream };

  const THttpDocumentSettings& Documents() const;
  // The request state, taken from the server's pool when there is none.
  THttpRequestState& State() { return state_ ? *state_ : AcquireState(); }
  THttpRequestState& AcquireState();
  // Gives the request state back once the connection is between requests.
  void ReleaseStateWhenIdle();

  // The one place where the stage changes; it also decides what the socket
  // layer hands over next (Settle).
  void MoveTo(Stage next);
  // Holds input back while a request is being answered, except body bytes.
  void Settle();

  void ReadHead();
  void ReadBody(int error);
  void AnswerRequest();
  // Answers `reply` without processing the request and ends the connection
  // once it has gone out; later input is dropped unread.
  void RefuseRequest(ErrorReply reply);
  void ProcessRequest();
  void CheckAuthorization();
  void MapDocument();
  THttpGetFlag InitialFlags() const;
  void ProcessGet();
  void ProcessHead();
  void ProcessPost();
  // Serves the document file opened while mapping, or 404 (503 when no
  // descriptor is left to open it).
  void SendOpenedDocument(bool send_body);
  // Carries out a hook's outcome other than hgSendDoc; hg400 is carried out
  // as `bad_request_as` (HEAD does not answer it).
  void CarryOutFlags(THttpGetFlag flags, THttpGetFlag bad_request_as);
  void CarryOutErrorFlag(THttpGetFlag flags);

  // Marks the reply of the request being answered as begun; a request gets
  // one reply.
  void StartReply();
  KeepAliveState KeepAlive() const;
  void SendErrorReply(ErrorReply reply);
  // A text or stream reply's header, then its body.
  void SendStreamForm(THttpGetFlag& flags, std::string_view status, std::string_view content_type,
                      std::string_view header, uint64_t content_length);
  // SendDocumentReply for a file already found.
  void SendFileReply(bool send_body, std::shared_ptr<const CachedFile> file);
  // Sends the body of BodySize bytes, in blocks as the socket drains.
  void StartBody(uint64_t size);
  void SendNextBlock();
  void QueueBlock(uint64_t count);
  // The reply is complete: back to reading, or on to the done notice or the end.
  void EndReply(bool stream_reply);
  // Ends the connection once the last reply has gone out (the staged close
  // of platform::SocketClient::ShutdownSend).
  void EndSending();
  // Ends the connection of a request that a hook left without a reply.
  void EndWithoutReply();
  void TriggerAfterAnswer();
  // Frees the body's file and DocStream.
  void ReleaseBody();

  std::shared_ptr<const THttpDocumentSettings> documents_;
  std::unique_ptr<THttpRequestState> state_;
  RequestParser parser_;
  Stage stage_ = Stage::kReading;
  BodySource body_source_ = BodySource::kNone;
};

// The connection class this program creates; it adds no behaviour.
class TMyHttpConnection : public THttpConnection {
 public:
  using THttpConnection::THttpConnection;
};

}  // namespace orvel::server
