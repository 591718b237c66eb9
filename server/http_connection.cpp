#include "server/http_connection.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <system_error>

#include "platform/ascii_text.h"
#include "platform/regular_file.h"
#include "server/http_server.h"
#include "server/map_document.h"
#include "server/mime_types_list.h"

namespace orvel::server {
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

// The line as handed over by the socket layer, less one "\n" and then one "\r".
std::string_view StripLine(std::string_view line) {
  if (!line.empty() && line.back() == '\n') line.remove_suffix(1);
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  return line;
}

}  // namespace

void THttpRequestState::Clear(size_t kept_capacity) {
  if (Request.Capacity() > kept_capacity) Request.Reset();
  RangeList.clear();
  if (RangeList.capacity() * sizeof(THttpRange) > kept_capacity) THttpRangeList().swap(RangeList);
  ShrinkText(Mapped.Document, kept_capacity);
  ShrinkText(DocumentType, kept_capacity);
  ShrinkText(OpenedName, kept_capacity);
  Opened = OpenedDocument{};
  if (SpareTextStream && SpareTextStream->Data().capacity() > kept_capacity) SpareTextStream.reset();
  if (BlockBufferSize > 0 && static_cast<size_t>(BlockBufferSize) > kept_capacity) {
    BlockBuffer.reset();
    BlockBufferSize = 0;
  }
}

THttpConnection::THttpConnection(platform::EventLoop& loop) : platform::SocketClient(loop) {
  SetLineMode(true);
}

THttpConnection::~THttpConnection() = default;

// ------------------------------------------------------------- state

const THttpDocumentSettings& THttpConnection::Documents() const {
  static const THttpDocumentSettings kNone;
  return documents_ ? *documents_ : kNone;
}

const RequestReader& THttpConnection::Request() const {
  static const RequestReader kNoRequest;
  return state_ ? state_->Request : kNoRequest;
}

const THttpRangeList& THttpConnection::RangeList() const {
  static const THttpRangeList kNoRanges;
  return state_ ? state_->RangeList : kNoRanges;
}

const std::string& THttpConnection::AuthRealm() const {
  static const std::string kNone;
  return state_ ? state_->AuthRealm : kNone;
}

const std::string& THttpConnection::Document() const {
  static const std::string kNone;
  return state_ ? state_->Mapped.Document : kNone;
}

const std::string& THttpConnection::DocumentType() const {
  static const std::string kNone;
  return state_ ? state_->DocumentType : kNone;
}

THttpRequestState& THttpConnection::State() {
  if (!state_) state_ = Server != nullptr ? Server->AcquireRequestState() : std::make_unique<THttpRequestState>();
  return *state_;
}

void THttpConnection::ReleaseStateWhenIdle() {
  // Runs at the end of each callback of the socket layer, when nothing of
  // the request is on the stack any more (a connection whose callback runs
  // gets no further callbacks, not even from nested loops).
  if (!state_ || replying_ || request_done_pending_) return;
  if (HttpState != hcRequest && !finished_) return;
  ReleaseDocStream();
  if (Server != nullptr) {
    Server->ReleaseRequestState(std::move(state_));
  } else {
    state_.reset();
  }
}

// ------------------------------------------------------------- reception

void THttpConnection::OnDataAvailable(int error) {
  if (finished_) {
    char discard[kDiscardPiece];
    while (Receive(discard, sizeof discard) > 0) {
    }
    ReleaseStateWhenIdle();
    return;
  }
  if (HttpState == hcPostedData && !LineMode()) {
    if (DataAccepted) {
      if (Server->OnPostedData) Server->OnPostedData(*Server, *this, error);
    } else {
      char discard[kDiscardPiece];
      ReceiveBodyBytes(discard, sizeof discard);
    }
    ReleaseStateWhenIdle();
    return;
  }
  HandleLine(StripLine(ReceivedLine()));
  ReleaseStateWhenIdle();
}

