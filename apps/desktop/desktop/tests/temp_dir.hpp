#pragma once
// A fresh folder per test, removed afterwards, and small file helpers.
#include "test-support/temp_dir.hpp"
#include "base/testing/scoped_env.hpp"
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <string_view>

namespace bv::desktop::testing {

using TempDir = bv::testing::TempDir;
using bv::testing::file_mode;
using bv::testing::read_text;
using bv::testing::write_text;

using ScopedEnv = bv::testing::ScopedEnv;

}  // namespace bv::desktop::testing
