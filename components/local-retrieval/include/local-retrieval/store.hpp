#pragma once
// The whole interface of the local index store in one include.
#include "local-retrieval/store/bundles.hpp"
#include "local-retrieval/store/cache_and_ledger.hpp"
#include "local-retrieval/store/chunks.hpp"
#include "local-retrieval/store/file_issues.hpp"
#include "local-retrieval/store/listings.hpp"
#include "local-retrieval/store/ocr_rows.hpp"
#include "local-retrieval/store/sources.hpp"
#include "local-retrieval/store/store.hpp"
#include "local-retrieval/store/types.hpp"
