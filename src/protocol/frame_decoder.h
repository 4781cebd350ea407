// The frame decoder: frames out of a byte stream, with no socket.
//
// Bytes are fed in pieces of any size; the decoder keeps the header and body of the frame
// in progress between calls and hands each frame over whole, in the form gg_recv_packet
// returns (8 + length + 1 bytes: the header as received, the body, a zero byte). It never
// reads past the piece it is given and never takes a byte beyond the frame it completes.
// A header announcing a body above GG_MAX_PACKET_BODY (65535) is refused.
//
// Frames are assembled in one buffer the decoder owns and reuses, grown to the largest
// frame seen (at most 8 + 65535 + 1 bytes), so a stream of frames costs no allocation per
// frame: gg_frame_decode_view hands out that buffer, gg_frame_decode a copy of it.
#pragma once

#include <cstddef>
#include <cstdint>

struct gg_frame_decoder {
    unsigned char header[8] = {};
    size_t header_have = 0;  // header bytes so far
    char* buffer = nullptr;  // owned: the frame being filled or the last one handed out
    size_t capacity = 0;     // its size
    bool in_body = false;    // the header is whole and in the buffer
    uint32_t length = 0;     // the body length of the frame in progress
    size_t body_have = 0;    // body bytes so far
    // Kept for the socket loop (protocol/framing.cpp), which hands out a frame that lies
    // whole in its receive buffer where it lies: the byte its zero terminator covers, and
    // where (null: none), put back at the next receive. A reset forgets it.
    char* covered_at = nullptr;
    char covered = 0;
};

enum gg_decode_result : int {
    GG_DECODE_MORE = 0,   // all of the piece taken, no frame complete yet
    GG_DECODE_FRAME = 1,  // a frame is complete: *frame holds it
    GG_DECODE_ERROR = -1  // errno: 34 length above 65535 (its header taken), 12 no memory
};

// Feeds data[0..size). *used is set to the bytes taken: all of them for GG_DECODE_MORE,
// those up to the end of the frame for GG_DECODE_FRAME, those up to the end of the refused
// header for GG_DECODE_ERROR. After an error the decoder starts again at a header. The
// frame is the decoder's buffer, valid until the next call on the decoder.
gg_decode_result gg_frame_decode_view(gg_frame_decoder* decoder, const char* data, size_t size,
                                      size_t* used, const char** frame);

// As gg_frame_decode_view, but *frame is a malloc'ed copy the caller frees.
gg_decode_result gg_frame_decode(gg_frame_decoder* decoder, const char* data, size_t size,
                                 size_t* used, char** frame);

// The rest of the body of the frame in progress, for bytes received straight into it:
// its start, with the bytes still missing in *room; null (room 0) when no body is in
// progress.
char* gg_frame_decoder_body_space(gg_frame_decoder* decoder, size_t* room);

// Counts n bytes (at most the room) written straight into the body space. GG_DECODE_FRAME
// with *frame (the decoder's buffer, as above) when they complete the frame, else
// GG_DECODE_MORE.
gg_decode_result gg_frame_decoder_body_received(gg_frame_decoder* decoder, size_t n,
                                                const char** frame);

// True while part of a frame (header or body) has been taken. Asked before every frame
// handed out of a received block, so it is inline.
inline bool gg_frame_decoder_partial(const gg_frame_decoder* decoder) {
    return decoder->header_have > 0 || decoder->in_body;
}

// True while the decoder waits for body bytes (the header is whole).
inline bool gg_frame_decoder_in_body(const gg_frame_decoder* decoder) {
    return decoder->in_body;
}

// Drops the frame in progress and the buffer; the decoder starts again at a header.
void gg_frame_decoder_reset(gg_frame_decoder* decoder);
