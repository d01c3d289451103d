// The per-thread error state, and the diagnostic print routines.

#include "System/ErrorState.h"

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <new>
#include <utility>

#include "System/Memory.h"
#include "System/String.h"
#include "System/ThreadLocalStorage.h"

namespace Tarvolin {

namespace {

constinit ThreadLocalStorage::Slot g_stateSlot;
// A plain switch read by every thread; atomic only so that reading it while
// another thread flips it is well defined.
constinit std::atomic<bool> g_textsEnabled{true};

void* CreateState(void*)
{
    void* memory = Memory::Allocate(sizeof(ErrorState), Memory::k_zeroFill, __FILE__, __LINE__,
                                    "ErrorState");
    return new (memory) ErrorState;
}

void DestroyState(void* value)
{
    ErrorState* state = static_cast<ErrorState*>(value);
    ErrorState::FreeTexts(state->texts);
    state->texts = nullptr;
    state->~ErrorState();
    Memory::Free(state, 0, __FILE__, __LINE__, "ErrorState");
}

char* CopyText(const char* text, std::size_t length)
{
    char* copy = static_cast<char*>(Memory::Allocate(length + 1, 0, __FILE__, __LINE__, "ErrorText"));
    std::memcpy(copy, text, length);
    copy[length] = '\0';
    return copy;
}

// The composed text of a new record: its own line, then as much of the older
// composed text as fits within the cap, cut after a whole line.
char* Compose(std::int32_t depth, std::uint32_t code, const char* text, const char* older)
{
    // The two numbers take at most 11 characters each.
    const std::size_t lineCapacity = std::strlen(text) + 64;
    char* line = static_cast<char*>(Memory::Allocate(lineCapacity, 0, __FILE__, __LINE__, "ErrorText"));
    const std::uint32_t formatted =
        String::Format(line, static_cast<std::uint32_t>(lineCapacity), "[%d] err=%d text=%s\n", depth,
                       static_cast<int>(code), text);
    const std::size_t lineLength = formatted < lineCapacity ? formatted : lineCapacity - 1;

    std::size_t keep = std::strlen(older);
    if (lineLength + keep > ErrorState::k_maximumComposedLength) {
        const std::size_t room =
            lineLength < ErrorState::k_maximumComposedLength ? ErrorState::k_maximumComposedLength - lineLength : 0;
        // The longest prefix of older that ends with a line feed and fits.
        keep = 0;
        for (std::size_t i = 0; i < room; ++i)
            if (older[i] == '\n')
                keep = i + 1;
    }

    char* composed = static_cast<char*>(
        Memory::Allocate(lineLength + keep + 1, 0, __FILE__, __LINE__, "ErrorText"));
    std::memcpy(composed, line, lineLength);
    std::memcpy(composed + lineLength, older, keep);
    composed[lineLength + keep] = '\0';
    Memory::Free(line, 0, __FILE__, __LINE__, "ErrorText");
    return composed;
}

} // namespace

ErrorState* ErrorState::Current()
{
    void* state = ThreadLocalStorage::Get(&g_stateSlot, &CreateState, nullptr, &DestroyState);
    if (state == nullptr)
        Debug::FatalError("Tarvolin::ErrorState: no thread-local slot");
    return static_cast<ErrorState*>(state);
}

std::uint32_t ErrorState::GetCode() { return Current()->code; }

void ErrorState::SetCode(std::uint32_t code) { Current()->code = code; }

void ErrorState::AddText(std::uint32_t code, const char* text, std::uint32_t category)
{
    if (!TextsEnabled())
        return;
    if (text == nullptr)
        text = "";
    ErrorState* state = Current();
    TextRecord* head = state->texts;

    const std::int32_t depth = head != nullptr ? head->depth + 1 : 0;
    const char* older = head != nullptr && head->composed != nullptr ? head->composed : "";

    TextRecord* record = static_cast<TextRecord*>(
        Memory::Allocate(sizeof(TextRecord), Memory::k_zeroFill, __FILE__, __LINE__, "ErrorTextRecord"));
    record->next = nullptr;
    record->depth = depth;
    record->composed = Compose(depth, code, text, older);
    record->text = CopyText(text, std::strlen(text));
    record->code = code;
    record->category = category;

    if (head == nullptr) {
        state->texts = record;
        return;
    }

    // Keep the head's address: the newest contents go there, the older ones
    // into the new record behind it.
    std::swap(*head, *record);
    head->next = record;

    // Keep at most k_maximumRecords records: drop what lies beyond.
    TextRecord* last = head;
    for (std::int32_t n = 1; n < k_maximumRecords && last->next != nullptr; ++n)
        last = last->next;
    FreeTexts(last->next);
    last->next = nullptr;
}

ErrorState::TextRecord* ErrorState::GetTexts() { return Current()->texts; }

void ErrorState::SetTexts(TextRecord* head)
{
    ErrorState* state = Current();
    if (state->texts != head)
        FreeTexts(state->texts);
    state->texts = head;
}

void ErrorState::FreeTexts(TextRecord* head)
{
    while (head != nullptr) {
        TextRecord* next = head->next;
        Memory::Free(head->composed, 0, __FILE__, __LINE__, "ErrorText");
        Memory::Free(head->text, 0, __FILE__, __LINE__, "ErrorText");
        Memory::Free(head, 0, __FILE__, __LINE__, "ErrorTextRecord");
        head = next;
    }
}

void ErrorState::EnableTexts(bool enabled) { g_textsEnabled.store(enabled, std::memory_order_relaxed); }

bool ErrorState::TextsEnabled() { return g_textsEnabled.load(std::memory_order_relaxed); }

} // namespace Tarvolin

namespace Tarvolin::Debug {

void Output(const char* text)
{
    if (text != nullptr)
        std::fputs(text, stderr);
}

void Printf(Writer writer, const char* format, ...)
{
    char buffer[4096];
    va_list arguments;
    va_start(arguments, format);
    String::VFormat(buffer, sizeof buffer, format, arguments);
    va_end(arguments);
    if (writer != nullptr)
        writer(buffer);
}

} // namespace Tarvolin::Debug
