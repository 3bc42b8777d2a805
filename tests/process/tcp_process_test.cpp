// The binary TCP protocol against the real server process on loopback:
// login and resume byte by byte, framing and dispatch, permissions, the main
// road of bases, series, rows and reads, paging by continuation points, the
// release of kept sessions, and bad input that must leave every other client
// served.

#include "process/tcp_process.h"

namespace vel {
namespace {

// --- login phase --------------------------------------------------------------

TEST_F(TcpProcess, LoginRepliesAreByteExact) {
  TcpClient c = Connect();
  // Type 254, any number of times before the login.
  for (int i = 0; i < 2; ++i) {
    ASSERT_FALSE(c.Write(Bytes{254}));
    EXPECT_TRUE(Receives(c, Bytes{0, 0, 0, 0, 1, 1}));
  }
  // Type 0: 0, length 42, the stored salt, 0, the 32 hex digits of the key.
  ASSERT_FALSE(c.Send(0, AsBytes("admin")));
  Result<Bytes> salt = c.ReadExact(47);
  ASSERT_TRUE(salt) << salt.error().Text();
  EXPECT_EQ(Hex(std::span(*salt).first(5)), Hex(Bytes{0, 0, 0, 0, 42}));
  EXPECT_EQ(std::string(salt->begin() + 5, salt->begin() + 14), kAdminSalt);
  EXPECT_EQ((*salt)[14], 0);
  const std::string key(salt->begin() + 15, salt->end());
  EXPECT_EQ(key.find_first_not_of("0123456789abcdef"), std::string::npos) << key;

  // Type 1: the session uid as one text: "q" and decimal digits, at most 20 bytes.
  ASSERT_FALSE(c.Send(1, AsBytes(testing::LoginAnswerFor(kAdminPassword, kAdminSalt, key))));
  Result<Bytes> head = c.ReadExact(9);
  ASSERT_TRUE(head) << head.error().Text();
  const uint32_t len = LoadBE32(head->data() + 5);
  EXPECT_EQ((*head)[0], 0);
  EXPECT_EQ(LoadBE32(head->data() + 1), 4 + len);
  ASSERT_GE(len, 2u);
  ASSERT_LE(len, 20u);
  Result<Bytes> uidBytes = c.ReadExact(len);
  ASSERT_TRUE(uidBytes);
  const std::string uid(uidBytes->begin(), uidBytes->end());
  EXPECT_EQ(uid[0], 'q');
  EXPECT_EQ(uid.find_first_not_of("0123456789", 1), std::string::npos) << uid;
  EXPECT_TRUE(c.Silent(std::chrono::milliseconds(100)));

  // Every login gets its own key and its own uid.
  std::string uid2;
  TcpClient again = Admin(&uid2);
  EXPECT_NE(uid2, uid);
  TcpClient other = Connect();
  Result<TcpClient::Challenge> ch = other.AskSalt("admin");
  ASSERT_TRUE(ch) << ch.error().Text();
  EXPECT_EQ(ch->salt, kAdminSalt);
  EXPECT_NE(ch->key, key);
  // The server never logs a session uid in full.
  EXPECT_EQ(server->Out().find(uid), std::string::npos);
}

TEST_F(TcpProcess, RefusedLoginsCloseTheConnection) {
  const std::string refused = "#13002 incorrect login or password";
  // A key is good on its own connection only.
  TcpClient first = Connect();
  Result<TcpClient::Challenge> firstKey = first.AskSalt("admin");
  ASSERT_TRUE(firstKey) << firstKey.error().Text();
  const std::string otherKey = firstKey->key;
  struct Case {
    const char* name;
    std::function<std::string(const TcpClient::Challenge&)> answer;
    bool askFirst;
  } cases[] = {
      {"wrong password",
       [](const auto& ch) { return testing::LoginAnswerFor("guess", ch.salt, ch.key); }, true},
      {"answer replayed with another connection's key",
       [&](const auto& ch) { return testing::LoginAnswerFor(kAdminPassword, ch.salt, otherKey); }, true},
      {"upper-case answer",
       [](const auto& ch) {
         std::string a = testing::LoginAnswerFor(kAdminPassword, ch.salt, ch.key);
         for (char& x : a) x = static_cast<char>(std::toupper(x));
         return a;
       },
       true},
      {"answer without a login", [](const auto&) { return std::string(32, '0'); }, false},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    TcpClient c = Connect();
    TcpClient::Challenge ch;
    if (k.askFirst) {
      Result<TcpClient::Challenge> got = c.AskSalt("admin");
      ASSERT_TRUE(got) << got.error().Text();
      ch = *got;
    }
    // The default attempt budget is one: the reply, then the end.
    ASSERT_FALSE(c.Send(1, AsBytes(k.answer(ch))));
    EXPECT_TRUE(Receives(c, ErrorBytes(refused)));
    Bytes after;
    EXPECT_TRUE(c.WaitClosed(&after));
    EXPECT_EQ(Hex(after), "");
  }

  // A login of 255 bytes is answered (an unknown login gets a salt all the
  // same); 256 bytes end the connection without a reply.
  TcpClient ok = Connect();
  Result<TcpClient::Challenge> ch = ok.AskSalt(std::string(255, 'x'));
  ASSERT_TRUE(ch) << ch.error().Text();
  EXPECT_EQ(ch->salt.size(), 9u);
  EXPECT_EQ(ch->key.size(), 32u);

  struct Closing {
    const char* name;
    Bytes request;
  } closing[] = {
      {"login of 256 bytes", Concat({Bytes{0}, Be32(256), Bytes(256, 'x')})},
      {"resume uid of 21 bytes", Concat({Bytes{2}, Be32(21), Bytes(21, '1')})},
      {"unknown packet type", Bytes{7}},
  };
  for (const Closing& k : closing) {
    SCOPED_TRACE(k.name);
    TcpClient c = Connect();
    ASSERT_FALSE(c.Write(k.request));
    Bytes after;
    EXPECT_TRUE(c.WaitClosed(&after));
    EXPECT_EQ(Hex(after), "");
  }
  // Over the login phase's limits the end is not logged either.
  const std::string out = server->Out();
  EXPECT_EQ(out.find("login packet"), std::string::npos) << out;
  EXPECT_EQ(out.find("over the limit"), std::string::npos) << out;

  // An unknown session uid: the error reply, then the end.
  TcpClient r = Connect();
  ASSERT_FALSE(r.Send(2, AsBytes("q123")));
  EXPECT_TRUE(Receives(r, ErrorBytes("#17001 invalid session")));
  EXPECT_TRUE(r.WaitClosed());
}

// --- command phase ------------------------------------------------------------

TEST_F(TcpProcess, DispatchFramesEveryCode) {
  TcpClient c = Admin();
  const Bytes emptyList = Concat({Bytes{0}, Be32(8), Bytes(8, 0)});
  // An unknown code.
  ASSERT_FALSE(c.Send(47));
  EXPECT_TRUE(Receives(c, Concat({Bytes{1, 0, 0, 0, 0x12, 0, 0, 0, 0x0e}, AsBytes("unknown packet")})));
  // 50, 51 and 52 do nothing: the next reply is the list's (no bases).
  ASSERT_FALSE(c.Write(Bytes{50, 51, 52, 4}));
  EXPECT_TRUE(Receives(c, emptyList));
  // Bytes that came with an unknown code are dropped.
  ASSERT_FALSE(c.Write(Bytes{200, 4}));
  EXPECT_TRUE(Receives(c, ErrorBytes("unknown packet")));
  EXPECT_TRUE(c.Silent(std::chrono::milliseconds(200)));
  // A length with bit 31 set: no payload read, no reply; the next byte is a code.
  ASSERT_FALSE(c.Write(Bytes{3, 0x80, 0, 0, 0, 4}));
  EXPECT_TRUE(Receives(c, emptyList));
  // Surplus payload bytes are ignored.
  TcpFields surplus = Name("nothing");
  surplus.Raw("surplus");
  EXPECT_TRUE(IsError(c.CallData(3, surplus), "base not found"));
  // Code 0 ends the connection.
  ASSERT_FALSE(c.Send(0));
  Bytes after;
  EXPECT_TRUE(c.WaitClosed(&after));
  EXPECT_EQ(Hex(after), "");
}

TEST_F(TcpProcess, APacketOverTheLimitClosesOnlyItsConnection) {
  TcpClient c = Admin();
  TcpClient other = Admin();
  ASSERT_FALSE(c.Write(Concat({Bytes{3}, Be32(static_cast<uint32_t>(kMaxPacket + 1))})));
  Bytes after;
  EXPECT_TRUE(c.WaitClosed(&after));
  EXPECT_EQ(Hex(after), "");
  EXPECT_TRUE(IsData(other.CallData(4)));
  // A packet of exactly the limit is read.
  TcpFields big = Name("none");
  big.Raw(std::string(static_cast<size_t>(kMaxPacket) - big.size(), 'x'));
  EXPECT_TRUE(IsError(other.CallData(3, big), "base not found"));
}

TEST_F(TcpProcess, PermissionDeniedConsumesThePacketAndChangesNothing) {
  TcpClient admin = Admin();
  BaseWithSeries(admin, "shared");
  ASSERT_TRUE(IsAck(admin.CallAck(32, Block(1, 1, 100, 3))));

  TcpClient reader = As("reader");
  TcpFields update = Name("shared");
  update.Text("renamed");
  TcpFields props = Name("cpu");
  props.Int(1);
  TcpFields repair = Name("shared");
  TcpFields row;
  row.Int(1).Int(1).Byte(0).Int(500).Uint(9).Raw(Be32(kGood));
  TcpFields del;
  del.Int(1).Int(1).Int(100);
  TcpFields delRange;
  delRange.Int(1).Int(1).Int(kTimeMin).Int(kTimeMax);
  TcpFields huge = BaseFields("huge");
  huge.Raw(std::string(static_cast<size_t>(kMaxPacket) - huge.size(), 0));
  const struct {
    const char* name;
    uint8_t code;
    TcpFields payload;
  } denied[] = {
      {"create base", 1, BaseFields("denied")},
      {"create base, a packet of the limit", 1, huge},
      {"remove base", 5, Name("shared")},
      {"change base", 6, update},
      {"create series", 8, SeriesFields("shared", 2, "x", kLINT)},
      {"remove series", 9, TcpFields(Name("shared")).Int(1)},
      {"change series", 10, SeriesFields("shared", 1, "y", kLINT)},
      {"server property", 20, props},
      {"one row", 26, row},
      {"delete row", 27, del},
      {"delete rows", 28, delRange},
      {"cached row block", 29, Block(1, 1, 900, 2)},
      {"row block", 32, Block(1, 1, 900, 2)},
      {"repair", 36, repair},
  };
  // The reader may open the base and read.
  ASSERT_TRUE(IsAck(reader.CallAck(2, Open(1, "shared"))));
  const Bytes refusal = ErrorBytes("#13006 permission denied");
  ASSERT_EQ(Hex(refusal), Hex(Concat({Bytes{1, 0, 0, 0, 0x1c, 0, 0, 0, 0x18}, AsBytes("#13006 permission denied")})));
  for (const auto& d : denied) {
    SCOPED_TRACE(d.name);
    ASSERT_FALSE(reader.Send(d.code, d.payload));
    EXPECT_TRUE(Receives(reader, refusal));
  }
  // The byte after each packet was read as a code, and nothing changed.
  EXPECT_TRUE(IsError(reader.CallData(3, Name("denied")), "base not found"));
  Result<TcpReply> list = reader.CallData(4);
  ASSERT_TRUE(IsData(list));
  EXPECT_EQ(TcpFieldReader(list->payload).Int(), 1);
  Result<TcpReply> all = reader.CallData(11, Name("shared"));
  ASSERT_TRUE(IsData(all));
  EXPECT_EQ(TcpFieldReader(all->payload).Int(), 1);
  Paged paged;
  ASSERT_TRUE(ReadAllPages(reader, 1, 1, 1, paged));
  EXPECT_EQ(paged.times, (std::vector<int64_t>{100, 110, 120}));
}

// --- bases, series, rows --------------------------------------------------------

TEST_F(TcpProcess, BasesSeriesRowsAndReadsOverOneConnection) {
  TcpClient c = Admin();
  TcpFields create;
  create.Text("road").Text("first road").Text("").Text("fs_mp").Text("64MB");
  ASSERT_TRUE(IsAck(c.CallAck(1, create)));
  EXPECT_TRUE(IsError(c.CallAck(1, BaseFields("road")), "#10006 base already exist"));
  EXPECT_TRUE(IsError(c.CallAck(1, BaseFields("bad/name")), "#10010 incorrect base name"));

  // The base record, alone in the list and by name.
  for (bool listed : {true, false}) {
    SCOPED_TRACE(listed ? "list" : "info");
    Result<TcpReply> r = listed ? c.CallData(4) : c.CallData(3, Name("road"));
    ASSERT_TRUE(IsData(r));
    TcpFieldReader b(r->payload);
    if (listed) {
      EXPECT_EQ(b.Int(), 1);
    }
    EXPECT_EQ(b.Text(), "road");
    auto path = b.Text();
    ASSERT_TRUE(path);
    EXPECT_TRUE(path->starts_with(inst.dir.path() + "bases")) << *path;
    EXPECT_EQ(b.Text(), "first road");
    EXPECT_EQ(b.Int(), 0);   // status: closed
    EXPECT_EQ(b.Byte(), 0);  // looping type
    EXPECT_EQ(b.Text(), "");
    EXPECT_EQ(b.Text(), "64MB");
    EXPECT_EQ(b.Text(), "fs_mp");
    EXPECT_EQ(b.Bool(), false);
    EXPECT_EQ(b.Bool(), false);
    EXPECT_EQ(b.Text(), "");
    EXPECT_EQ(b.Text(), "");
    EXPECT_EQ(b.left(), 0u);
  }

  // Series: a value series and a blob series.
  ASSERT_TRUE(IsAck(c.CallAck(8, SeriesFields("road", 1, "temp", kLINT))));
  ASSERT_TRUE(IsAck(c.CallAck(8, SeriesFields("road", 2, "note", kSTRING))));
  EXPECT_TRUE(IsError(c.CallAck(8, SeriesFields("road", 1, "again", kLINT)), "#11030 incorrect series id exist"));
  EXPECT_TRUE(IsError(c.CallAck(8, SeriesFields("road", 3, "lt", 12)), "#16004 incorrect series type"));
  struct SeriesRec {
    int64_t id;
    std::string name;
    uint8_t cls;
    int64_t type;
  };
  auto readSeries = [](TcpFieldReader& r) -> std::optional<SeriesRec> {
    auto id = r.Int();
    auto name = r.Text();
    auto cls = r.Byte();
    auto type = r.Int();
    auto mode = r.Byte();
    auto comment = r.Text();
    auto loop = r.Byte();
    auto lt = r.Text();
    if (!id || !name || !cls || !type || mode != 0 || comment != "" || loop != 0 || lt != "") return std::nullopt;
    return SeriesRec{*id, std::string(*name), *cls, *type};
  };
  {
    Result<TcpReply> r = c.CallData(12, TcpFields(Name("road")).Text("note"));
    ASSERT_TRUE(IsData(r));
    TcpFieldReader f(r->payload);
    auto s = readSeries(f);
    ASSERT_TRUE(s);
    EXPECT_EQ(s->id, 2);
    EXPECT_EQ(s->cls, 1);
    EXPECT_EQ(s->type, kSTRING);
    EXPECT_EQ(f.left(), 0u);
  }
  {
    Result<TcpReply> r = c.CallData(34, TcpFields(Name("road")).Int(1));
    ASSERT_TRUE(IsData(r));
    TcpFieldReader f(r->payload);
    auto s = readSeries(f);
    ASSERT_TRUE(s);
    EXPECT_EQ(s->name, "temp");
    EXPECT_EQ(s->cls, 0);
    EXPECT_EQ(s->type, kLINT);
  }
  EXPECT_TRUE(IsError(c.CallData(34, TcpFields(Name("road")).Int(9)), "#16006 series not found"));

  // A handle, one row, a row block.
  ASSERT_TRUE(IsAck(c.CallAck(2, Open(7, "road"))));
  EXPECT_TRUE(IsError(c.CallAck(2, Open(7, "road")), "#10017 base id is already used"));
  TcpFields one;
  one.Int(7).Int(1).Byte(0).Int(100).Uint(300).Raw(Be32(kGood));
  ASSERT_TRUE(IsAck(c.CallAck(26, one)));
  ASSERT_TRUE(IsAck(c.CallAck(32, Block(7, 1, 200, 10, 100))));  // 200 ... 1100
  TcpFields blob;
  blob.Int(7).Int(2).Byte(1).Int(50).Blob(AsBytes("hello")).Raw(Be32(kGood));
  ASSERT_TRUE(IsAck(c.CallAck(26, blob)));

  // Point reads.
  Result<TcpReply> last = c.CallData(33, HandleSeries(7, 1));
  ASSERT_TRUE(IsData(last));
  EXPECT_EQ(ParsePoint(last->payload), Expected(1100));
  TcpFields at = HandleSeries(7, 1);
  at.Int(250);
  Result<TcpReply> before = c.CallData(30, at);
  ASSERT_TRUE(IsData(before));
  EXPECT_EQ(ParsePoint(before->payload), Expected(200));
  TcpFields tooEarly = HandleSeries(7, 1);
  tooEarly.Int(99);
  EXPECT_TRUE(IsError(c.CallData(30, tooEarly), "no value available"));
  Result<TcpReply> note = c.CallData(33, HandleSeries(7, 2));
  ASSERT_TRUE(IsData(note));
  EXPECT_EQ(Hex(note->payload), Hex(Concat({Bytes{0, 0, 0, 0, 0, 0, 0, 50}, Be32(5), AsBytes("hello"), Be32(kGood)})));

  // Boundaries; the start point reads the first row.
  Result<TcpReply> bound = c.CallData(21, HandleSeries(7, 1));
  ASSERT_TRUE(IsData(bound));
  TcpFieldReader b(bound->payload);
  EXPECT_EQ(b.Int(), 100);
  EXPECT_EQ(b.Int(), 1100);
  EXPECT_EQ(b.Int(), 11);
  const std::string startCP(b.Text().value_or(""));
  EXPECT_FALSE(startCP.empty());
  EXPECT_FALSE(b.Text().value_or("").empty());
  EXPECT_EQ(b.left(), 0u);
  TcpRecordSet rs;
  Result<TcpReply> first = c.CallData(23, FromCP(7, startCP, 1, 1));
  ASSERT_TRUE(IsData(first));
  ASSERT_FALSE(testing::ParseRecordSet(first->payload, 0, rs));
  ASSERT_EQ(rs.rows.size(), 1u);
  EXPECT_EQ(rs.rows[0].time, 100);
  EXPECT_TRUE(rs.more);
  EXPECT_TRUE(IsError(c.CallData(23, FromCP(7, startCP, 4, 1)), "invalid direct"));
  EXPECT_TRUE(IsError(c.CallData(23, FromCP(7, startCP, 3, 1)), "#14005 incorrect direction"));
  EXPECT_TRUE(IsError(c.CallData(23, FromCP(7, startCP, 1, 0)), "invalid limit"));

  // Deletions.
  TcpFields del = HandleSeries(7, 1);
  del.Int(200);
  EXPECT_TRUE(IsAck(c.CallAck(27, del)));
  EXPECT_TRUE(IsError(c.CallAck(27, del), "#14000 rec not found"));
  TcpFields delRange = HandleSeries(7, 1);
  delRange.Int(300).Int(500);
  Result<TcpReply> deleted = c.CallData(28, delRange);
  ASSERT_TRUE(IsData(deleted));
  EXPECT_EQ(Hex(deleted->payload), Hex(Bytes{0, 0, 0, 0, 0, 0, 0, 3}));
  Paged paged;
  ASSERT_TRUE(ReadAllPages(c, 7, 1, 1, paged));
  EXPECT_EQ(paged.times, (std::vector<int64_t>{100, 600, 700, 800, 900, 1000, 1100}));

  // The base cannot go while a handle holds it; closing the handle frees it.
  EXPECT_TRUE(IsError(c.CallAck(5, Name("road")), "#10002 base in used"));
  ASSERT_TRUE(IsAck(c.CallAck(7, TcpFields().Int(7))));
  EXPECT_TRUE(IsError(c.CallData(33, HandleSeries(7, 1)), "#10008 base id not found"));
  EXPECT_TRUE(IsError(c.CallAck(7, TcpFields().Int(7)), "#10011 incorrect base id"));
  ASSERT_TRUE(IsAck(c.CallAck(9, TcpFields(Name("road")).Int(2))));
  Result<TcpReply> left = c.CallData(11, Name("road"));
  ASSERT_TRUE(IsData(left));
  EXPECT_EQ(TcpFieldReader(left->payload).Int(), 1);
  ASSERT_TRUE(IsAck(c.CallAck(5, Name("road"))));
  EXPECT_TRUE(IsError(c.CallData(3, Name("road")), "base not found"));
  EXPECT_TRUE(IsError(c.CallAck(5, Name("road")), "#10010 incorrect base name"));
}

// A series made into a base nobody holds leaves the base held for a while
// after; a client's close of its last handle still writes the rows back, so
// a kill right after loses none of them.
TEST_F(TcpProcess, ACloseWritesBackThoughTheBaseWasHeldIdle) {
  {
    TcpClient c = Admin();
    ASSERT_TRUE(IsAck(c.CallAck(1, BaseFields("kept", "fs"))));
    ASSERT_TRUE(IsAck(c.CallAck(8, SeriesFields("kept", 1, "temp", kLINT))));
    ASSERT_TRUE(IsAck(c.CallAck(2, Open(1, "kept"))));
    ASSERT_TRUE(IsAck(c.CallAck(32, Block(1, 1, 1000, 50))));
    ASSERT_TRUE(IsAck(c.CallAck(7, TcpFields().Int(1))));
  }
  server->Send(SIGKILL);
  server->Wait();
  testing::Env env = inst.Environment();
  env["VELMAR_TCP_MAX_PACKET"] = std::to_string(kMaxPacket);
  server = inst.Start({}, env);
  ASSERT_TRUE(testing::WaitForListener(inst, *server));
  TcpClient c = Admin();
  ASSERT_TRUE(IsAck(c.CallAck(2, Open(1, "kept"))));
  Paged p;
  ASSERT_TRUE(ReadAllPages(c, 1, 1, 1, p));
  std::vector<int64_t> want;
  for (int64_t i = 0; i < 50; ++i) want.push_back(1000 + 10 * i);
  EXPECT_EQ(p.times, want);
}

TEST_F(TcpProcess, ARangeBesideTheRowsGivesTheEmptyRecordSet) {
  TcpClient c = Admin();
  BaseWithSeries(c, "empty");
  ASSERT_TRUE(IsAck(c.CallAck(32, Block(1, 1, 1000, 101))));  // 1000 ... 2000
  // Two empty points, no continuation, no rows: 17 zero bytes.
  const Bytes empty = Concat({Bytes{0}, Be32(17), Bytes(17, 0)});
  for (auto [min, max] : {std::pair<int64_t, int64_t>{0, 999}, {2001, 5000}}) {
    SCOPED_TRACE(min);
    for (uint8_t dir : {1, 2}) {
      ASSERT_FALSE(c.Send(25, Range(1, 1, dir, 0, min, max)));
      EXPECT_TRUE(Receives(c, empty));
    }
  }
}

TEST_F(TcpProcess, PagesOf25000RowsByContinuationPoints) {
  TcpClient c = Admin();
  BaseWithSeries(c, "paged");
  for (int64_t from = 0; from < 25000; from += 5000) ASSERT_TRUE(IsAck(c.CallAck(32, Block(1, 1, 10 * from, 5000))));
  std::vector<int64_t> all(25000);
  for (int64_t i = 0; i < 25000; ++i) all[static_cast<size_t>(i)] = 10 * i;

  for (uint8_t dir : {1, 2}) {
    SCOPED_TRACE(dir == 1 ? "forward" : "backward");
    Paged p;
    ASSERT_TRUE(ReadAllPages(c, 1, 1, dir, p));
    EXPECT_EQ(p.times, all);
    // Full pages until the last; only it ends without continuation.
    ASSERT_GE(p.pageRows.size(), 3u);
    EXPECT_EQ(p.pageRows.front(), 10000u);
    EXPECT_TRUE(p.more.front());
    EXPECT_FALSE(p.more.back());
    for (size_t i = 0; i + 1 < p.pageRows.size(); ++i) EXPECT_EQ(p.pageRows[i], 10000u) << i;
  }
  // Limits of code 25: 0 and above 10000 give 10000 rows, below 0 none.
  for (int64_t limit : {0, 20000}) {
    Result<TcpReply> r = c.CallData(25, Range(1, 1, 1, limit, kTimeMin, kTimeMax));
    ASSERT_TRUE(IsData(r));
    TcpRecordSet rs;
    ASSERT_FALSE(testing::ParseRecordSet(r->payload, 0, rs));
    EXPECT_EQ(rs.rows.size(), 10000u) << limit;
  }
  EXPECT_TRUE(IsError(c.CallData(25, Range(1, 1, 1, -1, kTimeMin, kTimeMax)), "invalid limit"));
}

TEST_F(TcpProcess, ClientsSideBySideEachGetTheirOwnRows) {
  TcpClient setup = Admin();
  BaseWithSeries(setup, "busy");
  for (int64_t s = 2; s <= 4; ++s) ASSERT_TRUE(IsAck(setup.CallAck(8, SeriesFields("busy", s, "w", kLINT))));

  // Four writers, one series each; two readers paging meanwhile; one client
  // that opens the base and drops its connection again and again.
  std::atomic<bool> writing{true};
  std::vector<std::thread> threads;
  for (int64_t s = 1; s <= 4; ++s)
    threads.emplace_back([&, s] {
      TcpClient w = Admin();
      ASSERT_TRUE(IsAck(w.CallAck(2, Open(s, "busy"))));
      for (int64_t from = 0; from < 10000; from += 500) ASSERT_TRUE(IsAck(w.CallAck(32, Block(s, s, 10 * from, 500))));
    });
  for (int r = 0; r < 2; ++r)
    threads.emplace_back([&] {
      TcpClient rd = Admin();
      ASSERT_TRUE(IsAck(rd.CallAck(2, Open(1, "busy"))));
      while (writing) {
        for (int64_t s = 1; s <= 4; ++s) {
          Paged p;
          ASSERT_TRUE(ReadAllPages(rd, 1, s, 1, p));
          for (size_t i = 0; i < p.times.size(); ++i) ASSERT_EQ(p.times[i], static_cast<int64_t>(10 * i));
        }
      }
    });
  threads.emplace_back([&] {
    while (writing) {
      TcpClient d = Admin();
      EXPECT_TRUE(IsAck(d.CallAck(2, Open(9, "busy"))));
    }
  });
  for (size_t i = 0; i < 4; ++i) threads[i].join();
  writing = false;
  for (size_t i = 4; i < threads.size(); ++i) threads[i].join();

  std::vector<int64_t> all(10000);
  for (size_t i = 0; i < all.size(); ++i) all[i] = static_cast<int64_t>(10 * i);
  for (int64_t s = 1; s <= 4; ++s) {
    Paged p;
    ASSERT_TRUE(ReadAllPages(setup, 1, s, 1, p));
    EXPECT_EQ(p.times, all) << s;
  }
}

// --- sessions -------------------------------------------------------------------

TEST_F(TcpProcess, SessionsResumeWithin10sAndAreReleasedAfter) {
  std::string uid, uid2;
  TcpClient a = Admin(&uid);
  BaseWithSeries(a, "kept1");
  ASSERT_TRUE(IsAck(a.CallAck(32, Block(1, 1, 100, 1))));
  ASSERT_FALSE(a.Send(0));
  ASSERT_TRUE(a.WaitClosed());

  // Resumed at once: the acknowledgement byte, and the handles of before.
  TcpClient a2 = Connect();
  ASSERT_FALSE(a2.Send(2, AsBytes(uid)));
  ASSERT_TRUE(Receives(a2, Bytes{0}));
  Result<TcpReply> last = a2.CallData(33, HandleSeries(1, 1));
  ASSERT_TRUE(IsData(last));
  EXPECT_EQ(ParsePoint(last->payload), Expected(100));
  // Not while a connection uses it, not from another address.
  TcpClient busy = Connect();
  ASSERT_FALSE(busy.Send(2, AsBytes(uid)));
  EXPECT_TRUE(Receives(busy, ErrorBytes("#17002 session busy other connection")));
  EXPECT_TRUE(busy.WaitClosed());

  // A second session holds two handles on one base that a third connection
  // holds too: releasing the session must leave that third one's reference.
  TcpClient b = Admin(&uid2);
  BaseWithSeries(b, "kept2");
  ASSERT_TRUE(IsAck(b.CallAck(2, Open(2, "kept2"))));
  ASSERT_TRUE(IsAck(b.CallAck(32, Block(1, 1, 500, 1))));
  TcpClient holder = Admin();
  ASSERT_TRUE(IsAck(holder.CallAck(2, Open(5, "kept2"))));

  // b ends first, so the reaper pass that releases a2's session releases
  // b's as well; a2 goes without a goodbye.
  ASSERT_FALSE(b.Send(0));
  ASSERT_TRUE(b.WaitClosed());
  a2.Close();
  const auto dropped = Clock::now();
  // Another address may not resume it (the session is kept as soon as the
  // server has seen the end; until then it is busy).
  for (;;) {
    TcpClient elsewhere = Connect("127.0.0.2");
    ASSERT_FALSE(elsewhere.Send(2, AsBytes(uid)));
    Result<TcpReply> r = elsewhere.ReadAck();
    ASSERT_TRUE(r) << r.error().Text();
    if (r->error == "#17002 session busy other connection" && Clock::now() - dropped < std::chrono::seconds(5)) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      continue;
    }
    EXPECT_EQ(r->error, "#17001 invalid session");
    EXPECT_TRUE(elsewhere.WaitClosed());
    break;
  }

