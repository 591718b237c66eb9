#include "server/http_connection.h"

#include <sys/stat.h>

#include <algorithm>
#include <cassert>
#include <cerrno>
#include <charconv>
#include <system_error>

#include "platform/regular_file.h"
#include "server/http_server.h"
#include "server/map_document.h"
#include "server/mime_types_list.h"

namespace orvel::server {

// A file the cache holds as bytes is always small enough to be copied into
// the send queue whole.
static_assert(DocumentCache::kHeldFileSize == THttpConnection::kCopiedFilePiece);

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
// kept by the cache (a document a hook chose), else nullptr with `error` set.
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
void AssignContentType(TMimeTypesList& table, const std::string& document, const CachedFile& file,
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
const THttpDocumentSettings kNoDocuments;
const RequestReader kNoRequest;
const THttpRangeList kNoRanges;
const std::string kNoText;

}  // namespace

void THttpRequestState::Clear(size_t kept_capacity) {
  if (Request.Capacity() > kept_capacity) Request.Reset();
  RangeList.clear();
  if (RangeList.capacity() * sizeof(THttpRange) > kept_capacity) THttpRangeList().swap(RangeList);
  ShrinkText(Mapped.Document, kept_capacity);
  ShrinkText(DocumentType, kept_capacity);
  ShrinkText(OpenedName, kept_capacity);
  Opened = {};
  Body.Clear();
  if (Body.Capacity() > kept_capacity) Body = ReplyBody();
  BodyFile.reset();
  if (BlockBufferSize > 0 && static_cast<size_t>(BlockBufferSize) > kept_capacity) {
    BlockBuffer.reset();
    BlockBufferSize = 0;
  }
}

THttpConnection::THttpConnection(platform::EventLoop& loop) : platform::SocketClient(loop) {}

THttpConnection::~THttpConnection() = default;

// ------------------------------------------------------------- state

const THttpDocumentSettings& THttpConnection::Documents() const { return documents_ ? *documents_ : kNoDocuments; }

const RequestReader& THttpConnection::Request() const { return state_ ? state_->Request : kNoRequest; }

const THttpRangeList& THttpConnection::RangeList() const { return state_ ? state_->RangeList : kNoRanges; }

const std::string& THttpConnection::AuthRealm() const { return state_ ? state_->AuthRealm : kNoText; }

const std::string& THttpConnection::Document() const { return state_ ? state_->Mapped.Document : kNoText; }

const std::string& THttpConnection::DocumentType() const { return state_ ? state_->DocumentType : kNoText; }

THttpRequestState& THttpConnection::AcquireState() {
  state_ = Server != nullptr ? Server->AcquireRequestState() : std::make_unique<THttpRequestState>();
  return *state_;
}

void THttpConnection::ReleaseStateWhenIdle() {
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

void THttpConnection::MoveTo(Stage next) {
  stage_ = next;
  Settle();
}

void THttpConnection::Settle() {
  // While a request is answered, the bytes after it (a pipelined request)
  // wait in the socket layer, so the reply under way is never disturbed;
  // only the request's own body flows, received and handed over or
  // dropped. After a refusal or the last reply, input flows to be dropped.
  bool hold = false;
  switch (stage_) {
    case Stage::kAnswering:
    case Stage::kReplying:
    case Stage::kAwaitingDone:
      hold = parser_.State() != hcPostedData;
      break;
    case Stage::kReading:
    case Stage::kRefusing:
    case Stage::kEnded:
      break;
  }
  HoldReceiving(hold);
}

// ------------------------------------------------------------- reception

void THttpConnection::OnDataAvailable(int error) {
  switch (stage_) {
    case Stage::kRefusing:
    case Stage::kEnded:
      // What the client sends after a refusal or after the last reply could
      // never be answered: it is taken and dropped unprocessed.
      Consume(PendingBytes());
      break;
    default:
      if (parser_.State() == hcPostedData) {
        ReadBody(error);
      } else if (stage_ == Stage::kReading) {
        ReadHead();
      }
      break;
  }
  ReleaseStateWhenIdle();
}

void THttpConnection::ReadHead() {
  THttpRequestState& state = State();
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
        // More header than any real client sends: the connection ends
        // without a reply rather than growing without bound.
        Close();
      }
      return;
  }
}

