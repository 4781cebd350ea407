/*
 * Packs a text into one zlib stream and unpacks it again, turning zlib's error codes into
 * exceptions with fixed texts. Packing is a single call into a buffer sized beforehand. Unpacking
 * is a loop that feeds input, grows the output by doubling, and leaves when the stream ends, the
 * limit is passed or the input gives out. The two directions share no state.
 */
#include "contacts/list_codec.h"

#include <zlib.h>

#include <algorithm>
#include <climits>
#include <new>
#include <stdexcept>

namespace {

// Being noreturn, it lets the switch cases below end in a call to it without a break or return.
[[noreturn]] void fail(const char* text) {
    throw std::runtime_error(text);
}

constexpr const char* kNoRoom = "There was not enough room in the output buffer";
constexpr const char* kNoMemory = "There was not enough memory";
constexpr const char* kBadLevel = "The level parameter is invalid";
constexpr const char* kCorrupted = "The input data was corrupted.";

// Closes the inflate stream on every way out.
struct InflateStream {
    z_stream z{};
    bool open = false;
    ~InflateStream() {
        if (open) inflateEnd(&z);
    }
};

}  // namespace

std::string compressList(const char* data, size_t length) {
    std::string out;
    try {
        // An empty text still gets 12 bytes of room, enough for the 8-byte stream zlib makes of
        // it.
        out.resize(2 * length + 12);
    } catch (const std::bad_alloc&) {
        fail(kNoMemory);
    }
    // In and out: compress2 reads the room from it and writes back the bytes used, to which the
    // string is then cut.
    uLongf produced = static_cast<uLongf>(out.size());
    const int result = compress2(reinterpret_cast<Bytef*>(out.data()), &produced,
                                 reinterpret_cast<const Bytef*>(data), static_cast<uLong>(length),
                                 Z_DEFAULT_COMPRESSION);
    switch (result) {
        case Z_OK:
            out.resize(produced);
            return out;
        case Z_BUF_ERROR:
            fail(kNoRoom);
        case Z_MEM_ERROR:
            fail(kNoMemory);
        default:
            fail(kBadLevel);
    }
}

std::string inflateList(const char* data, size_t length, size_t limit) {
    InflateStream stream;
    z_stream& z = stream.z;
    switch (inflateInit(&z)) {
        case Z_OK:
            // Set only after a successful inflateInit, so the destructor never ends a stream that
            // was not set up.
            stream.open = true;
            break;
        case Z_MEM_ERROR:
            fail(kNoMemory);
        default:
            fail(kCorrupted);
    }

    // One byte of room beyond the limit tells a text of exactly `limit` bytes from a
    // longer one.
    const size_t room = limit == SIZE_MAX ? limit : limit + 1;
    std::string out;
    size_t produced = 0;
    const Bytef* in = reinterpret_cast<const Bytef*>(data);
    size_t inLeft = length;
    try {
        // Starts at four times the input, but at least 4096 and at most `room`: 10,000 bytes begin
        // with 40,000, 100 bytes with 4096. Comparing with room / 4 keeps length * 4 from
        // overflowing.
        out.resize(std::min(room, std::max<size_t>(4096, length <= room / 4 ? length * 4 : room)));
    } catch (const std::bad_alloc&) {
        fail(kNoMemory);
    }
    for (;;) {
        if (produced == out.size()) {
            if (out.size() >= room) fail(kNoRoom);
            try {
                out.resize(out.size() <= room / 2 ? out.size() * 2 : room);
            } catch (const std::bad_alloc&) {
                fail(kNoMemory);
            }
        }
        z.next_in = const_cast<Bytef*>(in);
        // zlib counts in uInt, so larger buffers are handed over in slices; the counts given are
        // kept because inflate lowers the fields in place.
        z.avail_in = static_cast<uInt>(std::min<size_t>(inLeft, UINT_MAX));
        z.next_out = reinterpret_cast<Bytef*>(out.data() + produced);
        z.avail_out = static_cast<uInt>(std::min<size_t>(out.size() - produced, UINT_MAX));
        const uInt inGiven = z.avail_in, outGiven = z.avail_out;
        const int result = inflate(&z, Z_NO_FLUSH);
        in += inGiven - z.avail_in;
        inLeft -= inGiven - z.avail_in;
        produced += outGiven - z.avail_out;
        switch (result) {
            case Z_STREAM_END:
                // The last call can fill the spare byte and end the stream at once, so limit + 1
                // bytes must be refused here too.
                if (produced > limit) fail(kNoRoom);
                out.resize(produced);
                return out;
            case Z_OK:
                break;
            case Z_BUF_ERROR:
                // No progress was possible: with room left the input has run out.
                if (z.avail_out != 0) fail(kCorrupted);
                break;
            case Z_MEM_ERROR:
                fail(kNoMemory);
            default:  // Z_DATA_ERROR, Z_NEED_DICT, Z_STREAM_ERROR
                fail(kCorrupted);
        }
        // With the output full, zlib may still hold bytes to deliver, so the loop goes on even
        // when no input is left.
        if (inLeft == 0 && z.avail_out != 0) fail(kCorrupted);  // the stream is cut short
    }
}
