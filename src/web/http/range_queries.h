#pragma once
// The HTTP range queries under "api", open without a login: "getrange"
// (the rows of one series in a time range, in the row's own JSON form) and
// "getboundary" (a series' time span, row count, size and the points of its
// first and last row). Times are the series' stored times, never converted.
//
// A base that nobody has open is connected by the queries and kept open for
// a short lease (10 s) after the last of them, so paging reopens nothing; a
// removal, move or repair ends an idle lease first. A
// range query is bounded like every web read: 10 000 rows a page (the
// engine's limit, with HasContinuation) and the web time-out.

#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "server/process/services.h"

namespace vel::web {

using QueryMap = std::map<std::string, std::vector<std::string>, std::less<>>;

struct ApiReplyT {
  std::string body;
  bool json = false;  // application/json; otherwise an error text, or empty
  // Kept until the body has been written (the page budget's grant).
  std::shared_ptr<void> hold;
};

// The query of that name (lower-cased first); any other name answers an
// empty body. remote is the client's address, for the registry's log line.
ApiReplyT RunApiQuery(const server::ServicesT& svc, std::string_view name, const QueryMap& query,
                      std::string_view remote);

}  // namespace vel::web
