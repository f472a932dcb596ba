#pragma once

// Real-time priorities (SCHED_FIFO) of the threads that keep sound flowing, highest first.
// Among equal FIFO priorities nobody preempts anybody, so a thread that must answer within a
// few milliseconds sits above every thread that may compute for longer:
// - a device stream's own thread copies one device buffer per call and may never be late,
//   or the device runs dry however full the rings are;
// - a worker that fills a playback ring (20 ms of sound) must not wait behind one that runs
//   the capture chain, whose ring holds 200 ms.
// The sound server's own threads run at lower priorities still (PulseAudio asks for 5).

namespace platform {

inline constexpr int kDeviceStreamPriority = 12;
inline constexpr int kPlaybackWorkerPriority = 11;
inline constexpr int kCaptureWorkerPriority = 10;
// The real-time priority limit (RLIMIT_RTPRIO) under which every one of them gets its own.
inline constexpr int kHighestAudioPriority = kDeviceStreamPriority;

}  // namespace platform
