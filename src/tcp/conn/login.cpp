#include "tcp/conn/login.h"

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "common/endian.h"
#include "common/errors.h"
#include "common/logger.h"

namespace vel::tcp {

namespace {

enum class Read { Ok, End, PayloadFailed };

// One login-phase payload of at most `limit` bytes. A length that cannot be
// read or a payload that cannot be read is logged; a length over the limit
// (or over the packet limit, its top bit included) ends the connection
// without a reply and without a log line, so that a stranger cannot fill
// the log.
Read ReadRaw(ConnT& c, size_t limit, std::string& out) {
  auto n = c.ReadLen();
  if (!n.ok()) {
    VLOG_ERROR(n.error());
    return Read::End;
  }
  if (*n > limit || static_cast<int64_t>(*n) > MaxPacketLen()) return Read::End;
  std::vector<uint8_t> buf;
  if (Error e = c.GetBuff(buf, static_cast<size_t>(*n)); !e.ok()) {
    VLOG_ERROR(e);
    return Read::PayloadFailed;
  }
  out.assign(buf.begin(), buf.end());
  return Read::Ok;
}

// 0, length, salt, 0, key: raw bytes, not text fields.
Error SendSalt(ConnT& c, std::string_view salt, std::string_view key) {
  std::vector<uint8_t> b(5 + salt.size() + 1 + key.size());
  b[0] = 0;
  StoreBE32(b.data() + 1, static_cast<uint32_t>(salt.size() + 1 + key.size()));
  std::copy(salt.begin(), salt.end(), b.begin() + 5);
  b[5 + salt.size()] = 0;
  std::copy(key.begin(), key.end(), b.begin() + 6 + static_cast<ptrdiff_t>(salt.size()));
  return c.Write(b);
}

Error SendUid(ConnT& c, std::string_view uid) {
  TideBufT pkt = TideBufT::NewFlow(0, static_cast<int64_t>(uid.size()) + 4);
  pkt.AddString(uid);
  return c.SendPacket(pkt);
}

}  // namespace

bool LoginPhase(ConnT& c, const LoginEnv& env) {
  int64_t budget = env.tryConnect;
  // True while another attempt is allowed; spends one.
  auto spend = [&] {
    if (budget - 1 <= 0) return false;
    --budget;
    return true;
  };
  // A reply that could not be written ends the login; LogWrite has logged it.
  auto writeFailed = [&](const Error& e) {
    IgnoreError(c.LogWrite(e), "logged, and the connection ends");
    return false;
  };
  std::string key;  // handed out by the last type 0; spent by the next check
  for (;;) {
    c.SetDeadline(std::min(std::chrono::steady_clock::now() + env.turn, env.until));
    if (env.stop.load()) return false;
    auto type = c.ReadByte();
    if (!type.ok()) {
      VLOG_ERROR("error read packet type " + type.error().Text());
      return false;
    }
    switch (*type) {
      case 0: {
        std::string login;
        if (ReadRaw(c, kMaxLoginPacket, login) != Read::Ok) return false;
        c.login = login;
        key = server::NewChallengeKey();
        const server::SaltReply salt = env.users.GetLoginSalt(login);
        if (Error e = SendSalt(c, salt.Salt, key); !e.ok()) return writeFailed(e);
        if (env.setUser) env.setUser(login);
        break;
      }
      case 1: {
        std::string answer;
        if (ReadRaw(c, kMaxLoginPacket, answer) != Read::Ok) return false;
        Result<server::UserT> u = env.users.ValidateLogin(c.login, answer, key, c.Ip());
        key.clear();
        if (!u.ok()) {
          (void)c.SendError(u.error());
          if (!spend()) return false;
          break;
        }
        VLOG_INFO("user " + u->Login + " enter");
        std::string uid = env.sessions.NewLive();
        VLOG_DEBUG("tcp session", MaskUid(uid));
        if (Error e = SendUid(c, uid); !e.ok()) {
          env.sessions.DropLive(uid);
          return writeFailed(e);
        }
        c.user = std::move(*u);
        c.sessionUid = std::move(uid);
        c.BufPtr() = std::make_shared<BufferT>();
        return true;
      }
      case 2: {
        std::string uid;
        const Read r = ReadRaw(c, kMaxResumePacket, uid);
        if (r == Read::End) return false;
        if (r == Read::PayloadFailed) {
          (void)c.SendError(errs::TcpInvalidSession);
          return false;
        }
        SessionT s;
        switch (env.sessions.Take(uid, c.Ip(), s)) {
          case SessionsT::Resume::Busy:
            (void)c.SendError(errs::TcpInvalidSessionBusy);
            return false;
          case SessionsT::Resume::WrongAddress:
            (void)c.SendError(errs::TcpInvalidSession);
            return false;
          case SessionsT::Resume::Unknown:
            (void)c.SendError(errs::TcpInvalidSession);
            if (!spend()) return false;
            continue;
          case SessionsT::Resume::Ok:
            break;
        }
        // The user as the registry has it now: removed, disabled or no
        // longer allowed from this address ends the resume.
        auto cur = env.users.Get(s.User.Login);
        if (!cur.ok() || (*cur)->Disabled || !server::AddressAllowed((*cur)->Permission.Ip, c.Ip())) {
          VLOG_WARNING("tcp resume refused for user", s.User.Login, "from", c.Ip());
          env.sessions.PutBack(uid, std::move(s));
          (void)c.SendError(errs::TcpInvalidSession);
          return false;
        }
        if (Error e = c.SendAck(); !e.ok()) {
          env.sessions.PutBack(uid, std::move(s));
          return writeFailed(e);
        }
        c.user = **cur;
        c.login = c.user.Login;
        c.sessionUid = std::move(uid);
        c.BufPtr() = s.Buf ? std::move(s.Buf) : std::make_shared<BufferT>();
        if (env.setUser) env.setUser(c.user.Login);
        return true;
      }
      case 254: {
        static constexpr uint8_t kProbe[6] = {0, 0, 0, 0, 1, 1};
        if (Error e = c.Write(kProbe); !e.ok()) return writeFailed(e);
        break;
      }
      default:
        VLOG_ERROR("unknown command");
        return false;
    }
  }
}

}  // namespace vel::tcp
