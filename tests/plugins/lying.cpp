// A request plug-in whose reply lies about its length: it makes the reply
// with ovStringAlloc and then writes another byte count into the prefix. The
// member "lie" of the request (found as the text "lie":"<word>") chooses:
//   "truth"  no lie: the reply "ok";
//   "odd"    3 bytes, an odd count, in a block made for 2 units;
//   "edge"   one unit more than the block can hold after the prefix and
//            before the final zero unit, as the allocator sizes the block;
//   "fits"   exactly as many units as the block can hold that way, each
//            written as "x", with the final zero unit at the block's end;
// and by default 1 MiB in a block made for 2 units.

#include <malloc.h>
#include <orvel/plugin.h>

#include <cstdint>
#include <cstring>
#include <string>

namespace {

constexpr uint32_t kFarClaimBytes = 1u << 20;
constexpr uint32_t kOddClaimBytes = 3;

void Claim(OvString reply, uint32_t bytes) {
  std::memcpy(reinterpret_cast<unsigned char*>(reply) - OV_STRING_PREFIX_BYTES, &bytes, OV_STRING_PREFIX_BYTES);
}

// The bytes the block of `reply` holds for text, as the allocator sizes it,
// rounded down to whole units.
uint32_t TextRoom(OvString reply) {
  const std::size_t block = malloc_usable_size(reinterpret_cast<unsigned char*>(reply) - OV_STRING_PREFIX_BYTES);
  const std::size_t room = block - OV_STRING_PREFIX_BYTES - sizeof(ov_char16);
  return static_cast<uint32_t>(room - room % sizeof(ov_char16));
}

}  // namespace

OV_EXPORT void ovGetReponse(OvConnection, OvString requestJson, OvString* replyText) {
  std::string request;
  for (uint32_t i = 0; i < ovStringLength(requestJson); ++i) request.push_back(static_cast<char>(requestJson[i]));
  const std::string marker = "\"lie\":\"";
  std::string lie;
  if (const std::size_t at = request.find(marker); at != std::string::npos) {
    const std::size_t start = at + marker.size();
    lie = request.substr(start, request.find('"', start) - start);
  }

  static const ov_char16 kOk[] = {'o', 'k'};
  OvString reply = ovStringAlloc(kOk, 2);
  if (reply == nullptr) return;
  *replyText = reply;
  if (lie == "truth") return;
  if (lie == "odd") {
    Claim(reply, kOddClaimBytes);
  } else if (lie == "edge") {
    Claim(reply, TextRoom(reply) + sizeof(ov_char16));
  } else if (lie == "fits") {
    const uint32_t room = TextRoom(reply);
    for (uint32_t i = 0; i < room / sizeof(ov_char16); ++i) reply[i] = 'x';
    reply[room / sizeof(ov_char16)] = 0;
    Claim(reply, room);
  } else {
    Claim(reply, kFarClaimBytes);
  }
}