void THttpConnection::HandleLine(std::string_view line) {
  switch (HttpState) {
    case hcSendData:
    case hcPostedData:
      if (line.empty()) return;
      HttpState = hcRequest;
      [[fallthrough]];
    case hcRequest:
      if (!line.empty()) StartRequest(line);
      return;
    case hcHeader:
      if (line.empty()) {
        EndOfHeaders();
        return;
      }
      if (State().Request.AddHeaderLine(line, Server->Port()) == HeaderOutcome::TooLarge) {
        // More header than any real client sends: the connection ends
        // without a reply rather than growing without bound.
        Close();
      }
      return;
  }
}

void THttpConnection::StartRequest(std::string_view line) {
  THttpRequestState& state = State();
  state.RangeList.clear();
  ReleaseDocStream();
  BodySize = 0;
  BodySent = 0;
  AuthTypes = Server->AuthTypes;
  state.AuthRealm.assign(Server->AuthRealm);
  if (KeepAliveSeconds > 0) --RequestsLeft;
  ReplyStatus = 0;
  state.Request.StartRequest(line);
  HttpState = hcHeader;
}

void THttpConnection::EndOfHeaders() {
  THttpRequestState& state = State();
  RequestReader& request = state.Request;
  if (request.Framing != FramingFault::None) {
    // HTTP/1.0 knows no transfer codings, so one there is a malformed
    // request; on later versions it is a coding this server does not read
    // (RFC 9112 sections 6.1 and 6.3).
    const bool unread_coding = request.Framing == FramingFault::TransferCoding && request.ProtocolLevel == 11;
    RefuseRequest(unread_coding ? ErrorReply::NotImplemented : ErrorReply::BadRequest);
    return;
  }
  if (!request.HdrRange().empty()) ParseRangeHeader(state.RangeList, request.HdrRange());
  // A Content-Length frames a body on every method (RFC 9112 section 6.3).
  // A body that nobody reads is received and dropped while the reply goes
  // out; only the bytes after it are the next request.
  DataAccepted = false;
  if (request.HdrContentLength > 0) {
    HttpState = hcPostedData;
    SetLineMode(false);
    BodyRemaining = request.HdrContentLength;
  } else {
    HttpState = hcSendData;
    BodyRemaining = 0;
  }
  // From here until the reply is complete, further requests wait.
  replying_ = true;
  UpdateHold();
  ProcessRequest();
}

void THttpConnection::OnLineTooLong() {
  if (finished_) return;
  // The line cannot be read as its sender meant it, and reading its tail as
  // a line of its own would act on bytes that a front end with a larger
  // limit passed on as part of one header. The request ends here.
  SetLineMode(false);
  if (HttpState != hcHeader) State().Request.Clear();
  RefuseRequest(ErrorReply::BadRequest);
}

void THttpConnection::RefuseRequest(ErrorReply reply) {
  // Nothing of the request is processed, and nothing the client sends after
  // it is read as a request: it is received and dropped while the refusal
  // goes out, then sending is shut down.
  State().Request.StayOpen = false;
  HttpState = hcRequest;
  BodyRemaining = 0;
  ArrangeCloseAfterReply();
  finished_ = true;
  UpdateHold();
  SendErrorReply(reply);
}

size_t THttpConnection::ReceiveBodyBytes(char* buffer, size_t count) {
  if (HttpState != hcPostedData) return Receive(buffer, count);
  size_t wanted = std::min<uint64_t>(count, static_cast<uint64_t>(std::max<int64_t>(BodyRemaining, 0)));
  size_t received = Receive(buffer, wanted);
  BodyRemaining -= static_cast<int64_t>(received);
  if (BodyRemaining <= 0) {
    SetLineMode(true);
    HttpState = hcRequest;
    BodyRemaining = 0;
    UpdateHold();
  }
  return received;
}

void THttpConnection::UpdateHold() {
  // Body bytes keep flowing while a body is read; anything else waits for the
  // reply in progress. Once finished, input is read and dropped.
  bool reading_body = HttpState == hcPostedData && !LineMode();
  HoldReceiving(replying_ && !reading_body && !finished_);
}

// ------------------------------------------------------------- processing

