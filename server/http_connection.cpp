#include "server/http_connection.h"

#include <sys/stat.h>

#include <algorithm>
#include <cassert>
#include <cerrno>
#include <charconv>

#include "platform/regular_file.h"
#include "server/http_server.h"
#include "server/map_document.h"
#include "server/mime_types_list.h"

namespace orvel::server {

// A file the cache holds as bytes is always small enough to be copied into
// the send queue whole.
static_assert(DocumentCache::kHeldFileSize == HttpConnection::kCopiedFilePiece);

namespace {

// One header block is built here at a time; its capacity is kept, so replies
// in steady state build their headers without allocating.
std::string& HeaderScratch() {
  static std::string scratch;
  scratch.clear();
  return scratch;
}

// The body of an error page is built here, beside the header scratch.
std::string& BodyScratch() {
  static std::string scratch;
  scratch.clear();
  return scratch;
}

void ShrinkText(std::string& text, size_t kept_capacity) {
  if (text.capacity() > kept_capacity) std::string().swap(text);
}

// The status code a status text such as "404 Not Found" starts with, or 0
// when its first three characters are no number.
int StatusCodeOf(std::string_view status) {
  int code = 0;
  const std::string_view digits = status.substr(0, 3);
  const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), code);
  return error == std::errc() && end == digits.data() + digits.size() ? code : 0;
}

// The file `path` names when it is a regular file that can be opened, not
// kept by the cache, else nullptr with `error` set.
std::shared_ptr<const CachedFile> OpenUncached(const std::string& path, int& error) {
  struct stat info {};
  platform::UniqueFd fd = platform::OpenRegularFile(path, info);
  if (!fd) {
    error = errno;
    return nullptr;
  }
  auto file = std::make_shared<CachedFile>();
  file->info = info;
  file->fd = std::move(fd);
  return file;
}

// The content type `table` gives `document`, the name of `file`, into
// `type`: kept with the file while the table stays as it was, so a file
// served again is not looked up again.
void AssignContentType(MimeTypeTable& table, const std::string& document, const CachedFile& file,
                       std::string& type) {
  CachedFile::ContentTypeMemo& memo = file.content_type;
  if (memo.table_stamp == table.Stamp()) {
    type.assign(memo.type);
    return;
  }
  type.assign(table.ContentTypeOfFile(document));
  if (!table.Loaded()) return;
  memo.table_stamp = table.Stamp();
  memo.type.assign(type);
}

bool OutOfDescriptors(int error) { return error == EMFILE || error == ENFILE; }

// What the accessors show outside a request.
const DocumentSettings kNoDocuments;
const RequestReader kNoRequest;
const std::string kNoText;

}  // namespace

void RequestState::Clear(size_t kept_capacity) {
  if (Request.Capacity() > kept_capacity) Request.Reset();
  RangeList.clear();
  if (RangeList.capacity() * sizeof(ByteRange) > kept_capacity) ByteRangeList().swap(RangeList);
  ShrinkText(Mapped.Document, kept_capacity);
  ShrinkText(DocumentType, kept_capacity);
  Opened = {};
  Body.Clear();
  if (Body.Capacity() > kept_capacity) Body = ReplyBody();
  BodyFile.reset();
}

HttpConnection::HttpConnection(platform::EventLoop& loop) : platform::SocketClient(loop) {}

HttpConnection::~HttpConnection() = default;

// ------------------------------------------------------------- state

const DocumentSettings& HttpConnection::Documents() const { return documents_ ? *documents_ : kNoDocuments; }

const RequestReader& HttpConnection::Request() const { return state_ ? state_->Request : kNoRequest; }

const std::string& HttpConnection::Document() const { return state_ ? state_->Mapped.Document : kNoText; }

const std::string& HttpConnection::DocumentType() const { return state_ ? state_->DocumentType : kNoText; }

RequestState& HttpConnection::AcquireState() {
  state_ = Server != nullptr ? Server->AcquireRequestState() : std::make_unique<RequestState>();
  return *state_;
}

