#pragma once
// The tables of the front end this build packed into the program.
#include "context/front_end.hpp"

namespace bv::context {

const FrontEndTables& built_front_end();

}  // namespace bv::context