void THttpConnection::ProcessRequest() {
  RequestReader& request = State().Request;
  if (request.StayOpen && KeepAliveSeconds > 0) request.StayOpen = RequestsLeft > 0;
  if (Server->OnBeforeProcessRequest) Server->OnBeforeProcessRequest(*Server, *this);
  MapDocument();
  CheckAuthorization();
  std::string_view method = request.ReqMethod();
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
      SendNotImplementedReply();
      CloseDelayed();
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
  state.Opened = OpenedDocument{};
  if (state.Request.ReqMethod() == "GET" && !state.Mapped.OutsideRoot) {
    // A GET whose document lies inside the root opens its file while the
    // default-document rule looks for it: one open serves the rule, the
    // check that the file can be read and the reply.
    ApplyDefaultDocumentAndOpen(state.Mapped.Document, DefaultDoc(), state.Opened);
    if (state.Opened.settled) state.OpenedName.assign(state.Mapped.Document);
  } else {
    ApplyDefaultDocument(state.Mapped.Document, DefaultDoc());
  }
}

void THttpConnection::ReleaseDocStream() {
  // Small text bodies keep their stream; a large one gives its memory back.
  constexpr size_t kKeptTextCapacity = 4096;
  if (auto* memory = dynamic_cast<TMemoryStream*>(DocStream.get());
      memory != nullptr && memory->Data().capacity() <= kKeptTextCapacity && state_ != nullptr) {
    state_->SpareTextStream.reset(static_cast<TMemoryStream*>(DocStream.release()));
    return;
  }
  DocStream.reset();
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
  THttpGetFlag flags = InitialFlags();
  if (Server->OnGetDocument) Server->OnGetDocument(*Server, *this, flags);
  if (flags == hgSendDoc) {
    // The file is opened once: the check that it can be read and the reply
    // share the descriptor, opened while mapping when the hook left the
    // document as it was.
    THttpRequestState& state = State();
    struct stat info {};
    platform::UniqueFd file;
    if (state.Opened.settled && state.OpenedName == state.Mapped.Document) {
      file = std::move(state.Opened.file);
      info = state.Opened.info;
    } else {
      file = platform::OpenRegularFile(state.Mapped.Document, info);
    }
    state.Opened = OpenedDocument{};
    if (file)
      SendFileReply(true, std::move(file), info);
    else
      CarryOutErrorFlag(hg404);
    return;
  }
  State().Opened = OpenedDocument{};
  CarryOutFlags(flags, hg400);
}

void THttpConnection::ProcessHead() {
  THttpGetFlag flags = InitialFlags();
  if (Server->OnHeadDocument) Server->OnHeadDocument(*Server, *this, flags);
  if (flags == hgSendDoc) {
    // Not opened beforehand: a file that exists but cannot be opened fails
    // inside the reply, and the connection is aborted.
    if (IsRegularFile(Document()))
      SendDocumentReply(false);
    else
      CarryOutErrorFlag(hg404);
    return;
  }
  // HEAD does not answer hg400: like hgAcceptData it sends nothing.
  CarryOutFlags(flags, hgAcceptData);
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
      if (!State().Request.StayOpen) CloseDelayed();
      return;
    case hgSendDoc:
    case hgWillSendMySelf: return;
  }
}

void THttpConnection::ProcessPost() {
  RequestReader& request = State().Request;
  if (!request.HasContentLength || request.HdrContentLength < 0) {
    request.StayOpen = false;
    SendBadRequestReply();
    CloseDelayed();
    return;
  }
  THttpGetFlag flags = !Authorized ? hg401 : (OutsideRoot() && !(Options & hoAllowOutsideRoot)) ? hg403 : hg404;
  // The body, if any, is already being read (EndOfHeaders); the hook decides
  // whether it is handed over or dropped.
  if (Server->OnPostDocument) Server->OnPostDocument(*Server, *this, flags);
  switch (flags) {
    case hg404:
    case hg403:
    case hg401: CarryOutErrorFlag(flags); return;
    case hg400:
      State().Request.StayOpen = false;
      SendBadRequestReply();
      CloseDelayed();
      return;
    case hgAcceptData: DataAccepted = true; return;
    default:
      if (!State().Request.StayOpen) CloseDelayed();
      return;
  }
}