void HttpConnection::ReleaseStateWhenIdle() {
  // Runs at the end of each callback of the socket layer, when nothing of
  // the request is on the stack any more (a connection whose callback runs
  // gets no further callbacks, not even from nested loops).
  if (!state_) return;
  if (!BetweenRequests() && stage_ != Stage::kEnded) return;
  ReleaseBody();
  if (Server != nullptr) {
    Server->ReleaseRequestState(std::move(state_));
  } else {
    state_.reset();
  }
}

void HttpConnection::MoveTo(Stage next) {
  stage_ = next;
  Settle();
}

void HttpConnection::Settle() {
  // While a request is answered, the bytes after it (a pipelined request)
  // wait in the socket layer, so the reply under way is never disturbed;
  // only the request's own body flows, received and dropped. After a
  // refusal or the last reply, input flows to be dropped.
  bool hold = false;
  switch (stage_) {
    case Stage::kAnswering:
    case Stage::kReplying:
      hold = parser_.State() != ReceiveState::kBody;
      break;
    case Stage::kReading:
    case Stage::kRefusing:
    case Stage::kEnded:
      break;
  }
  HoldReceiving(hold);
}

// ------------------------------------------------------------- reception

void HttpConnection::OnDataAvailable(int) {
  switch (stage_) {
    case Stage::kRefusing:
    case Stage::kEnded:
      // What the client sends after a refusal or after the last reply could
      // never be answered: it is taken and dropped unprocessed.
      Consume(PendingBytes());
      break;
    default:
      if (parser_.State() == ReceiveState::kBody) {
        ReadBody();
      } else if (stage_ == Stage::kReading) {
        ReadHead();
      }
      break;
  }
  ReleaseStateWhenIdle();
}

void HttpConnection::ReadHead() {
  RequestState& state = State();
  const RequestParser::Result result = parser_.ParseHead(ReceivedBytes(), state.Request, Server->Port());
  Consume(result.consumed);
  switch (result.status) {
    case RequestParser::Status::kNeedMore:
      return;
    case RequestParser::Status::kComplete:
      AnswerRequest();
      return;
    case RequestParser::Status::kError:
      if (std::optional<ErrorReply> refusal = RefusalFor(result.error, state.Request)) {
        RefuseRequest(*refusal);
      } else {
        // More header than any real client sends: the connection ends at
        // once, without a reply and without reading on, rather than growing
        // or waiting without bound. No reply has been queued, so there is
        // nothing for a staged close to deliver.
        Close();
      }
      return;
  }
}

void HttpConnection::ReadBody() {
  // A request body is never read by anyone: it is received and dropped
  // while the reply goes out; only the bytes after it are the next request.
  Consume(parser_.TakeBody(PendingBytes()));
  if (parser_.State() != ReceiveState::kBody) Settle();
}

void HttpConnection::AnswerRequest() {
  RequestState& state = State();
  ReleaseBody();
  const RequestReader& request = state.Request;
  exchange_ = Exchange{};
  exchange_.keep_open = request.StayOpen;
  exchange_.body_wanted = request.BodyWanted;
  if (KeepAliveSeconds > 0) {
    --RequestsLeft;
    if (exchange_.keep_open) exchange_.keep_open = RequestsLeft > 0;
  }
  state.RangeList.clear();
  if (!request.RangeHeader().empty()) ParseRangeHeader(state.RangeList, request.RangeHeader());
  MoveTo(Stage::kAnswering);
  switch (request.KnownMethod()) {
    case RequestMethod::kGet:
      ProcessGet();
      return;
    case RequestMethod::kHead:
      MapDocument();
      ServeDocument();
      return;
    case RequestMethod::kPost:
      ProcessPost();
      return;
    case RequestMethod::kOther:
      CloseAfterReply();
      SendErrorReply(ErrorReply::NotImplemented);
      return;
  }
}

