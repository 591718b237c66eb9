/*
 * The hello app's page plug-in (hello.qrl), in C. The server calls GetHtml
 * when it builds its app catalogue and writes the page to hello.html.
 * The page's button sends one JSON request to the request plug-in
 * (hello.dll) and shows the number of visits it answers.
 */
#include <orvel/plugin.h>

static const ov_char16 kPage[] =
    u"<!DOCTYPE html>\n"
    u"<html lang=\"en\"><head><meta charset=\"utf-8\"><title>Hello</title></head>\n"
    u"<body>\n"
    u"<h1>Hello</h1>\n"
    u"<button id=\"visit\">Visit</button> <span id=\"count\"></span>\n"
    u"<script>\n"
    u"  // A request is a GET whose path is the JSON object, encoded twice.\n"
    u"  // \"search\" names the app (\"?hello\") and \"m\": 1 sends it to hello.dll.\n"
    u"  async function call(request) {\n"
    u"    const body = JSON.stringify({ search: '?hello', m: 1, ...request });\n"
    u"    const response = await fetch('/' + encodeURIComponent(encodeURIComponent(body)));\n"
    u"    return JSON.parse(await response.text());\n"
    u"  }\n"
    u"  document.getElementById('visit').onclick = async () => {\n"
    u"    const reply = await call({ action: 'visit' });\n"
    u"    document.getElementById('count').textContent = reply.error || reply.visits + ' visits';\n"
    u"  };\n"
    u"</script>\n"
    u"</body></html>\n";

OV_EXPORT const ov_char16 *GetHtml(const char *appFolder, const char *appName,
                                   const void *reserved) {
  (void)appFolder;
  (void)appName;
  (void)reserved;
  /* A static buffer outlives the call; the server copies it at once. */
  return kPage;
}
