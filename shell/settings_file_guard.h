#pragma once
// Keeps the settings file out of reach of clients. main.ini lies in the app
// folder, which is also the document root, and its connection string may
// hold a database password; without this guard GET /main.ini would send it
// to anyone.

#include <string>

#include "server/http_server.h"

namespace orvel::shell {

// Makes `server` answer GET and HEAD of the file `settings_path` with 404, as
// if it did not exist. Wraps the OnGetDocument handler already set (which
// still runs first, so the request is logged as usual) and sets
// OnHeadDocument. Every spelling of the name ("//main.ini", "\\main.ini",
// "/x/../main.ini", escapes) is caught, since a document whose last name is
// the settings file's is compared with it by device and inode. A link of
// another name that the site's owner places in the folder is the owner's
// decision and is served.
void RefuseSettingsFile(server::THttpServer& server, std::string settings_path);

}  // namespace orvel::shell
