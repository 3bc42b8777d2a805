/*
 * Drives the series command handlers with encoded requests and checks three things: the raw reply,
 * the change events and what the base holds afterwards. The fixture makes base "b" for each test,
 * Fields builds a full create or update request, and ReadSeriesRec decodes the records that come
 * back. Events() hands over what was published since its last call, so a test reads it once to
 * drop setup events and again to prove that a refusal published nothing. A test that needs the
 * open engine object pairs Hold with Release.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/errors.h"
#include "engine/base/base.h"
#include "engine/base/quillbase.h"
#include "engine/base/quillbase_internals.h"
#include "engine/file/block_layout.h"
#include "engine/series/map_series.h"
#include "engine/series/series.h"
#include "tcp/commands/handlers.h"
#include "tcp/testing/admin_testing.h"

namespace vel::tcp {
namespace {

using testing::AdminTest;
using testing::ErrorReply;
using testing::kAck;
using testing::Req;

// One series record in the order in which the replies carry it. The defaulted comparison lets a
// whole record be checked at once.
struct SeriesRec {
  int64_t id = 0;
  std::string name;
  uint8_t cls = engine::ClassRows;
  int64_t type = 0;
  uint8_t timeMode = 0;
  std::string comment;
  uint8_t loopType = 0;
  std::string lt;
  bool operator==(const SeriesRec&) const = default;
};

// Reads one record from the reader's position and leaves the reader at the next one, so it serves
// single replies and the list alike.
std::optional<SeriesRec> ReadSeriesRec(TideBufT& rd) {
  auto id = rd.GetInt();
  auto name = rd.GetString();
  auto cls = rd.GetByte();
  auto type = rd.GetInt();
  auto tm = rd.GetByte();
  auto comment = rd.GetString();
  auto loopType = rd.GetByte();
  auto lt = rd.GetString();
  // Only the last field is tested. At the end of the packet each read comes back empty, this one
  // too, which is how the loop over the list reply stops.
  if (!lt) return std::nullopt;
  return SeriesRec{*id, *name, *cls, *type, *tm, *comment, *loopType, *lt};
}

class SeriesCmdsTest : public AdminTest {
 protected:
  void SetUp() override {
    AdminTest::SetUp();
    MakeBase("b");
  }
  // A code 8 or 10 request on base "b".
  static Req Fields(int64_t id, const std::string& name, int64_t type, uint8_t timeMode = 0,
                    const std::string& comment = "", uint8_t loopType = 0, const std::string& lt = "") {
    return Req().Text("b").Int(id).Text(name).Int(type).Byte(timeMode).Text(comment).Byte(loopType).Text(lt);
  }
  // Looks the series up through the by-id command itself. Only the exact "series not found" reply
  // becomes nullopt; any other reply goes on to ReadOne as a record, so a different error is not
  // mistaken for absence.
  std::optional<SeriesRec> ById(int64_t id) {
    const std::vector<uint8_t> reply = Call(fSeriesGetInfoById, Req().Text("b").Int(id));
    if (reply == ErrorReply("#16006 series not found")) return std::nullopt;
    return ReadOne(reply, ReadSeriesRec);
  }
  // A creation into a base nobody holds keeps it open on an idle lease
  // only: ending the lease closes it.
  void ExpectHeldByTheLeaseAlone() {
    // The lease may already have ended, so it is ended only if still there. A base that stays open
    // after this has another holder, one that a command failed to give up.
    if (reg_->Leases().Holds("b")) reg_->EndIdleUse("b");
    EXPECT_FALSE(Base("b")->IsOpen());
  }
};

// The request has no class field, so the class in the record must come from the type. Types 0 and
// 27 give rows, 19, 20 and 28 give blobs, and 12, 29 and -1 are refused.
TEST_F(SeriesCmdsTest, CreateTakesTheClassOfTheTypeAndTimeModeZero) {
  struct Case {
    int64_t type;
    int cls;  // -1: refused
  };
  const std::vector<Case> cases = {{0, engine::ClassRows}, {27, engine::ClassRows}, {19, engine::ClassBlob},
                                   {20, engine::ClassBlob}, {28, engine::ClassBlob}, {12, -1},
                                   {29, -1}, {-1, -1}};
  // The id moves on after refused types too, so no case can meet a series left by an earlier one.
  int64_t id = 1;
  for (const Case& c : cases) {
    // Time mode 1 is sent on purpose: the record below is expected with 0, which shows that the
    // command reads the field and does not store it.
    const std::vector<uint8_t> reply = Call(fSeriesCreate, Fields(id, "s", c.type, 1, "note", 2, "1h"));
    if (c.cls < 0) {
      EXPECT_EQ(reply, ErrorReply("#16004 incorrect series type")) << c.type;
      EXPECT_FALSE(ById(id)) << c.type;
    } else {
      ASSERT_EQ(reply, kAck) << c.type;
      EXPECT_EQ(ById(id), (SeriesRec{id, "s", static_cast<uint8_t>(c.cls), c.type, 0, "note", 2, "1h"})) << c.type;
    }
    ++id;
  }
  ExpectHeldByTheLeaseAlone();
}

// The event carries the series id as the text "7", although the request sends it as an integer.
TEST_F(SeriesCmdsTest, CreateAnnouncesTheSeriesAndRefusesATakenId) {
  ASSERT_EQ(Call(fSeriesCreate, Fields(7, "", 5)), kAck);  // an empty name is fine here
  EXPECT_EQ(Events(), std::vector<std::string>{
                          R"({"type":3,"event":{"cmd":"addSeries","id":"","p":{"BaseInst":{"name":"b",)"
                          R"("comment":"","path":")" +
                          Base("b")->Path() +
                          R"(","looping":{"type":0,"lt":""}},"SeriesInst":{"name":"","type":5,"id":"7",)"
                          R"("comment":"","view_time_mod":0,"looping":{"type":0,"lt":""},"class":0}},)"
                          R"("code":0,"desc":""}})"});
  // The name differs from the first create, so it is the id alone that collides. The refusal must
  // leave the event list empty.
  EXPECT_EQ(Call(fSeriesCreate, Fields(7, "again", 5)), ErrorReply("#11030 incorrect series id exist"));
  EXPECT_TRUE(Events().empty());
}

// Tries the two named ids and the last id of the reserved range.
TEST_F(SeriesCmdsTest, CreateRefusesReservedIds) {
  // Writes and deletions refuse these ids, so such a series could never
  // take a row.
  for (int64_t id : {engine::SeriesInfoId, engine::UserInfoId, engine::EndReservedId}) {
    EXPECT_EQ(Call(fSeriesCreate, Fields(id, "s", 5)), ErrorReply("#16014 invalid series id")) << id;
    EXPECT_FALSE(ById(id)) << id;
  }
  EXPECT_TRUE(Events().empty());
  // The first id past the range is accepted, which pins the bound as inclusive: EndReservedId is
  // refused and EndReservedId + 1 is not.
  EXPECT_EQ(Call(fSeriesCreate, Fields(engine::EndReservedId + 1, "s", 5)), kAck);
  ExpectHeldByTheLeaseAlone();
}

// From the third row on, each request is one field longer than the one before, so the reply names
// the first field that is missing. The table thereby fixes the order in which the fields are read.
TEST_F(SeriesCmdsTest, CreateAnswersEachMissingFieldWithItsOwnError) {
  struct Case {
    Req req;
    std::string reply;
  };
  // The second row names an unknown base and stops after the id: the base error wins over the
  // missing name. The last row has every field but a duration unit the parser does not know.
  const std::vector<Case> cases = {
      {Req(), "#10010 incorrect base name"},
      {Req().Text("nobase").Int(1), "#10001 base not found"},
      {Req().Text("b"), "incorrect id"},
      {Req().Text("b").Int(1), "#16003 incorrect series name"},
      {Req().Text("b").Int(1).Text("n"), "#16004 incorrect series type"},
      {Req().Text("b").Int(1).Text("n").Int(5), "#16005 incorrect series time mode"},
      {Req().Text("b").Int(1).Text("n").Int(5).Byte(0), "incorrect series comment"},
      {Req().Text("b").Int(1).Text("n").Int(5).Byte(0).Text(""), "incorrect series looping type"},
      {Req().Text("b").Int(1).Text("n").Int(5).Byte(0).Text("").Byte(2), "incorrect series looping duration time"},
      {Fields(1, "n", 5, 0, "", 2, "3w"), R"(time: unknown unit "w" in duration "3w")"},
  };
  for (const Case& c : cases) EXPECT_EQ(Call(fSeriesCreate, c.req), ErrorReply(c.reply)) << c.reply;
  // Id 1 was given in most rows, so a series made before all fields were checked would show up
  // here.
  EXPECT_FALSE(ById(1));
  EXPECT_TRUE(Events().empty());
}

// A create that fails halfway must undo itself. Both limits give the same reply but stop the
// command at different steps, so each cleanup is covered.
TEST_F(SeriesCmdsTest, ASeriesWhoseRecordOrStorageCannotBeMadeIsNotKept) {
  // Room for the info block alone (the record cannot be stored), or for it
  // and the block of the series records (the series' first block cannot be
  // made).
  for (const int64_t blocks : {3, 4}) {
    const std::string name = "full" + std::to_string(blocks);
    engine::BasePropsT p;
    p.Name = name;
    p.FsType = "fs";
    // Add returns an Error, which converts to true on failure, so ASSERT_FALSE means that the base
    // was added.
    ASSERT_FALSE(reg_->Add(p));
    // Held open, so that what the command leaves in the series table stays.
    std::shared_ptr<engine::Quillbase> q = Hold(name);
    // A size limit this small is refused when set by a client; the engine's
    // own limit stands for a base that has filled up.
    q->SetSizeLimit(blocks * engine::BlockSizeOf(engine::kDefaultDataSize));
    Req req = Req().Text(name).Int(1).Text("n").Int(5).Byte(0).Text("").Byte(0).Text("");
    const std::vector<uint8_t> first = Call(fSeriesCreate, req);
    EXPECT_EQ(first, ErrorReply("not free space for insert date")) << blocks;
    // The lookup itself succeeds and yields a null pointer, which is how the engine says that
    // there is no such series.
    EXPECT_EQ(*q->FindSeries(1), nullptr) << blocks;
    EXPECT_TRUE(q->GetTransitValues(1).error().Is(errs::SeriesNotFound)) << blocks;
    // Not a taken id on the next try.
    EXPECT_EQ(Call(fSeriesCreate, req), first) << blocks;
    Release(name);
  }
  EXPECT_TRUE(Events().empty());
}

// An update replaces the settings of a series but not its transit values or its class.
TEST_F(SeriesCmdsTest, UpdateKeepsTransitValuesAndTheClass) {
  ASSERT_EQ(Call(fSeriesCreate, Fields(3, "v", 5)), kAck);
  (void)Events();
  // Held open so that the test can set a transit value and read the looping time straight from the
  // engine, between commands that use the same base.
  std::shared_ptr<engine::Quillbase> q = Hold("b");
  ASSERT_FALSE(q->ChangeTransitValues(3, engine::TransitChange::Set("unit", "kg")));

  // The type goes from 5 to 8, both of class 0, so the change is allowed. Time mode 1 is sent and
  // 0 is expected back, as on creation.
  ASSERT_EQ(Call(fSeriesUpdate, Fields(3, "renamed", 8, 1, "c", 2, "30m")), kAck);
  EXPECT_EQ(ById(3), (SeriesRec{3, "renamed", 0, 8, 0, "c", 2, "30m"}));
  Result<std::optional<engine::TransitMap>> tv = q->GetTransitValues(3);
  ASSERT_TRUE(tv.ok() && tv->has_value());
  EXPECT_EQ(**tv, (engine::TransitMap{{"unit", "kg"}}));
  // The lifetime is kept in nanoseconds: "30m" is 1800 seconds, or 1,800,000,000,000. The int64_t
  // operand is needed because the product does not fit an int.
  EXPECT_EQ((*q->FindSeries(3))->Looping.LifeTime, int64_t{1800} * 1'000'000'000);
  const std::vector<std::string> ev = Events();
  ASSERT_EQ(ev.size(), 1u);
  EXPECT_NE(ev[0].find(R"("cmd":"updateSeries")"), std::string::npos) << ev[0];
  EXPECT_NE(ev[0].find(R"("SeriesInst":{"name":"renamed","type":8,"id":"3","comment":"c","view_time_mod":0,)"
                       R"("looping":{"type":2,"lt":"30m"},"class":0})"),
            std::string::npos)
      << ev[0];

  struct Case {
    Req req;
    std::string reply;
  };
  // An empty name is refused here, though a create accepts it. Type 19 is valid by itself but
  // belongs to the blob class, so a rows series cannot take it; type 12 is refused on creation as
  // well.
  const std::vector<Case> cases = {
      {Req().Text("b"), "#16003 incorrect series name"},
      {Fields(3, "", 8), "#16003 incorrect series name"},
      {Fields(99, "x", 8), "#16001 series id not found"},
      {Fields(3, "x", 19), "#16004 incorrect series type"},
      {Fields(3, "x", 12), "#16004 incorrect series type"},
      {Fields(3, "x", 8, 0, "", 2, "1q"), R"(time: unknown unit "q" in duration "1q")"},
  };
  for (const Case& c : cases) EXPECT_EQ(Call(fSeriesUpdate, c.req), ErrorReply(c.reply)) << c.reply;
  // The refused requests with id 3 carried the name "x" or an empty one, so the old name shows
  // that none was applied in part.
  EXPECT_EQ(ById(3)->name, "renamed");
  EXPECT_TRUE(Events().empty());
  Release("b");
}

// The two refusals come before the successful removal and Events() is read only at the end, so its
// single entry also proves that they published nothing.
TEST_F(SeriesCmdsTest, RemoveAnnouncesTheIdAsText) {
  ASSERT_EQ(Call(fSeriesCreate, Fields(4, "gone", 5)), kAck);
  (void)Events();
  // A missing id is answered with the series name error; clients see this text, so it is pinned as
  // it is.
  EXPECT_EQ(Call(fSeriesRemove, Req().Text("b")), ErrorReply("#16003 incorrect series name"));
  EXPECT_EQ(Call(fSeriesRemove, Req().Text("b").Int(5)), ErrorReply("#11035 series not found"));
  EXPECT_EQ(Call(fSeriesRemove, Req().Text("b").Int(4)), kAck);
  EXPECT_FALSE(ById(4));
  EXPECT_EQ(Events(), std::vector<std::string>{R"({"type":4,"event":{"cmd":"removeSeries","id":"",)"
                                               R"("p":{"baseName":"b","seriesId":"4"},"code":0,"desc":""}})"});
}

TEST_F(SeriesCmdsTest, ListAndLookupsGiveTheRecords) {
  // An empty list is just the count, an eight-byte integer of zero, with no record after it.
  EXPECT_EQ(Payload(Call(fSeriesGetAll, Req().Text("b"))), (std::vector<uint8_t>(8, 0)));
  // Listing must not leave a closed base open.
  EXPECT_FALSE(Base("b")->IsOpen());

  ASSERT_EQ(Call(fSeriesCreate, Fields(1, "One", 5)), kAck);
  {
    // A time mode this protocol cannot set, as the web side may.
    std::shared_ptr<engine::Quillbase> q = Hold("b");
    engine::SeriesT s;
    s.Id = 2;
    s.Name = "two";
    s.Type = 19;
    s.ViewTimeMod = 300;
    // Added through the engine's internals, past the command, which would have stored time mode 0.
    ASSERT_FALSE(engine::QuillbaseInternals::Series(*q).Add(s));
    Release("b");
  }
  const std::vector<uint8_t> p = Payload(Call(fSeriesGetAll, Req().Text("b")));
  TideBufT rd(p);
  EXPECT_EQ(rd.GetInt(), 2);
  std::vector<SeriesRec> all;
  while (std::optional<SeriesRec> r = ReadSeriesRec(rd)) all.push_back(*r);
  // The list is sorted by id here so that the test does not depend on the order of the reply.
  std::sort(all.begin(), all.end(), [](const SeriesRec& a, const SeriesRec& b) { return a.id < b.id; });
  // The time mode is a single byte in the reply, so 300 arrives as 300 & 0xff = 44. Type 19 gives
  // class 1.
  EXPECT_EQ(all, (std::vector<SeriesRec>{{1, "One", 0, 5, 0, "", 0, ""}, {2, "two", 1, 19, 300 & 0xff, "", 0, ""}}));

  const std::vector<uint8_t> byName = Payload(Call(fSeriesGetInfo, Req().Text("b").Text("two")));
  TideBufT nr(byName);
  EXPECT_EQ(ReadSeriesRec(nr), all[1]);
  // Names are matched by exact case: the series is "One", so "one" finds nothing.
  EXPECT_EQ(Call(fSeriesGetInfo, Req().Text("b").Text("one")), ErrorReply("#16006 series not found"));
  EXPECT_EQ(Call(fSeriesGetInfo, Req().Text("b")), ErrorReply("#16003 incorrect series name"));
  EXPECT_EQ(Call(fSeriesGetInfoById, Req().Text("b")), ErrorReply("#16001 series id not found"));
  ExpectHeldByTheLeaseAlone();
}

// Runs all six handlers against a missing name, an unknown base and a busy base.
TEST_F(SeriesCmdsTest, EveryCommandAnswersBaseErrorsAndLeavesTheBaseAsItWas) {
  const std::vector<std::pair<testing::Handler, Req>> calls = {
      {fSeriesCreate, Fields(1, "n", 5)}, {fSeriesRemove, Req().Text("b").Int(1)},
      {fSeriesUpdate, Fields(1, "n", 5)}, {fSeriesGetAll, Req().Text("b")},
      {fSeriesGetInfo, Req().Text("b").Text("n")}, {fSeriesGetInfoById, Req().Text("b").Int(1)},
  };
  // The base is busy during the whole loop, so the first two errors also show that the name is
  // resolved before the status is looked at.
  Base("b")->SetStatus(engine::BASE_BUSY, engine::NO_ONE);
  for (const auto& [h, req] : calls) {
    EXPECT_EQ(Call(h, Req()), ErrorReply("#10010 incorrect base name"));
    Req other = req;
    // The text starts with a four-byte length, which puts its first byte at index 4. The change is
    // made on a copy because the original request is sent next.
    other.b[4] = 'x';  // the base name's one byte
    EXPECT_EQ(Call(h, other), ErrorReply("#10001 base not found"));
    EXPECT_EQ(Call(h, req), ErrorReply("#100019 base is busy"));
  }
  Base("b")->ClearStatus(engine::BASE_BUSY, engine::NO_ONE);
  // A refused command must give back any use of the base it took, or the count would stay above
  // zero.
  EXPECT_EQ(Base("b")->GetConnectionsCount(), 0);
  EXPECT_TRUE(Events().empty());
}

}  // namespace
}  // namespace vel::tcp
