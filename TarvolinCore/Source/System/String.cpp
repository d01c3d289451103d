/*
 * Works on NUL-terminated byte texts: ordering, bounded copying, formatting, searching, path
 * splitting and hashing. Comparisons deal with null pointers first, then reach strcmp, strncmp or
 * CompareNoCaseBounded, the one place where letter case is folded. Format goes through VFormat,
 * which passes the format text through ReplaceAll before vsnprintf. The size given for a
 * destination counts its NUL. The only state kept between calls is the repair list pointer at the
 * end, held in an atomic.
 */
#include "System/String.h"

#include <atomic>
#include <cstdio>
#include <cstring>

namespace Tarvolin::String {

namespace {

// Folds only A to Z and ignores the locale, so bytes from 0x80 up, such as UTF-8 sequences,
// compare exactly.
inline uint8_t LowerAscii(uint8_t c)
{
    return (c >= 'A' && c <= 'Z') ? static_cast<uint8_t>(c + ('a' - 'A')) : c;
}

// strcmp promises only the sign of its result, so the value is reduced to -1, 0 or 1.
inline int Sign(int value)
{
    return (value > 0) - (value < 0);
}

// Case-insensitive comparison of at most n bytes, stopping at a NUL.
int CompareNoCaseBounded(const char* a, const char* b, size_t n)
{
    for (size_t i = 0; i < n; ++i) {
        // Compared as unsigned bytes, so 0xE9 sorts after 'z' whether or not char is signed.
        const uint8_t ca = LowerAscii(static_cast<uint8_t>(a[i]));
        const uint8_t cb = LowerAscii(static_cast<uint8_t>(b[i]));
        if (ca != cb)
            return ca < cb ? -1 : 1;
        // Reached only when both bytes are equal, so a NUL here ends both texts. For "ab" against
        // "abc" the NUL already differs from 'c' above and gives -1.
        if (ca == 0)
            return 0;
    }
    return 0;
}

// The largest size_t: the NUL, not the count, ends the comparison.
constexpr size_t k_unbounded = static_cast<size_t>(-1);

// The order of two texts where a null one takes part: null sorts before any
// text, and a pointer equals itself. False when both are texts to compare.
inline bool OrderWithNull(const char* a, const char* b, int* order)
{
    // On a false return *order is left unset, so callers read it only after true.
    if (a == b)
        *order = 0;
    else if (!a)
        *order = -1;
    else if (!b)
        *order = 1;
    else
        return false;
    return true;
}

inline bool IsSeparator(char c)
{
    return c == '/' || c == '\\';
}

} // namespace

bool Equal(const char* a, const char* b)
{
    // A null text equals nothing, not even another null, whereas Compare gives 0 for two nulls.
    return a && b && std::strcmp(a, b) == 0;
}

bool EqualN(const char* a, const char* b, uint32_t n)
{
    return a && b && std::strncmp(a, b, n) == 0;
}

bool EqualNoCase(const char* a, const char* b)
{
    return a && b && CompareNoCaseBounded(a, b, k_unbounded) == 0;
}

bool EqualNoCaseN(const char* a, const char* b, uint32_t n)
{
    return a && b && CompareNoCaseBounded(a, b, n) == 0;
}

int Compare(const char* a, const char* b)
{
    int order;
    return OrderWithNull(a, b, &order) ? order : Sign(std::strcmp(a, b));
}

int CompareN(const char* a, const char* b, uint32_t n)
{
    int order;
    // Nulls are ordered before n is looked at: null against "x" gives -1 even with n = 0, while
    // two different non-null pointers then give 0.
    return OrderWithNull(a, b, &order) ? order : Sign(std::strncmp(a, b, n));
}

int CompareNoCase(const char* a, const char* b)
{
    int order;
    return OrderWithNull(a, b, &order) ? order : CompareNoCaseBounded(a, b, k_unbounded);
}

// Gives the same order as CompareNoCase but skips eight bytes at a time while the words are
// identical. Each length must leave its text readable up to and including the byte at that index.
int CompareNoCaseKnownLength(const char* a, size_t aLength, const char* b, size_t bLength)
{
    int order;
    if (OrderWithNull(a, b, &order))
        return order;
    // Both hold this many readable bytes, the shorter one's NUL included,
    // which ends the comparison at the latest.
    const size_t readable = (aLength < bLength ? aLength : bLength) + 1;
    size_t i = 0;
    // With lengths 9 and 12, readable is 10: one word covers bytes 0 to 7 and the last call
    // compares bytes 8 and 9. No load goes past the shorter text's NUL.
    for (; i + 8 <= readable; i += 8) {
        uint64_t wordA;
        uint64_t wordB;
        std::memcpy(&wordA, a + i, 8);
        std::memcpy(&wordB, b + i, 8);
        // Equal words without a NUL are equal in any letter case.
        const bool hasNul = ((wordA - 0x0101010101010101ull) & ~wordA & 0x8080808080808080ull) != 0;
        // Only wordA is tested for a NUL. If just wordB holds one, the words differ and the
        // bytewise comparison below finds it.
        if (wordA == wordB && !hasNul)
            continue;
        const int inWord = CompareNoCaseBounded(a + i, b + i, 8);
        // A zero result without a NUL means the words differ in letter case only, so the scan goes
        // on. With a NUL both texts have ended and the zero is final.
        if (inWord != 0 || hasNul)
            return inWord;
    }
    return CompareNoCaseBounded(a + i, b + i, readable - i);
}

size_t Length(const char* text)
{
    return text ? std::strlen(text) : 0;
}

uint32_t Copy(char* dst, const char* src, uint32_t capacity)
{
    if (!dst || capacity == 0)
        return 0;
    if (!src) {
        dst[0] = '\0';
        return 0;
    }
    // Looks at no more than capacity - 1 bytes of src, which leaves room for the NUL. With
    // capacity 4, "abcdef" is stored as "abc" and 3 is returned, the stored length and not the
    // source's.
    const size_t n = strnlen(src, capacity - 1);
    // memmove lets src and dst overlap.
    std::memmove(dst, src, n);
    dst[n] = '\0';
    return static_cast<uint32_t>(n);
}

uint32_t Append(char* dst, const char* src, uint32_t capacity)
{
    if (!dst || capacity == 0)
        return 0;
    const size_t length = strnlen(dst, capacity);
    // A dst with no NUL within capacity is left unchanged. Going on would make capacity - 1 -
    // length wrap around to a huge count.
    if (length == capacity || !src)
        return static_cast<uint32_t>(length);
    // With "ab" in dst, capacity 5 and src "xyz", two bytes still fit: dst becomes "abxy" and 4 is
    // returned.
    const size_t n = strnlen(src, capacity - 1 - length);
    std::memmove(dst + length, src, n);
    dst[length + n] = '\0';
    return static_cast<uint32_t>(length + n);
}

// The copy belongs to the caller; file and line are handed to the allocator. Null gives null
// without an allocation.
char* Duplicate(const char* text, const char* file, int32_t line)
{
    if (!text)
        return nullptr;
    const size_t bytes = std::strlen(text) + 1;
    char* copy = static_cast<char*>(Memory::Allocate(bytes, 0, file, line, "String::Duplicate"));
    std::memcpy(copy, text, bytes);
    return copy;
}

// Returns text itself, with dest untouched, when there is nothing to replace, so callers must use
// the returned pointer and not assume dest was filled. The copies use memcpy, so text and dest
// must not overlap.
const char* ReplaceAll(const char* text, char* dest, uint32_t size, const char* needle,
                       const char* replacement)
{
    if (!text || !dest)
        return text;
    if (!needle)
        needle = "";
    if (!replacement)
        replacement = "";
    const size_t needleLength = std::strlen(needle);
    // An empty needle would match everywhere without advancing; it is never
    // found. A size of 0 leaves no room even for the NUL, so nothing is
    // written and the text stands as it is.
    if (needleLength == 0 || size == 0)
        return text;
    const char* occurrence = std::strstr(text, needle);
    if (!occurrence)
        return text;

    const size_t replacementLength = std::strlen(replacement);
    char* out = dest;
    size_t room = size; // bytes left, NUL included
    const char* position = text;
    while (occurrence) {
        const size_t before = static_cast<size_t>(occurrence - position);
        // The 1 keeps a byte for the NUL, so room stays at least 1 and room - 1 cannot wrap.
        // Replacing "%I64" by "%ll" in "a%I64d" with size 4 needs 5 bytes, so 1 byte of text and 2
        // of the replacement are stored: "a%l".
        if (before + replacementLength + 1 > room) {
            // Store what fits, the text before the occurrence first, and drop
            // the rest of the text.
            const size_t takeBefore = std::min(before, room - 1);
            std::memcpy(out, position, takeBefore);
            out += takeBefore;
            room -= takeBefore;
            const size_t takeReplacement = std::min(replacementLength, room - 1);
            std::memcpy(out, replacement, takeReplacement);
            out += takeReplacement;
            *out = '\0';
            return dest;
        }
        std::memcpy(out, position, before);
        out += before;
        std::memcpy(out, replacement, replacementLength);
        out += replacementLength;
        room -= before + replacementLength;
        // The search resumes after the needle in the source, so replacements are not searched
        // again.
        position = occurrence + needleLength;
        occurrence = std::strstr(position, needle);
    }
    const size_t rest = strnlen(position, room - 1);
    std::memcpy(out, position, rest);
    out[rest] = '\0';
    return dest;
}

// Returns vsnprintf's result: the length of the complete output, which may be size or more, or a
// negative value on failure. Size 0 or a null dest only measures. The caller's va_list is used up
// and must not be read again without a restart.
int32_t VFormat(char* dest, uint32_t size, const char* format, va_list arguments)
{
    // No room can be written through a null dest.
    if (!dest)
        size = 0;
    if (!format) {
        if (size >= 1)
            dest[0] = '\0';
        return 0;
    }
    char work[2048];
    // Turns "%I64d" into "%lld". Without a match, rewritten is the format itself and work stays
    // unused, so the 2048-byte limit concerns only formats that are rewritten.
    const char* rewritten = ReplaceAll(format, work, sizeof(work), "%I64", "%ll");
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
    const int result = std::vsnprintf(size ? dest : nullptr, size, rewritten, arguments);
#pragma GCC diagnostic pop
    // Ends the buffer whatever vsnprintf returned.
    if (size >= 1)
        dest[size - 1] = '\0';
    return result;
}

// Unlike VFormat, a null dest or size 0 returns 0 without measuring. The result can exceed what
// was stored: size 4 with "%d" and 12345 stores "123" and returns 5.
uint32_t Format(char* dest, uint32_t size, const char* format, ...)
{
    if (!dest || size == 0)
        return 0;
    if (!format) {
        dest[0] = '\0';
        return 0;
    }
    va_list arguments;
    va_start(arguments, format);
    const int32_t result = VFormat(dest, size, format, arguments);
    va_end(arguments);
    // An encoding failure (negative) reads as nothing formatted rather than
    // as a length of four thousand million.
    return result < 0 ? 0u : static_cast<uint32_t>(result);
}

char HexDigit(uint8_t value)
{
    // Only the low four bits count, so 0x1F gives 'F'.
    return "0123456789ABCDEF"[value & 0x0F];
}

uint8_t HexDigitValue(char c)
{
    if (c >= '0' && c <= '9')
        return static_cast<uint8_t>(c - '0');
    if (c >= 'A' && c <= 'F')
        return static_cast<uint8_t>(c - 'A' + 10);
    if (c >= 'a' && c <= 'f')
        return static_cast<uint8_t>(c - 'a' + 10);
    // A character that is no hex digit reads like '0'; callers that must tell them apart check
    // beforehand.
    return 0;
}

const char* FindCharInline(const char* text, uint8_t byte, uint32_t n)
{
    // n is tested first, so text[n] is not read and the text needs no NUL within n bytes.
    for (uint32_t i = 0; i < n && text[i]; ++i) {
        if (static_cast<uint8_t>(text[i]) == byte)
            return text + i;
    }
    return nullptr;
}

const char* FindLastCharInline(const char* text, uint8_t byte, uint32_t n)
{
    const char* found = nullptr;
    for (uint32_t i = 0; i < n && text[i]; ++i) {
        if (static_cast<uint8_t>(text[i]) == byte)
            found = text + i;
    }
    return found;
}

const char* FindChar(const char* text, uint8_t byte, uint32_t n)
{
    if (!text || byte == 0)
        return nullptr;
    return FindCharInline(text, byte, n);
}

const char* FindLastChar(const char* text, uint8_t byte, uint32_t n)
{
    if (!text || byte == 0)
        return nullptr;
    return FindLastCharInline(text, byte, n);
}

char* FindChar(char* text, uint8_t byte, uint32_t n)
{
    // The cast to const char* selects the const overload; without it this function would call
    // itself.
    return const_cast<char*>(FindChar(static_cast<const char*>(text), byte, n));
}

char* FindLastChar(char* text, uint8_t byte, uint32_t n)
{
    return const_cast<char*>(FindLastChar(static_cast<const char*>(text), byte, n));
}

namespace {

// What a search of sub in the first n bytes of text (up to its NUL) looks
// at: false when either is null or sub cannot fit in the window.
inline bool SearchWindow(const char* text, const char* sub, uint32_t n, size_t* subLength, size_t* window)
{
    if (!text || !sub)
        return false;
    *subLength = std::strlen(sub);
    *window = strnlen(text, n);
    // Callers rely on this: with sub no longer than the window, a match lies wholly inside it. An
    // empty sub passes and is found at the start of text.
    return *subLength <= *window;
}

} // namespace

const char* Find(const char* text, const char* sub, uint32_t n)
{
    size_t subLength, window;
    if (!SearchWindow(text, sub, n, &subLength, &window))
        return nullptr;
    return static_cast<const char*>(memmem(text, window, sub, subLength));
}

const char* FindNoCase(const char* text, const char* sub, uint32_t n)
{
    size_t subLength, window;
    if (!SearchWindow(text, sub, n, &subLength, &window))
        return nullptr;
    for (size_t position = 0; position + subLength <= window; ++position) {
        if (CompareNoCaseBounded(text + position, sub, subLength) == 0)
            return text + position;
    }
    return nullptr;
}

char* Find(char* text, const char* sub, uint32_t n)
{
    return const_cast<char*>(Find(static_cast<const char*>(text), sub, n));
}

char* FindNoCase(char* text, const char* sub, uint32_t n)
{
    return const_cast<char*>(FindNoCase(static_cast<const char*>(text), sub, n));
}

const char* FindFileName(const char* path)
{
    if (!path)
        return "";
    const char* name = path;
    for (const char* p = path; *p; ++p) {
        if (IsSeparator(*p))
            name = p + 1;
    }
    return name;
}

char* FindFileName(char* path)
{
    // The literal returned for null must not be written to, although the type allows it.
    if (!path)
        return const_cast<char*>("");
    return const_cast<char*>(FindFileName(static_cast<const char*>(path)));
}

const char* FindExtension(const char* path)
{
    if (!path)
        return "";
    // Searching only the file name keeps dots in directories out: "a.b/c" has no extension. The
    // result is then the text's end, an empty string and not null, and ".cfg" gives "cfg".
    const char* name = FindFileName(path);
    const char* dot = std::strrchr(name, '.');
    return dot ? dot + 1 : name + std::strlen(name);
}

char* FindExtension(char* path)
{
    if (!path)
        return const_cast<char*>("");
    return const_cast<char*>(FindExtension(static_cast<const char*>(path)));
}

const char* FindLastSeparator(const char* path, uint32_t n)
{
    if (!path)
        return nullptr;
    const char* found = nullptr;
    for (uint32_t i = 0; i < n && path[i]; ++i) {
        if (IsSeparator(path[i]))
            found = path + i;
    }
    return found;
}

char* FindLastSeparator(char* path, uint32_t n)
{
    return const_cast<char*>(FindLastSeparator(static_cast<const char*>(path), n));
}

namespace {

// Each byte is read before its place is written, so source and dest may be the same buffer. A size
// below 1 writes nothing, and longer texts are cut to size - 1 bytes.
char* CopyPathTurning(const char* source, char* dest, int32_t size, char from, char to)
{
    if (!dest || size < 1)
        return dest;
    if (!source) {
        dest[0] = '\0';
        return dest;
    }
    int32_t i = 0;
    for (; i < size - 1 && source[i]; ++i)
        dest[i] = source[i] == from ? to : source[i];
    dest[i] = '\0';
    return dest;
}

} // namespace

char* MakeUnixPath(const char* source, char* dest, int32_t size)
{
    return CopyPathTurning(source, dest, size, '\\', '/');
}

char* MakeWindowsPath(const char* source, char* dest, int32_t size)
{
    return CopyPathTurning(source, dest, size, '/', '\\');
}

// 32-bit FNV-1a: xor first, then multiply modulo 2^32; the other order gives different values. "a"
// gives 0xE40C292C. Null and "" both give the starting value, and letter case matters, so texts
// equal only under EqualNoCase generally hash differently.
uint32_t Hash(const char* text)
{
    uint32_t h = 0x811C9DC5u;
    if (!text)
        return h;
    for (const auto* p = reinterpret_cast<const uint8_t*>(text); *p; ++p) {
        h ^= *p;
        h *= 16777619u;
    }
    return h;
}

} // namespace Tarvolin::String

namespace Tarvolin::File {

namespace {
std::atomic<const char*> s_repairList{nullptr};
}

// Stores the pointer, not a copy, so the text must outlive its use by readers. The release store
// pairs with the acquire load in GetRepairList: a thread that sees the pointer also sees the
// characters written before this call.
void SetRepairList(const char* path)
{
    s_repairList.store(path, std::memory_order_release);
}

// Null until SetRepairList has been called.
const char* GetRepairList()
{
    return s_repairList.load(std::memory_order_acquire);
}

} // namespace Tarvolin::File
