/*
 * Answers two questions about a sample format, its printable name and how many bytes one sample
 * takes, as pure lookups that keep no state.
 */
#include "platform/audio/format.hpp"

#include <array>

namespace platform::audio {

std::string_view format_name(SampleFormat format) {
    // The enumerator's value is the index, so these names must stay in the enum's order; a value
    // of 15 or more gives "Unknown" instead of reading past the end.
    static constexpr std::array<std::string_view, 15> names = {
        "I8",  "I16", "I24", "I32", "I64",   "U8",     "U16",   "U24",
        "U32", "U64", "F32", "F64", "DsdU8", "DsdU16", "DsdU32"};
    auto index = static_cast<std::size_t>(format);
    return index < names.size() ? names[index] : "Unknown";
}

std::size_t sample_bytes(SampleFormat format) {
    switch (format) {
        case SampleFormat::I8:
        case SampleFormat::U8:
        case SampleFormat::DsdU8:
            return 1;
        case SampleFormat::I16:
        case SampleFormat::U16:
        case SampleFormat::DsdU16:
            return 2;
        case SampleFormat::I24:
        case SampleFormat::U24:
        case SampleFormat::I32:
        case SampleFormat::U32:
        case SampleFormat::F32:
        case SampleFormat::DsdU32:
            return 4;
        case SampleFormat::I64:
        case SampleFormat::U64:
        case SampleFormat::F64:
            return 8;
    }
    return 4;
}

}  // namespace platform::audio
