/*
 * Extracts one image address from an XML text with Expat's callbacks. parseAvatarDescription()
 * feeds the whole text in one call; onStart() notes whether the latest start tag is the wanted one
 * and onText() keeps the first text that follows it. Both work on a ParseState on the caller's
 * stack, reached through the user data pointer.
 */
#include "avatars/description.h"

#include <expat.h>

#include <climits>
#include <cstring>
#include <memory>

namespace plover::avatars {

namespace {

struct ParseState {
    bool inside = false;  // the last element started is bigAvatar
    bool met = false;     // a bigAvatar element has been seen
    std::optional<std::string> address;
};

void XMLCALL onStart(void* data, const XML_Char* name, const XML_Char**) {
    auto* state = static_cast<ParseState*>(data);
    if (std::strcmp(name, "bigAvatar") == 0) {
        state->inside = true;
        state->met = true;
    } else {
        // No end handler is installed, so only another start tag clears the flag. Text that
        // follows a child element is therefore not taken.
        state->inside = false;
    }
}

void XMLCALL onText(void* data, const XML_Char* text, int length) {
    auto* state = static_cast<ParseState*>(data);
    if (state->inside && !state->address) {
        // Expat's text has no terminator, so the length is needed. For "a&amp;b" it reports "a",
        // "&" and "b" in turn, and only "a" is kept.
        state->address.emplace(text, static_cast<size_t>(length));
    }
}

struct ParserDeleter {
    void operator()(XML_ParserStruct* parser) const { XML_ParserFree(parser); }
};

}  // namespace

AvatarDescription parseAvatarDescription(std::string_view xml) {
    AvatarDescription result;
    std::unique_ptr<XML_ParserStruct, ParserDeleter> parser(XML_ParserCreate(nullptr));
    if (!parser) {
        result.error = true;
        result.errorText = "out of memory";
        return result;
    }
    ParseState state;
    XML_SetUserData(parser.get(), &state);
    XML_SetElementHandler(parser.get(), onStart, nullptr);
    XML_SetCharacterDataHandler(parser.get(), onText);
    // The caller caps descriptions far below INT_MAX; a longer text is no description.
    const int length = xml.size() > INT_MAX ? INT_MAX : static_cast<int>(xml.size());
    // The final 1 marks the end of the document, so a text cut off inside an element is an error,
    // not a partial result.
    if (XML_Parse(parser.get(), xml.data(), length, 1) == XML_STATUS_ERROR) {
        result.error = true;
        const char* text = XML_ErrorString(XML_GetErrorCode(parser.get()));
        result.errorText = text ? text : "";
        result.errorLine = static_cast<long>(XML_GetCurrentLineNumber(parser.get()));
        return result;
    }
    // Reached only when the whole text parsed, so an address seen before a syntax error is not
    // returned.
    if (state.address && !state.address->empty()) result.bigAvatar = std::move(state.address);
    return result;
}

}  // namespace plover::avatars