// ------------------------------------------------------------- replies

std::string THttpConnection::ConnectionHeaderLines() const {
  std::string lines;
  const RequestReader& request = Request();
  AppendConnectionHeaderLines(lines, request.ProtocolLevel, request.StayOpen, request.ClientKeepAlive,
                              KeepAliveSeconds, RequestsLeft);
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

void THttpConnection::SendTextReply(THttpGetFlag& flags, std::string_view status, std::string_view content_type,
                                    std::string_view header, std::string_view body) {
  std::unique_ptr<TMemoryStream> stream = std::move(State().SpareTextStream);
  if (stream)
    stream->Assign(body);
  else
    stream = std::make_unique<TMemoryStream>(std::string(body));
  ReleaseDocStream();
  DocStream = std::move(stream);
  SendStreamReply(flags, status, content_type, header);
}

void THttpConnection::SendStreamReply(THttpGetFlag& flags, std::string_view status, std::string_view content_type,
                                      std::string_view header) {
  flags = hgWillSendMySelf;
  replying_ = true;
  const RequestReader& request = State().Request;
  std::string& text = HeaderScratch();
  text.append(request.ReplyVersion());
  if (status.empty()) {
    text.append(" 200 OK\r\n");
    ReplyStatus = 200;
  } else {
    text.append(" ").append(status).append("\r\n");
    int code = 0;
    std::string_view digits = status.substr(0, 3);
    auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), code);
    ReplyStatus = (error == std::errc() && end == digits.data() + digits.size()) ? code : 0;
  }
  text.append("Content-Type: ").append(content_type.empty() ? "text/html" : content_type).append("\r\n");
  AppendConnectionHeaderLines(text, request.ProtocolLevel, request.StayOpen, request.ClientKeepAlive,
                              KeepAliveSeconds, RequestsLeft);
  text.append("Content-Length: ");
  platform::AppendDecimal(text, DocStream ? static_cast<uint64_t>(DocStream->Size()) : 0);
  text.append("\r\n");
  text.append(header);
  text.append(Server->PersistentHeader);
  text.append("\r\n");
  Queue(text);
  if (request.BodyWanted) {
    SendBodyStream();
  } else {
    BodySent = 0;
    BodySize = 0;
    Send({});
  }
}

void THttpConnection::SendErrorReply(ErrorReply reply) {
  replying_ = true;
  const RequestReader& request = State().Request;
  // Header and body are built in scratch buffers and leave in one send.
  std::string& body = BodyScratch();
  AppendErrorReplyBody(body, reply, request.Path());
  std::string& header = HeaderScratch();
  AppendErrorReplyHeaderStart(header, reply, request.ReplyVersion(), body.size());
  AppendConnectionHeaderLines(header, request.ProtocolLevel, request.StayOpen, request.ClientKeepAlive,
                              KeepAliveSeconds, RequestsLeft);
  header.append("\r\n");
  SendHeaderBlock(header);
  ReplyStatus = ErrorStatusCode(reply);
  Send(request.BodyWanted ? std::string_view(body) : std::string_view());
}

void THttpConnection::SendDocumentReply(bool send_body) {
  struct stat info {};
  platform::UniqueFd file = platform::OpenRegularFile(Document(), info);
  if (!file) throw std::system_error(errno ? errno : ENOENT, std::system_category(), "cannot open " + Document());
  SendFileReply(send_body, std::move(file), info);
}

bool THttpConnection::IsWithheld(const struct stat& info) const {
  // The withheld files are looked up anew for every reply: a file replaced by
  // a rename has a new inode.
  for (const std::string& path : Server->WithheldFiles) {
    struct stat withheld {};
    if (::stat(path.c_str(), &withheld) == 0 && withheld.st_dev == info.st_dev && withheld.st_ino == info.st_ino)
      return true;
  }
  return false;
}