void THttpConnection::ReadBody(int error) {
  if (DataAccepted) {
    if (Server->OnPostedData) Server->OnPostedData(*Server, *this, error);
  } else {
    // A body that nobody reads is received and dropped while the reply goes
    // out; only the bytes after it are the next request.
    Consume(parser_.TakeBody(PendingBytes()));
  }
  if (parser_.State() != hcPostedData) Settle();
}

size_t THttpConnection::ReceiveBodyBytes(char* buffer, size_t count) {
  if (parser_.State() != hcPostedData) return Receive(buffer, count);
  const size_t wanted = static_cast<size_t>(std::min<uint64_t>(count, static_cast<uint64_t>(parser_.BodyRemaining())));
  const size_t received = Receive(buffer, wanted);
  parser_.TakeBody(received);
  if (parser_.State() != hcPostedData) Settle();
  return received;
}

void THttpConnection::AnswerRequest() {
  THttpRequestState& state = State();
  ReleaseBody();
  BodySize = 0;
  BodySent = 0;
  ReplyStatus = 0;
  if (KeepAliveSeconds > 0) --RequestsLeft;
  state.RangeList.clear();
  if (!state.Request.HdrRange().empty()) ParseRangeHeader(state.RangeList, state.Request.HdrRange());
  DataAccepted = false;
  MoveTo(Stage::kAnswering);
  ProcessRequest();
}

void THttpConnection::RefuseRequest(ErrorReply reply) {
  // Nothing of the request is processed, and nothing the client sends after
  // it is read as a request: it is received and dropped while the refusal
  // goes out, then sending is shut down.
  State().Request.StayOpen = false;
  parser_.Reset();
  ArrangeCloseAfterReply();
  MoveTo(Stage::kAnswering);
  SendErrorReply(reply);
  MoveTo(Stage::kRefusing);
}

// ------------------------------------------------------------- processing

void THttpConnection::ProcessRequest() {
  RequestReader& request = State().Request;
  if (request.StayOpen && KeepAliveSeconds > 0) request.StayOpen = RequestsLeft > 0;
  if (Server->OnBeforeProcessRequest) Server->OnBeforeProcessRequest(*Server, *this);
  CheckAuthorization();
  std::string_view method = request.ReqMethod();
  // A GET is mapped only once its hook has left it to the server (ProcessGet).
  if (method != "GET") MapDocument();
  if (method == "GET") {
    ProcessGet();
  } else if (method == "POST") {
    ProcessPost();
  } else if (method == "HEAD") {
    ProcessHead();
  } else {
    bool handled = false;
    if (Server->OnUnknownRequestMethod) Server->OnUnknownRequestMethod(*Server, *this, handled);
    if (!handled) {
      State().Request.StayOpen = false;
      ArrangeCloseAfterReply();
      SendNotImplementedReply();
    }
  }
  if (Server->OnBeforeAnswer) Server->OnBeforeAnswer(*Server, *this);
}

void THttpConnection::CheckAuthorization() {
  AuthTypes = Server->AuthTypes;
  State().AuthRealm.assign(Server->AuthRealm);
  if (Server->OnAuthGetType) Server->OnAuthGetType(*Server, *this);
  // No authentication scheme is offered: a request is authorised when none is
  // asked for, and refused otherwise.
  Authorized = (AuthTypes & ~atNone) == 0;
}

void THttpConnection::MapDocument() {
  THttpRequestState& state = State();
  MapDocumentPath(DocDir(), state.Request.Path(), state.Mapped);
  state.Opened = {};
  const std::string_view method = state.Request.ReqMethod();
  if ((method == "GET" || method == "HEAD") && !state.Mapped.OutsideRoot) {
    // A GET or HEAD whose document lies inside the root finds its file while
    // the default-document rule looks for it: from the server's file cache,
    // else by one open that serves the rule, the check that the file can be
    // read and the reply. Nothing outside the root is opened.
    state.Opened = Server->FileCache().Open(DocDir(), state.Mapped.Document, DefaultDoc());
    if (state.Opened.settled) state.OpenedName.assign(state.Mapped.Document);
  } else {
    ApplyDefaultDocument(state.Mapped.Document, DefaultDoc());
  }
}

