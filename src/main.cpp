// The server executable.

#include "server/process/start.h"
#include "tcp/server.h"
#include "web/commands/props.h"
#include "web/web_server.h"

int main(int argc, char** argv) {
  vel::server::StartHooksT hooks = vel::server::DefaultHooks();
  hooks.StartTCP = vel::tcp::StartTCP;
  hooks.DisposeTCP = vel::tcp::DisposeTCP;
  // The web side reaches the TCP server only through this link.
  hooks.TcpLink = {vel::tcp::UpdateSets, vel::tcp::TcpConnections};
  hooks.InitStateInfo = vel::web::InitStateInfo;
  hooks.StartWeb = vel::web::StartWeb;
  hooks.StopWeb = vel::web::StopWeb;
  vel::server::RunServerProcess(argc, argv, std::move(hooks));
}
