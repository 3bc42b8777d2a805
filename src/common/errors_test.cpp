/*
 * Checks the error table, the Error handle and Result against fixed texts, codes and addresses.
 * The table tests go through AllErrors() and single constants, the handle tests through Wrap, Join
 * and Errno, where both the printed text and the identity of the wrapped value must survive. No
 * test shares state with another.
 */
#include "common/errors.h"

#include <gtest/gtest.h>

#include <set>

namespace vel {
namespace {

TEST(ErrorTable, TextFormIsHashCodeBlankMessage) {
  struct Case {
    const PrjError* e;
    const char* text;
  } cases[] = {
      {&errs::BaseNotFound, "#10001 base not found"},
      {&errs::IncorrectParamTimeMax, "#110011 incorrect time max"},
      {&errs::DataBadBlobFormat, "#140012 нарушена целостность данных типа blob"},
      {&errs::BaseBusy, "#100019 base is busy"},
      {&errs::IncorrectUserToken, "#130010 incorrect token"},
      {&errs::IndexNotFound, "#23003 index not found"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.e->Text(), c.text);
    EXPECT_EQ(Error(*c.e).Text(), c.text);
  }
}

TEST(ErrorTable, AllErrorsHoldsEveryValueOnce) {
  const auto all = errs::AllErrors();
  EXPECT_EQ(all.size(), 140u);
  // Two sets catch two different slips: a code given to two values shrinks codes, a constant
  // listed twice shrinks values.
  std::set<int64_t> codes;
  std::set<const PrjError*> values;
  for (const PrjError* e : all) {
    codes.insert(e->Code);
    values.insert(e);
  }
  EXPECT_EQ(codes.size(), all.size());
  EXPECT_EQ(values.size(), all.size());
  EXPECT_EQ(all.front(), &errs::BaseNotFound);
  EXPECT_EQ(all.back(), &errs::IndexNotFound);
}

TEST(ErrorTable, ContextIsPrintedBeforeTheCode) {
  const PrjError withContext{10001, "open", "base not found"};
  EXPECT_EQ(withContext.Text(), "open: #10001 base not found");
}

TEST(ErrorTable, ValuesAreRecognisedByIdentityNotByMessage) {
  auto fail = []() -> Error { return errs::BaseIncorrectName; };
  Error a = fail(), b = fail();
  EXPECT_TRUE(a.Is(errs::BaseIncorrectName));
  EXPECT_EQ(a, b);
  EXPECT_EQ(a.Prj(), &errs::BaseIncorrectName);
  // Same message, different value and code.
  EXPECT_FALSE(a.Is(errs::IncorrectBaseName));
  EXPECT_NE(a.Prj()->Code, errs::IncorrectBaseName.Code);
  // The first seven characters are the hash, five digits and the blank, so only the messages are
  // compared here.
  EXPECT_EQ(a.Text().substr(7), errs::IncorrectBaseName.Text().substr(7));
  EXPECT_FALSE(Error(errs::SeriesNotFound).Is(errs::IncorrectSeriesNotFound));
}

TEST(ErrorHandle, WrapJoinAndErrnoKeepIdentityAndText) {
  Error none;
  EXPECT_FALSE(none);
  EXPECT_FALSE(Error::Wrap("ctx", none));

  Error w = Error::Wrap("load", errs::BaseIndexCorrupted);
  EXPECT_EQ(w.Text(), "load: #10015 base index corrupted");
  EXPECT_TRUE(w.Is(errs::BaseIndexCorrupted));
  EXPECT_EQ(w.Prj(), &errs::BaseIndexCorrupted);

  // The empty Error in the middle leaves no blank line: the two others are joined by one line
  // feed.
  Error j = Error::Join({Error::Text("first"), Error(), Error(ErrEOF)});
  EXPECT_EQ(j.Text(), "first\nEOF");
  EXPECT_TRUE(j.Is(ErrEOF));
  EXPECT_FALSE(j.Is(ErrCanceled));
  EXPECT_FALSE(Error::Join({Error(), Error()}));

  // 28 is ENOSPC on Linux, and the expected text ends in the system's own message for it; the
  // number must still be found beneath the added context.
  Error os = Error::Wrap("write", Error::Errno(28, "/data/x.db"));
  EXPECT_EQ(os.ErrnoValue(), 28);
  EXPECT_EQ(os.Text(), "write: /data/x.db: No space left on device");
  EXPECT_EQ(Error::Text("x").ErrnoValue(), 0);
}

TEST(ResultType, HoldsValueOrError) {
  Result<int> ok = 5;
  ASSERT_TRUE(ok.ok());
  EXPECT_EQ(*ok, 5);
  Result<int> bad = errs::BadPacket;
  EXPECT_FALSE(bad.ok());
  EXPECT_TRUE(bad.error().Is(errs::BadPacket));
}

}  // namespace
}  // namespace vel