  // The kept session holds its base until the reaper releases it: at least
  // 10 s after the end, at most about 21 s.
  TcpClient admin = Admin();
  Result<TcpReply> removed = admin.CallAck(5, Name("kept1"));
  while (IsError(removed, "#10002 base in used") && Clock::now() - dropped < std::chrono::seconds(45)) {
    std::this_thread::sleep_for(std::chrono::milliseconds(250));
    removed = admin.CallAck(5, Name("kept1"));
  }
  const auto heldMs = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - dropped).count();
  ASSERT_TRUE(IsAck(removed));
  EXPECT_GE(heldMs, 10000);

  // Both sessions are gone; the third connection's handle still works and
  // still holds its base.
  for (const std::string& gone : {uid, uid2}) {
    TcpClient late = Connect();
    ASSERT_FALSE(late.Send(2, AsBytes(gone)));
    EXPECT_TRUE(Receives(late, ErrorBytes("#17001 invalid session")));
  }
  Result<TcpReply> held2 = holder.CallData(33, HandleSeries(5, 1));
  ASSERT_TRUE(IsData(held2));
  EXPECT_EQ(ParsePoint(held2->payload), Expected(500));
  EXPECT_TRUE(IsError(admin.CallAck(5, Name("kept2")), "#10002 base in used"));
  ASSERT_TRUE(IsAck(holder.CallAck(7, TcpFields().Int(5))));
  EXPECT_TRUE(IsAck(admin.CallAck(5, Name("kept2"))));
}

