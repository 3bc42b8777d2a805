#pragma once
// What the real-process tests of the TCP protocol share: the test users,
// reply checks and the payloads of the requests they send.

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdint>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "common/endian.h"
#include "process/installation.h"
#include "server/testing/server_testing.h"
#include "server/users/users.h"
#include "support/tcp_client.h"

namespace vel::testing {

inline constexpr std::string_view kAdminSalt = "f12345678";
inline constexpr std::string_view kAdminPassword = "admin secret";
inline constexpr std::string_view kReaderPassword = "reader secret";
inline constexpr int64_t kLINT = 4;
inline constexpr int64_t kSTRING = 19;
inline constexpr int64_t kBANY = 28;
inline constexpr uint32_t kGood = 0xC0000000;

// Two users in the installation's store: "admin" holding every permission
// and "reader" holding none.
inline void WriteTestUsers(Installation& inst) { inst.TwoUsers(kAdminSalt, kAdminPassword, kReaderPassword); }

// Waits until the server listens (the first connect that succeeds).
inline ::testing::AssertionResult WaitForListener(Installation& inst, ServerProcess& server) {
  const auto until = std::chrono::steady_clock::now() + kProcessPatience;
  TcpClient probe;
  while (probe.Connect(inst.port)) {
    if (std::chrono::steady_clock::now() > until)
      return ::testing::AssertionFailure() << "no listener on " << inst.port << "\n" << server.Out() << server.Err();
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return ::testing::AssertionSuccess();
}

// Starts the installation's server (with env) and, once it listens,
// connects `client` and logs it in as "admin".
inline void StartLoggedIn(Installation& inst, const Env& env, std::unique_ptr<ServerProcess>& server,
                          TcpClient& client) {
  server = inst.Start({}, env);
  ASSERT_TRUE(WaitForListener(inst, *server));
  client = TcpClient();
  ASSERT_FALSE(client.Connect(inst.port));
  Result<std::string> s = client.Login("admin", kAdminPassword);
  ASSERT_TRUE(s) << s.error().Text();
}

inline std::span<const uint8_t> AsBytes(std::string_view s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

inline ::testing::AssertionResult IsAck(const Result<TcpReply>& r) {
  if (!r) return ::testing::AssertionFailure() << r.error().Text();
  if (r->kind != TcpReply::Kind::Ack) return ::testing::AssertionFailure() << "error reply " << r->error;
  return ::testing::AssertionSuccess();
}

inline ::testing::AssertionResult IsData(const Result<TcpReply>& r) {
  if (!r) return ::testing::AssertionFailure() << r.error().Text();
  if (r->kind != TcpReply::Kind::Data) return ::testing::AssertionFailure() << "error reply " << r->error;
  return ::testing::AssertionSuccess();
}

inline ::testing::AssertionResult IsError(const Result<TcpReply>& r, std::string_view text) {
  if (!r) return ::testing::AssertionFailure() << r.error().Text();
  if (r->kind != TcpReply::Kind::Error) return ::testing::AssertionFailure() << "no error reply";
  if (r->error != text) return ::testing::AssertionFailure() << "error reply \"" << r->error << "\"";
  return ::testing::AssertionSuccess();
}

// --- request payloads -----------------------------------------------------

// A base create (code 1): name, comment, path, file system, size limit,
// looping, auto_add_series, auto_save and its duration and interval.
inline TcpFields BaseFields(std::string_view name, std::string_view fs = "mem_fs", bool autoSave = false,
                            std::string_view saveDuration = "", std::string_view saveInterval = "") {
  TcpFields f;
  f.Text(name).Text("").Text("").Text(fs).Text("64MB").Byte(0).Text("").Bool(false).Bool(autoSave);
  f.Text(saveDuration).Text(saveInterval);
  return f;
}

inline TcpFields SeriesFields(std::string_view base, int64_t id, std::string_view name, int64_t type) {
  TcpFields f;
  f.Text(base).Int(id).Text(name).Int(type).Byte(0).Text("").Byte(0).Text("");
  return f;
}

inline TcpFields Range(int64_t handle, int64_t series, uint8_t dir, int64_t limit, int64_t min, int64_t max) {
  TcpFields f;
  f.Int(handle).Int(series).Byte(dir).Int(limit).Int(min).Int(max).Int16(0);
  return f;
}

inline TcpFields FromCP(int64_t handle, std::string_view cp, uint8_t dir, int64_t limit) {
  TcpFields f;
  f.Int(handle).Text(cp).Byte(dir).Int(limit);
  return f;
}

inline TcpFields HandleSeries(int64_t handle, int64_t series) {
  TcpFields f;
  f.Int(handle).Int(series);
  return f;
}

inline TcpFields Name(std::string_view name) {
  TcpFields f;
  f.Text(name);
  return f;
}

inline TcpFields Open(int64_t handle, std::string_view base) {
  TcpFields f;
  f.Int(handle).Text(base);
  return f;
}

// Reads every row of a series in pages: code 25 for the first page, then
// code 23 from the point the previous page ended at (forward: its end
// point, backward: its start point). A page may begin with the row the
// previous one ended with; rows are collected once each, oldest first.
struct Paged {
  std::vector<int64_t> times;
  std::vector<size_t> pageRows;
  std::vector<bool> more;
};
inline ::testing::AssertionResult ReadAllPages(TcpClient& c, int64_t handle, int64_t series, uint8_t dir,
                                               Paged& out) {
  constexpr int64_t kMin = std::numeric_limits<int64_t>::min(), kMax = std::numeric_limits<int64_t>::max();
  TcpRecordSet rs;
  std::vector<std::vector<int64_t>> pages;
  Result<TcpReply> r = c.CallData(25, Range(handle, series, dir, 10000, kMin, kMax));
  for (;;) {
    if (!IsData(r)) return IsData(r);
    if (Error e = testing::ParseRecordSet(r->payload, 0, rs)) return ::testing::AssertionFailure() << e.Text();
    std::vector<int64_t> page;
    for (const auto& row : rs.rows) {
      if (LoadBE64(row.value.data()) != static_cast<uint64_t>(3 * row.time) || row.quality != kGood)
        return ::testing::AssertionFailure() << "row at " << row.time << " holds a wrong value";
      page.push_back(row.time);
    }
    out.pageRows.push_back(page.size());
    out.more.push_back(rs.more);
    pages.push_back(std::move(page));
    if (!rs.more) break;
    if (pages.size() > 100) return ::testing::AssertionFailure() << "paging does not end";
    r = c.CallData(23, FromCP(handle, dir == 1 ? rs.end : rs.start, dir, 10000));
  }
  if (dir == 2) std::reverse(pages.begin(), pages.end());
  for (const auto& page : pages)
    for (int64_t t : page)
      if (out.times.empty() || t > out.times.back()) out.times.push_back(t);
  return ::testing::AssertionSuccess();
}

// Two texts: a base and a key within it (a group id, a transit key).
inline TcpFields Key(std::string_view base, std::string_view key) {
  TcpFields f;
  f.Text(base).Text(key);
  return f;
}

// Code 43's reply: (id, name, comment) per group.
inline std::optional<std::vector<std::array<std::string, 3>>> Groups(TcpClient& c, std::string_view base) {
  Result<TcpReply> r = c.CallData(43, Name(base));
  if (!r || !r->ok()) return std::nullopt;
  TcpFieldReader rd(r->payload);
  auto n = rd.Int();
  if (!n) return std::nullopt;
  std::vector<std::array<std::string, 3>> out;
  for (int64_t i = 0; i < *n; ++i) {
    auto id = rd.Text();
    auto name = rd.Text();
    auto comment = rd.Text();
    if (!id || !name || !comment) return std::nullopt;
    out.push_back({std::string(*id), std::string(*name), std::string(*comment)});
  }
  if (rd.left() != 0) return std::nullopt;
  return out;
}

// Code 44's reply: reference id -> series id.
inline std::optional<std::map<std::string, int64_t>> Refs(TcpClient& c, std::string_view base, std::string_view group) {
  Result<TcpReply> r = c.CallData(44, Key(base, group));
  if (!r || !r->ok()) return std::nullopt;
  TcpFieldReader rd(r->payload);
  auto n = rd.Int();
  if (!n) return std::nullopt;
  std::map<std::string, int64_t> out;
  for (int64_t i = 0; i < *n; ++i) {
    auto id = rd.Text();
    auto series = rd.Int();
    if (!id || !series) return std::nullopt;
    out[std::string(*id)] = *series;
  }
  if (rd.left() != 0) return std::nullopt;
  return out;
}

}  // namespace vel::testing
