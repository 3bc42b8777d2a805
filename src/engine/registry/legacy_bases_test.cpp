/*
 * Checks the decoder on literal JSON texts, then the reader and the deletion on a real file in a
 * scratch folder. The last test takes one folder through absent, present, deleted and malformed,
 * so its steps depend on their order.
 */
#include "engine/registry/legacy_bases.h"

#include <gtest/gtest.h>

#include "common/file_util.h"
#include "support/scratch.h"

namespace vel::engine {
namespace {

TEST(LegacyBases, DecodesTheListUnderItsKeys) {
  // "b" is written before "a", so the order checked below cannot come from the text; the unknown
  // key "Extra" must not make the decoding fail.
  Result<std::vector<LegacyBaseT>> r = DecodeLegacyBases(
      R"({"List": {"b": {"name": "other", "data_size": 100, "looping": {"type": 2, "lt": "1d"}},
                  "a": {"uid": "s1", "comment": "x", "transit_values": {"k": "v"}}}, "Extra": 1})");
  ASSERT_TRUE(r.ok()) << r.error().Text();
  ASSERT_EQ(r->size(), 2u);
  EXPECT_EQ((*r)[0].name, "a");
  EXPECT_EQ((*r)[0].props.Name, "a");
  EXPECT_EQ((*r)[0].props.Uid, "s1");
  EXPECT_EQ((*r)[0].props.TransitValues, (ValueMap{{"k", Value::Str("v")}}));
  // The key names the base, whatever the record says.
  EXPECT_EQ((*r)[1].props.Name, "b");
  EXPECT_EQ((*r)[1].props.DataSize, 100);
  EXPECT_EQ((*r)[1].props.Looping.Lt, "1d");

  for (const char* empty : {"{}", R"({"List": null})", R"({"List": {}})"}) {
    Result<std::vector<LegacyBaseT>> e = DecodeLegacyBases(empty);
    ASSERT_TRUE(e.ok()) << empty;
    EXPECT_TRUE(e->empty());
  }
}

TEST(LegacyBases, RefusesWhatIsNotAListOfRecords) {
  // Each text breaks one level deeper: the root, the list, a record, a record's field. The last
  // error comes from the record decoder, hence no file name in front.
  const std::pair<const char*, const char*> cases[] = {
      {"[1]", "bases.json: not an object"},
      {R"({"List": [1]})", "bases.json: \"List\" is not an object"},
      {R"({"List": {"a": 1}})", "bases.json: legacy base \"a\" is not an object"},
      {R"({"List": {"a": {"data_size": "x"}}})", "legacy base \"a\": base record: invalid value for \"data_size\""},
  };
  for (const auto& [text, want] : cases) {
    Result<std::vector<LegacyBaseT>> r = DecodeLegacyBases(text);
    ASSERT_FALSE(r.ok()) << text;
    EXPECT_EQ(r.error().Text(), want);
  }
  // Cut-off JSON must fail too, but the reader's wording is not pinned.
  EXPECT_FALSE(DecodeLegacyBases("{").ok());
}

TEST(LegacyBases, ReadsTheFileOfTheMainFolderWhenThere) {
  vel::testing::ScratchDir dir;
  Result<std::optional<LegacyBasesFile>> none = ReadLegacyBases(dir.path());
  ASSERT_TRUE(none.ok());
  EXPECT_FALSE(none->has_value());

  const std::string path = dir.path() + "bases.json";
  // An Error converts to true on failure, so false means the file was written.
  ASSERT_FALSE(WriteFileAtomic(path, R"({"List": {"a": {}}})", 0644));
  Result<std::optional<LegacyBasesFile>> one = ReadLegacyBases(dir.path());
  ASSERT_TRUE(one.ok() && one->has_value());
  EXPECT_EQ((*one)->path, path);
  ASSERT_EQ((*one)->bases.size(), 1u);
  DeleteLegacyBases(path);
  EXPECT_FALSE(ReadLegacyBases(dir.path())->has_value());

  // The file exists again, so this failure comes from decoding, not from absence.
  ASSERT_FALSE(WriteFileAtomic(path, "not json", 0644));
  EXPECT_FALSE(ReadLegacyBases(dir.path()).ok());
}

}  // namespace
}  // namespace vel::engine
