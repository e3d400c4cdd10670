#pragma once
// The whole interface of passage search in one include.
#include "local-retrieval/search/arms.hpp"
#include "local-retrieval/search/classifiers.hpp"
#include "local-retrieval/search/hits.hpp"
#include "local-retrieval/search/hybrid.hpp"
#include "local-retrieval/search/near_duplicates.hpp"
#include "local-retrieval/search/shaping.hpp"
