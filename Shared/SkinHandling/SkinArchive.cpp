/*
 * Finds skin resources by name in one shared archive and hands them out as raw buffers, byte
 * vectors or images tagged with a detected format. The shared archive must be opened first, since
 * until then each lookup fails. An image request passes through the byte-vector loader to the
 * locale search, which tries entry names in turn against the archive. That search uses the
 * process-wide skin locale when its caller gives no code. Raw buffers belong to the caller and go
 * back through FreeSkinData; the vector and image forms copy the bytes and release the buffer
 * themselves.
 */
#include "Shared/SkinHandling/SkinArchive.h"

#include <cstdio>
#include <cstring>

#include "Packages/Kivra/KFileRead.h"
#include "System/File/File.h"
#include "System/File/Path.h"

namespace {

// Cuts text that does not fit to k_textSize - 1 characters, so the destination must hold
// k_textSize bytes.
void CopyText(char* destination, const char* source)
{
    std::snprintf(destination, SkinArchive::k_textSize, "%s", source);
}

// 0 until SetSkinLocale first runs; lookups then use "enUS".
uint32_t s_skinLocale = 0;

} // namespace

SkinArchive::SkinArchive()
{
    m_path[0] = '\0';
    CopyText(m_name, k_defaultName);
}

SkinArchive::~SkinArchive() { Close(); }

void SkinArchive::SetName(const char* name) { CopyText(m_name, name != nullptr ? name : k_defaultName); }

bool SkinArchive::Open(const char* folder, const char* bundle)
{
    // An open archive stays as it is and both arguments are ignored; call Close first to switch to
    // another.
    if (m_opened)
        return true;
    if (m_name[0] == '\0')
        CopyText(m_name, k_defaultName);
    char folderPath[k_textSize];
    if (folder != nullptr)
        CopyText(folderPath, folder);
    else if (!Tarvolin::File::GetApplicationFolderPath(folderPath, sizeof folderPath))
        folderPath[0] = '\0';
    char bundlePath[k_textSize];
    if (bundle != nullptr && bundle[0] != '\0')
        CopyText(bundlePath, bundle);
    else if (!Tarvolin::File::GetApplicationBundlePath(bundlePath, sizeof bundlePath))
        bundlePath[0] = '\0';

    char candidate[k_textSize];
    Tarvolin::File::JoinPath(candidate, sizeof candidate, folderPath, m_name);
    // An archive that is there but does not open gives way to the bundle
    // folder, as a missing one does.
    if (Tarvolin::File::IsFile(candidate)) {
        CopyText(m_path, candidate);
        m_opened = KFileOpenArchive(m_path, 0, 0, &m_archive);
    }
    if (!m_opened && bundlePath[0] != '\0') {
        CopyText(m_path, bundlePath);
        m_opened = KFileOpenArchive(m_path, 0, 0, &m_archive);
    }
    // Clears whatever a failed open left in the handle, because Close goes by the handle and not
    // by m_opened.
    if (!m_opened)
        m_archive = 0;
    return m_opened;
}

void SkinArchive::Close()
{
    if (m_archive != 0)
        KFileCloseArchive(m_archive);
    m_archive = 0;
    m_opened = false;
}

bool SkinArchive::LoadFile(const char* name, uint8_t** data, uint32_t* size)
{
    // The outputs are cleared before the checks, so a refused call still leaves null and 0 behind.
    if (data != nullptr)
        *data = nullptr;
    if (size != nullptr)
        *size = 0;
    if (!m_opened || name == nullptr || data == nullptr)
        return false;
    return KFileLoadFile(m_archive, name, data, size, 0, 0);
}

void SkinArchive::FreeFile(uint8_t* data) { KFileUnloadFile(data); }

SkinArchive& GetSkinArchive()
{
    static SkinArchive s_archive;
    return s_archive;
}

void FreeSkinData(uint8_t* data) { GetSkinArchive().FreeFile(data); }

// Packs four characters with the first in the highest byte: "enUS" gives 0x656E5553. Case counts,
// and text of any other length gives 0, which callers take as no locale.
uint32_t SkinLocaleCode(const char* text)
{
    if (text == nullptr || std::strlen(text) != 4)
        return 0;
    uint32_t code = 0;
    for (int i = 0; i < 4; ++i)
        code = (code << 8) | static_cast<uint8_t>(text[i]);
    return code;
}

