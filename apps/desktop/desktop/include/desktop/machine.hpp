#pragma once
// The machine profile measured at start-up, recorded once per process; the
// profile, its worker counts and the probes are the retrieval library's.
#include <optional>

#include "local-retrieval/probe/probe.hpp"

namespace bv::desktop {

using local_retrieval::machine_profile_from_env;
using local_retrieval::MachineProfile;
using local_retrieval::MemoryProbe;
using local_retrieval::probe_memory;
using local_retrieval::probe_process_memory;

// Records this profile process-wide unless one is recorded already.
void install_machine_profile(const MachineProfile& profile);
// The recorded profile, or none before start-up recorded one.
std::optional<MachineProfile> current_machine_profile();

}  // namespace bv::desktop
