// The language slots of a patch: 13 slots of five bytes, each a four-letter
// code and a terminating zero. Slot 0 holds "base", the language-independent
// part of the game; the used slots follow one another, the first empty slot
// ends the list and every slot after it is zero. A code is held at most once,
// and never past the last slot.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

inline constexpr size_t k_languageSlotCount = 13;
inline constexpr size_t k_languageCodeSize = 5; // four characters and a zero

struct LanguageSlots {
    char codes[k_languageSlotCount][k_languageCodeSize] = {};

    // The code of slot i ("" for an empty slot or i past the last slot).
    const char* operator[](size_t i) const { return i < k_languageSlotCount ? codes[i] : ""; }
    bool IsEmpty(size_t i) const { return i >= k_languageSlotCount || codes[i][0] == '\0'; }

    // The used slots: those before the first empty one.
    size_t Count() const
    {
        size_t n = 0;
        while (n < k_languageSlotCount && codes[n][0] != '\0')
            ++n;
        return n;
    }

    // The position of the code among the used slots (all five bytes
    // compared), or -1.
    int32_t Find(const char* code) const
    {
        const size_t used = Count();
        for (size_t i = 0; i < used; ++i)
            if (std::strncmp(codes[i], code, k_languageCodeSize) == 0)
                return static_cast<int32_t>(i);
        return -1;
    }
    bool Contains(const char* code) const { return Find(code) >= 0; }

    // Puts the code (its first four characters at most) into the first empty
    // slot. False, and nothing changed, for an empty code, a code already
    // held, or when every slot is used.
    bool Add(const char* code)
    {
        if (code == nullptr || code[0] == '\0')
            return false;
        char copy[k_languageCodeSize] = {};
        for (size_t i = 0; i + 1 < k_languageCodeSize && code[i] != '\0'; ++i)
            copy[i] = code[i];
        const size_t used = Count();
        if (used == k_languageSlotCount || Contains(copy))
            return false;
        std::memcpy(codes[used], copy, k_languageCodeSize);
        return true;
    }

    // Removes slot i: the later slots move up by one and the last slot is
    // cleared.
    void Remove(size_t i)
    {
        if (i >= k_languageSlotCount)
            return;
        for (size_t j = i; j + 1 < k_languageSlotCount; ++j)
            std::memcpy(codes[j], codes[j + 1], k_languageCodeSize);
        std::memset(codes[k_languageSlotCount - 1], 0, k_languageCodeSize);
    }

    void Clear() { std::memset(codes, 0, sizeof codes); }

    bool operator==(const LanguageSlots& other) const
    {
        return std::memcmp(codes, other.codes, sizeof codes) == 0;
    }
};