void HttpConnection::RefuseRequest(ErrorReply reply) {
  // Nothing of the request is processed, and nothing the client sends after
  // it is read as a request: it is received and dropped while the refusal
  // goes out, then sending is shut down.
  exchange_ = Exchange{};
  exchange_.body_wanted = State().Request.BodyWanted;
  parser_.Reset();
  MoveTo(Stage::kAnswering);
  SendErrorReply(reply);
  MoveTo(Stage::kRefusing);
}

// ------------------------------------------------------------- processing

void HttpConnection::ProcessGet() {
  // The hook sees the request before its path is mapped: a request it
  // answers itself (a JSON request) never touches the file system or the
  // file cache. Only what it leaves to the server is mapped and served.
  if (Server->OnGetDocument && Server->OnGetDocument(*Server, *this) == GetOutcome::kAnswered) return;
  // A hook that replied and still left the request to the server has
  // answered it all the same: a request gets one reply.
  if (stage_ != Stage::kAnswering) return;
  MapDocument();
  ServeDocument();
}

void HttpConnection::ProcessPost() {
  // No request body is taken in: a POST is answered as a document that
  // cannot be posted to (403 outside the root, else 404), its body dropped.
  // One without a length cannot be told from the next request: 400, closed.
  if (!State().Request.HasContentLength) {
    CloseAfterReply();
    SendErrorReply(ErrorReply::BadRequest);
    return;
  }
  MapDocument();
  SendErrorReply(State().Mapped.OutsideRoot ? ErrorReply::Forbidden : ErrorReply::NotFound);
}

void HttpConnection::MapDocument() {
  RequestState& state = State();
  MapDocumentPath(DocDir(), state.Request.Path(), state.Mapped);
  state.Opened = {};
  if (state.Request.KnownMethod() != RequestMethod::kPost && !state.Mapped.OutsideRoot) {
    // A GET or HEAD whose document lies inside the root finds its file while
    // the default-document rule looks for it: from the server's file cache,
    // else by one open that serves the rule, the check that the file can be
    // read and the reply. Nothing outside the root is opened.
    state.Opened = Server->FileCache().Open(DocDir(), state.Mapped.Document, DefaultDoc());
  } else {
    ApplyDefaultDocument(state.Mapped.Document, DefaultDoc());
  }
}

void HttpConnection::ServeDocument() {
  // The file is found once: the check that it can be read and the reply
  // share what mapping found. A file that cannot be opened is not found,
  // unless the process has run out of descriptors.
  RequestState& state = State();
  if (state.Mapped.OutsideRoot) {
    SendErrorReply(ErrorReply::Forbidden);
    return;
  }
  std::shared_ptr<const CachedFile> file;
  int error = 0;
  if (state.Opened.settled) {
    file = std::move(state.Opened.file);
  } else {
    file = OpenUncached(state.Mapped.Document, error);
    // Out of descriptors, the cache gives back the ones it holds first.
    if (!file && OutOfDescriptors(error) && Server->FileCache().GiveBackDescriptors() > 0)
      file = OpenUncached(state.Mapped.Document, error);
  }
  state.Opened = {};
  if (file) {
    SendFileReply(std::move(file));
  } else if (OutOfDescriptors(error)) {
    // The file may well be there: "not found" would be wrong, and kept. The
    // connection ends, which gives a descriptor back.
    CloseAfterReply();
    SendErrorReply(ErrorReply::ServiceUnavailable);
  } else {
    SendErrorReply(ErrorReply::NotFound);
  }
}

// ------------------------------------------------------------- replies

void HttpConnection::StartReply() {
  // A request gets one reply: a second one would put bytes on the wire that
  // no request asked for, and the client would read them as the answer to
  // its next request.
  assert(stage_ == Stage::kAnswering && "a reply was started twice, or outside a request");
  MoveTo(Stage::kReplying);
}

KeepAliveState HttpConnection::KeepAlive() const {
  const RequestReader& request = Request();
  return KeepAliveState{request.ProtocolLevel, exchange_.keep_open, request.ClientKeepAlive, KeepAliveSeconds,
                        RequestsLeft};
}