THttpGetFlag THttpConnection::InitialFlags() const {
  if (!Authorized) return hg401;
  if (OutsideRoot() && !(Options & hoAllowOutsideRoot)) return hg403;
  if ((Options & hoAllowDirList) && PathIsDirectory(Document())) return hgSendDirList;
  return hgSendDoc;
}

void THttpConnection::CarryOutErrorFlag(THttpGetFlag flags) {
  if (!State().Request.StayOpen) ArrangeCloseAfterReply();
  switch (flags) {
    case hg404: SendNotFoundReply(); return;
    case hg403: SendForbiddenReply(); return;
    case hg401: SendUnauthorizedReply(); return;
    default: SendBadRequestReply(); return;
  }
}

void THttpConnection::ProcessGet() {
  // The hook sees the request before its path is mapped: a request it
  // answers itself (a JSON request) never touches the file system or the
  // file cache. What it leaves to the server is mapped and served.
  THttpGetFlag flags = Authorized ? hgSendDoc : hg401;
  if (Server->OnGetDocument) Server->OnGetDocument(*Server, *this, flags);
  if (flags == hgSendDoc) {
    MapDocument();
    flags = InitialFlags();
  }
  if (flags == hgSendDoc) {
    SendOpenedDocument(true);
    return;
  }
  State().Opened = {};
  CarryOutFlags(flags, hg400);
}

void THttpConnection::ProcessHead() {
  THttpGetFlag flags = InitialFlags();
  if (Server->OnHeadDocument) Server->OnHeadDocument(*Server, *this, flags);
  if (flags == hgSendDoc) {
    SendOpenedDocument(false);
    return;
  }
  State().Opened = {};
  // HEAD does not answer hg400: like hgAcceptData it sends nothing.
  CarryOutFlags(flags, hgAcceptData);
}

void THttpConnection::SendOpenedDocument(bool send_body) {
  // The file is found once: the check that it can be read and the reply
  // share what mapping found when the hook left the document as it was. A
  // file that cannot be opened is not found, unless the process has run out
  // of descriptors.
  THttpRequestState& state = State();
  std::shared_ptr<const CachedFile> file;
  int error = 0;
  if (state.Opened.settled && state.OpenedName == state.Mapped.Document) {
    file = std::move(state.Opened.file);
  } else {
    file = OpenUncached(state.Mapped.Document, error);
    // Out of descriptors, the cache gives back the ones it holds first.
    if (!file && OutOfDescriptors(error) && Server->FileCache().GiveBackDescriptors() > 0)
      file = OpenUncached(state.Mapped.Document, error);
  }
  state.Opened = {};
  if (file) {
    SendFileReply(send_body, std::move(file));
  } else if (OutOfDescriptors(error)) {
    // The file may well be there: "not found" would be wrong, and kept. The
    // connection ends, which gives a descriptor back.
    state.Request.StayOpen = false;
    ArrangeCloseAfterReply();
    SendErrorReply(ErrorReply::ServiceUnavailable);
  } else {
    CarryOutErrorFlag(hg404);
  }
}

void THttpConnection::CarryOutFlags(THttpGetFlag flags, THttpGetFlag bad_request_as) {
  if (flags == hg400) flags = bad_request_as;
  switch (flags) {
    case hgSendStream: SendBodyStream(); return;
    case hg404:
    case hg403:
    case hg401:
    case hg400: CarryOutErrorFlag(flags); return;
    case hgSendDirList:
      // Listings are never offered: a folder without its default document is
      // not found.
      CarryOutErrorFlag(hg404);
      return;
    case hgAcceptData:
      if (!State().Request.StayOpen) EndWithoutReply();
      return;
    case hgSendDoc:
    case hgWillSendMySelf: return;
  }
}

void THttpConnection::ProcessPost() {
  RequestReader& request = State().Request;
  if (!request.HasContentLength || request.HdrContentLength < 0) {
    request.StayOpen = false;
    ArrangeCloseAfterReply();
    SendBadRequestReply();
    return;
  }
  THttpGetFlag flags = !Authorized ? hg401 : (OutsideRoot() && !(Options & hoAllowOutsideRoot)) ? hg403 : hg404;
  // The body, if any, is already being read (the parser framed it); the hook
  // decides whether it is handed over or dropped.
  if (Server->OnPostDocument) Server->OnPostDocument(*Server, *this, flags);
  switch (flags) {
    case hg404:
    case hg403:
    case hg401: CarryOutErrorFlag(flags); return;
    case hg400:
      State().Request.StayOpen = false;
      ArrangeCloseAfterReply();
      SendBadRequestReply();
      return;
    case hgAcceptData: DataAccepted = true; return;
    default:
      if (!State().Request.StayOpen) EndWithoutReply();
      return;
  }
}

