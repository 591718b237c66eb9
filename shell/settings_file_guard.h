#pragma once
// Keeps the settings file out of reach of clients. main.ini lies in the app
// folder, which is also the document root, and its connection string may
// hold a database password; without this guard GET /main.ini would send it
// to anyone.

#include <string>

#include "server/http_server.h"

namespace orvel::shell {

// Makes `server` answer GET and HEAD of the file `settings_path` with 404, as
// if it did not exist, under every name: the file about to be served is
// compared with it by device and inode, so another spelling of the path, a
// hard link or a symbolic link of any name in the folder, and a main.ini that
// is itself a link to a file kept elsewhere in the folder are all refused.
// The request is logged as usual.
void RefuseSettingsFile(server::THttpServer& server, std::string settings_path);

}  // namespace orvel::shell
