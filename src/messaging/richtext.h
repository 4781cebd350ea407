// Rich text of Gadu-Gadu messages: format entries to the host's HTML and back.
//
// A message's formatting travels as a rich-text block of format entries that point at
// byte positions of the plain (CP1250) text:
//
//   offset 0  u8   block flag, always 0x02
//   offset 1  u16  length in bytes of the entries that follow (little-endian)
//   offset 3       the entries, back to back
//
// Every entry is a 16-bit position and a font-flag byte, followed by a colour triple when
// the flags carry kFontColour and then by a 10-byte image descriptor when they carry
// kFontImage (3, 6, 13 or 16 bytes in all).
//
// Everything here is a pure transformation on strings and bytes; nothing keeps state
// between calls. The received side treats its input as untrusted: it never reads past
// the length it is given.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

// Font flags of a format entry. Other bits are carried but ignored.
enum : uint8_t {
    kFontBold = 0x01,
    kFontItalic = 0x02,
    kFontUnderline = 0x04,
    kFontColour = 0x08,  // a red, green, blue triple follows
    kFontImage = 0x80,   // an ImageDescriptor follows (after the colour when both are set)
};

// First byte of every rich-text block.
inline constexpr uint8_t kRichTextBlockFlag = 0x02;
inline constexpr size_t kRichTextHeadSize = 3;

struct Colour {
    uint8_t red = 0;
    uint8_t green = 0;
    uint8_t blue = 0;

    bool operator==(const Colour&) const = default;
    bool isBlack() const { return red == 0 && green == 0 && blue == 0; }
};

// An inline image announced by a message. Size and CRC-32 together identify the image.
// On the wire: u16 marker, u32 size, u32 crc32, all little-endian (10 bytes).
struct ImageDescriptor {
    static constexpr size_t kWireSize = 10;
    // The marker this system writes; the marker of a received descriptor is not looked at.
    static constexpr uint16_t kSentMarker = 0x0109;

    uint16_t marker = 0;
    uint32_t size = 0;
    uint32_t crc32 = 0;

    bool operator==(const ImageDescriptor&) const = default;

    // REQUIRES: `bytes` holds at least kWireSize bytes.
    static ImageDescriptor decode(const uint8_t* bytes);
    void appendTo(std::vector<uint8_t>& out) const;
};

// One format entry, decoded. `colour` is meaningful only with kFontColour in `font`,
// `image` only with kFontImage.
struct FormatEntry {
    static constexpr size_t kHeadSize = 3;
    static constexpr size_t kColourSize = 3;

    uint16_t position = 0;
    uint8_t font = 0;
    Colour colour;
    ImageDescriptor image;

    bool operator==(const FormatEntry&) const = default;

    // Bytes this entry takes on the wire, as its flags say.
    size_t wireSize() const;
    void appendTo(std::vector<uint8_t>& out) const;

    // Reads the entry that starts at data[offset]. Returns nothing, and leaves `offset`
    // alone, when the entry is cut off by `length` (its position, flags, colour or image
    // incomplete); otherwise advances `offset` past it. Never reads data[length] or beyond.
    static std::optional<FormatEntry> read(const uint8_t* data, size_t length, size_t& offset);
};

// What ggToHtml needs from its surroundings. The plug-in connects it to the host's
// configuration and log; tests give their own.
class RichTextEnvironment {
  public:
    virtual ~RichTextEnvironment() = default;
    // The "imagesOn" configuration value, read once for every image descriptor met;
    // non-zero means announced images are to be fetched.
    virtual int imagesOn() = 0;
    // One line of the plug-in's debug log.
    virtual void debugLog(const char* line) = 0;
};

// Copies `text`, replacing " & < > by "&quot;", "&amp;", "&lt;", "&gt;". Nothing else changes.
std::string escapeHtml(const std::string& text);

// Copies `text`, turning each CR LF pair into "<br>".
std::string crlfToBr(const std::string& text);

// The HTML of a host body: its text escaped with escapeHtml, and of its markup only what
// this system writes itself: <b>, <i>, <u> and <font color="#RRGGBB"> (from the tags of
// those names in either case, a font's colour read from its color attribute), each closed
// and properly nested, and <br>. Any other tag is escaped whole and shows as the text it
// is. A tag is "<", an optional "/", an ASCII letter, then anything but "<" up to ">";
// every other "<" is text.
std::string sanitizeHtml(const std::string& text);

// Converts a received message to the host's HTML.
//
// `text` is the plain CP1250 text (NUL-terminated; null reads as empty). `formats` and
// `formatsLength` are the format entries without the block's three-byte head. The HTML
// (CP1250, like the text) is appended to `html`. `image` receives the last image
// descriptor met and is left alone when there is none.
//
// A position past the end of the text counts as the end of the text; an entry cut off by
// `formatsLength` ends the list; an entry whose position is lower than the one before is
// skipped (the debug line "ggToHtml - wrong position value", once per message), so the
// whole text is always shown and every tag opened is closed.
//
// Returns true iff at least one image descriptor was met while `imagesOn` was non-zero.
[[nodiscard]] bool ggToHtml(const char* text, const uint8_t* formats, size_t formatsLength,
                            std::string& html, ImageDescriptor& image,
                            RichTextEnvironment& environment);

// The three pieces of a version-8 message, built from the host's message body (CP1250,
// NUL-terminated; null reads as empty). The HTML part is sanitizeHtml's (after crlfToBr).
// The plain part is the text without any markup, with CR LF for each <br>; bold, italic,
// underline and font colours become its format entries, each carrying its colour (black
// outside any font).
class RichTextMessage {
  public:
    explicit RichTextMessage(const char* body);

    RichTextMessage(const RichTextMessage&) = delete;
    RichTextMessage& operator=(const RichTextMessage&) = delete;

    // The HTML part, UTF-8, ending with a NUL character that counts in its size().
    const std::string& html() const { return html_; }
    // The plain part, CP1250, ending with a NUL character that counts in its size().
    const std::string& plain() const { return plain_; }
    // The whole rich-text block, head included; formatsLength() bytes.
    const uint8_t* formats() const { return formats_.data(); }
    size_t formatsLength() const { return formats_.size(); }

    // At most this many entries fit the block's 16-bit length field.
    static constexpr size_t kMaxEntries = 0xFFFF / 6;

  private:
    std::string html_;
    std::string plain_;
    std::vector<uint8_t> formats_;
};
