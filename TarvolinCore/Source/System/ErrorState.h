#pragma once
// The per-thread error state, and the two diagnostic print routines.
//
// Core operations do not throw: a failing one returns false and stores a
// code in the calling thread's error state; the file layers, the archive
// library and streaming also add a text record with a category. A success
// never clears the code: it keeps the last failure's value until the next
// one. Each thread sees only its own state; no lock is involved.

#include <cstddef>
#include <cstdint>

namespace Tarvolin {

class ErrorState {
public:
    // One explanatory text. The head of a thread's chain is the newest
    // record; `next` leads to older ones.
    struct TextRecord {
        TextRecord* next;
        std::int32_t depth;  // 0 for the oldest record made on an empty chain
        char* composed;      // "[depth] err=code text=text\n" + the older composed text
        char* text;          // copy of the caller's text
        std::uint32_t code;
        std::uint32_t category;
    };

    // Codes that the core's file layers and IO units store.
    enum Code : std::uint32_t {
        k_fileNotFound = 2,     // missing, or a folder
        k_cannotOpen = 4,
        k_nothingWritten = 6,
        k_endOfFile = 7,
        k_badArgument = 8,      // also: the system refused a call
        k_notSupported = 9,
        k_rangeError = 10,
        k_systemErrorBase = 100,  // + errno: a read or write that the system refused
    };

    // Categories of text records.
    enum Category : std::uint32_t {
        k_categoryCore = 1,              // core file layers and IO units
        k_categoryArchive = 4,           // archive library
        k_categoryStreamingStorage = 20, // streaming manifests and ".part" storage
        k_categoryStreamingDownload = 21,// streaming range downloads
    };

    // The chain keeps at most this many records (the head's depth may go on
    // growing; the oldest records are dropped).
    static constexpr std::int32_t k_maximumRecords = 16;

    // The longest composed text kept, in bytes without the NUL. A composed
    // text carries the lines of earlier records, also of dropped ones; the
    // oldest lines are cut off (at a line boundary) beyond this length so
    // that a thread that keeps failing does not grow its texts without
    // bound. The newest line is always kept whole.
    static constexpr std::size_t k_maximumComposedLength = 8192;

    // The calling thread's code (0 until a failure).
    static std::uint32_t GetCode();
    // Stores the calling thread's code; a failing operation calls it before
    // returning false.
    static void SetCode(std::uint32_t code);

    // Adds a text record for the calling thread (a null text counts as
    // empty); does nothing while texts are switched off. The thread's head
    // pointer stays the same once it has one: the newest record is written
    // into the head's place and the older contents move behind it.
    static void AddText(std::uint32_t code, const char* text, std::uint32_t category);

    // The calling thread's chain, or null.
    static TextRecord* GetTexts();
    // Replaces the calling thread's chain; the old chain is freed unless it
    // is the same one. The thread owns the given chain from then on.
    static void SetTexts(TextRecord* head);
    // Frees a chain: each record's two texts and the record. Null is fine.
    static void FreeTexts(TextRecord* head);

    // Appends every record of the chain whose category matches, newest
    // first, to the vector (any vector of TextRecord*); true when any
    // matched. The records stay owned by the chain.
    template <class Vector>
    static bool CollectByCategory(TextRecord* head, std::uint32_t category, Vector& records)
    {
        bool any = false;
        for (TextRecord* record = head; record != nullptr; record = record->next) {
            if (record->category == category) {
                records.push_back(record);
                any = true;
            }
        }
        return any;
    }

    // Switches text records on or off for all threads (on at start).
    static void EnableTexts(bool enabled);
    static bool TextsEnabled();

    // The calling thread's state, made on first use and destroyed with its
    // thread. Never null.
    static ErrorState* Current();

    std::uint32_t code = 0;
    TextRecord* texts = nullptr;
};

} // namespace Tarvolin

namespace Tarvolin::Debug {

// Writes text to standard error; nothing for null.
void Output(const char* text);

// A writer of diagnostic text, such as Output.
using Writer = void (*)(const char* text);

// Formats (Tarvolin::String::VFormat, so "%I64d" and its kin work) into a
// 4096-byte buffer, cut short when longer, and passes the text to writer.
void Printf(Writer writer, const char* format, ...);

} // namespace Tarvolin::Debug
