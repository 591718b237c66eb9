// A request plug-in whose static constructor throws, so that loading it
// fails inside the dynamic loader, before any export can be looked up.

#include <orvel/plugin.h>

#include <stdexcept>

namespace {

struct ThrowsWhenConstructed {
  ThrowsWhenConstructed() { throw std::runtime_error("static constructor failed"); }
};

const ThrowsWhenConstructed never_made;

}  // namespace

OV_EXPORT void ovGetReponse(OvConnection, OvString, OvString*) {}
