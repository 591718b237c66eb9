#pragma once
// The exact replies the program must give to the requests of the soak run:
// files, ranges (single and multipart), error pages and JSON requests, with
// the connection lines of a keep-alive connection.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "bench/soak/exchange.h"
#include "bench/soak/relay_json.h"
#include "bench/soak/site.h"

namespace orvel::bench::soak {

// What the program's start command gives every connection.
inline constexpr int kRequestsPerConnection = 1000;
// The boundary of multipart replies.
inline constexpr std::string_view kBoundary = "[lka9uw3et5vxybtp87ghq23dpu7djv84nhls9p]";

// The connection lines of a reply to the n-th HTTP/1.1 request of a
// connection that sent no Connection header: only the last request a
// connection may carry is told that the connection closes.
inline std::string ConnectionLines(int number) {
  return number >= kRequestsPerConnection ? "Connection: Close\r\n" : "";
}

inline std::string Request(std::string_view method, std::string_view target, std::string_view extra = "",
                           std::string_view version = "HTTP/1.1") {
  std::string text(method);
  text += ' ';
  text += target;
  text += ' ';
  text += version;
  text += "\r\nHost: 127.0.0.1\r\n";
  text += extra;
  text += "\r\n";
  return text;
}

inline Exchange FileExchange(std::string_view method, std::string_view target, std::string_view type,
                             std::string_view bytes, int number) {
  Exchange x;
  x.request = Request(method, target);
  x.expected = "HTTP/1.1 200 OK\r\nContent-Type: " + std::string(type) +
               "\r\nContent-Length: " + std::to_string(bytes.size()) +
               "\r\nAccept-Ranges: bytes\r\nLast-Modified: " + std::string(kLastModified) + "\r\n" +
               ConnectionLines(number) + "\r\n";
  if (method == "GET") x.body = bytes;
  x.closes = number >= kRequestsPerConnection;
  return x;
}

// An HTTP/1.0 request without keep-alive: no connection lines, and the server
// shuts its sending side after the reply.
inline Exchange OldClientExchange(const Site& site) {
  Exchange x = FileExchange("GET", "/small.txt", kTextType, site.small, 1);
  x.request = Request("GET", "/small.txt", "", "HTTP/1.0");
  x.expected.replace(0, 8, "HTTP/1.0");
  x.closes = true;
  return x;
}

inline Exchange ErrorExchange(std::string request, std::string_view status, std::string_view body, int number) {
  Exchange x;
  x.request = std::move(request);
  x.expected = "HTTP/1.1 " + std::string(status) +
               "\r\nContent-Type: text/html\r\nContent-Length: " + std::to_string(body.size()) + "\r\n" +
               ConnectionLines(number) + "\r\n" + std::string(body);
  x.closes = number >= kRequestsPerConnection;
  return x;
}

inline std::string NotFoundPage(std::string_view path) {
  return "<HTML><HEAD><TITLE>404 Not Found</TITLE></HEAD><BODY><H1>404 Not Found</H1>The requested URL " +
         std::string(path) + " was not found on this server.<P></BODY></HTML>\r\n";
}

inline std::string ForbiddenPage(std::string_view path) {
  return "<HTML><HEAD><TITLE>403 Forbidden</TITLE></HEAD><BODY><H1>403 Forbidden</H1>The requested URL " +
         std::string(path) + " is Forbidden on this server.<P></BODY></HTML>\r\n";
}

inline constexpr std::string_view kRangeNotSatisfiablePage =
    "<HTML><HEAD><TITLE>416 Requested range not satisfiable</TITLE></HEAD><BODY><H1>416 Requested range not "
    "satisfiable</H1><P></BODY></HTML>\r\n";

// A GET of `bytes` with the given Range header value, answered with 206 for
// the byte spans [first, last] given (several: multipart).
inline Exchange RangeExchange(std::string_view target, std::string_view type, std::string_view bytes,
                              const std::string& range, const std::vector<std::pair<size_t, size_t>>& spans,
                              int number) {
  Exchange x;
  x.request = Request("GET", target, "Range: " + range + "\r\n");
  const std::string size = std::to_string(bytes.size());
  auto content_range = [&](const std::pair<size_t, size_t>& span) {
    return "bytes " + std::to_string(span.first) + "-" + std::to_string(span.second) + "/" + size;
  };
  std::string head = "HTTP/1.1 206 Partial Content\r\n";
  if (spans.size() == 1) {
    const auto& span = spans.front();
    head += "Content-Type: " + std::string(type) +
            "\r\nContent-Length: " + std::to_string(span.second - span.first + 1) +
            "\r\nContent-Range: " + content_range(span) + "\r\n";
    x.body = bytes.substr(span.first, span.second - span.first + 1);
  } else {
    std::string body;
    for (size_t i = 0; i < spans.size(); ++i) {
      if (i > 0) body += "\r\n";
      body += "--" + std::string(kBoundary) + "\r\nContent-Type: " + std::string(type) +
              "\r\nContent-Range: " + content_range(spans[i]) + "\r\n\r\n";
      body += bytes.substr(spans[i].first, spans[i].second - spans[i].first + 1);
    }
    body += "\r\n--" + std::string(kBoundary) + "--\r\n\r\n";
    head += "Content-Type: multipart/byteranges; boundary=" + std::string(kBoundary) +
            "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n";
    x.expected = std::move(body);  // placed after the header below
  }
  head += "Last-Modified: " + std::string(kLastModified) + "\r\n" + ConnectionLines(number) + "\r\n";
  x.expected.insert(0, head);
  x.closes = number >= kRequestsPerConnection;
  return x;
}

// A JSON request to the echo app; the plug-in answers with the completed
// object, which the server sends as a text reply.
inline Exchange RelayExchange(const Site& site, uint64_t tag, int number) {
  const std::string json = "{\"search\":\"?echo\",\"m\":1,\"n\":" + std::to_string(tag) + "}";
  const std::string reply = WriteObject({{"search", "\"?echo\""},
                                         {"m", "1"},
                                         {"n", std::to_string(tag)},
                                         {"ovpath", "\"" + site.folder + "\""},
                                         {"ovname", "\"echo\""}});
  Exchange x;
  x.request = Request("GET", "/" + EncodeComponent(json));
  x.expected = "HTTP/1.1 200 OK\r\nContent-Type: text/html\r\n" + ConnectionLines(number) +
               "Content-Length: " + std::to_string(reply.size()) + "\r\n\r\n" + reply;
  x.closes = number >= kRequestsPerConnection;
  return x;
}

}  // namespace orvel::bench::soak