// Null or malformed text selects "enUS", so the stored code is never 0 after a call. The result is
// the earlier code, 0 on the first call.
uint32_t SetSkinLocale(const char* code)
{
    const uint32_t previous = s_skinLocale;
    const uint32_t value = SkinLocaleCode(code != nullptr ? code : "enUS");
    s_skinLocale = value != 0 ? value : SkinLocaleCode("enUS");
    return previous;
}

uint32_t GetSkinLocale() { return s_skinLocale; }

namespace {

// Tries one entry: true when it exists (data set when it holds bytes).
bool TryEntry(const char* entry, uint8_t** data, uint32_t* size)
{
    uint8_t* loaded = nullptr;
    uint32_t length = 0;
    if (!GetSkinArchive().LoadFile(entry, &loaded, &length))
        return false;
    // An empty entry counts as found but yields null data, so it ends the search and hides any
    // fallback entry.
    if (length == 0) {
        FreeSkinData(loaded);
        *data = nullptr;
        return true;
    }
    *data = loaded;
    *size = length;
    return true;
}

bool TryLocale(uint32_t code, const char* name, uint8_t** data, uint32_t* size)
{
    char entry[1023];
    const char folder[5] = {static_cast<char>(code >> 24), static_cast<char>(code >> 16),
                            static_cast<char>(code >> 8), static_cast<char>(code), '\0'};
    // snprintf returns the full length it needed, which exposes a cut name. With the five
    // characters of "enUS/", a name may have at most 1017.
    const int length = std::snprintf(entry, sizeof entry, "%s/%s", folder, name);
    if (length < 0 || static_cast<size_t>(length) >= sizeof entry)
        return false; // longer than an entry name may be
    return TryEntry(entry, data, size);
}

} // namespace

// Tries the locale's folder, then a related locale's, then the bare name. For "enGB" and "a.png"
// that is "enGB/a.png", "enUS/a.png", "a.png"; "deDE" has no related locale and goes straight to
// the bare name.
uint8_t* FindSkinResource(const char* name, uint32_t code, uint32_t* size)
{
    uint32_t ignored = 0;
    if (size == nullptr)
        size = &ignored;
    *size = 0;
    if (name == nullptr)
        return nullptr;
    if (code == 0)
        code = s_skinLocale != 0 ? s_skinLocale : SkinLocaleCode("enUS");
    uint8_t* data = nullptr;
    if (TryLocale(code, name, &data, size))
        return data;
    uint32_t fallback = 0;
    if (code == SkinLocaleCode("enGB"))
        fallback = SkinLocaleCode("enUS");
    else if (code == SkinLocaleCode("enTW"))
        fallback = SkinLocaleCode("zhTW");
    else if (code == SkinLocaleCode("enCN"))
        fallback = SkinLocaleCode("zhCN");
    if (fallback != 0 && TryLocale(fallback, name, &data, size))
        return data;
    if (std::strlen(name) < 1023 && TryEntry(name, &data, size))
        return data;
    return nullptr;
}

bool SkinDataWithContentsOfFile(const char* name, std::vector<uint8_t>* out)
{
    out->clear();
    uint32_t size = 0;
    uint8_t* data = FindSkinResource(name, 0, &size);
    if (data == nullptr)
        return false;
    out->assign(data, data + size);
    FreeSkinData(data);
    return true;
}

// The size is tested before any byte is read, so empty or very short data is simply unknown.
SkinImage::Format SkinImageFormat(const uint8_t* data, size_t size)
{
    static const uint8_t k_png[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
    if (size >= 8 && std::memcmp(data, k_png, 8) == 0)
        return SkinImage::k_png;
    if (size >= 2 && data[0] == 'B' && data[1] == 'M')
        return SkinImage::k_bmp;
    return SkinImage::k_unknown;
}

// An unrecognised format still succeeds, with k_unknown and the bytes kept; the flag only appears
// in the failure message.
bool SkinImageNamed(const char* name, int32_t flag, SkinImage* out)
{
    out->bytes.clear();
    out->format = SkinImage::k_unknown;
    if (!SkinDataWithContentsOfFile(name, &out->bytes)) {
        std::fprintf(stderr, "FAILED TO LOAD:NSImage imageNamed:%s fromKVR:%d\n", name != nullptr ? name : "(null)",
                     flag);
        return false;
    }
    out->format = SkinImageFormat(out->bytes.data(), out->bytes.size());
    return true;
}
