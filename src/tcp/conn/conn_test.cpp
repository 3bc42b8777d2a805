#include "tcp/conn/conn.h"

#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "common/errors.h"
#include "tcp/testing/conn_testing.h"

namespace vel::tcp {
namespace {

using testing::ConnPair;
using testing::Req;
using Bytes = std::vector<uint8_t>;

TEST(TcpFraming, LengthAndPayloadInPieces) {
  ConnPair p;
  Bytes payload(4001);
  for (size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<uint8_t>(i * 7);
  std::thread client([&] {
    Bytes all(4);
    StoreBE32(all.data(), static_cast<uint32_t>(payload.size()));
    all.insert(all.end(), payload.begin(), payload.end());
    all.push_back(0x2a);  // the next code byte stays buffered
    p.Send(Bytes(all.begin(), all.begin() + 2));
    p.Send(Bytes(all.begin() + 2, all.begin() + 3));
    p.Send(Bytes(all.begin() + 3, all.begin() + 1003));
    p.Send(Bytes(all.begin() + 1003, all.end()));
  });
  auto got = p.conn->GetPacket();
  client.join();
  ASSERT_TRUE(got.ok()) << got.error().Text();
  EXPECT_EQ(Bytes(got->begin(), got->end()), payload);
  auto next = p.conn->ReadByte();
  ASSERT_TRUE(next.ok());
  EXPECT_EQ(*next, 0x2a);
}

TEST(TcpFraming, BadLengthsAndShortStreams) {
  {
    ConnPair p;
    p.Send({0x80, 0, 0, 0, 9});
    auto n = p.conn->GetLenPacket();
    ASSERT_FALSE(n.ok());
    EXPECT_EQ(n.error().Text(), "invalid packet len");
    EXPECT_EQ(*p.conn->ReadByte(), 9);  // the payload is not read
  }
  {
    ConnPair p;
    p.SendPacket({});
    auto got = p.conn->GetPacket();
    ASSERT_TRUE(got.ok());
    EXPECT_TRUE(got->empty());
  }
  {
    ConnPair p;
    p.Send({0, 0});
    p.CloseClient();
    auto n = p.conn->GetLenPacket();
    ASSERT_FALSE(n.ok());
    EXPECT_EQ(n.error().Text(), "error read len packet EOF");
  }
  {
    ConnPair p;
    p.Send({0, 0, 0, 5, 1, 2});
    p.CloseClient();
    auto got = p.conn->GetPacket();
    ASSERT_FALSE(got.ok());
    EXPECT_TRUE(got.error().Is(ErrEOF));
  }
  {
    // Over the packet limit: refused before anything is allocated, and the
    // connection no longer reads.
    ConnPair p;
    p.Send({0x7f, 0xff, 0xff, 0xff});
    auto n = p.conn->GetLenPacket();
    ASSERT_FALSE(n.ok());
    EXPECT_TRUE(n.error().Is(ErrPacketTooLong));
    EXPECT_FALSE(p.conn->ReadByte().ok());
  }
}

TEST(TcpFraming, DeadlineIsAbsolute) {
  ConnPair p;
  p.conn->SetDeadline(std::chrono::steady_clock::now() + std::chrono::milliseconds(200));
  std::thread drip([&] {
    for (int i = 0; i < 3; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(90));
      p.Send({0});
    }
  });
  auto n = p.conn->GetLenPacket();
  drip.join();
  ASSERT_FALSE(n.ok());
  EXPECT_NE(n.error().Text().find("i/o timeout"), std::string::npos);
}

TEST(TcpFraming, ErrorRepliesAndDiscard) {
  ConnPair p;
  ASSERT_TRUE(p.conn->SendError(errs::BaseIdBusy).ok());
  const std::string text = "#10017 base id is already used";
  Bytes want = {1, 0, 0, 0, 34, 0, 0, 0, 30};
  want.insert(want.end(), text.begin(), text.end());
  EXPECT_EQ(p.Received(), want);

  ASSERT_TRUE(p.conn->SendError(Error()).ok());
  EXPECT_EQ(p.Received(), Bytes{1});
  ASSERT_TRUE(p.conn->SendAck().ok());
  EXPECT_EQ(p.Received(), Bytes{0});

  p.SendPacket(Bytes(5000, 0xee));
  p.Send({0x33});
  ASSERT_TRUE(p.conn->DiscardPacket().ok());
  EXPECT_EQ(*p.conn->ReadByte(), 0x33);

  p.Send({1, 2, 3});
  ASSERT_EQ(*p.conn->ReadByte(), 1);
  p.conn->DropBuffered();
  EXPECT_EQ(p.conn->Buffered(), 0u);
}

// A packet with a tail goes out as the one packet of its payload and the
// tail, its length counting both, whatever the socket takes at a time.
TEST(TcpFraming, APacketAndItsTailAreOneReply) {
  for (const size_t tailBytes : {size_t{0}, size_t{1}, size_t{3} << 20}) {
    SCOPED_TRACE(tailBytes);
    ConnPair p;
    Bytes tail(tailBytes);
    for (size_t i = 0; i < tail.size(); ++i) tail[i] = static_cast<uint8_t>(i * 13 + 1);
    TideBufT pkt = TideBufT::NewFlow(0, 16);
    pkt.AddInt(0x0102030405060708);
    pkt.AddString("ab");
    Bytes want = {0, 0, 0, 0, 0, 1, 2, 3, 4, 5, 6, 7, 8, 0, 0, 0, 2, 'a', 'b'};
    StoreBE32(want.data() + 1, static_cast<uint32_t>(14 + tail.size()));
    want.insert(want.end(), tail.begin(), tail.end());
    // Far more than a socket buffer holds: the write goes on in pieces.
    auto sent = std::async(std::launch::async, [&] { return p.conn->SendPacket(pkt, tail); });
    EXPECT_EQ(p.ReadExactly(want.size()), want);
    EXPECT_TRUE(sent.get().ok());
    EXPECT_TRUE(p.Received().empty());
  }
  // Parts one after the other, empty ones left out.
  ConnPair p;
  const Bytes a = {1, 2}, b, c = {3};
  const std::span<const uint8_t> parts[3] = {a, b, c};
  ASSERT_TRUE(p.conn->Write(parts).ok());
  EXPECT_EQ(p.ReadExactly(3), (Bytes{1, 2, 3}));
}

TEST(TcpFraming, SurplusFieldsAndEmptyText) {
  ConnPair p;
  p.SendPacket(Req().Raw({0, 0, 0, 1, 0}).Int(7).b);
  auto got = p.conn->GetPacket();
  ASSERT_TRUE(got.ok());
  TideBufT rd(*got);
  auto s = rd.GetString();
  ASSERT_TRUE(s.has_value());
  EXPECT_EQ(*s, "");
  EXPECT_EQ(rd.GetInt(), 7);
}

TEST(TcpFraming, APayloadTakesMemoryAsItsBytesArrive) {
  ConnPair p;
  // 100 MiB announced, ten bytes sent: the buffer holds the first chunk.
  p.Send({0x06, 0x40, 0x00, 0x00});
  p.Send(Bytes(10, 1));
  const int64_t before = PendingRequestBytes();
  std::thread reader([&] { EXPECT_TRUE(p.conn->GetPacket().error().Is(ErrEOF)); });
  for (int i = 0; i < 500 && PendingRequestBytes() == before; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  EXPECT_EQ(PendingRequestBytes() - before, static_cast<int64_t>(kFirstPayloadChunk));
  p.CloseClient();
  reader.join();
  EXPECT_EQ(PendingRequestBytes(), before);

  // A whole large payload reads as it was sent, in growing steps.
  ConnPair q;
  Bytes big(3 * kFirstPayloadChunk + 17);
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<uint8_t>(i * 13);
  std::thread client([&] { q.SendPacket(big); });
  auto got = q.conn->GetPacket();
  client.join();
  ASSERT_TRUE(got.ok()) << got.error().Text();
  EXPECT_EQ(Bytes(got->begin(), got->end()), big);
  EXPECT_EQ(PendingRequestBytes(), before);
}

TEST(TcpFraming, AReplyTheClientStopsTakingTimesOutAndShutsTheConnection) {
  ConnPair p;
  p.conn->SetWriteTimeout(std::chrono::milliseconds(200));
  const Bytes reply(32 << 20, 7);  // far more than the socket buffers hold
  auto done = std::async(std::launch::async, [&] { return p.conn->Write(reply); });
  if (done.wait_for(std::chrono::seconds(20)) != std::future_status::ready) {
    p.conn->Shutdown();  // lets the write end before the failure is reported
    FAIL() << "the write waited for ever";
  }
  EXPECT_TRUE(done.get().Is(ErrTimeout));
  EXPECT_FALSE(p.conn->ReadByte().ok());  // shut down: nothing more is read
}

}  // namespace
}  // namespace vel::tcp
