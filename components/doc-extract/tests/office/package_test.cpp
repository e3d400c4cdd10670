#include "doc-extract/package.hpp"

#include <gtest/gtest.h>

#include <algorithm>

#include "support/office_fixtures.hpp"

namespace bv::doc_extract {
namespace {
namespace BV_UNITY_ID {

using testing::office_fixture;

TEST(Package, PartsInDirectoryOrder) {
  const auto names = list_package_parts(office_fixture("order.pptx"));
  ASSERT_TRUE(names) << names.error().display();
  const auto at = [&](std::string_view name) { return std::find(names->begin(), names->end(), name) - names->begin(); };
  ASSERT_LT(at("ppt/slides/slide10.xml"), static_cast<std::ptrdiff_t>(names->size()));
  EXPECT_LT(at("ppt/slides/slide10.xml"), at("ppt/slides/slide2.xml"));
  EXPECT_TRUE(std::is_sorted(names->begin(), names->end()));
}

TEST(Package, ReadsDrawOnOneBudget) {
  const std::vector<std::uint8_t> bytes = office_fixture("sales.xlsx");
  PackageBudget budget;
  const auto missing = read_package_part(bytes, "xl/nothing.xml", budget);
  ASSERT_TRUE(missing);
  EXPECT_FALSE(missing->has_value());
  EXPECT_EQ(budget.used, 0u);

  const auto workbook = read_package_part(bytes, "xl/workbook.xml", budget);
  ASSERT_TRUE(workbook && *workbook);
  EXPECT_TRUE((*workbook)->starts_with("<?xml"));
  EXPECT_EQ(budget.used, (*workbook)->size());

  // Ten bytes left: the read stops one byte past them.
  budget.used = kPackageBudgetLimit - 10;
  const auto over = read_package_part(bytes, "xl/workbook.xml", budget);
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error(), ExtractError::too_large(kPackageBudgetLimit + 1, kPackageBudgetLimit));
  // A spent budget still reads one byte, so any part is over it.
  budget.used = kPackageBudgetLimit;
  EXPECT_EQ(read_package_part(bytes, "xl/workbook.xml", budget).error(),
            ExtractError::too_large(kPackageBudgetLimit + 1, kPackageBudgetLimit));
}

TEST(Package, OpenRefusals) {
  const std::vector<std::uint8_t> compound = {0xD0, 0xCF, 0x11, 0xE0, 0xA1, 0xB1, 0x1A, 0xE1};
  EXPECT_EQ(open_package(compound).error(), ExtractError::encrypted());
  // Seven bytes of the signature are no compound document.
  const std::vector<std::uint8_t> short_signature(compound.begin(), compound.end() - 1);
  EXPECT_EQ(open_package(short_signature).error().kind, ExtractError::Kind::Parse);
  EXPECT_EQ(list_package_parts(std::vector<std::uint8_t>(30, 'x')).error().kind, ExtractError::Kind::Parse);
  // No bytes at all read as an archive without parts.
  const auto none = list_package_parts({});
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
}

}  // namespace BV_UNITY_ID
}  // namespace
}  // namespace bv::doc_extract
