/*
 * Searches the running executable's own memory for a fixed set of byte signatures and reports
 * whether each lies where the host's functions really are. ScanHostImage turns the signature text
 * into byte and mask pairs, notes the expected addresses and collects the matches.
 * ReportImageCheck then compares matches with places and follows the RIP-relative displacements
 * inside matched code to the statics they should reach. The two halves share positions in the
 * vector: entry 0 is the world store and entry 2 is LoadAudioSettings. EntryIsOriginal applies the
 * same masked comparison to a single address.
 */
#include "ImageCheck.h"

#include <cinttypes>
#include <cstdio>
#include <cstring>

#include "Host.h"
#include "SimSystem.h"

namespace sim {
namespace {

// The signatures as text, so that the image holds no copy of their bytes. "??" is a byte
// that is not compared (a displacement).
struct SignatureText {
    const char* name;
    const char* hex;
};
// The order is fixed: ScanHostImage pairs these by index with its expected addresses, and
// ReportImageCheck picks entries 0 and 2 by number. A new signature needs an address at the same
// index there.
constexpr SignatureText kSignatures[] = {
    {"sig_HostWorld", "48 89 2D ?? ?? ?? ?? 8D 75 20"},
    {"sig_ChangeBGM", "48 89 5C 24 10 48 89 6C 24 18 57 48 83 EC 50 48 63 EA"},
    {"sig_LoadAudioSettings",
     "48 83 EC 18 0F B6 05 ?? ?? ?? ?? 48 89 CA F3 0F "
     "10 15 ?? ?? ?? ?? 0F 57 C0 0F 29 34 24 66 0F 6E "
     "F0 0F B6 05 ?? ?? ?? ?? 0F 5B F6 66 0F 6E E0 0F "
     "5B E4 F3 0F 5C E6 0F 28 EC 0F 54 2D ?? ?? ?? ?? "
     "0F 2F 2D ?? ?? ?? ?? 77 05 0F 57 DB EB 4C 48 8B "
     "41 08 C7 44 24 30 00 00 80 3F C7 44 24 20 00 00 "
     "00 00 0F B6 48 03"},
    {"sig_OnResume", "B8 A5 2B A7 70"},
};

// Appends to both outputs, which must start empty. Each token must be exactly two characters,
// since the step of two would jump over the terminator after a lone last one.
void Parse(const char* hex, std::vector<std::uint8_t>& pattern, std::string& mask) {
    for (const char* p = hex; *p != '\0';) {
        if (*p == ' ') {
            ++p;
            continue;
        }
        if (p[0] == '?') {
            // A filler that keeps pattern and mask the same length; MatchesAt skips it because its
            // mask character is not 'x'.
            pattern.push_back(0xCC);
            mask += '?';
        } else {
            char byte[3] = {p[0], p[1], '\0'};
            pattern.push_back(static_cast<std::uint8_t>(std::strtoul(byte, nullptr, 16)));
            mask += 'x';
        }
        p += 2;
    }
}

// The scan reads the whole image, the gaps between globals too, which an address-sanitized
// build poisons; those reads are the point here, not a fault.
__attribute__((no_sanitize_address)) bool MatchesAt(const std::uint8_t* at,
                                                    const SignatureCheck& check) {
    // Reads up to mask.size() bytes from `at`, so the caller must make sure that many are
    // readable.
    for (std::size_t i = 0; i < check.mask.size(); ++i) {
        if (check.mask[i] == 'x' && at[i] != check.pattern[i]) return false;
    }
    return true;
}

// Where the signature must match, lowest first: the decoy, if any, then its function.
std::vector<std::uintptr_t> PlacesOf(const SignatureCheck& check) {
    std::vector<std::uintptr_t> places;
    if (check.decoy != nullptr) places.push_back(reinterpret_cast<std::uintptr_t>(check.decoy));
    places.push_back(reinterpret_cast<std::uintptr_t>(check.expected));
    return places;
}

// The static that the 7-byte RIP-relative store at `store` writes.
std::uintptr_t StoreTarget(const void* store) {
    const auto at = reinterpret_cast<std::uintptr_t>(store);
    // The displacement follows three opcode bytes, is signed, and counts from the end of the
    // instruction. A store at 0x1000 with displacement 0x20 writes 0x1000 + 7 + 0x20 = 0x1027. The
    // copy through memcpy is needed because the field may be unaligned.
    std::int32_t disp = 0;
    std::memcpy(&disp, reinterpret_cast<const void*>(at + 3), sizeof disp);
    return at + 7 + static_cast<std::intptr_t>(disp);
}

}  // namespace

std::vector<SignatureCheck> ScanHostImage() {
    std::vector<SignatureCheck> checks;
    // Same order as kSignatures. kHostFunctions[3] has no signature; ReportImageCheck checks it by
    // its distance from entry 2.
    const void* expected[] = {WorldStoreAddress(), kHostFunctions[0].address,
                              kHostFunctions[1].address, kHostFunctions[2].address};
    for (std::size_t i = 0; i < std::size(kSignatures); ++i) {
        SignatureCheck& check = checks.emplace_back();
        check.name = kSignatures[i].name;
        Parse(kSignatures[i].hex, check.pattern, check.mask);
        check.expected = expected[i];
    }
    checks[0].decoy = DecoyWorldStoreAddress();
    for (const os::Segment& segment : os::MainImageSegments()) {
        for (SignatureCheck& check : checks) {
            const std::size_t n = check.mask.size();
            if (segment.end - segment.begin < n) continue;
            // The last start tried is end - n, so a comparison stays inside the segment: 10 bytes
            // in a 4096-byte segment give 4087 starts. A match spanning two segments is not found.
            for (std::uintptr_t a = segment.begin; a + n <= segment.end; ++a) {
                if (MatchesAt(reinterpret_cast<const std::uint8_t*>(a), check)) {
                    check.matches.push_back(a);
                }
            }
        }
    }
    return checks;
}

bool ReportImageCheck(const std::vector<SignatureCheck>& checks) {
    bool good = true;
    for (const SignatureCheck& check : checks) {
        const std::vector<std::uintptr_t> places = PlacesOf(check);
        // Only chooses the message: one match at a wrong address prints "NOT where it belongs",
        // while a wrong number of matches prints just the count. The verdict rests on `placed`.
        const bool counted = check.matches.size() == places.size();
        // Compares order as well as addresses, so the decoy's match must come before the
        // function's.
        const bool placed = check.matches == places;
        const char* where = check.decoy != nullptr ? ", at its function and at the decoy below it"
                                                   : ", at its function";
        std::printf("[host] image check: %s (%zu bytes) found %zu time%s%s\n", check.name.c_str(),
                    check.mask.size(), check.matches.size(), check.matches.size() == 1 ? "" : "s",
                    placed    ? where
                    : counted ? ", NOT where it belongs"
                              : "");
        good = good && placed;
    }
    // The world store's displacement must reach the world slot, and the decoy's another
    // static that stays empty.
    const SignatureCheck& world = checks[0];
    // Displacements are followed only once the store's bytes are known to be at these addresses;
    // otherwise StoreTarget would decode unrelated bytes. A mismatch has already made `good` false
    // above.
    if (world.matches == PlacesOf(world)) {
        const std::uintptr_t slot = StoreTarget(world.expected);
        const bool reaches = slot == reinterpret_cast<std::uintptr_t>(WorldSlotAddress());
        std::printf("[host] image check: the world store reaches 0x%" PRIxPTR "%s\n", slot,
                    reaches ? ", the world slot" : ", NOT the world slot");
        good = good && reaches;
        if (world.decoy != nullptr) {
            const std::uintptr_t decoySlot = StoreTarget(world.decoy);
            // Reads the slot as it is now, so the result holds only for the moment of the call.
            const bool empty =
                decoySlot != slot && *reinterpret_cast<const void* const*>(decoySlot) == nullptr;
            std::printf("[host] image check: the decoy store reaches 0x%" PRIxPTR "%s\n", decoySlot,
                        empty ? ", a slot the host never fills" : ", NOT an empty slot of its own");
            good = good && empty;
        }
    }
    // LoadAudioSettings's wildcarded bytes are real displacements to the host's statics.
    const SignatureCheck& load = checks[2];
    // With no match there is no matches[0] to read, and the loop above has already failed a
    // missing or doubled signature.
    if (load.matches.size() == 1) {
        struct Access {
            std::size_t at;
            const void* target;
        };
        const Access accesses[] = {{7, &gAppliedMasterLevel},
                                   {18, &gLevelFadeSeconds},
                                   {36, &gSavedMasterLevel},
                                   {60, kLevelAbsMask},
                                   {67, &kLevelChangeThreshold}};
        int reached = 0;
        for (const Access& a : accesses) {
            std::int32_t disp = 0;
            std::memcpy(&disp, reinterpret_cast<const void*>(load.matches[0] + a.at), sizeof disp);
            // Each of these displacements is the last field of its instruction, so the next
            // instruction, from which it counts, starts 4 bytes after it.
            const std::uintptr_t target =
                load.matches[0] + a.at + 4 + static_cast<std::intptr_t>(disp);
            if (target == reinterpret_cast<std::uintptr_t>(a.target)) ++reached;
        }
        std::printf(
            "[host] image check: %d of LoadAudioSettings's 5 displacements reach its statics\n",
            reached);
        good = good && reached == 5;
    }
    const auto resume = reinterpret_cast<std::uintptr_t>(kHostFunctions[2].address);
    const auto silence = reinterpret_cast<std::uintptr_t>(kHostFunctions[3].address);
    if (silence != resume + 16) {
        std::printf("[host] image check: OnSilence is not 16 bytes after OnResume\n");
        good = false;
    }
    std::fflush(stdout);
    return good;
}

// Wildcarded bytes are not compared, so a change confined to a displacement still returns true.
// `entry` must have the whole signature's length readable.
bool EntryIsOriginal(const SignatureCheck& check, const void* entry) {
    return MatchesAt(static_cast<const std::uint8_t*>(entry), check);
}

}  // namespace sim
