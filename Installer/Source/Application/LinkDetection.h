// Link detection in message texts: words (runs between white space and line
// breaks) that hold "://" anywhere, or begin with "www.", "ftp." or
// "mailto:", become links over their exact range:
//   "...://..."  -> the word itself
//   "www.<rest>" -> "http://www.<rest>"
//   "ftp.<rest>" -> "ftp://ftp.<rest>"
//   "mailto:..." -> the word itself
// A word that does not make a valid address stays plain text. The error
// sheet's lines carry these ranges; the windowed front end draws them.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

struct DetectedURL {
    size_t offset = 0; // byte offset of the word in the text
    size_t length = 0; // its length in bytes
    std::string url;   // the address the link opens
    bool operator==(const DetectedURL&) const = default;
};

// The links of a text (UTF-8; other bytes count as word characters), in
// text order.
std::vector<DetectedURL> DetectURLs(std::string_view text);