// ------------------------------------------------------------- replies

void THttpConnection::StartReply() {
  // A request gets one reply: a second one would put bytes on the wire that
  // no request asked for, and the client would read them as the answer to
  // its next request.
  assert(stage_ == Stage::kAnswering && "a reply was started twice, or outside a request");
  MoveTo(Stage::kReplying);
}

KeepAliveState THttpConnection::KeepAlive() const {
  const RequestReader& request = Request();
  return KeepAliveState{request.ProtocolLevel, request.StayOpen, request.ClientKeepAlive, KeepAliveSeconds,
                        RequestsLeft};
}

std::string THttpConnection::ConnectionHeaderLines() const {
  std::string lines;
  AppendConnectionHeaderLines(lines, KeepAlive());
  return lines;
}

void THttpConnection::SendHeaderBlock(std::string_view header) {
  const std::string& persistent = Server->PersistentHeader;
  if (persistent.empty() || header.size() < 2) {
    Queue(header);
    return;
  }
  Queue(header.substr(0, header.size() - 2));
  Queue(persistent);
  Queue(header.substr(header.size() - 2));
}

void THttpConnection::SendErrorReply(ErrorReply reply) {
  StartReply();
  body_source_ = BodySource::kNone;
  const RequestReader& request = State().Request;
  // Header and body are built in scratch buffers and leave in one send.
  std::string& body = BodyScratch();
  AppendErrorReplyBody(body, reply, request.Path());
  const KeepAliveState keep_alive = KeepAlive();
  ReplyHead head;
  head.version = request.ReplyVersion();
  head.status = ErrorStatus(reply);
  head.content_type = ErrorContentType(reply);
  head.content_length = body.size();
  head.keep_alive = &keep_alive;
  head.persistent_lines = Server->PersistentHeader;
  std::string& header = HeaderScratch();
  AppendReplyHead(header, head);
  Queue(header);
  ReplyStatus = ErrorStatusCode(reply);
  // A page that ends the connection takes the end of the stream with it.
  if (CloseAfterReply) EndSending();
  Send(request.BodyWanted ? std::string_view(body) : std::string_view());
}

void THttpConnection::SendTextReply(THttpGetFlag& flags, std::string_view status, std::string_view content_type,
                                    std::string_view header, std::string_view body) {
  ReleaseBody();
  ReplyBody& reply_body = State().Body;
  reply_body.Clear();
  reply_body.AddText(body);
  body_source_ = BodySource::kPieces;
  SendStreamForm(flags, status, content_type, header, body.size());
}

void THttpConnection::SendStreamReply(THttpGetFlag& flags, std::string_view status, std::string_view content_type,
                                      std::string_view header) {
  body_source_ = DocStream ? BodySource::kStream : BodySource::kNone;
  SendStreamForm(flags, status, content_type, header, DocStream ? static_cast<uint64_t>(DocStream->Size()) : 0);
}

void THttpConnection::SendStreamForm(THttpGetFlag& flags, std::string_view status, std::string_view content_type,
                                     std::string_view header, uint64_t content_length) {
  flags = hgWillSendMySelf;
  StartReply();
  const RequestReader& request = State().Request;
  ReplyStatus = status.empty() ? 200 : StatusCodeOf(status);
  const KeepAliveState keep_alive = KeepAlive();
  ReplyHead head;
  head.form = ReplyForm::kStream;
  head.version = request.ReplyVersion();
  head.status = status.empty() ? "200 OK" : status;
  head.content_type = content_type.empty() ? "text/html" : content_type;
  head.content_length = content_length;
  head.keep_alive = &keep_alive;
  head.extra_lines = header;
  head.persistent_lines = Server->PersistentHeader;
  std::string& text = HeaderScratch();
  AppendReplyHead(text, head);
  Queue(text);
  if (!request.BodyWanted) {
    BodySent = 0;
    BodySize = 0;
    Send({});
  } else if (body_source_ == BodySource::kPieces) {
    StartBody(State().Body.Size());
  } else {
    SendBodyStream();
  }
}

