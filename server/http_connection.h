#pragma once
// One client connection of the HTTP server. It reads requests line by line,
// runs each through the server's hooks, maps its path to a file of the
// document root, and sends the reply in blocks as the socket drains.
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
#include "server/http_range.h"
#include "server/http_types.h"
#include "server/map_document.h"
#include "server/reply_text.h"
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
// request, its ranges, the mapped document and the scratch of its reply. An
// idle connection holds none of it; between requests it waits in a pool of
// the server, so that requests in steady state allocate nothing.
struct THttpRequestState {
  RequestReader Request;
  THttpRangeList RangeList;
  MappedDocument Mapped{{}, false};
  std::string DocumentType;
  std::string AuthRealm;
  // The file of a GET, opened while the path was mapped, and the document
  // name it was opened for (a hook may change the document meanwhile).
  OpenedDocument Opened;
  std::string OpenedName;
  // A text reply's body stream, kept for the next text reply.
  std::unique_ptr<TMemoryStream> SpareTextStream;
  // The block buffer of streams that are read through memory.
  std::unique_ptr<char[]> BlockBuffer;
  int32_t BlockBufferSize = 0;

  // Forgets the request; buffers larger than `kept_capacity` are given back.
  void Clear(size_t kept_capacity);
};

class THttpConnection : public platform::SocketClient {
 public:
  // Body bytes that nobody reads are received and dropped in pieces of this size.
  static constexpr size_t kDiscardPiece = 1024;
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
  THttpConnectionState HttpState = hcRequest;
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
  int64_t BodyRemaining = 0;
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
  std::unique_ptr<TStream> DocStream;
  uint64_t BodySize = 0;
  uint64_t BodySent = 0;
  int32_t BlockSize = kInitialBlockSize;
  bool DocumentFound = false;      // DocumentTime holds the file's time
  int64_t DocumentTime = 0;        // last-write time, Unix seconds (UTC)
  const std::string& DocumentType() const;
  bool CloseAfterReply = false;

  // --- replies
  // A complete reply with Body; empty Status means "200 OK", empty
  // ContentType "text/html". Sets flags to hgWillSendMySelf.
  void SendTextReply(THttpGetFlag& flags, std::string_view status, std::string_view content_type,
                     std::string_view header, std::string_view body);
  // A complete reply whose body is DocStream (set beforehand).
  void SendStreamReply(THttpGetFlag& flags, std::string_view status, std::string_view content_type,
                       std::string_view header);
  // The reply with the file Document: 200, 206 or 416.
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

  // True while the connection holds a request state (for tests and
  // measurements of idle connections).
  bool HoldsRequestState() const { return state_ != nullptr; }

 protected:
  void OnDataAvailable(int error) override;
  void OnDataSent(int error) override;
  void OnPrivateNotice(uint32_t code) override;
  // A request line or header line longer than the line limit: 400, and the
  // connection closes.
  void OnLineTooLong() override;

 private:
  enum PrivateNotice : uint32_t { kRequestDone = 1 };

  const THttpDocumentSettings& Documents() const;
  // The request state, taken from the server's pool when there is none.
  THttpRequestState& State();
  // Gives the request state back once the connection is between requests.
  void ReleaseStateWhenIdle();

  void HandleLine(std::string_view line);
  void StartRequest(std::string_view line);
  void EndOfHeaders();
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
  // Carries out a hook's outcome other than hgSendDoc; hg400 is carried out
  // as `bad_request_as` (HEAD does not answer it).
  void CarryOutFlags(THttpGetFlag flags, THttpGetFlag bad_request_as);
  void CarryOutErrorFlag(THttpGetFlag flags);
  void SendErrorReply(ErrorReply reply);
  // Whether the file of `info` is one of the server's WithheldFiles.
  bool IsWithheld(const struct stat& info) const;
  // SendDocumentReply for a file already opened, with its fstat.
  void SendFileReply(bool send_body, platform::UniqueFd opened, const struct stat& info);
  void SendNextBlock();
  void QueueBlock(uint64_t count);
  void FinishReply();
  void UpdateHold();
  void TriggerAfterAnswer();
  // Frees DocStream; a text reply's memory stream is kept for the next one.
  void ReleaseDocStream();

  std::shared_ptr<const THttpDocumentSettings> documents_;
  std::unique_ptr<THttpRequestState> state_;
  // A reply has begun and not yet completed.
  bool replying_ = false;
  // A reply that ends the connection has gone out: what the client sends
  // afterwards could never be answered, so it is dropped unprocessed.
  bool finished_ = false;
  // The request-done notice of a stream reply is on its way.
  bool request_done_pending_ = false;
};

// The connection class this program creates; it adds no behaviour.
class TMyHttpConnection : public THttpConnection {
 public:
  using THttpConnection::THttpConnection;
};

}  // namespace orvel::server