void THttpConnection::SendFileReply(bool send_body, platform::UniqueFd opened, const struct stat& info) {
  if (IsWithheld(info)) {
    State().Request.BodyWanted = send_body;
    CarryOutErrorFlag(hg404);
    return;
  }
  replying_ = true;
  THttpRequestState& state = State();
  RequestReader& request = state.Request;
  const std::string& document = state.Mapped.Document;
  request.BodyWanted = send_body;
  DocumentFound = true;
  DocumentTime = static_cast<int64_t>(info.st_mtim.tv_sec);
  if (Server->MimeTypesList != nullptr)
    state.DocumentType.assign(Server->MimeTypesList->ContentTypeOfFile(document));
  else
    state.DocumentType.assign(FixedContentType(document));
  if (Server->OnHttpMimeContentType) Server->OnHttpMimeContentType(*Server, *this, document, state.DocumentType);
  DocStream = std::make_unique<TFileStream>(std::move(opened), info.st_size);
  const int64_t file_size = DocStream->Size();

  int status = 200;
  const THttpRangeList& ranges = state.RangeList;
  if (!ranges.empty()) {
    bool satisfiable = false;
    std::optional<RangePlan> plan = CreateRangePlan(ranges, file_size, state.DocumentType, satisfiable);
    if (plan) {
      DocStream = std::make_unique<THttpRangeStream>(std::move(DocStream), std::move(*plan));
      status = 206;
    } else if (!satisfiable) {
      DocStream.reset();
      if (!request.StayOpen) ArrangeCloseAfterReply();
      SendRangeNotSatisfiableReply();
      return;
    }
  }
  BodySent = 0;
  BodySize = static_cast<uint64_t>(DocStream->Size());

  std::string& header = HeaderScratch();
  header.append(request.ReplyVersion());
  if (status == 200) {
    header.append(" 200 OK\r\nContent-Type: ").append(state.DocumentType);
    header.append("\r\nContent-Length: ");
    platform::AppendDecimal(header, BodySize);
    header.append("\r\nAccept-Ranges: bytes\r\n");
  } else if (ranges.size() == 1) {
    header.append(" 206 Partial Content\r\nContent-Type: ").append(state.DocumentType);
    header.append("\r\nContent-Length: ");
    platform::AppendDecimal(header, BodySize);
    header.append("\r\nContent-Range: bytes ");
    AppendContentRangeText(header, ranges.front(), file_size);
    header.append("\r\n");
  } else {
    header.append(" 206 Partial Content\r\nContent-Type: multipart/byteranges; boundary=").append(kRangeBoundary);
    header.append("\r\nContent-Length: ");
    platform::AppendDecimal(header, BodySize);
    header.append("\r\n");
  }
  if (DocumentFound) {
    header.append("Last-Modified: ");
    AppendHttpDateText(header, DocumentTime);
    header.append(" GMT\r\n");
  }
  AppendConnectionHeaderLines(header, request.ProtocolLevel, request.StayOpen, request.ClientKeepAlive,
                              KeepAliveSeconds, RequestsLeft);
  header.append("\r\n");
  ReplyStatus = status;
  SendHeaderBlock(header);
  if (request.BodyWanted) {
    SendBodyStream();
  } else {
    BodySize = 0;
    Send({});
  }
}

