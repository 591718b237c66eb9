#include "server/http_connection.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <system_error>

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

void AppendNumber(std::string& out, uint64_t value) {
  char digits[24];
  auto [end, error] = std::to_chars(digits, digits + sizeof digits, value);
  out.append(digits, end);
}

// The line as handed over by the socket layer, less one "\n" and then one "\r".
std::string_view StripLine(std::string_view line) {
  if (!line.empty() && line.back() == '\n') line.remove_suffix(1);
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  return line;
}

// Opens a file for reading without blocking on special files, and only when
// it is a regular file; `info` receives its size and time.
platform::UniqueFd OpenRegularFile(const std::string& path, struct stat& info) {
  platform::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
  if (!fd) return fd;
  if (::fstat(fd.Get(), &info) != 0 || !S_ISREG(info.st_mode)) return platform::UniqueFd();
  return fd;
}

}  // namespace

THttpConnection::THttpConnection(platform::EventLoop& loop) : platform::SocketClient(loop) {
  SetLineMode(true);
}

THttpConnection::~THttpConnection() = default;

// ------------------------------------------------------------- reception

void THttpConnection::OnDataAvailable(int error) {
  if (finished_) {
    char discard[kDiscardPiece];
    while (Receive(discard, sizeof discard) > 0) {
    }
    return;
  }
  if (HttpState == hcPostedData && !LineMode()) {
    if (DataAccepted) {
      if (Server->OnPostedData) Server->OnPostedData(*Server, *this, error);
      return;
    }
    char discard[kDiscardPiece];
    ReceiveBodyBytes(discard, sizeof discard);
    return;
  }
  HandleLine(StripLine(ReceivedLine()));
}

void THttpConnection::HandleLine(std::string_view line) {
  switch (HttpState) {
    case hcSendData:
    case hcPostedData:
      // A body announced on a method that does not read one: the bytes after
      // the header block are the next request.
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
      if (request_.AddHeaderLine(line, Server->Port()) == HeaderOutcome::TooLarge) {
        // More header than any real client sends: the connection ends
        // without a reply rather than growing without bound.
        Close();
      }
      return;
  }
}

void THttpConnection::StartRequest(std::string_view line) {
  range_list_.clear();
  ReleaseDocStream();
  BodySize = 0;
  BodySent = 0;
  AuthTypes = Server->AuthTypes;
  AuthRealm = Server->AuthRealm;
  if (KeepAliveSeconds > 0) --RequestsLeft;
  ReplyStatus = 0;
  request_.StartRequest(line);
  HttpState = hcHeader;
}

void THttpConnection::EndOfHeaders() {
  if (!request_.HdrRange().empty()) ParseRangeHeader(range_list_, request_.HdrRange());
  HttpState = request_.HdrContentLength > 0 ? hcPostedData : hcSendData;
  // From here until the reply is complete, further requests wait.
  replying_ = true;
  UpdateHold();
  ProcessRequest();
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
  if (request_.StayOpen && KeepAliveSeconds > 0) request_.StayOpen = RequestsLeft > 0;
  if (Server->OnBeforeProcessRequest) Server->OnBeforeProcessRequest(*Server, *this);
  MapDocument();
  CheckAuthorization();
  std::string_view method = request_.ReqMethod();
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
      request_.StayOpen = false;
      SendNotImplementedReply();
      CloseDelayed();
    }
  }
  if (Server->OnBeforeAnswer) Server->OnBeforeAnswer(*Server, *this);
}

void THttpConnection::CheckAuthorization() {
  AuthTypes = Server->AuthTypes;
  AuthRealm = Server->AuthRealm;
  if (Server->OnAuthGetType) Server->OnAuthGetType(*Server, *this);
  // No authentication scheme is offered: a request is authorised when none is
  // asked for, and refused otherwise.
  Authorized = (AuthTypes & ~atNone) == 0;
}

void THttpConnection::MapDocument() {
  MapDocumentPath(DocDir, request_.Path(), mapped_);
  Document.assign(mapped_.Document);
  OutsideRoot = mapped_.OutsideRoot;
  ApplyDefaultDocument(Document, DefaultDoc);
}

void THttpConnection::ReleaseDocStream() {
  // Small text bodies keep their stream; a large one gives its memory back.
  constexpr size_t kKeptTextCapacity = 4096;
  if (auto* memory = dynamic_cast<TMemoryStream*>(DocStream.get());
      memory != nullptr && memory->Data().capacity() <= kKeptTextCapacity) {
    spare_text_stream_.reset(static_cast<TMemoryStream*>(DocStream.release()));
    return;
  }
  DocStream.reset();
}

THttpGetFlag THttpConnection::InitialFlags() const {
  if (!Authorized) return hg401;
  if (OutsideRoot && !(Options & hoAllowOutsideRoot)) return hg403;
  if ((Options & hoAllowDirList) && PathIsDirectory(Document)) return hgSendDirList;
  return hgSendDoc;
}

