#pragma once
// Track switching: how the dynamic layer follows the host's BGM cues.

namespace kestrune::music {

// The mixer channel the dynamic layer plays on: the track switch starts songs there, and
// the release steps halt it before the chunks are freed.
inline constexpr int kLayerChannel = 0;

// A jingle cue leaves the layer as it is; a cue whose name is a song key starts that song
// looping on channel 0; any other cue marks the layer inactive. Writes one console line
// with the decision. `cueName` is the host's NUL-terminated string, valid for the call.
void SwitchTrack(const char* cueName);

}  // namespace kestrune::music
