// voice-delay: mouth-to-ear delay on a PulseAudio server. Plays a WAV file into a sink,
// records a source in the same program, puts both streams on the server's clock and finds
// each utterance of the file in the recording by cross-correlation.
//
//   voice-delay --wav FILE [--sink NAME] --source NAME [--max-delay-ms N] [--tail-ms N]
//               [--write FILE]
//   voice-delay --wav FILE --sink NAME --calibrate     (records the sink's own monitor)
//   voice-delay --record-ms N --source NAME [--write FILE]   (level of a recording alone)

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "play_record.hpp"
#include "utterances.hpp"
#include "wav_files.hpp"

namespace {

// Optional fields tell "not given" from any value, which the checks at the end of parse rely on;
// the plain doubles carry their defaults, in milliseconds.
struct Options {
    std::optional<std::string> wav;
    std::optional<std::string> sink;
    std::optional<std::string> source;
    std::optional<std::string> write;
    double max_delay_ms = 1000.0;
    double tail_ms = 1500.0;
    std::optional<double> record_ms;
    bool calibrate = false;
};

// Returns the exit status for a wrong command line, so main can return the call itself; failures
// while running give 1 instead.
int usage(const std::string& problem) {
    std::fprintf(stderr,
                 "voice-delay: %s\n"
                 "usage: voice-delay --wav FILE [--sink NAME] --source NAME [--max-delay-ms N]"
                 " [--tail-ms N] [--write FILE]\n"
                 "       voice-delay --wav FILE --sink NAME --calibrate\n"
                 "       voice-delay --record-ms N --source NAME [--write FILE]\n",
                 problem.c_str());
    return 2;
}

// Reads a whole argument as a finite, non-negative number: "250" and "1e3" pass, while "12ms",
// "-5", "inf" and "nan" give nullopt.
std::optional<double> number(const std::string& text) {
    char* end = nullptr;
    const double value = std::strtod(text.c_str(), &end);
    // The empty text needs its own test: strtod leaves end on the terminating zero there, so it
    // would otherwise pass as 0.
    if (text.empty() || *end != '\0' || !std::isfinite(value) || value < 0) {
        return std::nullopt;
    }
    return value;
}

// Walks the arguments once, a repeated option replacing its earlier value, and checks how options
// combine only after the loop, so their order does not matter. Whenever it returns nullopt,
// problem holds the reason that usage prints.
std::optional<Options> parse(int argc, char** argv, std::string& problem) {
    Options options;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--calibrate") {
            options.calibrate = true;
            continue;
        }
        // Tested before the name is matched, so an unknown option in last place is also reported
        // as missing its value.
        if (i + 1 >= argc) {
            problem = "missing value after " + arg;
            return std::nullopt;
        }
        const std::string value = argv[++i];
        if (arg == "--wav") {
            options.wav = value;
        } else if (arg == "--sink") {
            options.sink = value;
        } else if (arg == "--source") {
            options.source = value;
        } else if (arg == "--write") {
            options.write = value;
        } else if (arg == "--max-delay-ms" || arg == "--tail-ms" || arg == "--record-ms") {
            // The conditional below picks the double to assign to. Its emplace() runs only for
            // --record-ms, so record_ms stays empty for the other two, as the --wav or --record-ms
            // check needs.
            auto parsed = number(value);
            if (!parsed) {
                problem = "not a number of milliseconds: " + value;
                return std::nullopt;
            }
            (arg == "--max-delay-ms" ? options.max_delay_ms
             : arg == "--tail-ms"    ? options.tail_ms
                                     : options.record_ms.emplace()) = *parsed;
        } else {
            problem = "unknown option " + arg;
            return std::nullopt;
        }
    }
    // Replaces any --source given: sink "out" is recorded from "out.monitor". This has to come
    // before the source check, which --calibrate then satisfies without a --source.
    if (options.calibrate) {
        if (!options.sink) {
            problem = "--calibrate needs --sink";
            return std::nullopt;
        }
        options.source = *options.sink + ".monitor";
    }
    if (!options.source) {
        problem = "--source is needed";
        return std::nullopt;
    }
    // Equal flags mean both or neither was given. Past this check exactly one is set, which lets
    // main dereference record_ms whenever wav is absent.
    if (options.wav.has_value() == options.record_ms.has_value()) {
        problem = "give either --wav or --record-ms";
        return std::nullopt;
    }
    return options;
}

}  // namespace