void THttpConnection::SendDocumentReply(bool send_body) {
  int error = 0;
  std::shared_ptr<const CachedFile> file = OpenUncached(Document(), error);
  if (!file) throw std::system_error(error ? error : ENOENT, std::system_category(), "cannot open " + Document());
  SendFileReply(send_body, std::move(file));
}

void THttpConnection::SendFileReply(bool send_body, std::shared_ptr<const CachedFile> file) {
  THttpRequestState& state = State();
  RequestReader& request = state.Request;
  request.BodyWanted = send_body;
  const struct stat& info = file->info;
  // The withheld files' identities are those of now: the cache looks them up
  // again whenever a change may have given another file their names.
  if (Server->FileCache().IsWithheld(state.Mapped.Document, info, Server->WithheldFiles)) {
    CarryOutErrorFlag(hg404);
    return;
  }
  const std::string& document = state.Mapped.Document;
  DocumentFound = true;
  DocumentTime = static_cast<int64_t>(info.st_mtim.tv_sec);
  if (Server->MimeTypesList != nullptr)
    AssignContentType(*Server->MimeTypesList, document, *file, state.DocumentType);
  else
    state.DocumentType.assign(FixedContentType(document));
  if (Server->OnHttpMimeContentType) Server->OnHttpMimeContentType(*Server, *this, document, state.DocumentType);

  const int64_t file_size = info.st_size;
  const THttpRangeList& ranges = state.RangeList;
  ReplyBody& body = state.Body;
  ReplyHead head;
  int status = 200;
  head.status = "200 OK";
  head.content_type = state.DocumentType;
  switch (LayOutRanges(ranges, file_size, state.DocumentType, body)) {
    case RangeReply::kPartial:
      status = 206;
      head.status = "206 Partial Content";
      if (ranges.size() == 1) {
        head.content_range = &ranges.front();
        head.document_size = file_size;
      } else {
        head.content_type = kMultipartByteRanges;
      }
      break;
    case RangeReply::kNotSatisfiable:
      if (!request.StayOpen) ArrangeCloseAfterReply();
      SendRangeNotSatisfiableReply();
      return;
    case RangeReply::kWholeFile:
      body.AddFileSpan(0, static_cast<uint64_t>(file_size));
      head.accept_ranges = true;
      break;
  }
  StartReply();
  state.BodyFile = std::move(file);
  body_source_ = BodySource::kPieces;
  const KeepAliveState keep_alive = KeepAlive();
  head.version = request.ReplyVersion();
  head.content_length = body.Size();
  head.has_last_modified = DocumentFound;
  head.last_modified = DocumentTime;
  head.keep_alive = &keep_alive;
  head.persistent_lines = Server->PersistentHeader;
  std::string& header = HeaderScratch();
  AppendReplyHead(header, head);
  ReplyStatus = status;
  Queue(header);
  if (request.BodyWanted) {
    StartBody(body.Size());
  } else {
    BodySent = 0;
    BodySize = 0;
    Send({});
  }
}

void THttpConnection::SendBodyStream() {
  if (stage_ == Stage::kAnswering) StartReply();
  if (DocStream)
    DocStream->Seek(0, SeekOrigin::Begin);
  else
    DocStream = std::make_unique<TMemoryStream>();
  body_source_ = BodySource::kStream;
  StartBody(static_cast<uint64_t>(DocStream->Size()));
}

void THttpConnection::StartBody(uint64_t size) {
  BodySize = size;
  BodySent = 0;
  if (BodySize > 0) {
    const int32_t max_block = std::max(Server->MaxBlkSize, 1);
    if (static_cast<uint64_t>(BlockSize) < BodySize && BlockSize < max_block)
      BlockSize = static_cast<int32_t>(std::min<uint64_t>(BodySize, static_cast<uint64_t>(max_block)));
    // The socket's send buffer is left to the system: a size set here would
    // fix it and turn off its growth with the connection's pace, so a fast
    // reader would be served in smaller steps and more loop turns.
  }
  SendNextBlock();
}

void THttpConnection::ArrangeCloseAfterReply() {
  KeepAliveSeconds = kCloseAfterReplySeconds;
  CloseAfterReply = true;
}