void HttpConnection::SendReplyHead(ReplyHead& head) {
  StartReply();
  const KeepAliveState keep_alive = KeepAlive();
  head.version = Request().ReplyVersion();
  head.keep_alive = &keep_alive;
  head.has_last_modified = exchange_.document_found;
  head.last_modified = exchange_.document_time;
  std::string& text = HeaderScratch();
  AppendReplyHead(text, head);
  Queue(text);
}

void HttpConnection::SendErrorReply(ErrorReply reply) {
  exchange_.body_source = Exchange::Source::kNone;
  exchange_.status = ErrorStatusCode(reply);
  // Header and body are built in scratch buffers and leave in one send.
  std::string& body = BodyScratch();
  AppendErrorReplyBody(body, reply, Request().Path());
  ReplyHead head;
  head.status = ErrorStatus(reply);
  head.content_type = ErrorContentType(reply);
  head.content_length = body.size();
  SendReplyHead(head);
  // A page that ends the connection takes the end of the stream with it.
  if (!exchange_.keep_open) EndAfterReply();
  Send(exchange_.body_wanted ? std::string_view(body) : std::string_view());
}

void HttpConnection::SendTextReply(std::string_view status, std::string_view content_type,
                                    std::string_view header, std::string_view body) {
  ReleaseBody();
  ReplyBody& reply_body = State().Body;
  reply_body.Clear();
  reply_body.AddText(body);
  exchange_.body_source = Exchange::Source::kPieces;
  exchange_.status = status.empty() ? 200 : StatusCodeOf(status);
  ReplyHead head;
  head.form = ReplyForm::kStream;
  head.status = status.empty() ? "200 OK" : status;
  head.content_type = content_type.empty() ? "text/html" : content_type;
  head.content_length = body.size();
  head.extra_lines = header;
  SendReplyHead(head);
  StartBody();
}

void HttpConnection::SendFileReply(std::shared_ptr<const CachedFile> file) {
  RequestState& state = State();
  const struct stat& info = file->info;
  // The withheld files' identities are those of now: the cache looks them up
  // again whenever a change may have given another file their names.
  if (Server->FileCache().IsWithheld(state.Mapped.Document, info, Server->WithheldFiles)) {
    SendErrorReply(ErrorReply::NotFound);
    return;
  }
  const std::string& document = state.Mapped.Document;
  if (Server->MimeTypesList != nullptr)
    AssignContentType(*Server->MimeTypesList, document, *file, state.DocumentType);
  else
    state.DocumentType.assign(FixedContentType(document));

  const int64_t file_size = info.st_size;
  const ByteRangeList& ranges = state.RangeList;
  ReplyBody& body = state.Body;
  ReplyHead head;
  exchange_.status = 200;
  head.status = "200 OK";
  head.content_type = state.DocumentType;
  switch (LayOutRanges(ranges, file_size, state.DocumentType, body)) {
    case RangeReply::kPartial:
      exchange_.status = 206;
      head.status = "206 Partial Content";
      if (ranges.size() == 1) {
        head.content_range = &ranges.front();
        head.document_size = file_size;
      } else {
        head.content_type = kMultipartByteRanges;
      }
      break;
    case RangeReply::kNotSatisfiable:
      SendErrorReply(ErrorReply::RangeNotSatisfiable);
      return;
    case RangeReply::kWholeFile:
      body.AddFileSpan(0, static_cast<uint64_t>(file_size));
      head.accept_ranges = true;
      break;
  }
  // Only a reply with the file says when it was last written.
  exchange_.document_found = true;
  exchange_.document_time = static_cast<int64_t>(info.st_mtim.tv_sec);
  state.BodyFile = std::move(file);
  exchange_.body_source = Exchange::Source::kPieces;
  head.content_length = body.Size();
  SendReplyHead(head);
  StartBody();
}

