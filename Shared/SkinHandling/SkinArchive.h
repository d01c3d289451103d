// The skin archive: the one process-wide archive that holds the pictures of
// the installer's window (buttons, progress bar, backgrounds), one folder
// per locale ("enUS/btn_ok.png") and locale-independent resources at the
// top ("progressbar.png"), and the current skin locale that lookups use.
//
// Lookups run on the main thread; the holder and the locale have no lock.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "Packages/Kivra/KFile.h"

class SkinArchive {
public:
    static constexpr const char* k_defaultName = "TQskin.kvr";
    static constexpr uint32_t k_textSize = 1024; // path and name: at most 1023 characters

    SkinArchive();
    ~SkinArchive();
    SkinArchive(const SkinArchive&) = delete;
    SkinArchive& operator=(const SkinArchive&) = delete;

    // The archive's file name (at most 1023 characters kept); null sets
    // "TQskin.kvr".
    void SetName(const char* name);
    const char* GetName() const { return m_name; }

    // Opens the archive once: the name in folder (null: the folder of the
    // application bundle). When no file of that name is there, or it does
    // not open as an archive, the bundle folder itself (bundle; null: this
    // program's bundle) is opened as a folder-backed archive. True when one
    // of them opened (or the archive was open already).
    bool Open(const char* folder, const char* bundle = nullptr);
    void Close();
    bool IsOpen() const { return m_opened; }
    // The path that was opened.
    const char* GetPath() const { return m_path; }

    // The entry read whole into a new buffer (free it with FreeFile).
    bool LoadFile(const char* name, uint8_t** data, uint32_t* size);
    void FreeFile(uint8_t* data);

private:
    char m_path[k_textSize];
    char m_name[k_textSize];
    bool m_opened = false;
    ArchiveHandle m_archive = 0;
};

// The process-wide skin archive, made on first use and closed at exit.
SkinArchive& GetSkinArchive();
// FreeFile on the process-wide archive.
void FreeSkinData(uint8_t* data);

// A four-character locale code as a 32-bit value, the first character in
// the most significant byte; 0 for a text that is not four characters.
uint32_t SkinLocaleCode(const char* text);
// Sets the skin locale from four characters (null: "enUS"); answers the
// previous code (0 when none was set).
uint32_t SetSkinLocale(const char* code);
uint32_t GetSkinLocale();

// Looks a resource up for the locale (0: the skin locale, else "enUS"):
// "<locale>/<name>"; for "enGB", "enTW" and "enCN" then "enUS/<name>",
// "zhTW/<name>", "zhCN/<name>"; then "<name>" at the top. An entry found
// empty gives nothing, without further fallbacks. The data are freed with
// FreeSkinData; null when nothing was found.
uint8_t* FindSkinResource(const char* name, uint32_t code, uint32_t* size);

// The bytes of a skin resource of the current locale (the data class's
// "dataWithContentsOfFile"); false, out empty, when there is none.
bool SkinDataWithContentsOfFile(const char* name, std::vector<uint8_t>* out);

// A picture of the skin as the front end gets it: the resource's bytes and
// their kind (the front end decodes PNG and BMP).
struct SkinImage {
    enum Format : uint32_t { k_unknown = 0, k_png = 1, k_bmp = 2 };
    std::vector<uint8_t> bytes;
    Format format = k_unknown;
};
// The picture named by a skin resource; when it is missing, writes
// "FAILED TO LOAD:NSImage imageNamed:<name> fromKVR:<flag>\n" to standard
// error and answers false. The flag has no other effect.
bool SkinImageNamed(const char* name, int32_t flag, SkinImage* out);
// PNG or BMP by the first bytes.
SkinImage::Format SkinImageFormat(const uint8_t* data, size_t size);
