#pragma once
// Small types shared by the server object and its connections.

#include <cstdint>

namespace orvel::server {

// What the server's GET hook did with a request.
enum class GetOutcome : uint8_t {
  // Left to the server: the path is mapped and its file served.
  kServeDocument,
  // The hook has replied, or replies later through the connection
  // (SendTextReply, while AwaitingReply).
  kAnswered,
};

}  // namespace orvel::server
