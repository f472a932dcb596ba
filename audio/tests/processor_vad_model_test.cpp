// Our voice-activity model on recordings it was not trained on: espeak-ng speech (voices and
// sentences outside the training set) in sox noise at 10 dB SNR, steady noises, music-like
// chords and silence. The recordings are made here with espeak-ng and sox.

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "audio/processor/vad.hpp"

namespace audio::processor {
namespace {

namespace fs = std::filesystem;
// Must agree with the "-r 16000" in the sox commands below, because the raw f32 files carry no
// rate of their own.
constexpr int kRate = 16000;

// Asks the shell whether the tool is on the path; only the exit status counts.
bool have(const char* tool) {
    return std::system((std::string("command -v ") + tool + " >/dev/null 2>&1").c_str()) == 0;
}

// Gives each test its own temporary directory and turns shell commands into sample vectors. The
// raw files live only until TearDown.
class Recordings : public ::testing::Test {
  protected:
    void SetUp() override {
        if (!have("espeak-ng") || !have("sox")) {
            // A skip in SetUp also skips the test body. dir_ is still empty then, so TearDown
            // removes nothing.
            GTEST_SKIP() << "espeak-ng and sox are needed to make the recordings";
        }
        std::string pattern = (fs::temp_directory_path() / "vad-model-XXXXXX").string();
        // mkdtemp writes the chosen name over the X characters, so the string itself becomes the
        // path. dir_ takes it only after success.
        ASSERT_NE(mkdtemp(pattern.data()), nullptr);
        dir_ = pattern;
    }
    void TearDown() override {
        if (!dir_.empty()) {
            fs::remove_all(dir_);
        }
    }

    // Runs a sox/espeak-ng pipeline writing 16 kHz mono f32 to `name` and reads it back.
    std::vector<float> make(const std::string& name, const std::string& command) {
        const fs::path path = dir_ / name;
        // The redirection applies to the last command of a pipeline, so commands passed in must
        // end by writing raw samples to standard output. A repeated name overwrites the earlier
        // file, whose samples have already been returned.
        const std::string full = command + " > '" + path.string() + "' 2>/dev/null";
        EXPECT_EQ(std::system(full.c_str()), 0) << full;
        std::ifstream in(path, std::ios::binary);
        std::vector<float> samples(fs::file_size(path) / sizeof(float));
        in.read(reinterpret_cast<char*>(samples.data()),
                static_cast<std::streamsize>(samples.size() * sizeof(float)));
        return samples;
    }

    std::vector<float> speech(const std::string& voice, const std::string& text) {
        // The text stands between single quotes in the shell command, so it must not contain an
        // apostrophe.
        return make("speech.f32", "espeak-ng -v " + voice + " -s 160 --stdout '" + text +
                                      "' | sox -t wav - -r 16000 -c 1 -t f32 -");
    }

    std::vector<float> synth(double seconds, const std::string& generator) {
        return make("synth.f32", "sox -n -r 16000 -c 1 -t f32 - synth " + std::to_string(seconds) +
                                     " " + generator);
    }

