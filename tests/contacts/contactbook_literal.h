// A second ContactBook reader for tests and fuzzing: it applies the reading rules word for
// word to a working copy of the text, erasing each item it reads, with no regard for speed.
// The real reader must give the same result on every input.
#pragma once

#include <string>
#include <string_view>

#include "contacts/contactbook.h"

// Same contract as ContactBook::fromXml, including the exception.
bool literalReadContactBook(std::string_view text, ContactBook& book);

// Every field of the model, attributes included, one per line.
std::string describeBook(const ContactBook& book);

// True when writing `book` and reading the text again must give the same model: both root
// lists have items, no text or attribute holds "<", every contact has a group, every
// avatar address is written.
bool roundTripsExactly(const ContactBook& book);