void HttpConnection::StartBody() {
  exchange_.body_sent = 0;
  exchange_.body_size = exchange_.body_wanted ? State().Body.Size() : 0;
  if (!exchange_.body_wanted) {
    // HEAD: the head goes out alone, and the reply is complete once it has.
    Send({});
    return;
  }
  const uint64_t size = exchange_.body_size;
  if (size > 0) {
    const int32_t max_block = std::max(Server->MaxBlkSize, 1);
    if (static_cast<uint64_t>(block_size_) < size && block_size_ < max_block)
      block_size_ = static_cast<int32_t>(std::min<uint64_t>(size, static_cast<uint64_t>(max_block)));
    // The socket's send buffer is left to the system: a size set here would
    // fix it and turn off its growth with the connection's pace, so a fast
    // reader would be served in smaller steps and more loop turns.
  }
  SendNextBlock();
}

void HttpConnection::OnDataSent(int) {
  SendNextBlock();
  ReleaseStateWhenIdle();
}

void HttpConnection::SendNextBlock() {
  // Runs once a reply has begun and whenever the socket has drained. A drain
  // of an earlier reply finds none under way.
  if (stage_ != Stage::kReplying && stage_ != Stage::kRefusing) return;
  if (exchange_.body_source == Exchange::Source::kNone) {
    // A reply without a body of its own (an error page) is complete once
    // its bytes have drained.
    EndReply();
    return;
  }
  if (exchange_.body_size == 0) Send({});
  if (exchange_.body_sent < exchange_.body_size) {
    uint64_t count = std::min<uint64_t>(static_cast<uint64_t>(block_size_), exchange_.body_size - exchange_.body_sent);
    // A block ending inside a file span that goes out with sendfile takes
    // the rest of that span: it costs no memory, and the socket then drains
    // the span without a loop turn per block.
    count = State().Body.BlockEnd(exchange_.body_sent, count, kCopiedFilePiece) - exchange_.body_sent;
    QueueBlock(count);
    exchange_.body_sent += count;
    // The last block of a reply that ends the connection takes the end of
    // the stream with it.
    if (exchange_.body_sent == exchange_.body_size && !exchange_.keep_open) EndAfterReply();
    if (Connected()) Send({});
    return;
  }
  ReleaseBody();
  EndReply();
}

void HttpConnection::QueueBlock(uint64_t count) {
  // Spans of a file held in memory are cut from its bytes. Spans of an open
  // file (the whole file or one range) up to kCopiedFilePiece are copied
  // into the send queue, larger ones go out with sendfile, whatever the block
  // size; text is copied.
  RequestState& state = State();
  const CachedFile* body_file = state.BodyFile.get();
  const int file = body_file != nullptr ? body_file->fd.Get() : -1;
  state.Body.ForEachSlice(exchange_.body_sent, count, [&](const BodySlice& slice) {
    if (!Connected()) return;  // a piece could not be read: the connection is gone
    if (slice.kind == BodyPiece::kText) {
      Queue(slice.text);
    } else if (body_file != nullptr && body_file->held_in_memory) {
      Queue(std::string_view(body_file->bytes).substr(static_cast<size_t>(slice.file_offset),
                                                      static_cast<size_t>(slice.length)));
    } else if (slice.piece_length <= kCopiedFilePiece) {
      QueueFileBytes(file, slice.file_offset, static_cast<size_t>(slice.length));
    } else {
      QueueFile(file, slice.file_offset, slice.length);
    }
  });
}

void HttpConnection::EndReply() {
  if (!exchange_.keep_open) {
    EndAfterReply();
    MoveTo(Stage::kEnded);
    return;
  }
  MoveTo(Stage::kReading);
}

void HttpConnection::EndAfterReply() {
  // The socket layer's staged close: what the client still sends (the rest
  // of a body, a request after its last) is read and dropped until it ends
  // its stream, instead of answered with a reset that can cost it the reply.
  ShutdownSend();
}

void HttpConnection::ReleaseBody() {
  exchange_.body_source = Exchange::Source::kNone;
  if (state_ != nullptr) state_->BodyFile.reset();
}

}  // namespace orvel::server