    fs::path dir_;
};

std::vector<float> silence(double seconds) {
    return std::vector<float>(static_cast<std::size_t>(seconds * kRate), 0.0f);
}

void append(std::vector<float>& to, const std::vector<float>& part) {
    to.insert(to.end(), part.begin(), part.end());
}

// Mean square of the signal, or 0 if no sample counts. With active_only, samples of at most 1e-4
// are left out, so pauses do not lower the measured speech power.
double power(const std::vector<float>& x, bool active_only) {
    double sum = 0.0;
    std::size_t n = 0;
    for (float v : x) {
        if (!active_only || std::fabs(v) > 1e-4f) {
            sum += double(v) * v;
            ++n;
        }
    }
    return n ? sum / double(n) : 0.0;
}

// Speech frames: clean-speech energy within 30 dB of the loud frames (as in training).
std::vector<bool> labels(const std::vector<float>& clean) {
    std::vector<double> energy;
    // An incomplete last frame is dropped, just as in probabilities(), so both results line up
    // frame by frame for signals of equal length.
    for (std::size_t i = 0; i + kVadModelFrame <= clean.size(); i += kVadModelFrame) {
        double e = 0.0;
        for (std::size_t j = 0; j < kVadModelFrame; ++j) {
            e += double(clean[i + j]) * clean[i + j];
        }
        // The small constant keeps the logarithm finite: a frame of pure zeros comes out at -120
        // dB.
        energy.push_back(10.0 * std::log10(e / kVadModelFrame + 1e-12));
    }
    std::vector<double> voiced;
    for (double e : energy) {
        // Frames of digital silence are left out of the ranking, or long pauses would drag down
        // the level taken as loud.
        if (e > -100.0) {
            voiced.push_back(e);
        }
    }
    std::sort(voiced.begin(), voiced.end());
    // The 90th percentile, for example index 90 of 100 sorted values. It is steadier than the
    // maximum, which a single click could set.
    const double loud = voiced.empty() ? 0.0 : voiced[voiced.size() * 9 / 10];
    std::vector<bool> out;
    for (double e : energy) {
        out.push_back(e > loud - 30.0);
    }
    return out;
}

std::vector<float> probabilities(const std::vector<float>& signal) {
    // A new model for each signal means no memory of an earlier recording affects the result.
    auto model = make_default_vad_model();
    std::vector<float> out;
    for (std::size_t i = 0; i + kVadModelFrame <= signal.size(); i += kVadModelFrame) {
        out.push_back(
            model->process(std::span<const float, kVadModelFrame>(&signal[i], kVadModelFrame)));
        EXPECT_GE(out.back(), 0.0f);
        EXPECT_LE(out.back(), 1.0f);
    }
    return out;
}

// The share of frames rated 0.5 or higher. The signal must hold at least one full frame, since the
// frame count is the divisor.
double voiced_share(const std::vector<float>& signal) {
    const auto p = probabilities(signal);
    std::size_t voiced = 0;
    for (float v : p) {
        voiced += v >= 0.5f;
    }
    return double(voiced) / double(p.size());
}

void scale_to(std::vector<float>& x, double rms) {
    // The tiny term avoids a division by zero; an all-zero signal simply stays zero.
    const double gain = rms / std::sqrt(power(x, false) + 1e-20);
    for (float& v : x) {
        v = static_cast<float>(v * gain);
    }
}

TEST_F(Recordings, TellsSpeechFromNoiseAtTenDecibels) {
    std::vector<float> clean = silence(1.0);
    append(clean, speech("en-gb-x-rp", "Somewhere over the hills a small village was waking up."));
    append(clean, silence(0.8));
    append(clean, speech("en+m7", "Could you send me the file before lunch, please?"));
    append(clean, silence(1.0));
    // The labels are taken from the clean signal before noise is added, so the same truth serves
    // all three noises.
    const auto truth = labels(clean);

    std::size_t correct = 0, total = 0;
    for (const char* noise : {"pinknoise", "whitenoise", "brownnoise"}) {
        // The extra 0.1 s makes the resize below cut the noise to length; a recording that was too
        // short would be padded with silence.
        auto background = synth(double(clean.size()) / kRate + 0.1, noise);
        background.resize(clean.size());
        const double speech_power = power(clean, true);
        // Ten decibels is a power ratio of 10, and the square root turns that power into the RMS
        // scale_to() expects.
        scale_to(background, std::sqrt(speech_power / 10.0));  // 10 dB SNR
        std::vector<float> mix(clean.size());
        for (std::size_t i = 0; i < clean.size(); ++i) {
            // Speech and noise are scaled down together, which leaves headroom and keeps their
            // ratio at 10 dB.
            mix[i] = 0.3f * (clean[i] + background[i]);
        }
        const auto p = probabilities(mix);
        std::size_t right = 0;
        for (std::size_t i = 0; i < p.size(); ++i) {
            // Counts agreement both ways: speech that is found and non-speech that is left alone.
            right += (p[i] >= 0.5f) == truth[i];
        }
        std::printf("frame accuracy with %s at 10 dB SNR: %.3f (%zu frames)\n", noise,
                    double(right) / double(p.size()), p.size());
        correct += right;
        total += p.size();
    }
    const double accuracy = double(correct) / double(total);
    std::printf("frame accuracy over all three noises: %.3f\n", accuracy);
    // The limit applies to the frames of all three noises pooled, so one noise may fall below it
    // if the others make up for it.
    EXPECT_GE(accuracy, 0.85);
}

TEST_F(Recordings, SilenceSteadyNoiseAndMusicAreNotSpeech) {
    // Digital silence has no tolerance: not a single frame may be rated as speech.
    EXPECT_EQ(voiced_share(silence(3.0)), 0.0);

    struct Case {
        const char* name;
        std::string generator;
        double rms;
    };
    const Case cases[] = {
        {"white noise", "whitenoise", 0.05},
        {"pink noise", "pinknoise", 0.1},
        {"brown noise", "brownnoise", 0.02},
        {"mains hum", "sine 50 sine 150 sine 250", 0.05},
        {"sustained chord", "pluck 220 pluck 277.2 pluck 329.6", 0.1},
        {"organ chord", "triangle 196 square 246.9 sine 293.7", 0.1},
    };
    for (const auto& c : cases) {
        auto signal = synth(6.0, c.generator);
        // Levelling to a set RMS makes the result independent of how loud the generator happens to
        // be.
        scale_to(signal, c.rms);
        const double share = voiced_share(signal);
        std::printf("%s: %.3f of frames voiced\n", c.name, share);
        EXPECT_LT(share, 0.05) << c.name;
    }

    // A tune: chords changing every 400 ms.
    std::vector<float> tune;
    const char* chords[] = {"sine 261.6 sine 329.6 sine 392", "square 220 square 261.6",
                            "pluck 196 pluck 246.9 pluck 293.7", "triangle 174.6 triangle 220",
                            "sawtooth 329.6 sawtooth 415.3"};
    // Fifteen chords of 0.4 s give 6 s, with each of the five chords heard three times. Each is
    // levelled on its own, so the tune changes in pitch and timbre but not in overall loudness.
    for (int i = 0; i < 15; ++i) {
        auto chord = synth(0.4, chords[i % 5]);
        scale_to(chord, 0.08);
        append(tune, chord);
    }
    const double share = voiced_share(tune);
    std::printf("changing chords: %.3f of frames voiced\n", share);
    // The model hears the joined tune in one run, changes included. The limit is twice that for
    // the steady sounds.
    EXPECT_LT(share, 0.10);
}

}  // namespace
}  // namespace audio::processor