void THttpConnection::CarryOutErrorFlag(THttpGetFlag flags) {
  if (!request_.StayOpen) ArrangeCloseAfterReply();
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
    // share the descriptor.
    struct stat info {};
    platform::UniqueFd file = OpenRegularFile(Document, info);
    if (file)
      SendFileReply(true, std::move(file), info);
    else
      CarryOutErrorFlag(hg404);
    return;
  }
  CarryOutFlags(flags, hg400);
}

void THttpConnection::ProcessHead() {
  THttpGetFlag flags = InitialFlags();
  if (Server->OnHeadDocument) Server->OnHeadDocument(*Server, *this, flags);
  if (flags == hgSendDoc) {
    // Not opened beforehand: a file that exists but cannot be opened fails
    // inside the reply, and the connection is aborted.
    if (IsRegularFile(Document))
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
      if (!request_.StayOpen) CloseDelayed();
      return;
    case hgSendDoc:
    case hgWillSendMySelf: return;
  }
}

void THttpConnection::ProcessPost() {
  if (!request_.HasContentLength || request_.HdrContentLength < 0) {
    request_.StayOpen = false;
    SendBadRequestReply();
    CloseDelayed();
    return;
  }
  THttpGetFlag flags = !Authorized ? hg401 : (OutsideRoot && !(Options & hoAllowOutsideRoot)) ? hg403 : hg404;
  DataAccepted = false;
  if (Server->OnPostDocument) Server->OnPostDocument(*Server, *this, flags);
  if (request_.HdrContentLength > 0) {
    SetLineMode(false);
    BodyRemaining = request_.HdrContentLength;
  } else {
    BodyRemaining = 0;
  }
  UpdateHold();
  switch (flags) {
    case hg404:
    case hg403:
    case hg401: CarryOutErrorFlag(flags); return;
    case hg400:
      request_.StayOpen = false;
      SendBadRequestReply();
      CloseDelayed();
      return;
    case hgAcceptData: DataAccepted = true; return;
    default:
      if (!request_.StayOpen) CloseDelayed();
      return;
  }
}

// ------------------------------------------------------------- replies

