#include "server/process/tcp_link.h"

namespace vel::server {
namespace {

TcpLinkT& Link() {
  static TcpLinkT* link = new TcpLinkT();  // never destroyed: threads call it until exit
  return *link;
}

}  // namespace

void SetTcpLink(TcpLinkT link) { Link() = std::move(link); }

void UpdateTcpListener() {
  if (Link().UpdateSets) Link().UpdateSets();
}

int64_t TcpConnectionsCount() { return Link().Connections ? Link().Connections() : 0; }

}  // namespace vel::server