// Results go to stdout as one JSON object per line, errors to stderr.
int main(int argc, char** argv) {
    std::string problem;
    const auto options = parse(argc, argv, problem);
    if (!options) {
        return usage(problem);
    }
    voice_delay::PlayRecordRequest request;
    request.sink = options->sink;
    request.source = *options->source;
    if (options->wav) {
        std::string error;
        auto samples = voice_loop::read_mono_48k(*options->wav, error);
        if (!samples) {
            std::fprintf(stderr, "voice-delay: %s\n", error.c_str());
            return 1;
        }
        request.play = std::move(*samples);
        request.tail_seconds = options->tail_ms / 1000.0;
    } else {
        // With nothing to play, the tail is the whole recording: --record-ms 3000 becomes 3.0
        // seconds.
        request.tail_seconds = *options->record_ms / 1000.0;
    }

    voice_delay::PlayRecordResult result;
    std::string error;
    if (!voice_delay::play_and_record(request, result, error)) {
        std::fprintf(stderr, "voice-delay: %s\n", error.c_str());
        return 1;
    }
    // Written before anything is measured, so the recording is there to listen to even when no
    // utterance is found in it.
    if (options->write && !voice_loop::write_mono_48k(*options->write, result.recording, error)) {
        std::fprintf(stderr, "voice-delay: %s\n", error.c_str());
        return 1;
    }

    const double level = voice_delay::level_db(result.recording);
    if (request.play.empty()) {
        std::printf("{\"recorded_ms\":%.0f,\"level_db\":%.1f}\n",
                    result.recording.size() * 1000.0 / voice_delay::kRate, level);
        return 0;
    }

    // Offsets are pushed in the order of the utterances, one each, because measure_utterances gets
    // the two as parallel lists. The 0.0 fallback is not reached here: a successful run that
    // played something has at least one reading.
    const auto utterances = voice_delay::find_utterances(request.play);
    std::vector<double> offsets;
    for (const voice_delay::Span& span : utterances) {
        offsets.push_back(voice_delay::offset_during(result.readings,
                                                     static_cast<double>(span.begin),
                                                     static_cast<double>(span.end))
                              .value_or(0.0));
    }
    const auto delays = voice_delay::measure_utterances(request.play, utterances, result.recording,
                                                        offsets, options->max_delay_ms);
    std::vector<double> values;
    for (const auto& d : delays) {
        std::printf("{\"start_ms\":%.0f,\"delay_ms\":%.1f,\"peak\":%.3f,\"sample_peak\":%.3f}\n",
                    d.start_ms, d.delay_ms, d.peak, d.sample_peak);
        values.push_back(d.delay_ms);
    }
    // The quantiles 0 and 1 serve as minimum and maximum. A large clock_spread_ms means the
    // streams moved against each other during the run, so the delays deserve less trust.
    std::printf(
        "{\"utterances\":%zu,\"p50\":%.1f,\"p95\":%.1f,\"min\":%.1f,\"max\":%.1f,"
        "\"level_db\":%.1f,\"clock_spread_ms\":%.2f}\n",
        delays.size(), voice_delay::quantile(values, 0.5), voice_delay::quantile(values, 0.95),
        voice_delay::quantile(values, 0.0), voice_delay::quantile(values, 1.0), level,
        voice_delay::offset_spread_ms(result.readings));
    // A sink's own monitor should show no delay, so whatever was measured is the tool's error. Its
    // size counts, not its sign: -2.0 and 1.5 give 2.0.
    if (options->calibrate) {
        double worst = 0.0;
        for (double v : values) {
            worst = std::max(worst, std::fabs(v));
        }
        std::printf("{\"calibration_error_ms\":%.1f}\n", worst);
    }
    // A run that measured no utterance counts as failed for a calling script, although its summary
    // line has been printed.
    return delays.empty() ? 1 : 0;
}