std::string THttpConnection::ConnectionHeaderLines() const {
  std::string lines;
  AppendConnectionHeaderLines(lines, request_.ProtocolLevel, request_.StayOpen, request_.ClientKeepAlive,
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
  std::unique_ptr<TMemoryStream> stream = std::move(spare_text_stream_);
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
  std::string& text = HeaderScratch();
  text.append(request_.ReqVersion());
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
  AppendConnectionHeaderLines(text, request_.ProtocolLevel, request_.StayOpen, request_.ClientKeepAlive,
                              KeepAliveSeconds, RequestsLeft);
  text.append("Content-Length: ");
  AppendNumber(text, DocStream ? static_cast<uint64_t>(DocStream->Size()) : 0);
  text.append("\r\n");
  text.append(header);
  text.append(Server->PersistentHeader);
  text.append("\r\n");
  Queue(text);
  if (request_.BodyWanted) {
    SendBodyStream();
  } else {
    BodySent = 0;
    BodySize = 0;
    Send({});
  }
}

void THttpConnection::SendErrorReply(ErrorReply reply) {
  replying_ = true;
  std::string body = ErrorReplyBody(reply, request_.Path());
  std::string& lines = HeaderScratch();
  AppendConnectionHeaderLines(lines, request_.ProtocolLevel, request_.StayOpen, request_.ClientKeepAlive,
                              KeepAliveSeconds, RequestsLeft);
  SendHeaderBlock(ErrorReplyHeader(reply, request_.ReqVersion(), body.size(), lines));
  ReplyStatus = ErrorStatusCode(reply);
  Send(request_.BodyWanted ? std::string_view(body) : std::string_view());
}

void THttpConnection::SendDocumentReply(bool send_body) {
  struct stat info {};
  platform::UniqueFd file = OpenRegularFile(Document, info);
  if (!file) throw std::system_error(errno ? errno : ENOENT, std::system_category(), "cannot open " + Document);
  SendFileReply(send_body, std::move(file), info);
}

void THttpConnection::SendFileReply(bool send_body, platform::UniqueFd opened, const struct stat& info) {
  replying_ = true;
  request_.BodyWanted = send_body;
  DocumentFound = true;
  DocumentTime = static_cast<int64_t>(info.st_mtim.tv_sec);
  DocumentType = Server->MimeTypesList != nullptr ? Server->MimeTypesList->ContentTypeOfFile(Document)
                                                  : std::string(FixedContentType(Document));
  if (Server->OnHttpMimeContentType) Server->OnHttpMimeContentType(*Server, *this, Document, DocumentType);
  DocStream = std::make_unique<TFileStream>(std::move(opened), info.st_size);
  const int64_t file_size = DocStream->Size();

  int status = 200;
  if (!range_list_.empty()) {
    bool satisfiable = false;
    std::optional<RangePlan> plan = CreateRangePlan(range_list_, file_size, DocumentType, satisfiable);
    if (plan) {
      DocStream = std::make_unique<THttpRangeStream>(std::move(DocStream), std::move(*plan));
      status = 206;
    } else if (!satisfiable) {
      DocStream.reset();
      if (!request_.StayOpen) ArrangeCloseAfterReply();
      SendRangeNotSatisfiableReply();
      return;
    }
  }
  BodySent = 0;
  BodySize = static_cast<uint64_t>(DocStream->Size());

  std::string& header = HeaderScratch();
  header.append(request_.ReqVersion());
  if (status == 200) {
    header.append(" 200 OK\r\nContent-Type: ").append(DocumentType);
    header.append("\r\nContent-Length: ");
    AppendNumber(header, BodySize);
    header.append("\r\nAccept-Ranges: bytes\r\n");
  } else if (range_list_.size() == 1) {
    header.append(" 206 Partial Content\r\nContent-Type: ").append(DocumentType);
    header.append("\r\nContent-Length: ");
    AppendNumber(header, BodySize);
    header.append("\r\nContent-Range: bytes ").append(ContentRangeText(range_list_.front(), file_size));
    header.append("\r\n");
  } else {
    header.append(" 206 Partial Content\r\nContent-Type: multipart/byteranges; boundary=").append(kRangeBoundary);
    header.append("\r\nContent-Length: ");
    AppendNumber(header, BodySize);
    header.append("\r\n");
  }
  if (DocumentFound) header.append("Last-Modified: ").append(HttpDateText(DocumentTime)).append(" GMT\r\n");
  AppendConnectionHeaderLines(header, request_.ProtocolLevel, request_.StayOpen, request_.ClientKeepAlive,
                              KeepAliveSeconds, RequestsLeft);
  header.append("\r\n");
  ReplyStatus = status;
  SendHeaderBlock(header);
  if (request_.BodyWanted) {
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
    if (SendBufferSize() < BlockSize) SetSendBufferSize(BlockSize);
  }
  SendNextBlock();
}

void THttpConnection::ArrangeCloseAfterReply() {
  KeepAliveSeconds = kCloseAfterReplySeconds;
  CloseAfterReply = true;
}

void THttpConnection::OnDataSent(int) { SendNextBlock(); }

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
  if (!request_.StayOpen) {
    ShutdownSend();
    finished_ = true;
  }
  FinishReply();
  PostPrivateNotice(kRequestDone);
}

void THttpConnection::QueueBlock(uint64_t count) {
  // File bytes go out with sendfile; only framing text and in-memory bodies
  // are copied.
  TStream& stream = *DocStream;
  int64_t position = stream.Position();
  if (auto* file = dynamic_cast<TFileStream*>(&stream)) {
    QueueFile(file->Handle(), static_cast<uint64_t>(position), count);
  } else if (auto* memory = dynamic_cast<TMemoryStream*>(&stream)) {
    Queue(std::string_view(memory->Data()).substr(static_cast<size_t>(position), count));
  } else if (auto* ranges = dynamic_cast<THttpRangeStream*>(&stream);
             ranges != nullptr && dynamic_cast<TFileStream*>(&ranges->Source()) != nullptr) {
    int source = static_cast<TFileStream&>(ranges->Source()).Handle();
    int64_t end = position + static_cast<int64_t>(count);
    for (const THttpPart& part : ranges->Plan().parts) {
      int64_t part_end = part.PartOffset + part.PartLength;
      if (part_end <= position || part.PartOffset >= end) continue;
      int64_t from = std::max(position, part.PartOffset) - part.PartOffset;
      int64_t to = std::min(end, part_end) - part.PartOffset;
      if (part.kind == THttpPart::Framing)
        Queue(std::string_view(part.framing).substr(static_cast<size_t>(from), static_cast<size_t>(to - from)));
      else
        QueueFile(source, static_cast<uint64_t>(part.PartStart + from), static_cast<uint64_t>(to - from));
    }
  } else {
    // Any other stream is read through the block buffer.
    if (block_buffer_size_ < BlockSize) {
      block_buffer_ = std::make_unique<char[]>(static_cast<size_t>(BlockSize));
      block_buffer_size_ = BlockSize;
    }
    int64_t read = stream.Read(block_buffer_.get(), static_cast<int64_t>(count));
    Queue(std::string_view(block_buffer_.get(), static_cast<size_t>(std::max<int64_t>(read, 0))));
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
  if (code == kRequestDone && Server->OnHttpRequestDone) Server->OnHttpRequestDone(*Server, *this);
}

}  // namespace orvel::server