void THttpConnection::OnDataSent(int) {
  SendNextBlock();
  ReleaseStateWhenIdle();
}

void THttpConnection::SendNextBlock() {
  // Runs once a reply has begun and whenever the socket has drained. A drain
  // of an earlier reply finds none under way.
  if (stage_ != Stage::kReplying && stage_ != Stage::kRefusing) return;
  if (CloseAfterReply) {
    MoveTo(Stage::kEnded);
    TriggerAfterAnswer();
    EndSending();
    return;
  }
  if (body_source_ == BodySource::kNone) {
    // A reply without a body of its own (an error page) is complete once
    // its bytes have drained.
    TriggerAfterAnswer();
    EndReply(false);
    return;
  }
  if (BodySize == 0) Send({});
  if (BodySent < BodySize) {
    uint64_t count = std::min<uint64_t>(static_cast<uint64_t>(BlockSize), BodySize - BodySent);
    // A block of pieces ending inside a file span that goes out with
    // sendfile takes the rest of that span: it costs no memory, and the
    // socket then drains the span without a loop turn per block.
    if (body_source_ == BodySource::kPieces)
      count = State().Body.BlockEnd(BodySent, count, kCopiedFilePiece) - BodySent;
    QueueBlock(count);
    BodySent += count;
    // The last block of a reply that ends the connection takes the end of
    // the stream with it (EndReply would end sending once it has drained).
    if (BodySent == BodySize && !Request().StayOpen) EndSending();
    if (Connected()) Send({});
    return;
  }
  TriggerAfterAnswer();
  ReleaseBody();
  EndReply(true);
}

void THttpConnection::QueueBlock(uint64_t count) {
  THttpRequestState& state = State();
  if (body_source_ == BodySource::kStream) {
    // A hook's own stream is read through the block buffer.
    if (state.BlockBufferSize < BlockSize) {
      state.BlockBuffer = std::make_unique<char[]>(static_cast<size_t>(BlockSize));
      state.BlockBufferSize = BlockSize;
    }
    int64_t read = DocStream->Read(state.BlockBuffer.get(), static_cast<int64_t>(count));
    Queue(std::string_view(state.BlockBuffer.get(), static_cast<size_t>(std::max<int64_t>(read, 0))));
    return;
  }
  // Spans of a file held in memory are cut from its bytes. Spans of an open
  // file (the whole file or one range) up to kCopiedFilePiece are copied
  // into the send queue, larger ones go out with sendfile, whatever the block
  // size; text is copied.
  const CachedFile* body_file = state.BodyFile.get();
  const int file = body_file != nullptr ? body_file->fd.Get() : -1;
  state.Body.ForEachSlice(BodySent, count, [&](const BodySlice& slice) {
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

void THttpConnection::EndReply(bool stream_reply) {
  parser_.FinishRequest();
  if (!stream_reply) {
    MoveTo(Stage::kReading);
    return;
  }
  const bool stay_open = Request().StayOpen;
  if (!stay_open) EndSending();
  if (Server->OnHttpRequestDone) {
    MoveTo(Stage::kAwaitingDone);
    PostPrivateNotice(kRequestDone);
    return;
  }
  MoveTo(stay_open ? Stage::kReading : Stage::kEnded);
}

void THttpConnection::EndSending() {
  // The socket layer's staged close: what the client still sends (the rest
  // of a body, a request after its last) is read and dropped until it ends
  // its stream, instead of answered with a reset that can cost it the reply.
  ShutdownSend();
}

void THttpConnection::EndWithoutReply() {
  MoveTo(Stage::kEnded);
  EndSending();
}

void THttpConnection::TriggerAfterAnswer() {
  if (Server->OnAfterAnswer) Server->OnAfterAnswer(*Server, *this);
}

void THttpConnection::ReleaseBody() {
  DocStream.reset();
  body_source_ = BodySource::kNone;
  if (state_ != nullptr) state_->BodyFile.reset();
}

void THttpConnection::OnPrivateNotice(uint32_t code) {
  if (code != kRequestDone) return;
  if (Server->OnHttpRequestDone) Server->OnHttpRequestDone(*Server, *this);
  if (stage_ == Stage::kAwaitingDone) MoveTo(Request().StayOpen ? Stage::kReading : Stage::kEnded);
  ReleaseStateWhenIdle();
}

}  // namespace orvel::server
