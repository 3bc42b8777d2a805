#pragma once
// One TCP client connection as its handlers see it: the socket with a
// 4096-byte buffered reader, the request-packet readers, the reply writers
// and the per-connection state (remote address, login, base handles, the
// cancellable context of its reads).
//
// Framing: a request is a code byte, then for commands with parameters a
// 4-byte big-endian length N (bit 31 clear) and N payload bytes. A reply is
// the acknowledgement byte 0 alone, a data packet (type 0, 4-byte length,
// payload) or an error packet (type 1, 4-byte length, one text; the single
// byte 1 when the text is empty).
//
// Threads: only the connection's own task reads and writes the socket. Any
// thread may call Shutdown() to wake a blocked read or write (the socket is
// closed by the destructor, in the owning task, never under a blocked peer
// thread).

#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/deadline.h"
#include "common/error.h"
#include "common/tide_buf.h"
#include "server/users/users.h"
#include "tcp/conn/error_ring.h"

namespace vel {
class CfgT;
class EventSystemT;
}

namespace vel::engine {
class Engine;
class BasesT;
}  // namespace vel::engine

namespace vel::server {
class TagGroupsT;
}

namespace vel::tcp {

class CacheWriterT;
class DBs;

// Read failures of the socket. A time-out is the end of the connection's
// deadline; the end of the stream is vel::ErrEOF; other failures carry errno.
inline constexpr Sentinel ErrTimeout{"i/o timeout"};
// A request packet announced above the packet limit: the stream cannot be
// resynchronised, so the connection is shut down after this error.
inline constexpr Sentinel ErrPacketTooLong{"packet too long"};

// The bytes held by requests still being read, across the process, went
// over MaxPendingBytes(): the connection is shut down after this error.
inline constexpr Sentinel ErrPendingOverLimit{"requests being read hold too many bytes"};

// A decimal count from the environment variable `name`: dflt when it is
// unset, not a number or outside 1..max.
int64_t EnvCount(const char* name, int64_t dflt, int64_t max);

// Largest request payload accepted, in bytes: the environment setting
// VELMAR_TCP_MAX_PACKET (a decimal byte count), 256 MiB when unset or invalid.
// Read once.
int64_t MaxPacketLen();
// Most bytes that the payload buffers of requests still being read may hold
// together, across every connection of the process: the environment setting
// VELMAR_TCP_MAX_PENDING (a decimal byte count), 1 GiB when unset or invalid.
// Read once.
int64_t MaxPendingBytes();
// The bytes those buffers hold now.
int64_t PendingRequestBytes();

// A payload buffer starts at this size and doubles as bytes arrive, so an
// announced length costs nothing before its bytes come.
inline constexpr size_t kFirstPayloadChunk = size_t{64} << 10;
// A payload buffer above this size is freed after its request.
inline constexpr size_t kKeepPayloadBytes = size_t{1} << 20;

// One client handle bound to a base by command 2.
struct DbPair {
  std::shared_ptr<engine::Engine> Db;  // the engine at the time of the open
  int64_t key = 0;                        // pool key
  std::string name;                       // base name
  // Cached-write blocks being stored through this handle right now.
  std::shared_ptr<std::atomic<int64_t>> use = std::make_shared<std::atomic<int64_t>>(0);
};

// Handle tables of a connection (or of a kept session). The connection's
// own task reads them without the lock and changes them under it; the
// cached-write worker reads them under it.
struct BufferT {
  std::mutex mu;
  std::map<int64_t, DbPair> Dbs;          // client handle -> base
  std::map<std::string, int64_t> dbName;  // base name -> handles of this connection on it
  StackT ErrorStack;                       // rows the cached writes could not store
};

// What the base, series, user, tag-group and property commands work on: the
// registry of bases, the event hub their change events go to, the user
// registry, the tag groups and the configuration; and the data commands'
// pool of opened bases. The server gives each connection those of its services;
// a test gives its own. The objects outlive the connection.
struct CommandDeps {
  engine::BasesT* bases = nullptr;
  EventSystemT* hub = nullptr;
  server::LoginsT* users = nullptr;
  server::TagGroupsT* groups = nullptr;
  CfgT* cfg = nullptr;
  DBs* pool = nullptr;
};

class ConnT {
 public:
  // Takes ownership of the connected socket fd; remote is "a.b.c.d:port".
  ConnT(int fd, std::string remote);
  ~ConnT();
  ConnT(const ConnT&) = delete;
  ConnT& operator=(const ConnT&) = delete;

  // --- deadline of every read and write (the login phase's 5 s turns) ---
  void SetDeadline(std::chrono::steady_clock::time_point at) { deadline_ = at; }
  void ClearDeadline() { deadline_ = std::chrono::steady_clock::time_point::max(); }
  // How long a write may go without any byte taken by the peer (none by
  // default); past it the write fails with ErrTimeout and the connection is
  // shut down, since half a reply cannot be taken back.
  void SetWriteTimeout(std::chrono::steady_clock::duration d) { writeTimeout_ = d; }

