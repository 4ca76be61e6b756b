#pragma once
#include <memory>

#include "platform/audio.h"

namespace tovren::platform {

// The sound facility on a PulseAudio (or PipeWire-Pulse) server: microphones are the sources that are not
// monitors; loopback of an output records that sink's monitor. Never fails to build: without a server the
// listings are empty and a connection is tried again now and then.
std::shared_ptr<AudioService> make_pulse_audio_service();

}  // namespace tovren::platform
