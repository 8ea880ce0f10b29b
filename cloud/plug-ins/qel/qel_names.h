// Texts that go into the store's metadata and tag headers. The store takes a
// header as "name=value" items joined by ",", with nothing escaped; it drops
// the blanks at the ends of a header, and its signature folds runs of spaces
// but no other white space. So a "," splits a value in two, a "=" in a name
// that becomes a tag moves the rest of the name into the value, a blank at
// either end of a name is lost, and a tab or any other control character
// breaks the signature or the header itself. Every name and value comes back
// in the store's XML listings, so bytes that are no UTF-8 text (or U+FFFE,
// U+FFFF) would make every page unreadable. Such texts are refused before
// anything is sent.
#pragma once

#include <string>
#include <vector>

struct stsp_server_handle_s;

enum class StoredTextKind {
    Value,           // a metadata value: no "," and no control character
    Name,            // an LSU or image name, which becomes a tag: also no "=" and no blank at either end
    ConfiguredName,  // an LSU name of the ".conf" file: also no ";", which ends an entry of the configuration text
};

// Empty when text can be stored as kind; otherwise what is wrong with it, as
// "holds a character that cannot be stored: ','" (a control character shown
// as "0x09") or "begins or ends with a blank".
std::string storedTextFault(const std::string& text, StoredTextKind kind);

// A name that a listing may hand to the host: one that the plug-in could have
// stored (not empty, and no fault as StoredTextKind::Name).
bool isListableName(const std::string& name);

// One text of a request and the field it fills, named in the messages.
struct StoredText {
    const char* field;
    std::string text;
    StoredTextKind kind;
};

// Checks the texts in order. At the first that cannot be stored logs
// "<field> <fault>. leave." at level 4 under function and answers 2060001;
// answers 0 when every text can be stored.
int checkStoredTexts(stsp_server_handle_s* server, const char* function, const std::vector<StoredText>& texts);

// Below 0x20, and 0x7F.
bool isControlCharacter(char c);
