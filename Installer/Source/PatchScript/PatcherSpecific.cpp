/*
 * Keeps the generator's process-wide switches, a pool giving equal texts one shared pointer, and a
 * list of reset functions. A name goes through Intern, which finds or copies it and yields an
 * index; Text turns the index into the pointer, and IndexOf goes back. Archives carry that index
 * plus one as their user value. Pool and reset list each have their own mutex and are created on
 * first use.
 */
#include "Installer/Source/PatchScript/PatcherSpecific.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <mutex>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "Installer/Source/ScriptLanguage/InstallerStringUtils.h"
#include "Installer/Source/ScriptLanguage/Result.h"
#include "Installer/Source/ScriptLanguage/SymbolTable.h"
#include "System/Assert.h"

bool ComponentPatch = false;
bool IgnoreBackupKvr = false;
bool FixFonts = false;
bool SkipEditionCheck = false;

// --- the string pool -------------------------------------------------------------------

namespace {

class StringPool {
public:
    // Puts the fixed empty text at index 0, so the first real text gets index 1.
    StringPool() { m_texts.push_back(k_empty); }

    uint32_t Intern(const char* text)
    {
        if (text == nullptr || text[0] == '\0')
            return 0;
        const std::string_view wanted(text);
        std::lock_guard<std::mutex> lock(m_mutex);
        const auto found = m_index.find(wanted);
        if (found != m_index.end())
            return found->second;
        const size_t needed = wanted.size() + 1;
        // Only the last block takes new texts. A text of 9000 characters needs 9001 bytes and
        // fills its own block, so the next new text opens another of 8192.
        if (m_blocks.empty() || m_blockSize - m_used < needed) {
            // A text longer than a block gets one of its own size; the
            // block before keeps its free space for the texts that fit.
            const size_t size = std::max<size_t>(k_stringPoolBlockSize, needed);
            m_blocks.push_back(std::make_unique<char[]>(size));
            m_blockSize = size;
            m_used = 0;
        }
        char* copy = m_blocks.back().get() + m_used;
        std::memcpy(copy, text, needed);
        m_used += needed;
        // Keeps the index below k_noPooledString and leaves room for the plus one in an archive's
        // user value.
        TARVOLIN_ASSERT(m_texts.size() < k_noPooledString - 1);
        const uint32_t index = static_cast<uint32_t>(m_texts.size());
        m_texts.push_back(copy);
        // The key must view the pooled copy, since the caller's text may be gone by the next
        // lookup.
        m_index.emplace(std::string_view(copy, wanted.size()), index);
        m_pointers.emplace(copy, index);
        return index;
    }

    const char* Text(uint32_t index)
    {
        // The lock guards against m_texts reallocating during a push; the returned pointer stays
        // good after unlocking.
        std::lock_guard<std::mutex> lock(m_mutex);
        return index < m_texts.size() ? m_texts[index] : nullptr;
    }

    uint32_t IndexOf(const char* pooled)
    {
        // The empty text is never entered in m_pointers, so it is matched here by address.
        if (pooled == k_empty)
            return 0;
        std::lock_guard<std::mutex> lock(m_mutex);
        const auto found = m_pointers.find(pooled);
        return found != m_pointers.end() ? found->second : k_noPooledString;
    }

private:
    static constexpr const char* k_empty = "";

    std::mutex m_mutex;
    std::vector<std::unique_ptr<char[]>> m_blocks; // storage; blocks never move
    size_t m_blockSize = 0;                         // size of the last block
    size_t m_used = 0;                              // bytes used of the last block
    std::vector<const char*> m_texts;               // index -> pooled text
    std::unordered_map<std::string_view, uint32_t> m_index;
    std::unordered_map<const char*, uint32_t> m_pointers;
};

StringPool& Pool()
{
    // Never destroyed: pooled texts are handed out until the process ends,
    // to holders that may outlive the static destructors' run.
    static StringPool* pool = new StringPool();
    return *pool;
}

} // namespace

const char* InternString(const char* text)
{
    StringPool& pool = Pool();
    return pool.Text(pool.Intern(text));
}

uint32_t GetPooledStringIndex(const char* pooled)
{
    return pooled == nullptr ? k_noPooledString : Pool().IndexOf(pooled);
}

const char* GetPooledString(uint32_t index)
{
    return index == k_noPooledString ? nullptr : Pool().Text(index);
}

const char* SetArchivePooledName(ArchiveHandle archive, const char* name)
{
    StringPool& pool = Pool();
    const uint32_t index = pool.Intern(name);
    // An empty name is stored as 1, which keeps it distinct from 0, no name. The name stays pooled
    // even when the handle is refused.
    if (!KFileSetArchiveUserData(archive, index + 1))
        return nullptr;
    return pool.Text(index);
}

const char* GetArchivePooledName(ArchiveHandle archive)
{
    const uint32_t value = KFileGetArchiveUserData(archive);
    return value == 0 ? nullptr : Pool().Text(value - 1);
}

// --- tests only ---------------------------------------------------------------------------

namespace {

struct OnceResets {
    std::mutex mutex;
    std::vector<void (*)()> functions;
};

OnceResets& Resets()
{
    // Built on first call, so static objects in other source files can register whatever the
    // initialisation order.
    static OnceResets* resets = new OnceResets();
    return *resets;
}

} // namespace

void RegisterPatcherOnceReset(void (*reset)())
{
    OnceResets& resets = Resets();
    std::lock_guard<std::mutex> lock(resets.mutex);
    resets.functions.push_back(reset);
}

void ResetPatcherOnceResults()
{
    std::vector<void (*)()> functions;
    {
        OnceResets& resets = Resets();
        std::lock_guard<std::mutex> lock(resets.mutex);
        // The functions run from a copy after unlocking, so a reset may itself register another
        // without deadlock; that one first runs at the next call.
        functions = resets.functions;
    }
    for (void (*reset)() : functions)
        reset();
}
