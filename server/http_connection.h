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

class THttpConnection : public platform::SocketClient {
 public:
  // Body bytes that nobody reads are received and dropped in pieces of this size.
  static constexpr size_t kDiscardPiece = 1024;
  static constexpr int32_t kInitialBlockSize = 8192;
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
  std::string DocDir;
  std::string TemplateDir;
  std::string DefaultDoc;
  int RequestsLeft = 0;
  THttpServer* Server = nullptr;

  // --- the request being handled
  THttpConnectionState HttpState = hcRequest;
  const RequestReader& Request() const { return request_; }
  std::string_view ReqMethod() const { return request_.ReqMethod(); }
  std::string_view Path() const { return request_.Path(); }
  std::string_view Params() const { return request_.Params(); }
  std::string_view ReqVersion() const { return request_.ReqVersion(); }
  int ProtocolLevel() const { return request_.ProtocolLevel; }
  bool StayOpen() const { return request_.StayOpen; }
  void SetStayOpen(bool stay_open) { request_.StayOpen = stay_open; }
  bool ClientKeepAlive() const { return request_.ClientKeepAlive; }
  bool BodyWanted() const { return request_.BodyWanted; }
  int64_t HdrContentLength() const { return request_.HdrContentLength; }
  const THttpRangeList& RangeList() const { return range_list_; }
  int64_t BodyRemaining = 0;
  bool DataAccepted = false;
  bool Authorized = false;
  int ReplyStatus = 0;
  TAuthenticationTypes AuthTypes = 0;
  std::string AuthRealm;

  // --- document serving
  std::string Document;
  bool OutsideRoot = false;

  // --- the reply in progress
  std::unique_ptr<TStream> DocStream;
  uint64_t BodySize = 0;
  uint64_t BodySent = 0;
  int32_t BlockSize = kInitialBlockSize;
  bool DocumentFound = false;      // DocumentTime holds the file's time
  int64_t DocumentTime = 0;        // last-write time, Unix seconds (UTC)
  std::string DocumentType;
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

 protected:
  void OnDataAvailable(int error) override;
  void OnDataSent(int error) override;
  void OnPrivateNotice(uint32_t code) override;

 private:
  enum PrivateNotice : uint32_t { kRequestDone = 1 };

  void HandleLine(std::string_view line);
  void StartRequest(std::string_view line);
  void EndOfHeaders();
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
  // SendDocumentReply for a file already opened, with its fstat.
  void SendFileReply(bool send_body, platform::UniqueFd opened, const struct stat& info);
  void SendNextBlock();
  void QueueBlock(uint64_t count);
  void FinishReply();
  void UpdateHold();
  void TriggerAfterAnswer();

  RequestReader request_;
  THttpRangeList range_list_;
  std::unique_ptr<char[]> block_buffer_;
  int32_t block_buffer_size_ = 0;
  // Frees DocStream; a text reply's memory stream is kept for the next one.
  void ReleaseDocStream();

  // The mapped request path, reused from request to request.
  MappedDocument mapped_;
  // A text reply's body stream, kept between replies so that small replies
  // allocate nothing in steady state.
  std::unique_ptr<TMemoryStream> spare_text_stream_;
  // A reply has begun and not yet completed.
  bool replying_ = false;
  // A reply that ends the connection has gone out: what the client sends
  // afterwards could never be answered, so it is dropped unprocessed.
  bool finished_ = false;
};

// The connection class this program creates; it adds no behaviour.
class TMyHttpConnection : public THttpConnection {
 public:
  using THttpConnection::THttpConnection;
};

}  // namespace orvel::server
