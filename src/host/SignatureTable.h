#pragma once
// The host code the module binds to, found by signature at load: the world slot (through
// the store that writes it) and the targets of the four hooks.

#include <cstdint>

#include "host/Signature.h"

namespace kestrune::host {

// Fixed data of the host build. Their resolved addresses are filled at load.
extern Signature sig_HostWorld;
extern Signature sig_ChangeBGM;
extern Signature sig_LoadAudioSettings;
extern Signature sig_OnResume;

inline constexpr std::uint64_t kHostWorldHint = 0x14FE91CB8;

// OnSilence is the host function that begins this many bytes after OnResume's match.
inline constexpr std::uint64_t kOnSilenceOffset = 16;

// Load, first step: sig_HostWorld by its hint, then the RIP-relative operand of the store
// it matched: the world slot's address (0 when not found). Prints nothing.
void ResolveWorldSlot();

// Load, last step: the hook rows' signatures in the rows' order (sig_ChangeBGM,
// sig_LoadAudioSettings, sig_OnResume), each once; then every row's slot, by requesting its
// signature again (a missing one searches and prints once more) and adding the row's offset.
void ResolveHookTargets();

// The world slot's address, or 0. A value and not an Expected: every frame asks it until the
// world is bound, and an Error's text would be made on that path.
std::uint64_t WorldSlotAddress();

// Every resolved address and the world slot back to 0. For tests that load more than once.
void ForgetResolvedSignatures();

}  // namespace kestrune::host
