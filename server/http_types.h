#pragma once
// Small types shared by the server object and its connections.

#include <cstdint>

namespace orvel::server {

// The outcome of a request hook: what the server does with the request next.
enum THttpGetFlag {
  hgSendDoc = 0,         // send the file Document
  hgSendStream = 1,      // send DocStream as the body; the hook queued the header
  hgWillSendMySelf = 2,  // the hook has replied or will reply
  hg404 = 3,
  hg403 = 4,
  hg401 = 5,
  hg400 = 6,
  hgAcceptData = 7,      // POST only: hand the body to OnPostedData
  hgSendDirList = 8,     // a listing of the directory Document
};

enum THttpOption : uint8_t {
  hoAllowDirList = 1u << 0,
  hoAllowOutsideRoot = 1u << 1,
  hoContentEncoding = 1u << 2,
};
using THttpOptions = uint8_t;  // a set of THttpOption bits

enum TSocketLingerOnOff { slLingerOff, slLingerOn, slLingerNoSet };

enum TSocketFamily { sfIPv4 };

enum TAuthenticationType : uint8_t {
  atNone = 1u << 0,
  atBasic = 1u << 1,
  atDigest = 1u << 2,
  atNtlm = 1u << 3,
};
using TAuthenticationTypes = uint8_t;  // a set of TAuthenticationType bits

}  // namespace orvel::server
