#pragma once
// Helpers of the subject check table tests.
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "core-algo/checks/subject_check.hpp"

namespace bv::core_algo::subject_cases {

inline SubjectMismatch with(SubjectMismatchKind kind, const char* text) { return {kind, std::string(text)}; }
inline SubjectMismatch bare(SubjectMismatchKind kind) { return {kind, std::nullopt}; }

// Compares kind and text separately so a failure names both.
inline void expect_mismatch(const std::optional<SubjectMismatch>& got, const std::optional<SubjectMismatch>& want,
                            const std::string& label) {
  ASSERT_EQ(got.has_value(), want.has_value()) << label << (got && got->text ? ": got " + *got->text : "");
  if (!got) return;
  EXPECT_EQ(static_cast<int>(got->kind), static_cast<int>(want->kind)) << label;
  EXPECT_EQ(got->text, want->text) << label;
}

}  // namespace bv::core_algo::subject_cases
