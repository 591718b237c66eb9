/*
 * Turns the reason why a request reached no plug-in into a sentence for the user, and a numeric
 * code back into that reason. NoPluginText picks a clause by the reason, sets it after one fixed
 * lead and fills it from the fields of the call which that reason needs. A separate text covers a
 * plug-in that was called but stored no reply.
 */
#include "apps/no_plugin_reason.h"

#include <string_view>

namespace orvel::apps {
namespace {

constexpr std::string_view kLead = "No request plug-in was called, so the reply is empty: ";
// How the app name is made, for the reasons a misspelt name gives.
constexpr std::string_view kHowTheNameIsMade =
    " The app name is the text of \"search\" less its first character (\"?demo\" names the app demo);"
    " without \"search\" it is \"default\".";

std::string Quoted(const std::string& text) { return "\"" + text + "\""; }

}  // namespace

NoPluginReason NoPluginReasonOf(uint8_t code) {
  // The code is compared with listed enumerators instead of being cast, so a number outside the
  // enum, such as 200, comes out as kNone. A new reason has to join this list as well, or its code
  // would read as kNone.
  for (const NoPluginReason reason :
       {NoPluginReason::kNotAnObject, NoPluginReason::kNotMarked, NoPluginReason::kNotAFileName,
        NoPluginReason::kNoFile, NoPluginReason::kNotLoadable, NoPluginReason::kNoExport}) {
    if (static_cast<uint8_t>(reason) == code) return reason;
  }
  return NoPluginReason::kNone;
}

std::string NoPluginText(const NoPluginCall& call) {
  std::string text(kLead);
  switch (call.reason) {
    // Drops the lead already copied into text, so that the absence of a reason gives an empty
    // string and not half a sentence.
    case NoPluginReason::kNone: return {};
    case NoPluginReason::kNotAnObject:
      text += "the text of the request (after its first character) does not read as a JSON object, so it names"
              " no app.";
      break;
    case NoPluginReason::kNotMarked:
      // An empty detail stands for a missing "m". With the detail 2 the text goes on as: its "m"
      // is 2, and only a request whose "m" is 1 goes to the request plug-in.
      text += call.detail.empty() ? std::string("the request has no \"m\"") : "its \"m\" is " + call.detail;
      text += ", and only a request whose \"m\" is 1 goes to the request plug-in (here that of app " +
              Quoted(call.app_name) + ").";
      break;
    case NoPluginReason::kNotAFileName:
      text += "the app name " + Quoted(call.app_name) +
              " holds \"/\", \"\\\", \":\" or a NUL character, and an app name must be a plain file name.";
      text += kHowTheNameIsMade;
      break;
    case NoPluginReason::kNoFile:
      text += "there is no file " + call.plugin_path + " for app " + Quoted(call.app_name) + ".";
      text += kHowTheNameIsMade;
      break;
    case NoPluginReason::kNotLoadable:
      text += call.plugin_path + " cannot be loaded: " + call.detail;
      break;
    case NoPluginReason::kNoExport:
      text += call.plugin_path +
              " has no export \"ovGetReponse\" (spelt exactly so, letter case included; see <orvel/plugin.h>).";
      break;
  }
  return text;
}

std::string EmptyReplyText(const std::string& plugin_path) {
  return "The request plug-in " + plugin_path + " was called and stored no reply text, so the reply is empty.";
}

}  // namespace orvel::apps