// --- bad input --------------------------------------------------------------------

TEST_F(TcpProcess, BadInputLeavesEveryOtherClientServed) {
  TcpClient steady = Admin();
  BaseWithSeries(steady, "steady");
  ASSERT_TRUE(IsAck(steady.CallAck(32, Block(1, 1, 100, 5))));  // 100 ... 140
  auto stillServed = [&] {
    Result<TcpReply> r = steady.CallData(33, HandleSeries(1, 1));
    return IsData(r) && ParsePoint(r->payload).has_value();
  };

  // Malformed requests that have an error reply, on one connection.
  TcpClient bad = Admin();
  ASSERT_TRUE(IsAck(bad.CallAck(2, Open(1, "steady"))));
  const std::string broken = "broken packet from " + bad.LocalAddress();
  TcpFields truncated = Block(1, 1, 200, 2);
  truncated.Raw(Bytes(20, 0));
  TcpFields trailing = Block(1, 1, 300, 1);
  trailing.Int(1).Byte(2).Int(310).Raw(Be32(kGood));  // a whole row of 21 bytes, but fewer than 25 left
  TcpFields hugeBlob;
  hugeBlob.Int(1).Int(1).Byte(1).Int(320).Raw(Be32(0x80000000)).Raw(Bytes(16, 0));
  TcpFields pastText;
  pastText.Raw(Be32(1000)).Raw("short");
  TcpFields noDpi;
  noDpi.Int(1).Int(1).Byte(1).Int(10).Int(0).Int(100);
  const struct {
    const char* name;
    uint8_t code;
    TcpFields payload;
    std::string reply;
  } cases[] = {
      {"row block shorter than its handle", 32, TcpFields().Raw(Bytes{0, 0, 1}), broken},
      {"row block with a truncated row", 32, truncated, broken},
      {"row block ending in a short row", 32, trailing, broken},
      {"blob length with bit 31", 32, hugeBlob, broken},
      {"row block for a handle never opened", 32, Block(9, 1, 1, 1), "#10008 base id not found"},
      {"handle field cut short", 2, TcpFields().Raw(Bytes{0, 0, 1}), "#10011 incorrect base id"},
      {"text past the packet", 3, pastText, "#10010 incorrect base name"},
      {"empty payload", 12, TcpFields(), "#10010 incorrect base name"},
      {"handle never opened", 33, HandleSeries(9, 1), "#10008 base id not found"},
      {"series id missing", 33, TcpFields().Int(1), "#16001 series id not found"},
      {"point that does not decode", 23, FromCP(1, "zz", 1, 10), "#14004 incorrect CP"},
      {"dpi missing", 25, noDpi, "invalid dpi"},
      {"class-1 row of length 0", 26, TcpFields().Int(1).Int(1).Byte(1).Int(5).Raw(Be32(0)), "invalid len value"},
      {"quality missing", 26, TcpFields().Int(1).Int(1).Byte(0).Int(5).Uint(1), "invalid quality"},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    ASSERT_FALSE(bad.Send(k.code, k.payload));
    EXPECT_TRUE(Receives(bad, ErrorBytes(k.reply)));
    EXPECT_TRUE(stillServed());
  }
  // Rows before a broken one stay stored.
  Paged p;
  ASSERT_TRUE(ReadAllPages(steady, 1, 1, 1, p));
  EXPECT_EQ(p.times, (std::vector<int64_t>{100, 110, 120, 130, 140, 200, 210, 300}));

  // Connections that cannot be resynchronised, or that just go away.
  std::mt19937 rnd(11);
  Bytes noise(16384);
  for (uint8_t& x : noise) x = static_cast<uint8_t>(rnd());
  const struct {
    const char* name;
    bool login;
    Bytes bytes;
  } rude[] = {
      {"noise before the login", false, noise},
      {"half a login packet", false, Bytes{0, 0, 0}},
      {"noise after the login", true, noise},
      {"half a request packet", true, Concat({Bytes{3}, Be32(100), Bytes(10, 'x')})},
      {"row block cut off", true, Concat({Bytes{32}, Be32(8 + 29 * 10), Block(1, 1, 1, 3).bytes()})},
      {"a length of 2 GiB - 1", true, Concat({Bytes{1}, Be32(0x7fffffff)})},
  };
  TcpClient silent = Connect();  // the login phase ends it after 5 s
  for (const auto& k : rude) {
    SCOPED_TRACE(k.name);
    TcpClient r = k.login ? Admin() : Connect();
    ASSERT_FALSE(r.Write(k.bytes));
    r.Close();
    EXPECT_TRUE(stillServed());
  }
  EXPECT_TRUE(silent.WaitClosed());
  TcpClient fresh = Admin();
  EXPECT_TRUE(IsData(fresh.CallData(4)));
  EXPECT_TRUE(stillServed());
}

}  // namespace
}  // namespace vel