void THttpConnection::SendBodyStream() {
  replying_ = true;
  if (DocStream)
    DocStream->Seek(0, SeekOrigin::Begin);
  else
    DocStream = std::make_unique<TMemoryStream>();
  BodySize = static_cast<uint64_t>(DocStream->Size());
  BodySent = 0;
  if (BodySize > 0) {
    const int32_t max_block = std::max(Server->MaxBlkSize, 1);
    if (static_cast<uint64_t>(BlockSize) < BodySize && BlockSize < max_block)
      BlockSize = static_cast<int32_t>(std::min<uint64_t>(BodySize, static_cast<uint64_t>(max_block)));
    // A block no larger than the buffer the socket started with needs no
    // question to the system.
    if (BlockSize > SendBufferFloor() && SendBufferSize() < BlockSize) SetSendBufferSize(BlockSize);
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
  if (!replying_) return;  // no reply under way: a stray flush of an earlier one
  if (CloseAfterReply) {
    replying_ = false;
    finished_ = true;
    TriggerAfterAnswer();
    ShutdownSend();
    HoldReceiving(false);
    return;
  }
  if (!DocStream) {
    TriggerAfterAnswer();
    FinishReply();
    return;
  }
  if (BodySize == 0) Send({});
  if (BodySent < BodySize) {
    uint64_t count = std::min<uint64_t>(static_cast<uint64_t>(BlockSize), BodySize - BodySent);
    QueueBlock(count);
    BodySent += count;
    if (Connected()) Send({});
    return;
  }
  TriggerAfterAnswer();
  ReleaseDocStream();
  if (!State().Request.StayOpen) {
    ShutdownSend();
    finished_ = true;
  }
  FinishReply();
  request_done_pending_ = true;
  PostPrivateNotice(kRequestDone);
}

void THttpConnection::QueueBlock(uint64_t count) {
  // Spans of a file (a whole body or one range) up to kCopiedFilePiece are
  // copied into the send queue, larger ones go out with sendfile, whatever
  // the block size; framing text and in-memory bodies are copied.
  TStream& stream = *DocStream;
  int64_t position = stream.Position();
  auto queue_file = [this](int fd, uint64_t offset, uint64_t piece, uint64_t span) {
    if (span <= kCopiedFilePiece)
      QueueFileBytes(fd, offset, static_cast<size_t>(piece));
    else
      QueueFile(fd, offset, piece);
  };
  if (auto* file = dynamic_cast<TFileStream*>(&stream)) {
    queue_file(file->Handle(), static_cast<uint64_t>(position), count, BodySize);
  } else if (auto* memory = dynamic_cast<TMemoryStream*>(&stream)) {
    Queue(std::string_view(memory->Data()).substr(static_cast<size_t>(position), count));
  } else if (auto* ranges = dynamic_cast<THttpRangeStream*>(&stream);
             ranges != nullptr && dynamic_cast<TFileStream*>(&ranges->Source()) != nullptr) {
    int source = static_cast<TFileStream&>(ranges->Source()).Handle();
    int64_t end = position + static_cast<int64_t>(count);
    for (const THttpPart& part : ranges->Plan().parts) {
      if (!Connected()) break;  // a piece could not be read: the connection is gone
      int64_t part_end = part.PartOffset + part.PartLength;
      if (part_end <= position || part.PartOffset >= end) continue;
      int64_t from = std::max(position, part.PartOffset) - part.PartOffset;
      int64_t to = std::min(end, part_end) - part.PartOffset;
      if (part.kind == THttpPart::Framing)
        Queue(std::string_view(part.framing).substr(static_cast<size_t>(from), static_cast<size_t>(to - from)));
      else
        queue_file(source, static_cast<uint64_t>(part.PartStart + from), static_cast<uint64_t>(to - from),
                   static_cast<uint64_t>(part.PartLength));
    }
  } else {
    // Any other stream is read through the block buffer.
    THttpRequestState& state = State();
    if (state.BlockBufferSize < BlockSize) {
      state.BlockBuffer = std::make_unique<char[]>(static_cast<size_t>(BlockSize));
      state.BlockBufferSize = BlockSize;
    }
    int64_t read = stream.Read(state.BlockBuffer.get(), static_cast<int64_t>(count));
    Queue(std::string_view(state.BlockBuffer.get(), static_cast<size_t>(std::max<int64_t>(read, 0))));
    return;
  }
  stream.Seek(static_cast<int64_t>(count), SeekOrigin::Current);
}

void THttpConnection::FinishReply() {
  replying_ = false;
  if (HttpState == hcSendData || (HttpState == hcPostedData && BodyRemaining == 0)) {
    HttpState = hcRequest;
    SetLineMode(true);
  }
  UpdateHold();
}

void THttpConnection::TriggerAfterAnswer() {
  if (Server->OnAfterAnswer) Server->OnAfterAnswer(*Server, *this);
}

void THttpConnection::OnPrivateNotice(uint32_t code) {
  if (code != kRequestDone) return;
  request_done_pending_ = false;
  if (Server->OnHttpRequestDone) Server->OnHttpRequestDone(*Server, *this);
  ReleaseStateWhenIdle();
}

}  // namespace orvel::server
