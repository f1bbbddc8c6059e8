#pragma once

#include <QString>

namespace quendal::test {

// Makes ALSA's default device a file device for a test without a sound card:
// writes `<home>/.asoundrc` with `pcm.!default` as the `file` plugin over the
// `null` device, capture reading the raw samples of `infile` (unpaced; past
// its end the device repeats stale buffers, so a fixture ends in silence of
// its own) and playback written to `outfile` (discarded when empty). Must run
// before PortAudio starts. False when the file cannot be written.
bool write_asoundrc(const QString& home, const QString& infile, const QString& outfile = {});

// Makes ALSA's default device a sound card that is not there, as on a
// workstation without one. False when the file cannot be written.
bool write_asoundrc_without_device(const QString& home);

} // namespace quendal::test
