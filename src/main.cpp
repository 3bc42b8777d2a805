// The server executable.

#include "server/start.h"
#include "tcp/server.h"

int main(int argc, char** argv) {
  vel::server::StartHooksT hooks = vel::server::DefaultHooks();
  hooks.StartTCP = vel::tcp::StartTCP;
  hooks.DisposeTCP = vel::tcp::DisposeTCP;
  vel::server::RunServerProcess(argc, argv, std::move(hooks));
}
