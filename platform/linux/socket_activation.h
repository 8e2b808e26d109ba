// A server started with systemd-style socket activation on a socket of its
// own: the listening socket is the server's descriptor 3, with LISTEN_FDS=1
// and LISTEN_PID its own process. The utility's end of a connection to it
// is made before the server starts, so that the utility goes on (loads its
// client library, say) while the server starts, and the server takes the
// connection when it is ready.
//
// The socket is bound in a directory of its own under /tmp (mode 0700, so
// that no other user connects), and both are removed as soon as the
// connection is made, before the server is started: nothing is left on the
// disk, however the utility ends, and no one else can connect. The server
// has no input and no output, its messages go to the descriptor given, and
// it is sent SIGTERM when the utility ends first, also before it has taken
// the connection (PR_SET_PDEATHSIG: when the thread that started it ends,
// the utility's only one). The utility's descriptors for it are never 0, 1
// or 2, also when it was started with one of them closed.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

namespace host {

struct ActivatedServer {
  pid_t pid = -1;
  int socket = -1;  // the utility's end of the connection
};

// Starts program (a path) with args (args[0] its name), its standard error
// on messages (or nowhere when messages is -1). False with problem set (in
// a few words) when it cannot be started.
bool StartActivated(const std::string& program, const std::vector<std::string>& args, int messages,
                    ActivatedServer& server, std::string& problem);

// Sends the server SIGTERM and waits until it has ended.
void EndServer(pid_t pid);

}  // namespace host
