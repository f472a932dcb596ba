/*
 * Encodes and decodes packet fields so that a caller can run a series of calls and check ok() at
 * the end. The writer goes on counting past the end without storing, so pos() then tells how much
 * room was needed. The reader jumps to the end of its input on the first failure. In both, a
 * failure stays recorded.
 */
#pragma once

// Little-endian and varint reading and writing over fixed buffers, never past their end.

#include <cstdint>
#include <cstring>
#include <span>

namespace transport::wire {

class Writer {
  public:
    explicit Writer(std::span<std::uint8_t> out) : out_(out) {}

    template <typename T>
    void uint(T value) {
        for (std::size_t i = 0; i < sizeof(T); ++i) {
            // Lowest byte first: a 16-bit 0x1234 goes out as 34 12.
            byte(static_cast<std::uint8_t>(static_cast<std::uint64_t>(value) >> (8 * i)));
        }
    }
    void byte(std::uint8_t value) {
        if (pos_ < out_.size())
            out_[pos_] = value;
        else
            overflow_ = true;
        ++pos_;
    }
    void bytes(const std::uint8_t* data, std::size_t size) {
        if (size > remaining()) {
            overflow_ = true;
            // Nothing is stored, but the position moves past the end, so later bytes can't slip
            // into the gap.
            pos_ += size;
            return;
        }
        // data may be null when size is 0, and memcpy must not be given a null pointer even then.
        if (size > 0)
            std::memcpy(out_.data() + pos_, data, size);
        pos_ += size;
    }
    void varint(std::uint64_t value) {
        while (value >= 0x80) {
            // Low seven bits first, with the top bit set while more follow: 300 becomes AC 02.
            byte(static_cast<std::uint8_t>(value | 0x80));
            value >>= 7;
        }
        byte(static_cast<std::uint8_t>(value));
    }
    // Steps over bytes that another writer put into the same buffer.
    void skip(std::size_t size) {
        if (size > remaining())
            overflow_ = true;
        pos_ += size;
    }
    // Does nothing if the position is already at or past end.
    void zeros_to(std::size_t end) {
        while (pos_ < end)
            byte(0);
    }

    std::size_t pos() const { return pos_; }
    // pos_ can lie past the end after an overflow, where a plain subtraction would wrap.
    std::size_t remaining() const { return pos_ < out_.size() ? out_.size() - pos_ : 0; }
    bool ok() const { return !overflow_; }

  private:
    std::span<std::uint8_t> out_;
    std::size_t pos_ = 0;
    bool overflow_ = false;
};

class Reader {
  public:
    explicit Reader(std::span<const std::uint8_t> in) : in_(in) {}

    template <typename T>
    bool uint(T& value) {
        // On failure value keeps what it held.
        if (remaining() < sizeof(T))
            return fail();
        std::uint64_t v = 0;
        for (std::size_t i = 0; i < sizeof(T); ++i) {
            v |= static_cast<std::uint64_t>(in_[pos_ + i]) << (8 * i);
        }
        value = static_cast<T>(v);
        pos_ += sizeof(T);
        return true;
    }
    bool bytes(std::uint8_t* data, std::size_t size) {
        if (remaining() < size)
            return fail();
        if (size > 0)
            std::memcpy(data, in_.data() + pos_, size);
        pos_ += size;
        return true;
    }
    // A view of the next size bytes, consumed.
    bool view(std::size_t size, std::span<const std::uint8_t>& out) {
        if (remaining() < size)
            return fail();
        // Points into the input without copying, so it is valid only while that buffer lives.
        out = in_.subspan(pos_, size);
        pos_ += size;
        return true;
    }
    bool varint(std::uint64_t& value) {
        value = 0;
        for (int shift = 0; shift < 64; shift += 7) {
            std::uint8_t b = 0;
            if (!uint(b))
                return false;
            // The tenth byte holds bit 63 alone, so more than 1 would overflow 64 bits. Longer
            // forms than needed are accepted: 80 00 reads as 0.
            if (shift == 63 && b > 1)
                return fail();
            value |= static_cast<std::uint64_t>(b & 0x7f) << shift;
            if ((b & 0x80) == 0)
                return true;
        }
        return fail();
    }
    bool skip(std::size_t size) {
        if (remaining() < size)
            return fail();
        pos_ += size;
        return true;
    }

    std::size_t pos() const { return pos_; }
    std::size_t remaining() const { return in_.size() - pos_; }
    bool ok() const { return ok_; }

  private:
    bool fail() {
        ok_ = false;
        // Leaves nothing to read, so later reads of one or more bytes fail too.
        pos_ = in_.size();
        return false;
    }
    std::span<const std::uint8_t> in_;
    std::size_t pos_ = 0;
    bool ok_ = true;
};

// Must agree with Writer::varint: 127 takes 1 byte, 128 takes 2 and 16384 takes 3.
inline std::size_t varint_size(std::uint64_t value) {
    std::size_t size = 1;
    while (value >= 0x80) {
        value >>= 7;
        ++size;
    }
    return size;
}

}  // namespace transport::wire
