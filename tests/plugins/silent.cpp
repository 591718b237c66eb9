// A request plug-in that stores no reply.

#include <orvel/plugin.h>

OV_EXPORT void ovGetReponse(OvConnection, OvString, OvString*) {}