  // --- reading ---
  // One byte (a command code or login packet type).
  Result<uint8_t> ReadByte();
  // The 4-byte length of a request packet: "error read len packet " + the
  // read failure's text; "invalid packet len" when bit 31 is set (nothing
  // more is read); ErrPacketTooLong above MaxPacketLen() (after an ERROR
  // line; the connection is shut down).
  Result<int32_t> GetLenPacket();
  // The 4-byte length as sent, unchecked: "error read len packet " + the
  // read failure's text. For a caller with a limit of its own.
  Result<uint32_t> ReadLen();
  // Reads exactly n payload bytes into out (resized to n): ErrEOF at the
  // end of the stream, "Read error - " + text + "\n" for other failures.
  // Never reads past n from the socket into out. out grows from
  // kFirstPayloadChunk as the bytes arrive, its growth counted against
  // MaxPendingBytes() until the payload is whole: over it, an ERROR line,
  // the connection shut down and ErrPendingOverLimit.
  Error GetBuff(std::vector<uint8_t>& out, size_t n);
  // GetLenPacket (its failure logged at ERROR) then GetBuff into the
  // connection's reusable payload buffer; the view is valid until the next
  // GetPacket.
  Result<std::span<const uint8_t>> GetPacket();
  // Frees the reusable payload buffer when a request made it larger than
  // kKeepPayloadBytes; called after each request.
  void ReleaseLarge();
  // Reads and throws away a whole request packet (length and payload) in
  // bounded chunks; errors as GetLenPacket / GetBuff.
  Error DiscardPacket();
  // Drops the bytes the buffered reader already holds, reading nothing more.
  void DropBuffered() { rpos_ = rend_ = 0; }
  // Bytes the buffered reader holds.
  size_t Buffered() const { return rend_ - rpos_; }

  // --- writing (each reply in one write; short writes are continued) ---
  Error Write(std::span<const uint8_t> bytes);
  // The bytes of up to four parts one after the other, as one write.
  Error Write(std::span<const std::span<const uint8_t>> parts);
  // The acknowledgement byte 0.
  Error SendAck();
  // A finished packet (data reply); the packet's storage goes back to the pool.
  Error SendPacket(TideBufT& pkt);
  // The same with tail's bytes after its payload, counted in its length and
  // sent from where they are, in the same write; pkt must have a length
  // (not a type-only packet).
  Error SendPacket(TideBufT& pkt, std::span<const uint8_t> tail);
  // Error reply with the text of e ("" for no error gives the single byte 1).
  // A failed write is logged "error write response " + text and returned.
  Error SendError(const Error& e);
  Error SendError(std::string_view text);
  // The write error logged as "error write response " + text, returned.
  Error LogWrite(Error e);

  // Wakes a blocked read or write from any thread; later I/O fails.
  void Shutdown();
  // Whether Shutdown was called.
  bool IsShut() const { return shut_.load(); }

  // --- state ---
  int Fd() const { return fd_; }
  const std::string& Remote() const { return remote_; }  // "ip:port"
  const std::string& Ip() const { return ip_; }          // up to the first ':'
  std::string login;                                      // pending / logged-in login
  // Set by the login phase: the logged-in user's record (a resume takes the
  // registry's current one) and the session uid; empty uid = not logged in.
  server::UserT user;
  std::string sessionUid;
  CommandDeps deps;
  engine::BasesT& Bases() const { return *deps.bases; }
  EventSystemT& Hub() const { return *deps.hub; }
  server::LoginsT& Users() const { return *deps.users; }
  server::TagGroupsT& Groups() const { return *deps.groups; }
  CfgT& Config() const { return *deps.cfg; }
  DBs& Pool() const { return *deps.pool; }
  bool LoggedIn() const { return !sessionUid.empty(); }
  BufferT& Buf() { return *buf_; }
  // The queue of cached row blocks of a logged-in connection; null before.
  CacheWriterT* cache = nullptr;
  std::shared_ptr<BufferT>& BufPtr() { return buf_; }
  // Cancelled at tear-down; reads and aggregates of the connection take it.
  engine::Deadline Ctx() const { return engine::Deadline::Cancelable(cancel_); }
  void Cancel() { cancel_->store(true); }

 private:
  // Fills the reader (one recv, waiting until the deadline).
  Error fill();
  Error readExact(uint8_t* p, size_t n);
  Error waitFor(short events, std::chrono::steady_clock::time_point until);

  int fd_;
  std::string remote_;
  std::string ip_;
  std::chrono::steady_clock::time_point deadline_ = std::chrono::steady_clock::time_point::max();
  std::chrono::steady_clock::duration writeTimeout_ = std::chrono::steady_clock::duration::max();
  uint8_t rbuf_[4096];
  size_t rpos_ = 0, rend_ = 0;
  std::vector<uint8_t> payload_;
  std::shared_ptr<BufferT> buf_ = std::make_shared<BufferT>();
  engine::CancelFlag cancel_ = engine::NewCancelFlag();
  std::atomic<bool> shut_{false};
};

}  // namespace vel::tcp
